// V210AreaScale: the reference area-average downscale of a v210 picture to packed RGBA. Every
// output pixel is the mean of the source pixels its footprint covers (a box filter with fractional
// edge weights), taken on the 10-bit Y', Cb and Cr codes before the colour step of PixelFormat.
// Header only and integer only, in 32-bit unsigned arithmetic, so that the compute shader and the
// CPU decoders can reproduce it bit for bit.
//
// Geometry: output column x covers the source interval [x * sw / dw, (x + 1) * sw / dw). Measured in
// units of 1 / dw source pixels, source pixel i covers [i * dw, (i + 1) * dw), so its weight is the
// integer overlap of the two intervals and the weights of one output column sum to sw. Rows work the
// same way with sh and dh. Chroma is sited at its 4:2:2 pairs: a pair's Cb/Cr covers both of its
// pixels, which is the same as giving each pixel its pair's chroma with the pixel's own weight.
//
// Two passes, each rounding half up, (n + d / 2) / d, the lines' first:
//   column value = round(sum_j wy(j) * code(j) * 256 / sh)           8 fraction bits, at most 1023 * 256
//   code         = round(sum_i wx(i) * columnValue(i) / (sw * 256))
// Both sums stay below 2^31 for sources up to 8192 x 8192. Summing down the lines first lets a
// decoder that walks the picture line by line add whole lines of codes and weigh each output
// column once per output row. At 1:1 every weight is sh (or sw) on one pixel and the result is
// that pixel's code, so the output equals convertV210ToRgba.
//
// Reads are bounded by v210Bytes: a group that does not lie wholly inside the buffer reads as black
// (Y' 64, Cb and Cr 512), as the shader does, so a geometry larger than the buffer never reads past it.
#pragma once

#include "v210/PixelFormat.h"

#include <cstddef>
#include <cstdint>

// Weight of source index s in output index o when src samples scale to dst (see above).
inline uint32_t areaWeight(uint32_t o, uint32_t s, uint32_t src, uint32_t dst)
{
    const uint32_t lo = s * dst > o * src ? s * dst : o * src;
    const uint32_t hi = (s + 1) * dst < (o + 1) * src ? (s + 1) * dst : (o + 1) * src;
    return hi > lo ? hi - lo : 0;
}

// The area-averaged 10-bit codes of output pixel (dx, dy). Needs srcWidth, srcHeight >= 1.
inline V210Pixel averageV210Area(const uint8_t* v210Data, size_t v210Bytes, uint32_t srcWidth,
                                 uint32_t srcHeight, uint32_t srcStride, uint32_t dx, uint32_t dy,
                                 uint32_t dstWidth, uint32_t dstHeight)
{
    const uint32_t left = dx * srcWidth / dstWidth;
    const uint32_t right = ((dx + 1) * srcWidth - 1) / dstWidth;
    const uint32_t top = dy * srcHeight / dstHeight;
    const uint32_t bottom = ((dy + 1) * srcHeight - 1) / dstHeight;
    uint32_t sum[3] = {0, 0, 0};
    for (uint32_t sx = left; sx <= right; ++sx) {
        uint32_t column[3] = {0, 0, 0};
        for (uint32_t sy = top; sy <= bottom; ++sy) {
            const uint64_t lineStart = uint64_t(sy) * srcStride;
            const uint32_t w = areaWeight(dy, sy, srcHeight, dstHeight);
            const bool inside = lineStart + uint64_t(sx / 6) * 16 + 16 <= v210Bytes;
            const V210Pixel p = inside ? readV210Pixel(v210Data + lineStart, sx) : V210Pixel{64, 512, 512};
            column[0] += w * p.y;
            column[1] += w * p.cb;
            column[2] += w * p.cr;
        }
        const uint32_t w = areaWeight(dx, sx, srcWidth, dstWidth);
        for (int c = 0; c < 3; ++c) {
            sum[c] += w * ((column[c] * 256 + srcHeight / 2) / srcHeight);
        }
    }
    const uint32_t d = srcWidth * 256;
    return {(sum[0] + d / 2) / d, (sum[1] + d / 2) / d, (sum[2] + d / 2) / d};
}

// Area-averages a v210 picture of v210Bytes bytes to dstWidth x dstHeight packed RGBA words, row
// by row. Meant for outputs up to the source size in each axis (larger ones blend at most two
// neighbours); an output size of zero writes nothing.
inline void scaleV210AreaToRgba(const uint8_t* v210Data, size_t v210Bytes, uint32_t srcWidth,
                                uint32_t srcHeight, uint32_t srcStride, uint32_t* rgbaData, uint32_t dstWidth,
                                uint32_t dstHeight)
{
    for (uint32_t dy = 0; dy < dstHeight; ++dy) {
        for (uint32_t dx = 0; dx < dstWidth; ++dx) {
            const V210Pixel p = averageV210Area(v210Data, v210Bytes, srcWidth, srcHeight, srcStride, dx, dy,
                                                dstWidth, dstHeight);
            rgbaData[size_t(dy) * dstWidth + dx] = yCbCr10ToRgba(p.y, p.cb, p.cr);
        }
    }
}
