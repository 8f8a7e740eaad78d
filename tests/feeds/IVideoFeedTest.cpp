/*
 * Pins the answers IVideoFeed gives for operations a feed leaves alone, using two stub feeds: one
 * overrides status, name and version too, the other getFrame alone. Changing a default in the
 * interface fails here.
 */
#include "feeds/IVideoFeed.h"

#include <gtest/gtest.h>

namespace {

// Overrides only what every feed must say; the rest must come from the interface.
class MinimalFeed : public IVideoFeed {
public:
    const VideoFrame& getFrame(uint32_t) override { return frame; }
    FeedRuntimeStatus status() const override { return FeedRuntimeStatus::Live; }
    std::string displayName() const override { return "MINIMAL"; }
    // Nonzero on purpose: the inherited version is 0, so reading 7 through the base proves the
    // override was reached.
    uint64_t frameVersion() const override { return 7; }

private:
    VideoFrame frame;
};

TEST(IVideoFeed, BaseAnswersForOperationsAFeedDoesNotOverride)
{
    const MinimalFeed feed;
    // Queries go through a const base reference, so each one must stay a const member of the
    // interface.
    const IVideoFeed& base = feed;
    EXPECT_EQ(base.status(), FeedRuntimeStatus::Live);
    EXPECT_EQ(base.displayName(), "MINIMAL");
    EXPECT_EQ(base.frameVersion(), 7u);
    EXPECT_EQ(base.sourceInfo(), "");
    EXPECT_FALSE(base.hasGrainIndex());
    EXPECT_EQ(base.grainIndex(), 0u);
    EXPECT_FALSE(base.hasFrameRate());
    EXPECT_EQ(base.frameRate(), 0.0);
    EXPECT_FLOAT_EQ(base.srcAspectRatio(), 16.0f / 9.0f);
    EXPECT_FALSE(base.hasV210());
    EXPECT_EQ(base.v210Data(), nullptr);
    EXPECT_EQ(base.v210Width(), 0u);
    EXPECT_EQ(base.v210Height(), 0u);
    EXPECT_EQ(base.v210Stride(), 0u);
}

TEST(IVideoFeed, DefaultStatusAndNameAreNoSignal)
{
    // Instantiating this class compiles only while getFrame is the sole pure virtual left to
    // implement.
    class Bare : public IVideoFeed {
    public:
        const VideoFrame& getFrame(uint32_t) override { return frame; }
        VideoFrame frame;
    } bare;
    EXPECT_EQ(bare.status(), FeedRuntimeStatus::NoSignal);
    EXPECT_EQ(bare.displayName(), "NO SIGNAL");
    EXPECT_EQ(bare.frameVersion(), 0u);
}

} // namespace
