// ClockFeed: the slot of a clock tile. Its picture is a plain dark field, uploaded once; the clock
// itself (face, hands, digits, date) is drawn over it each frame as vectors, so it is sharp at any
// tile size (render/ClockFace.h). It reads no flow and raises no alarm.
#pragma once

#include "feeds/IVideoFeed.h"

#include <cstdint>

class ClockFeed : public IVideoFeed {
public:
    ClockFeed(bool utc, uint32_t frameWidth, uint32_t frameHeight);

    const VideoFrame& getFrame(uint32_t frameCounter) override;
    FeedRuntimeStatus status() const override { return FeedRuntimeStatus::Live; }
    std::string displayName() const override { return "CLOCK"; }
    std::string sourceInfo() const override { return m_utc ? "Clock UTC" : "Clock"; }
    uint64_t frameVersion() const override { return 1; }

private:
    bool m_utc;
    VideoFrame m_frame;
};
