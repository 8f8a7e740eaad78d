// SmpteBarsFeed: a static three-band colour-bar pattern, computed once at construction.
#pragma once

#include "feeds/IVideoFeed.h"

#include <cstdint>

class SmpteBarsFeed : public IVideoFeed {
public:
    SmpteBarsFeed(uint32_t frameWidth, uint32_t frameHeight);

    const VideoFrame& getFrame(uint32_t frameCounter) override;
    FeedRuntimeStatus status() const override { return FeedRuntimeStatus::Bars; }
    std::string displayName() const override { return "BARS"; }
    // Constant: the pattern never changes, so it is uploaded once.
    uint64_t frameVersion() const override { return 1; }

private:
    static RgbColor smpteColorAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

    VideoFrame frame;
};
