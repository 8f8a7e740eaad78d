/*
 * Drives PlaceholderFeed with hand-picked counters and checks the frame version, the returned
 * reference and single pixels. Each test builds its own feed, so no drawing state carries over
 * between cases.
 */
#include "feeds/PlaceholderFeed.h"

#include "FeedTestUtil.h"

#include <gtest/gtest.h>

namespace {

const uint32_t Border = rgb(255, 80, 255);
const uint32_t StripeEven = rgb(40, 40, 60);
const uint32_t StripeOdd = rgb(10, 10, 20);

TEST(PlaceholderFeed, RedrawsAtMostOncePerSixCounterValues)
{
    // A redraw needs a distance of at least 6 from the counter last drawn, not from the last call:
    // after 6, 11 is 5 away and keeps version 2, while 12 draws. The distance is unsigned, so from
    // 0xFFFFFFFC the counter 2 is exactly 6 on. A large jump still adds one version.
    const struct {
        const char* what;
        std::vector<uint32_t> counters;
        std::vector<uint64_t> versions; // after each call
    } cases[] = {
        {"steady rhythm", {0, 0, 5, 6, 11, 12}, {1, 1, 1, 2, 2, 3}},
        {"first call draws whatever the counter", {1000, 1003, 1006}, {1, 1, 2}},
        {"counter wraps", {0xFFFFFFFCu, 0, 1, 2}, {1, 1, 1, 2}},
        {"large jump", {6, 100000}, {1, 2}},
    };
    for (const auto& c : cases) {
        PlaceholderFeed feed(32, 16);
        EXPECT_EQ(feed.frameVersion(), 0u) << c.what;
        const VideoFrame* frame = nullptr;
        for (size_t i = 0; i < c.counters.size(); ++i) {
            const VideoFrame& f = feed.getFrame(c.counters[i]);
            if (frame == nullptr) {
                frame = &f;
            }
            EXPECT_EQ(&f, frame) << c.what;
            EXPECT_EQ(feed.frameVersion(), c.versions[i]) << c.what << ", call " << i;
        }
    }
}

TEST(PlaceholderFeed, BorderAndMovingStripes)
{
    PlaceholderFeed feed(512, 288);
    EXPECT_FALSE(feed.isUsingRealSdk());
    EXPECT_EQ(feed.status(), FeedRuntimeStatus::Placeholder);
    EXPECT_EQ(feed.displayName(), "MXL PLACEHOLDER");

    const VideoFrame& f = feed.getFrame(0);
    ASSERT_EQ(f.pixels.size(), 512u * 288u);
    // The border is 4 pixels wide and stripes are 16. The first drawing is shifted by one: (14 +
    // 1) / 16 is 0, even, and (15 + 1) / 16 is 1, odd.
    const struct {
        uint32_t x, y, color;
    } first[] = {
        {0, 0, Border},       {3, 100, Border},     {511, 287, Border},  {508, 100, Border},
        {100, 284, Border},   {507, 283, StripeOdd}, {4, 4, StripeEven}, {14, 4, StripeEven},
        {15, 4, StripeOdd},   {30, 200, StripeOdd}, {31, 200, StripeEven},
    };
    for (const auto& c : first) {
        EXPECT_EQ(pixelAt(f, c.x, c.y), c.color) << "first drawing " << c.x << "," << c.y;
    }

    // Redraws into the frame f already refers to; the stripe edge moves one pixel left, from 15 to
    // 14.
    feed.getFrame(6);
    EXPECT_EQ(pixelAt(f, 13, 4), StripeEven);
    EXPECT_EQ(pixelAt(f, 14, 4), StripeOdd);
    EXPECT_EQ(pixelAt(f, 0, 0), Border);
}

TEST(PlaceholderFeed, TinyFrameIsAllBorder)
{
    // Both sides are under 8, twice the border width, so no stripe pixel remains.
    PlaceholderFeed feed(7, 5);
    const VideoFrame& f = feed.getFrame(0);
    ASSERT_EQ(f.width, 7u);
    ASSERT_EQ(f.height, 5u);
    for (uint32_t p : f.pixels) {
        EXPECT_EQ(p, Border);
    }
}

} // namespace
