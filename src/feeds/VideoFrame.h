// VideoFrame: one picture of packed RGBA pixels (see v210/PixelFormat.h for the packing).
#pragma once

#include <cstdint>
#include <vector>

struct VideoFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels; // width x height, row-major, no padding: (x, y) at x + y * width
};
