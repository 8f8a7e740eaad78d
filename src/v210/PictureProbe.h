// PictureProbe: a cheap look at a v210 grain for the frozen and black alarms. It reads a fixed
// lattice of whole v210 groups (six pixels, 16 bytes each) instead of the grain, and yields a 64-bit
// signature of those words and whether the sampled picture is black.
//
// It runs on the loop thread over memory another process publishes, possibly inside a fault guard:
// it only loads, never allocates, throws or writes anywhere but its result.
//
// The lattice is 32 columns by 16 rows, evenly spread, each point one group: 2048 words (3072 luma
// and 3072 chroma samples) out of the 259200 groups of a 1920 x 1080 grain. The columns are a 32nd
// of the width apart. That catches the moving block of the test source's motion pattern: the block is
// a 16th of the width wide and as tall as the picture, so it always covers one or two lattice
// columns, and as it moves two groups a grain the columns it covers change every few grains (every
// 5 grains, 100 ms, at 1920 x 1080 and 50/1), far inside a freeze hold. Its bars pattern never
// changes, so a slot showing it needs its frozen alarm switched off.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t ProbeColumns = 32;
inline constexpr uint32_t ProbeRows = 16;
// Luma at or below video black (64) plus this margin counts as black; about 2% of the luma range,
// enough for the noise and slight lift of a real black output.
inline constexpr uint32_t ProbeBlackLumaMax = 64 + 16;
// A picture is black when at least 98% of the sampled luma is.
inline constexpr uint32_t ProbeBlackPercent = 98;

struct PictureProbe {
    bool valid = false;     // false: the geometry cannot describe a v210 picture, nothing was read
    uint64_t signature = 0; // changes whenever any sampled word changes
    bool black = false;
};

// Samples a v210 picture of height lines of stride bytes; reads only inside those bytes.
inline PictureProbe probeV210Picture(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride) noexcept
{
    PictureProbe probe;
    const uint64_t groups = (uint64_t(width) + 5) / 6;
    if (data == nullptr || width == 0 || height == 0 || uint64_t(stride) < groups * 16) {
        return probe;
    }
    // FNV-1a over whole words: each step is a bijection of the running value for a given word, so one
    // different word anywhere gives a different signature.
    constexpr uint64_t Prime = 0x100000001b3ull;
    uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](uint32_t value) { hash = (hash ^ value) * Prime; };
    mix(width);
    mix(height);

    // The grain was just written by another CPU, so nearly every point is a miss; asked for all at
    // once they overlap, where the hash's chain of dependent steps would otherwise take them about
    // one at a time.
    for (uint32_t row = 0; row < ProbeRows; ++row) {
        const uint64_t y = (2 * uint64_t(row) + 1) * height / (2 * ProbeRows);
        const uint8_t* line = data + size_t(y) * stride;
        for (uint32_t column = 0; column < ProbeColumns; ++column) {
            const uint64_t x = (2 * uint64_t(column) + 1) * width / (2 * ProbeColumns);
            __builtin_prefetch(line + size_t(x / 6) * 16);
        }
    }
    uint32_t blackLuma = 0;
    for (uint32_t row = 0; row < ProbeRows; ++row) {
        const uint64_t y = (2 * uint64_t(row) + 1) * height / (2 * ProbeRows);
        const uint8_t* line = data + size_t(y) * stride;
        for (uint32_t column = 0; column < ProbeColumns; ++column) {
            const uint64_t x = (2 * uint64_t(column) + 1) * width / (2 * ProbeColumns);
            const uint8_t* group = line + size_t(x / 6) * 16;
            uint32_t w[4];
            for (int i = 0; i < 4; ++i) {
                const uint8_t* p = group + 4 * i;
                w[i] = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
                mix(w[i]);
            }
            const uint32_t lumas[6] = {(w[0] >> 10) & 0x3FF, w[1] & 0x3FF, (w[1] >> 20) & 0x3FF,
                                       (w[2] >> 10) & 0x3FF, w[3] & 0x3FF, (w[3] >> 20) & 0x3FF};
            for (uint32_t luma : lumas) {
                blackLuma += luma <= ProbeBlackLumaMax ? 1 : 0;
            }
        }
    }
    constexpr uint32_t Samples = ProbeRows * ProbeColumns * 6;
    probe.valid = true;
    probe.signature = hash;
    probe.black = uint64_t(blackLuma) * 100 >= uint64_t(Samples) * ProbeBlackPercent;
    return probe;
}
