// Small helpers shared by the feed tests.
#pragma once

#include "feeds/VideoFrame.h"
#include "v210/PixelFormat.h"

#include <cstdint>

inline uint32_t pixelAt(const VideoFrame& frame, uint32_t x, uint32_t y)
{
    return frame.pixels.at(size_t(y) * frame.width + x);
}

inline uint32_t rgb(uint8_t r, uint8_t g, uint8_t b)
{
    return packRgba8(RgbColor{r, g, b});
}
