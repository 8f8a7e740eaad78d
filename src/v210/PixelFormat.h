// PixelFormat: the packed RGBA pixel every feed and texture uses, and the reference v210 to RGBA
// conversion. The GPU decoder must match convertV210ToRgba bit for bit, so this header is shared by
// the viewer and the v210roundtrip check program; it depends on nothing but the standard library.
#pragma once

#include <cstddef>
#include <cstdint>

// One 8-bit colour, red first.
struct RgbColor {
    uint8_t r;
    uint8_t g;
    uint8_t b;
};

// Opaque RGBA word whose bytes in memory are R, G, B, A (an R8G8B8A8 texel on little-endian hosts).
inline constexpr uint32_t packRgba8(RgbColor c)
{
    return 0xFF000000u | (uint32_t(c.b) << 16) | (uint32_t(c.g) << 8) | uint32_t(c.r);
}

// Saturates instead of wrapping: out-of-gamut Y'CbCr codes give 0 or 255.
inline constexpr uint8_t clampUint8(int32_t v)
{
    return v < 0 ? uint8_t(0) : (v > 255 ? uint8_t(255) : uint8_t(v));
}

// The three 10-bit codes of one v210 pixel; cb and cr are those of the pixel's pair.
struct V210Pixel {
    uint32_t y;
    uint32_t cb;
    uint32_t cr;
};

// Pixel x of a v210 line that starts at `line` (little-endian words, layout Cb0 Y0 Cr0 | Y1 Cb2 Y2 |
// Cr2 Y3 Cb4 | Y4 Cr4 Y5 per 16-byte group of six pixels).
inline V210Pixel readV210Pixel(const uint8_t* line, uint32_t x)
{
    auto word = [](const uint8_t* p) {
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    };
    const uint8_t* group = line + size_t(x / 6) * 16;
    const uint32_t w0 = word(group);
    const uint32_t w1 = word(group + 4);
    const uint32_t w2 = word(group + 8);
    const uint32_t w3 = word(group + 12);
    switch (x % 6) {
    case 0: return {(w0 >> 10) & 0x3FF, w0 & 0x3FF, (w0 >> 20) & 0x3FF};
    case 1: return {w1 & 0x3FF, w0 & 0x3FF, (w0 >> 20) & 0x3FF};
    case 2: return {(w1 >> 20) & 0x3FF, (w1 >> 10) & 0x3FF, w2 & 0x3FF};
    case 3: return {(w2 >> 10) & 0x3FF, (w1 >> 10) & 0x3FF, w2 & 0x3FF};
    case 4: return {w3 & 0x3FF, (w2 >> 20) & 0x3FF, (w3 >> 10) & 0x3FF};
    default: return {(w3 >> 20) & 0x3FF, (w2 >> 20) & 0x3FF, (w3 >> 10) & 0x3FF};
    }
}

// BT.709 video-range 10-bit codes to packed RGBA with 8.8 fixed-point coefficients. Every decode
// path ends in exactly this arithmetic, which is what lets them agree bit for bit.
inline uint32_t yCbCr10ToRgba(uint32_t y, uint32_t cb, uint32_t cr)
{
    // Arithmetic shifts: codes below the offsets round towards minus infinity.
    const int32_t yp = (int32_t(y) - 64) >> 2;
    const int32_t cbp = (int32_t(cb) - 512) >> 2;
    const int32_t crp = (int32_t(cr) - 512) >> 2;
    const int32_t r = (298 * yp + 459 * crp + 128) >> 8;
    const int32_t g = (298 * yp - 137 * crp - 55 * cbp + 128) >> 8;
    const int32_t b = (298 * yp + 541 * cbp + 128) >> 8;
    return packRgba8(RgbColor{clampUint8(r), clampUint8(g), clampUint8(b)});
}

// Converts a v210 picture (BT.709, video range) to packed RGBA, scaling by point sampling to
// dstWidth x dstHeight. Integer-only so that the compute shader can reproduce it exactly; no chroma
// interpolation, each pixel pair shares its Cb/Cr. Nothing is checked: the source must hold srcHeight
// lines of srcStride >= ceil(srcWidth / 6) * 16 bytes, and rgbaData dstWidth * dstHeight words.
inline void convertV210ToRgba(const uint8_t* v210Data, uint32_t srcWidth, uint32_t srcHeight,
                              uint32_t srcStride, uint32_t* rgbaData, uint32_t dstWidth,
                              uint32_t dstHeight)
{
    for (uint32_t dy = 0; dy < dstHeight; ++dy) {
        const uint32_t sy = uint32_t(uint64_t(dy) * srcHeight / dstHeight);
        const uint8_t* line = v210Data + size_t(sy) * srcStride;
        for (uint32_t dx = 0; dx < dstWidth; ++dx) {
            const uint32_t sx = uint32_t(uint64_t(dx) * srcWidth / dstWidth);
            const V210Pixel p = readV210Pixel(line, sx);
            rgbaData[size_t(dy) * dstWidth + dx] = yCbCr10ToRgba(p.y, p.cb, p.cr);
        }
    }
}
