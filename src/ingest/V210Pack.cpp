// V210Pack: six pixels (six Y, three Cb, three Cr) make four little-endian words of three 10-bit
// fields each: Cb0 Y0 Cr0 | Y1 Cb2 Y2 | Cr2 Y3 Cb4 | Y4 Cr4 Y5.
#include "ingest/V210Pack.h"

#include <cstring>

namespace ingest {
namespace {

inline uint32_t word(uint32_t a, uint32_t b, uint32_t c)
{
    return (a & 0x3FF) | ((b & 0x3FF) << 10) | ((c & 0x3FF) << 20);
}

inline void storeGroup(uint8_t* dst, const uint16_t* y, const uint16_t* cb, const uint16_t* cr)
{
    const uint32_t words[4] = {word(cb[0], y[0], cr[0]), word(y[1], cb[1], y[2]), word(cr[1], y[3], cb[2]),
                               word(y[4], cr[2], y[5])};
    std::memcpy(dst, words, sizeof(words)); // x86-64 only: the words are little-endian in memory
}

} // namespace

void packV210Line(const uint16_t* y, const uint16_t* cb, const uint16_t* cr, uint32_t width, uint8_t* out)
{
    const uint32_t whole = width / 6;
    for (uint32_t g = 0; g < whole; ++g) storeGroup(out + size_t(g) * 16, y + 6 * g, cb + 3 * g, cr + 3 * g);
    const uint32_t rest = width - whole * 6;
    if (rest == 0) return;
    // The last, partial group: pixels past the end repeat the last pixel, whose chroma is the pair
    // it belongs to.
    uint16_t ys[6], cbs[3], crs[3];
    const uint32_t first = whole * 6;
    for (uint32_t k = 0; k < 6; ++k) {
        const uint32_t x = first + k < width ? first + k : width - 1;
        ys[k] = y[x];
        if (k % 2 == 0) {
            cbs[k / 2] = cb[x / 2];
            crs[k / 2] = cr[x / 2];
        }
    }
    storeGroup(out + size_t(whole) * 16, ys, cbs, crs);
}

} // namespace ingest
