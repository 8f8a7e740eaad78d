// The decode kernel is compiled once per Highway target (foreach_target.h re-includes this file for
// each); everything outside the HWY_NAMESPACE block is compiled once, under HWY_ONCE.
//
// Point sampling makes every output row read the same columns of its source line, so configure()
// resolves each output column to the 8 bytes of its group that hold its Y', Cb and Cr and the bit
// position of each field there. A row is then one load per pixel and the integer colour step, a
// vector of pixels at a time.
//
// Area averaging takes an output row at a time: first down its lines (areaColumns: every field of
// a vector of words summed over the lines in registers, then rounded to a column value), then
// across (areaRow: each output column weighs the pairs it touches), then the colour step. The
// lines are read once per output row they touch, straight from the grain, in whole vectors.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "v210/V210CpuDecoder.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "v210/PixelFormat.h"
#include "v210/V210AreaScale.h"
#include "v210/V210CpuDecoder.h"
#include "v210/ScalePolicy.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

// Shared by every target's pass through this file, so compiled only once.
#ifndef GRIDLUME_V210_CPU_DECODER_SHARED
#define GRIDLUME_V210_CPU_DECODER_SHARED
namespace v210cpu {

// Column tables are padded to the widest vector of any x86 target (AVX-512: 16 x 32-bit lanes), so a
// kernel may always load a whole vector of them.
inline constexpr size_t PadLanes = 16;

// The table rows within V210CpuDecoder::m_columns, each m_paddedWidth long: the byte offset within
// the line of the first of the two words of the column's pixel pair, and the bit position of each
// field within those 64 bits.
enum TableRow : size_t { PairWord, YShift, CbShift, CrShift, TableRows };

// V210CpuDecoder::m_areaTable in chunks of four output columns, padded to whole vectors of columns by
// repeating the last one: where each column's first pair starts (four words a pair), then per pair from that one on 16 words,
// each column's four weights of the pair's Cb, first Y', Cr and second Y' (a 128-bit block for
// each column): both pixels' weights for the chroma, each pixel's own for its Y'. Pairs past a
// column weigh nothing.
enum AreaChunkWord : size_t {
    AreaChunkColumns = 4,
    AreaChunkPair = 0,
    AreaChunkWeights = AreaChunkPair + AreaChunkColumns,
};

// round(sum * 256 / d) for sums of weight * code whose weights add up to d, as a multiply-high
// where that is exact. With d = 2^t * q (t at most 8), floor((256 sum + d / 2) / d) is floor(m / q)
// for m = sum * 2^(8 - t) + (d / 2 >> t); with q = 2^u * odd that is floor(x / odd) for x = m >> u.
// With M = ceil(2^32 / odd) and e = M * odd - 2^32 (below odd), x * M / 2^32 exceeds x / odd by
// x * e / (odd * 2^32), less than 1 / odd while x * e < 2^32, so then the high word of x * M is
// floor(x / odd). That is checked here for the largest x a sum can give (every code 1023).
struct RowDivision {
    bool exact = false; // false: divide in floats (divideExact)
    uint32_t preShift = 0;
    uint32_t addend = 0;
    uint32_t postShift = 0;
    uint32_t multiplier = 0; // 0: odd is 1, the quotient is m >> postShift
};

inline RowDivision rowDivision(uint32_t d)
{
    RowDivision r;
    uint32_t t = 0;
    while (t < 8 && (d >> t) % 2 == 0) {
        ++t;
    }
    r.preShift = 8 - t;
    r.addend = (d / 2) >> t;
    uint32_t q = d >> t;
    while (q % 2 == 0) {
        q /= 2;
        ++r.postShift;
    }
    if (q == 1) {
        r.exact = true;
        return r;
    }
    const uint64_t multiplier = ((uint64_t(1) << 32) + q - 1) / q;
    const uint64_t excess = multiplier * q - (uint64_t(1) << 32);
    const uint64_t largest = ((uint64_t(1023) * d << r.preShift) + r.addend) >> r.postShift;
    r.exact = largest * excess < (uint64_t(1) << 32);
    r.multiplier = uint32_t(multiplier);
    return r;
}

inline float divisionReciprocal(uint32_t d)
{
    return float(1.0 / double(d) * (1.0 + 1.0 / double(1 << 21)));
}

// The lines of one output row for the area pass down the lines: `count` lines from `top` on, line
// i weighing weights[i], each holding `groups` groups; groups not wholly inside the srcBytes of
// the buffer read as BlackGroup.
struct AreaLines {
    const uint8_t* src = nullptr;
    size_t srcBytes = 0;
    uint32_t srcStride = 0;
    uint32_t srcHeight = 0;
    uint32_t groups = 0;
    uint32_t top = 0;
    uint32_t count = 0;
    const uint32_t* weights = nullptr;
    uint32_t fullWeight = 0; // a whole line's weight: dstHeight
};
inline constexpr uint32_t BlackGroup[4] = {512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20,
                                           512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20};

// Scratch of an area decode, in words: the column values of a line's pairs (four words each,
// rounded up to whole vectors of words), long enough for the pairs read past the last column.
inline constexpr size_t AreaMaxSide = 8192;
inline constexpr size_t AreaValueWords =
    ((AreaMaxSide / 6 + 1) * 4 + PadLanes - 1) / PadLanes * PadLanes * 3 + 4 * (AreaMaxSide / 2 + 2);

} // namespace v210cpu
#endif

HWY_BEFORE_NAMESPACE();
namespace v210cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DI = hn::ScalableTag<int32_t>;
using VI = hn::Vec<DI>;

// The colour step of yCbCr10ToRgba on a vector of 10-bit codes; stores `count` (at most a vector)
// packed pixels, unaligned: an output pitch need not be a multiple of 4. With `bgra` the pixels'
// bytes are B, G, R, A.
HWY_INLINE void storeRgba(DI di, VI y, VI cb, VI cr, uint8_t* out, size_t count, bool bgra)
{
    const hn::RebindToUnsigned<DI> du;
    const auto zero = hn::Zero(di);
    const auto max8 = hn::Set(di, 255);
    // Arithmetic shifts: codes below the offsets round towards minus infinity.
    const auto yp = hn::ShiftRight<2>(hn::Sub(y, hn::Set(di, 64)));
    const auto cbp = hn::ShiftRight<2>(hn::Sub(cb, hn::Set(di, 512)));
    const auto crp = hn::ShiftRight<2>(hn::Sub(cr, hn::Set(di, 512)));
    const auto luma = hn::Add(hn::Mul(yp, hn::Set(di, 298)), hn::Set(di, 128));
    const auto r = hn::ShiftRight<8>(hn::Add(luma, hn::Mul(crp, hn::Set(di, 459))));
    const auto g = hn::ShiftRight<8>(
        hn::Sub(hn::Sub(luma, hn::Mul(crp, hn::Set(di, 137))), hn::Mul(cbp, hn::Set(di, 55))));
    const auto b = hn::ShiftRight<8>(hn::Add(luma, hn::Mul(cbp, hn::Set(di, 541))));
    const auto r8 = hn::BitCast(du, hn::Min(hn::Max(r, zero), max8));
    const auto g8 = hn::BitCast(du, hn::Min(hn::Max(g, zero), max8));
    const auto b8 = hn::BitCast(du, hn::Min(hn::Max(b, zero), max8));
    const auto low = bgra ? b8 : r8;
    const auto high = bgra ? r8 : b8;
    const auto rgba =
        hn::Or(hn::Or(hn::Set(du, 0xFF000000u), low), hn::Or(hn::ShiftLeft<8>(g8), hn::ShiftLeft<16>(high)));
    if (count == hn::Lanes(di)) {
        hn::StoreU(rgba, du, reinterpret_cast<uint32_t*>(out));
    } else {
        HWY_ALIGN uint32_t tail[PadLanes];
        hn::Store(rgba, du, tail);
        std::memcpy(out, tail, count * 4);
    }
}

// floor(n / d) for 0 <= n < 2^31 and 1 <= d <= 2^21 whose quotient is below 2^18, with
// `reciprocal` from divisionReciprocal(d). That reciprocal is 1/d raised by 2^-21, more than the
// three float roundings (of n, 1/d and the product, 2^-24 each) can take off, so the truncated
// estimate is never low; on quotients below 2^18 it is at most one high, which a negative remainder
// shows.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V divideExact(D di, V n, V d, hn::Vec<hn::RebindToFloat<D>> reciprocal)
{
    const hn::RebindToFloat<D> df;
    const auto q = hn::ConvertTo(di, hn::Mul(hn::ConvertTo(df, n), reciprocal));
    return hn::Add(q, hn::ShiftRight<31>(hn::Sub(n, hn::Mul(q, d))));
}

// One output row from a source line whose sampled groups all lie inside the buffer.
void decodeLine(const uint8_t* line, const int32_t* columns, size_t paddedWidth, uint32_t width, bool bgra,
                uint8_t* out)
{
    const hn::ScalableTag<int32_t> di;
    const size_t lanes = hn::Lanes(di);
    static_assert(HWY_MAX_BYTES / sizeof(int32_t) <= PadLanes, "column tables are padded too little");

    const int32_t* pairWords = columns + PairWord * paddedWidth;

    const int32_t* yShifts = columns + YShift * paddedWidth;
    const int32_t* cbShifts = columns + CbShift * paddedWidth;
    const int32_t* crShifts = columns + CrShift * paddedWidth;

    // Everything a pixel needs lies in the two words of its pair: one 8-byte load per pixel, its
    // three fields cut out at the bit positions the table gives within those 64 bits. Plain loads
    // beat the gather instructions on the CPUs measured, and scalar shifts the emulated per-lane
    // shifts of SSE4; they address bytes, so a line may start off a word boundary. The fields of a
    // chunk of columns are collected first and converted after, so the vector loads read stores
    // that have long left the store buffer.
    constexpr size_t Chunk = 4 * PadLanes;
    HWY_ALIGN int32_t lumas[Chunk];
    HWY_ALIGN int32_t cbs[Chunk];
    HWY_ALIGN int32_t crs[Chunk];
    for (size_t first = 0; first < width; first += Chunk) {
        const size_t count = std::min<size_t>(Chunk, width - first);
        // Whole vectors: the padded table repeats the last column, so the extra lanes read the
        // row's own last group.
        const size_t padded = (count + lanes - 1) / lanes * lanes;
        for (size_t i = 0; i < padded; ++i) {
            const size_t column = first + i;
            uint64_t pair;
            std::memcpy(&pair, line + pairWords[column], 8);
            lumas[i] = int32_t((pair >> yShifts[column]) & 0x3FF);
            cbs[i] = int32_t((pair >> cbShifts[column]) & 0x3FF);
            crs[i] = int32_t((pair >> crShifts[column]) & 0x3FF);
        }
        for (size_t i = 0; i < padded; i += lanes) {
            storeRgba(di, hn::Load(di, lumas + i), hn::Load(di, cbs + i), hn::Load(di, crs + i),
                      out + (first + i) * 4, std::min(lanes, count - i), bgra);
        }
    }
}

void decodeRows(const V210CpuGeometry& g, const int32_t* columns, size_t paddedWidth,
                uint64_t lineBytesRead, const uint8_t* src, uint8_t* dst, uint32_t rowBegin, uint32_t rowEnd)
{
    rowEnd = std::min(rowEnd, g.dstHeight);
    for (uint32_t dy = rowBegin; dy < rowEnd; ++dy) {
        const uint32_t sy = uint32_t(uint64_t(dy) * g.srcHeight / g.dstHeight);
        const uint64_t lineStart = uint64_t(sy) * g.srcStride;
        uint8_t* out = dst + size_t(dy) * g.dstPitch;
        if (lineStart + lineBytesRead <= g.srcBytes) {
            decodeLine(src + lineStart, columns, paddedWidth, g.dstWidth, g.bgra, out);
            continue;
        }
        // The line runs off the buffer: every group that is not wholly inside it shows black.
        for (uint32_t dx = 0; dx < g.dstWidth; ++dx) {
            const uint32_t sx = uint32_t(uint64_t(dx) * g.srcWidth / g.dstWidth);
            const uint64_t groupStart = lineStart + uint64_t(sx / 6) * 16;
            uint32_t pixel = packRgba8(RgbColor{0, 0, 0});
            if (groupStart + 16 <= g.srcBytes) {
                const V210Pixel p = readV210Pixel(src + lineStart, sx);
                pixel = yCbCr10ToRgba(p.y, p.cb, p.cr);
            }
            if (g.bgra) {
                pixel = (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
            }
            std::memcpy(out + size_t(dx) * 4, &pixel, 4);
        }
    }
}

// Area averaging, the pass down the lines: for every field of every word of the lines, the
// reference's column value round(sum of weight * code * 256 / srcHeight), a vector of words at a
// time with its three sums in registers over all the lines. The values come out in the fields'
// v210 order, which is the line's pairs in order, Cb Y' Cr Y' each, up to the last whole vector of
// words; what lies past them is the caller's.
void areaColumns(const AreaLines& a, uint32_t* values)
{
    const hn::ScalableTag<uint32_t> du;
    const hn::RebindToSigned<decltype(du)> di;
    const hn::RebindToFloat<decltype(du)> df;
    const size_t lanes = hn::Lanes(du);
    const size_t words = size_t(a.groups) * 4;
    if (words == 0) {
        return;
    }
#if HWY_TARGET != HWY_SCALAR
    const RowDivision division = rowDivision(a.srcHeight);
#endif
    const auto half = hn::Set(du, a.srcHeight / 2);
    const auto divisor = hn::Set(di, int32_t(a.srcHeight));
    const auto reciprocal = hn::Set(df, divisionReciprocal(a.srcHeight));
    auto rounded = [&](hn::Vec<decltype(du)> sum) {
#if HWY_TARGET != HWY_SCALAR
        // One lane has no 64-bit neighbour for the multiply-high: it divides in floats.
        const hn::Repartition<uint64_t, decltype(du)> d64;
        const auto addend = hn::Set(du, division.addend);
        const auto multiplier = hn::Set(du, division.multiplier);
        if (division.exact) {
            const auto m = hn::ShiftRightSame(hn::Add(hn::ShiftLeftSame(sum, int(division.preShift)), addend),
                                              int(division.postShift));
            if (division.multiplier == 0) {
                return m;
            }
            const auto even = hn::ShiftRight<32>(hn::MulEven(m, multiplier));
            const auto odd = hn::MulEven(hn::BitCast(du, hn::ShiftRight<32>(hn::BitCast(d64, m))), multiplier);
            return hn::OddEven(hn::BitCast(du, odd), hn::BitCast(du, even));
        }
#endif
        const auto n = hn::BitCast(di, hn::Add(hn::ShiftLeft<8>(sum), half));
        return hn::BitCast(du, divideExact(di, n, divisor, reciprocal));
    };
    const auto mask = hn::Set(du, 0x3FFu);
    auto add = [&](hn::Vec<decltype(du)> w, uint32_t weight, hn::Vec<decltype(du)>& s0, hn::Vec<decltype(du)>& s1,
                   hn::Vec<decltype(du)>& s2) {
        const auto wv = hn::Set(du, weight);
        s0 = hn::Add(s0, hn::Mul(hn::And(w, mask), wv));
        s1 = hn::Add(s1, hn::Mul(hn::And(hn::ShiftRight<10>(w), mask), wv));
        s2 = hn::Add(s2, hn::Mul(hn::And(hn::ShiftRight<20>(w), mask), wv));
    };
    // The last line has the least of the buffer after it: vectors of words below `direct` lie in
    // whole groups inside the buffer on every line and load straight from the lines.
    const uint64_t lastStart = uint64_t(a.top + a.count - 1) * a.srcStride;
    const size_t direct =
        size_t(std::min<uint64_t>(words, a.srcBytes > lastStart ? (a.srcBytes - lastStart) / 16 * 4 : 0));
    const uint8_t* topLine = a.src + uint64_t(a.top) * a.srcStride;
    const auto outerHigh = hn::Set(du, 0x3FFu << 16);
    const auto low16 = hn::Set(du, 0xFFFFu);
    const auto full = hn::Set(du, a.fullWeight);
    // The same words of the next output row's lines are fetched meanwhile (a prefetch never
    // faults, past the buffer either): across a line the hardware finds the stream itself, but not
    // from one row's lines to the next.
    const size_t ahead = size_t(a.count) * a.srcStride;
    size_t first = 0;
    for (; first + lanes <= direct; first += lanes) {
        auto s0 = hn::Zero(du);
        auto s1 = hn::Zero(du);
        auto s2 = hn::Zero(du);
        const uint8_t* at = topLine + first * 4;
        auto load = [&] {
            hwy::Prefetch(reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(at) + ahead));
            const auto w = hn::LoadU(du, reinterpret_cast<const uint32_t*>(at));
            at += a.srcStride;
            return w;
        };
        add(load(), a.weights[0], s0, s1, s2);
        // Only the first and the last line can be partly covered; the ones between weigh dstHeight
        // each, so they are summed first, fields 0 and 2 in the halves of one word (64 lines of
        // codes fit 16 bits), and weighed once.
        for (uint32_t i = 1; i + 1 < a.count;) {
            const uint32_t end = std::min(a.count - 1, i + 64);
            auto outer = hn::Zero(du);
            auto middle = hn::Zero(du);
            for (; i < end; ++i) {
                const auto w = load();
                outer = hn::Add(outer, hn::Or(hn::And(w, mask), hn::And(hn::ShiftRight<4>(w), outerHigh)));
                middle = hn::Add(middle, hn::And(hn::ShiftRight<10>(w), mask));
            }
            s0 = hn::Add(s0, hn::Mul(hn::And(outer, low16), full));
            s1 = hn::Add(s1, hn::Mul(middle, full));
            s2 = hn::Add(s2, hn::Mul(hn::ShiftRight<16>(outer), full));
        }
        if (a.count > 1) {
            add(load(), a.weights[a.count - 1], s0, s1, s2);
        }
        hn::StoreInterleaved3(rounded(s0), rounded(s1), rounded(s2), du, values + first * 3);
    }
    HWY_ALIGN uint32_t staged[PadLanes];
    for (; first < words; first += lanes) {
        auto s0 = hn::Zero(du);
        auto s1 = hn::Zero(du);
        auto s2 = hn::Zero(du);
        for (uint32_t i = 0; i < a.count; ++i) {
            const uint64_t lineStart = uint64_t(a.top + i) * a.srcStride;
            const uint8_t* line = a.src + lineStart;
            // Words of whole groups inside the buffer.
            const uint64_t inBuffer = a.srcBytes > lineStart ? (a.srcBytes - lineStart) / 16 * 4 : 0;
            for (size_t k = 0; k < lanes; ++k) {
                const size_t word = first + k;
                if (word < inBuffer) {
                    std::memcpy(staged + k, line + word * 4, 4);
                } else {
                    staged[k] = BlackGroup[word % 4];
                }
            }
            add(hn::Load(du, staged), a.weights[i], s0, s1, s2);
        }
        hn::StoreInterleaved3(rounded(s0), rounded(s1), rounded(s2), du, values + first * 3);
    }
}

#if HWY_TARGET != HWY_SCALAR
// A vector whose 128-bit blocks are loaded from base + offsets[0], base + offsets[1], ... (the
// lowest first; offsets in lanes).
template <class D>
HWY_INLINE hn::Vec<D> loadBlocks(D d, const hn::TFromD<D>* base, const uint32_t* offsets)
{
    constexpr size_t Blocks = hn::MaxLanes(D()) * sizeof(hn::TFromD<D>) / 16;
    if constexpr (Blocks <= 1) {
        return hn::LoadU(d, base + offsets[0]);
    } else {
        const hn::Half<D> dh;
        return hn::Combine(d, loadBlocks(dh, base, offsets + Blocks / 2), loadBlocks(dh, base, offsets));
    }
}
#endif

// Area averaging, the pass across. The column values come as a line's pairs in order, one pair
// four words: Cb, the first pixel's Y', Cr, the second pixel's Y'. Each output column is the sum of
// `pairs` pairs from its first on (`table`, see AreaChunkWord), each word times its weight (the
// pixel's for Y', both pixels' for Cb and Cr), one column a 128-bit block, summed to `sums` (four
// words per column, Y' in the second and fourth); then the reference's rounded division by
// srcWidth * 256 and the colour step, a vector of columns at a time.
void areaRow(const uint32_t* values, const uint32_t* table, uint32_t pairs, uint32_t width, uint32_t srcWidth,
             bool bgra, uint32_t* sums, uint8_t* out)
{
    if (width == 0) {
        return;
    }
    const size_t chunkWords = AreaChunkWeights + AreaChunkColumns * 4 * pairs;
#if HWY_TARGET == HWY_SCALAR
    for (size_t dx = 0; dx < width; ++dx) {
        const uint32_t* chunk = table + dx / AreaChunkColumns * chunkWords;
        const size_t lane = dx % AreaChunkColumns;
        uint32_t s[4] = {0, 0, 0, 0};
        for (uint32_t pair = 0; pair < pairs; ++pair) {
            for (size_t k = 0; k < 4; ++k) {
                s[k] += chunk[AreaChunkWeights + pair * 16 + lane * 4 + k] *
                        values[chunk[AreaChunkPair + lane] + pair * 4 + k];
            }
        }
        std::copy_n(s, 4, sums + dx * 4);
    }
#else
    {
        const hn::ScalableTag<uint32_t> du;
        constexpr size_t Columns = hn::MaxLanes(decltype(du)()) / 4; // one a block
        static_assert(AreaChunkColumns % Columns == 0, "a vector's columns lie in one table chunk");
        // The pair counts of the common ratios are constants, so their loops unroll.
        // As far as the colour step below reads: the table's padding repeats the last column.
        const size_t padded = (size_t(width) + hn::Lanes(du) - 1) / hn::Lanes(du) * hn::Lanes(du);
        auto columns = [&](auto count) {
            for (size_t dx = 0; dx < padded; dx += Columns) {
                const size_t lane = dx % AreaChunkColumns;
                const uint32_t* chunk = table + dx / AreaChunkColumns * chunkWords;
                const uint32_t* first = chunk + AreaChunkPair + lane;
                const uint32_t* weights = chunk + AreaChunkWeights + lane * 4;
                auto sum = hn::Zero(du);
                for (uint32_t pair = 0; pair < count; ++pair) {
                    const auto w = hn::LoadU(du, weights + pair * 16);
                    sum = hn::Add(sum, hn::Mul(loadBlocks(du, values + 4 * pair, first), w));
                }
                hn::StoreU(sum, du, sums + dx * 4);
            }
        };
        switch (pairs) {
        case 2: columns(std::integral_constant<uint32_t, 2>{}); break;
        case 3: columns(std::integral_constant<uint32_t, 3>{}); break;
        case 4: columns(std::integral_constant<uint32_t, 4>{}); break;
        case 5: columns(std::integral_constant<uint32_t, 5>{}); break;
        default: columns(pairs); break;
        }
    }
#endif
    const DI di;
    const hn::RebindToFloat<DI> df;
    const size_t lanes = hn::Lanes(di);
    const uint32_t divisorValue = srcWidth * 256;
    const auto half = hn::Set(di, int32_t(divisorValue / 2));
    const auto divisor = hn::Set(di, int32_t(divisorValue));
    const auto reciprocal = hn::Set(df, divisionReciprocal(divisorValue));
    // A power of two divides by a shift.
    int shift = -1;
    for (int bit = 0; bit < 32; ++bit) {
        if (divisorValue == 1u << bit) {
            shift = bit;
        }
    }
    auto divide = [&](VI n) {
        n = hn::Add(n, half);
        return shift >= 0 ? hn::ShiftRightSame(n, shift) : divideExact(di, n, divisor, reciprocal);
    };
    const int32_t* s = reinterpret_cast<const int32_t*>(sums);
    for (size_t dx = 0; dx < width; dx += lanes) {
        VI scb, y0, scr, y1;
        hn::LoadInterleaved4(di, s + dx * 4, scb, y0, scr, y1);
        storeRgba(di, divide(hn::Add(y0, y1)), divide(scb), divide(scr), out + dx * 4, std::min(lanes, width - dx),
                  bgra);
    }
}

const char* targetName()
{
    return hwy::TargetName(HWY_TARGET);
}

} // namespace HWY_NAMESPACE
} // namespace v210cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace v210cpu {
HWY_EXPORT(decodeRows);
HWY_EXPORT(targetName);
HWY_EXPORT(areaColumns);
HWY_EXPORT(areaRow);
} // namespace v210cpu

bool V210CpuDecoder::configure(const V210CpuGeometry& geometry, V210CpuScaler scaler)
{
    using namespace v210cpu;
    m_configured = false;
    m_geometry = geometry;
    m_scaler = scaler;
    if (scaler == V210CpuScaler::Area) {
        // The reference's 32-bit sums hold for sides up to 8192.
        if (geometry.srcWidth == 0 || geometry.srcHeight == 0 || geometry.srcWidth > AreaMaxSide ||
            geometry.srcHeight > AreaMaxSide || geometry.dstWidth > AreaMaxSide || geometry.dstHeight > AreaMaxSide ||
            geometry.dstPitch < size_t(geometry.dstWidth) * 4) {
            return false;
        }
        // Groups past the buffer decode black with either scaler, so the switch at 1:1 shows no seam.
        m_scaler = scalerForSize(scaler, geometry.srcWidth, geometry.srcHeight, geometry.dstWidth, geometry.dstHeight);
    }
    if (m_scaler == V210CpuScaler::Area) {
        const uint32_t sw = geometry.srcWidth;
        const uint32_t dw = geometry.dstWidth;
        const size_t paddedWidth = (size_t(dw) + PadLanes - 1) / PadLanes * PadLanes;
        // As many pairs as the widest column touches.
        m_areaPairs = 0;
        for (uint32_t dx = 0; dx < dw; ++dx) {
            const uint32_t left = dx * sw / dw;
            const uint32_t right = ((dx + 1) * sw - 1) / dw;
            m_areaPairs = std::max(m_areaPairs, right / 2 - left / 2 + 1);
        }
        const size_t chunkWords = AreaChunkWeights + AreaChunkColumns * 4 * m_areaPairs;
        m_areaTable.assign(dw == 0 ? 0 : paddedWidth / AreaChunkColumns * chunkWords, 0);
        for (size_t i = 0; i < paddedWidth && dw > 0; ++i) {
            const uint32_t dx = uint32_t(std::min<size_t>(i, dw - 1));
            const uint32_t first = dx * sw / dw / 2;
            uint32_t* chunk = m_areaTable.data() + i / AreaChunkColumns * chunkWords;
            const size_t lane = i % AreaChunkColumns;
            chunk[AreaChunkPair + lane] = 4 * first;
            for (uint32_t pair = 0; pair < m_areaPairs; ++pair) {
                uint32_t* w = chunk + AreaChunkWeights + pair * 16 + lane * 4;
                w[1] = areaWeight(dx, 2 * (first + pair), sw, dw);
                w[3] = areaWeight(dx, 2 * (first + pair) + 1, sw, dw);
                w[0] = w[2] = w[1] + w[3];
            }
        }
        // Pick both kernels' targets now (see below), on no rows.
        HWY_DYNAMIC_DISPATCH(v210cpu::areaColumns)(AreaLines{}, nullptr);
        HWY_DYNAMIC_DISPATCH(v210cpu::areaRow)(nullptr, nullptr, 0, 0, 1, false, nullptr, nullptr);
        m_configured = true;
        return true;
    }
    const uint64_t groups = (uint64_t(geometry.srcWidth) + 5) / 6;
    // Offsets within a line are 32-bit gather offsets.
    if (geometry.srcWidth == 0 || geometry.srcHeight == 0 || groups * 16 > uint64_t(INT32_MAX) ||
        geometry.dstPitch < size_t(geometry.dstWidth) * 4) {
        return false;
    }
    m_paddedWidth = (size_t(geometry.dstWidth) + PadLanes - 1) / PadLanes * PadLanes;
    m_columns.assign(m_paddedWidth * TableRows, 0);
    // Pixels 2k and 2k+1 of a group read words k and k+1, taken as one 64-bit value: the bit
    // position there of Y' for each position in the group, and of Cb and Cr for each pair.
    static constexpr int32_t LumaBit[6] = {10, 32, 20, 42, 32, 52};
    static constexpr int32_t CbBit[3] = {0, 10, 20};
    static constexpr int32_t CrBit[3] = {20, 32, 42};
    m_lineBytesRead = 0;
    for (size_t dx = 0; dx < m_paddedWidth && geometry.dstWidth > 0; ++dx) {
        const size_t column = std::min<size_t>(dx, geometry.dstWidth - 1);
        const uint32_t sx = uint32_t(uint64_t(column) * geometry.srcWidth / geometry.dstWidth);
        const int32_t group = int32_t(sx / 6) * 16;
        const uint32_t position = sx % 6;
        const uint32_t pair = position / 2;
        m_columns[PairWord * m_paddedWidth + dx] = group + 4 * int32_t(pair);
        m_columns[YShift * m_paddedWidth + dx] = LumaBit[position];
        m_columns[CbShift * m_paddedWidth + dx] = CbBit[pair];
        m_columns[CrShift * m_paddedWidth + dx] = CrBit[pair];
        m_lineBytesRead = std::max<uint64_t>(m_lineBytesRead, uint64_t(group) + 16);
    }
    // The first call through a dispatch table picks the target (CPU detection, static set-up);
    // make it here, on no rows, so a decode inside a fault guard does nothing but load and store.
    HWY_DYNAMIC_DISPATCH(v210cpu::decodeRows)(m_geometry, m_columns.data(), m_paddedWidth, m_lineBytesRead,
                                              nullptr, nullptr, 0, 0);
    m_configured = true;
    return true;
}

void V210CpuDecoder::decodeAreaRows(const uint8_t* src, uint8_t* dst, uint32_t rowBegin, uint32_t rowEnd) const
{
    using namespace v210cpu;
    const V210CpuGeometry& g = m_geometry;
    // Scratch on the stack (about 300 KB), so bands run concurrently without sharing or allocating.
    HWY_ALIGN uint32_t values[AreaValueWords];
    HWY_ALIGN uint32_t sums[4 * (AreaMaxSide + PadLanes)];
    uint32_t weights[AreaMaxSide];
    AreaLines lines;
    lines.src = src;
    lines.srcBytes = g.srcBytes;
    lines.srcStride = g.srcStride;
    lines.srcHeight = g.srcHeight;
    lines.groups = (g.srcWidth + 5) / 6;
    lines.weights = weights;
    lines.fullWeight = g.dstHeight;
    // Pairs past the last whole vector of words have no weight but are read, up to the last
    // column's first pair and m_areaPairs on: make them values once. areaColumns writes the same
    // stretch on every row.
    const size_t written = (size_t(lines.groups) * 4 + PadLanes - 1) / PadLanes * PadLanes * 3;
    const size_t read = 4 * (size_t(g.dstWidth - 1) * g.srcWidth / g.dstWidth / 2 + m_areaPairs);
    std::fill(values + std::min(written, AreaValueWords), values + std::min(std::max(written, read), AreaValueWords),
              0u);
    for (uint32_t dy = rowBegin; dy < std::min(rowEnd, g.dstHeight); ++dy) {
        lines.top = dy * g.srcHeight / g.dstHeight;
        const uint32_t bottom = ((dy + 1) * g.srcHeight - 1) / g.dstHeight;
        lines.count = bottom - lines.top + 1;
        for (uint32_t i = 0; i < lines.count; ++i) {
            weights[i] = areaWeight(dy, lines.top + i, g.srcHeight, g.dstHeight);
        }
        HWY_DYNAMIC_DISPATCH(v210cpu::areaColumns)(lines, values);
        HWY_DYNAMIC_DISPATCH(v210cpu::areaRow)(values, m_areaTable.data(), m_areaPairs, g.dstWidth, g.srcWidth,
                                               g.bgra, sums, dst + size_t(dy) * g.dstPitch);
    }
}

void V210CpuDecoder::decodeRows(const uint8_t* src, uint8_t* dst, uint32_t rowBegin, uint32_t rowEnd) const
{
    if (!m_configured || m_geometry.dstWidth == 0) {
        return;
    }
    if (m_scaler == V210CpuScaler::Area) {
        decodeAreaRows(src, dst, rowBegin, rowEnd);
        return;
    }
    HWY_DYNAMIC_DISPATCH(v210cpu::decodeRows)(m_geometry, m_columns.data(), m_paddedWidth, m_lineBytesRead,
                                              src, dst, rowBegin, rowEnd);
}

const char* v210CpuDecodeTargetName()
{
    return HWY_DYNAMIC_DISPATCH(v210cpu::targetName)();
}
#endif // HWY_ONCE
