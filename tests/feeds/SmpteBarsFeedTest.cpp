/*
 * Samples the bar pattern at chosen pixels and checks that it never changes after construction.
 * The pattern is drawn by the constructor, so the frame version is already 1 before the first
 * getFrame call and stays there. Later calls hand back the same frame whatever the counter.
 */
#include "feeds/SmpteBarsFeed.h"

#include "FeedTestUtil.h"

#include <gtest/gtest.h>

namespace {

TEST(SmpteBarsFeed, BandsAndBarsAt512x288)
{
    SmpteBarsFeed feed(512, 288);
    EXPECT_EQ(feed.frameVersion(), 1u);
    const VideoFrame& f = feed.getFrame(0);
    ASSERT_EQ(f.width, 512u);
    ASSERT_EQ(f.height, 288u);
    ASSERT_EQ(f.pixels.size(), 512u * 288u);
    // Points sit on both sides of edges: bars are 64 wide, so x 63 and 64 differ. The bands change
    // at two thirds and three quarters of the height, 288 * 2 / 3 = 192 and 288 * 3 / 4 = 216.
    const struct {
        uint32_t x, y, color;
    } cases[] = {
        {0, 0, rgb(191, 191, 191)},   {63, 0, rgb(191, 191, 191)},  {64, 0, rgb(191, 191, 0)},
        {100, 0, rgb(191, 191, 0)},   {128, 50, rgb(0, 191, 191)},  {192, 50, rgb(0, 191, 0)},
        {256, 50, rgb(191, 0, 191)},  {320, 50, rgb(191, 0, 0)},    {384, 50, rgb(0, 0, 191)},
        {448, 191, rgb(16, 16, 16)},  {511, 191, rgb(16, 16, 16)},
        // Middle band, rows 192-215.
        {0, 192, rgb(16, 16, 130)},   {64, 192, rgb(16, 16, 16)},   {128, 200, rgb(130, 16, 130)},
        {256, 215, rgb(16, 130, 130)}, {384, 215, rgb(191, 191, 191)}, {511, 215, rgb(191, 191, 191)},
        // Bottom band, rows 216-287, in quarters of 128.
        {0, 216, rgb(0, 33, 76)},     {127, 287, rgb(0, 33, 76)},   {128, 216, rgb(33, 0, 51)},
        {256, 250, rgb(16, 16, 16)},  {384, 250, rgb(26, 26, 26)},  {511, 287, rgb(26, 26, 26)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pixelAt(f, c.x, c.y), c.color) << c.x << "," << c.y;
    }
}

TEST(SmpteBarsFeed, StaticPatternUploadedOnce)
{
    SmpteBarsFeed feed(64, 36);
    const VideoFrame* first = &feed.getFrame(0);
    // A real copy, because first points at the feed's own frame and would follow any redraw in
    // place.
    const auto pixels = first->pixels;
    for (uint32_t counter : {1u, 6u, 1000u}) {
        EXPECT_EQ(&feed.getFrame(counter), first);
        EXPECT_EQ(feed.frameVersion(), 1u);
    }
    EXPECT_EQ(first->pixels, pixels);
    EXPECT_EQ(feed.status(), FeedRuntimeStatus::Bars);
    EXPECT_EQ(feed.displayName(), "BARS");
    EXPECT_EQ(feed.sourceInfo(), "");
}

} // namespace
