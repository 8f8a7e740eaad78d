// The flow feed and instance cache as built without the MXL SDK: a fixed disabled card, an inert cache.
#include "feeds/MxlInstanceCache.h"
#include "feeds/LiveFlowFeed.h"

#include "FeedTestUtil.h"

#include <gtest/gtest.h>

#if !GRIDLUME_HAVE_MXL

namespace {

// Checks a build in which GRIDLUME_HAVE_MXL is zero. The feed must hand out one fixed grey
// checkerboard of exactly the requested size, whatever the counter, and report an error state with
// no live data behind it. The instance cache must be one shared object that yields no instance for
// a domain and accepts a null release. Stderr is captured around construction and calls, so a
// stray message fails the test even with verbose set.
TEST(LiveFlowFeedWithoutSdk, ShowsTheDisabledCheckerboardAtTheRequestedSize)
{
    const struct {
        uint32_t w, h;
    } sizes[] = {{512, 288}, {7, 3}, {1, 1}};
    for (const auto& s : sizes) {
        testing::internal::CaptureStderr();
        LiveFlowFeed feed("/dev/shm/domain", "5fbec3b1-1b0f-417d-9059-8b94a47197ed", s.w, s.h, true);
        const VideoFrame& f = feed.getFrame(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the disabled feed prints nothing";
        ASSERT_EQ(f.width, s.w);
        ASSERT_EQ(f.height, s.h);
        ASSERT_EQ(f.pixels.size(), size_t(s.w) * s.h);
        for (uint32_t y = 0; y < s.h; ++y) {
            for (uint32_t x = 0; x < s.w; ++x) {
                // The parity of x + y picks the grey: (0, 0) is 80, while (1, 0) and (0, 1) are
                // 40. The 7x3 and 1x1 sizes catch code that counts on even dimensions.
                ASSERT_EQ(pixelAt(f, x, y), (x + y) % 2 == 0 ? rgb(80, 80, 80) : rgb(40, 40, 40))
                    << x << "," << y << " of " << s.w << "x" << s.h;
            }
        }
        // Compares addresses, not pixels: another counter value must give the same frame object.
        EXPECT_EQ(&feed.getFrame(1), &f);
    }
}

TEST(LiveFlowFeedWithoutSdk, ReportsErrorAndNothingElse)
{
    LiveFlowFeed feed("/dev/shm/domain", "flow", 64, 36, false);
    for (uint32_t counter : {0u, 1u}) {
        feed.getFrame(counter);
        const IVideoFeed& f = feed;
        EXPECT_EQ(f.status(), FeedRuntimeStatus::Error);
        EXPECT_EQ(f.displayName(), "MXL SDK DISABLED");
        EXPECT_EQ(f.sourceInfo(), "");
        EXPECT_EQ(f.frameVersion(), 0u);
        EXPECT_FALSE(f.hasGrainIndex());
        EXPECT_EQ(f.grainIndex(), 0u);
        EXPECT_FALSE(f.hasFrameRate());
        EXPECT_EQ(f.frameRate(), 0.0);
        EXPECT_FLOAT_EQ(f.srcAspectRatio(), 16.0f / 9.0f);
        EXPECT_FALSE(f.hasV210());
        EXPECT_EQ(f.v210Data(), nullptr);
        EXPECT_EQ(f.v210Width(), 0u);
        EXPECT_EQ(f.v210Height(), 0u);
        EXPECT_EQ(f.v210Stride(), 0u);
    }
}

TEST(MxlInstanceCacheWithoutSdk, IsInert)
{
    MxlInstanceCache& cache = MxlInstanceCache::instance();
    EXPECT_EQ(&MxlInstanceCache::instance(), &cache);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache.acquire("/dev/shm/domain", true), nullptr);
    EXPECT_EQ(cache.acquire("/dev/shm/domain", false), nullptr);
    cache.release(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace

#endif
