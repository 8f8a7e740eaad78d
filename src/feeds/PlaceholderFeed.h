// PlaceholderFeed: the animated stand-in for an MXL source (moving stripes inside a bright border),
// for slots that ask for the placeholder (kind "mxl"). It never talks to the MXL SDK.
#pragma once

#include "feeds/IVideoFeed.h"

#include <cstdint>

// The placeholder redraws at most once per this many loop frames.
inline constexpr uint32_t MxlPlaceholderUpdateIntervalFrames = 6;

class PlaceholderFeed : public IVideoFeed {
public:
    PlaceholderFeed(uint32_t frameWidth, uint32_t frameHeight);

    bool isUsingRealSdk() const { return false; }

    const VideoFrame& getFrame(uint32_t frameCounter) override;
    FeedRuntimeStatus status() const override { return FeedRuntimeStatus::Placeholder; }
    std::string displayName() const override { return "MXL PLACEHOLDER"; }
    uint64_t frameVersion() const override { return version; }

private:
    uint32_t lastGeneratedFrame = 0xFFFFFFFFu; // never drawn
    uint32_t animationFrame = 0;
    uint64_t version = 0;
    VideoFrame frame;
};
