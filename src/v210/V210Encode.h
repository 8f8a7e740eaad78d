// V210Encode: the RGB -> 10-bit Y'CbCr -> v210 direction and the 75% colour bar table, for the
// round-trip check and the test source. Header only, so those programs link nothing of the viewer.
#pragma once

#include "v210/PixelFormat.h"

#include <cmath>
#include <cstdint>

// 10-bit video-range codes of one pixel.
struct YCbCr10 {
    uint32_t y;
    uint32_t cb;
    uint32_t cr;
};

// BT.709 video range in double precision; 8-bit input always lands inside the legal code range.
inline YCbCr10 rgbToYCbCr10(RgbColor rgb)
{
    const double r = rgb.r / 255.0;
    const double g = rgb.g / 255.0;
    const double b = rgb.b / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double cb = -0.1146 * r - 0.3854 * g + 0.5 * b;
    const double cr = 0.5 * r - 0.4542 * g - 0.0458 * b;
    return YCbCr10{uint32_t(std::round(y * 876 + 64)), uint32_t(std::round(cb * 896 + 512)),
                   uint32_t(std::round(cr * 896 + 512))};
}

// Packs width pixels into ceil(width / 6) 16-byte groups at out, little-endian. No chroma filtering:
// each shared Cb/Cr field is taken from the pixel whose slot it occupies in the word layout. A group
// running past the line end repeats the last pixel. The stride padding is left untouched.
inline void encodeV210Line(const YCbCr10* pixels, uint32_t width, uint8_t* out)
{
    const uint32_t groups = (width + 5) / 6;
    for (uint32_t g = 0; g < groups; ++g) {
        YCbCr10 p[6];
        for (uint32_t k = 0; k < 6; ++k) {
            const uint32_t i = 6 * g + k;
            p[k] = pixels[i < width ? i : width - 1];
        }
        auto pack = [](uint32_t a, uint32_t b, uint32_t c) {
            return (a & 0x3FF) | ((b & 0x3FF) << 10) | ((c & 0x3FF) << 20);
        };
        const uint32_t words[4] = {
            pack(p[0].cb, p[0].y, p[0].cr),
            pack(p[1].y, p[2].cb, p[2].y),
            pack(p[3].cr, p[3].y, p[4].cb),
            pack(p[4].y, p[5].cr, p[5].y),
        };
        uint8_t* dst = out + size_t(g) * 16;
        for (uint32_t w = 0; w < 4; ++w) {
            dst[4 * w + 0] = uint8_t(words[w]);
            dst[4 * w + 1] = uint8_t(words[w] >> 8);
            dst[4 * w + 2] = uint8_t(words[w] >> 16);
            dst[4 * w + 3] = uint8_t(words[w] >> 24);
        }
    }
}

// One of the eight 75% bars, left to right.
struct BarSpec {
    const char* name;
    RgbColor rgb75;
};

inline constexpr BarSpec bars[8] = {
    {"White", {191, 191, 191}}, {"Yellow", {191, 191, 0}}, {"Cyan", {0, 191, 191}},
    {"Green", {0, 191, 0}},     {"Magenta", {191, 0, 191}}, {"Red", {191, 0, 0}},
    {"Blue", {0, 0, 191}},      {"Black", {0, 0, 0}},
};
