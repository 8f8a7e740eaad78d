/*
 * Fills one frame with a single dark colour at construction and returns that same frame whatever
 * counter it is given.
 */
#include "feeds/ClockFeed.h"

namespace {

constexpr RgbColor Field{12, 12, 14};

} // namespace

ClockFeed::ClockFeed(bool utc, uint32_t frameWidth, uint32_t frameHeight) : m_utc(utc) {
    m_frame.width = frameWidth;
    m_frame.height = frameHeight;
    m_frame.pixels.assign(size_t(frameWidth) * frameHeight, packRgba8(Field));
}

const VideoFrame& ClockFeed::getFrame(uint32_t /*frameCounter*/) {
    return m_frame;
}
