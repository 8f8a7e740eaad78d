// The decode kernel is compiled once per Highway target (foreach_target.h re-includes this file for
// each); everything outside the HWY_NAMESPACE block is compiled once, under HWY_ONCE.
//
// Point sampling makes every output row read the same columns of its source line, so configure()
// resolves each output column to the 8 bytes of its group that hold its Y', Cb and Cr and the bit
// position of each field there. A row is then one load per pixel and the integer colour step, a
// vector of pixels at a time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "v210/V210CpuDecoder.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "v210/PixelFormat.h"
#include "v210/V210AreaScale.h"
#include "v210/V210CpuDecoder.h"

#include <algorithm>
#include <cstring>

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
// repeating the last one: where the prefix sums of the first and of the last source pixel of each
// column start (four words a pixel boundary, so the pixel times 4), then per coefficient
// 16 words, each column's coefficient four times (a 128-bit block of it for each column).
enum AreaChunkWord : size_t {
    AreaChunkColumns = 4,
    AreaChunkLeft = 0,
    AreaChunkRight = AreaChunkLeft + AreaChunkColumns,
    AreaChunkCoefficients = AreaChunkRight + AreaChunkColumns,
    AreaChunkWords = AreaChunkCoefficients + 4 * 4 * AreaChunkColumns,
};

// V210CpuDecoder::m_tapTable in chunks of four output columns, padded like m_areaTable: the first
// source pixel of each column and the first chroma pair, then each column's TapCount weights of
// the pixels from that one on, and TapCount weights of the pairs (both pixels' weights together),
// as 16-bit integers, two a word. A column covers at most TapCount pixels on this path.
inline constexpr size_t TapCount = 8;
enum TapChunkWord : size_t {
    TapChunkColumns = 4,
    TapChunkPixel = 0,
    TapChunkPair = TapChunkPixel + TapChunkColumns,
    TapChunkLumaWeights = TapChunkPair + TapChunkColumns,
    TapChunkChromaWeights = TapChunkLumaWeights + TapChunkColumns * TapCount / 2,
    TapChunkWords = TapChunkChromaWeights + TapChunkColumns * TapCount / 2,
};

// Where chroma pair p lies in its plane: a group's three pairs and a zero, so a column's five pairs
// at most, which may touch three groups, span at most seven slots.
inline uint32_t pairSlot(uint32_t pair)
{
    return pair / 3 * 4 + pair % 3;
}

// The reference's row value round(sum * 256 / srcWidth) as a multiply-high where that is exact.
// With srcWidth = 2^t * q (t at most 8), floor((256 sum + srcWidth / 2) / srcWidth) is
// floor(m / q) for m = sum * 2^(8 - t) + (srcWidth / 2 >> t); with q = 2^u * odd that is
// floor(x / odd) for x = m >> u. With M = ceil(2^32 / odd) and e = M * odd - 2^32 (below odd),
// x * M / 2^32 exceeds x / odd by x * e / (odd * 2^32), less than 1 / odd while x * e < 2^32, so
// then the high word of x * M is floor(x / odd). That is checked here for the largest x a line
// can give (every code 1023).
struct RowDivision {
    bool exact = false; // false: divide in floats (divideExact)
    uint32_t preShift = 0;
    uint32_t addend = 0;
    uint32_t postShift = 0;
    uint32_t multiplier = 0; // 0: odd is 1, the quotient is m >> postShift
};

inline RowDivision rowDivision(uint32_t srcWidth)
{
    RowDivision d;
    uint32_t t = 0;
    while (t < 8 && (srcWidth >> t) % 2 == 0) {
        ++t;
    }
    d.preShift = 8 - t;
    d.addend = (srcWidth / 2) >> t;
    uint32_t q = srcWidth >> t;
    while (q % 2 == 0) {
        q /= 2;
        ++d.postShift;
    }
    if (q == 1) {
        d.exact = true;
        return d;
    }
    const uint64_t multiplier = ((uint64_t(1) << 32) + q - 1) / q;
    const uint64_t excess = multiplier * q - (uint64_t(1) << 32);
    const uint64_t largest = ((uint64_t(1023) * srcWidth << d.preShift) + d.addend) >> d.postShift;
    d.exact = largest * excess < (uint64_t(1) << 32);
    d.multiplier = uint32_t(multiplier);
    return d;
}

inline float divisionReciprocal(uint32_t d)
{
    return float(1.0 / double(d) * (1.0 + 1.0 / double(1 << 21)));
}

// Area averaging at a whole ratio k (every output column covers k source pixels, all whole): each
// line's groups are first summed in steps of `first` pixels (6, 3 or 2, whatever divides k), then
// `second` = k / first of those sums make a column. Black is the code of a group past the buffer.
struct AreaRatio {
    uint32_t first = 0; // 0: not a whole ratio
    uint32_t second = 0;
};
inline constexpr uint32_t BlackGroup[4] = {512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20,
                                           512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20};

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

// Field `f` (0, 1 or 2: bits 0-9, 10-19, 20-29) of every word of a vector.
template <int F, class V>
HWY_INLINE V field(V words)
{
    return hn::And(hn::ShiftRight<10 * F>(words), hn::Set(hn::DFromV<V>(), 0x3FFu));
}

// Area row values of one source line at a whole ratio (see AreaRatio): for each of Y', Cb and Cr,
// `paddedWidth` columns at rowValues + channel * rowStride, each the reference's
// round(sum of weight * code * 256 / srcWidth) with every weight dstWidth. `groupsInBuffer` groups of
// the line lie wholly in the buffer; later ones read as black. `stage` holds three runs of
// stageStride words for the first step's sums. A nextLine (whose groups all lie in the buffer) is
// prefetched meanwhile.
void areaLineWhole(const uint8_t* line, size_t groupsInBuffer, const uint8_t* nextLine, AreaRatio ratio,
                   uint32_t srcWidth, uint32_t dstWidth, size_t paddedWidth, uint32_t* stage, size_t stageStride,
                   uint32_t* rowValues, size_t rowStride)
{
    const hn::ScalableTag<uint32_t> du;
    const DI di;
    const hn::RebindToFloat<DI> df;
    const size_t lanes = hn::Lanes(du);
    uint32_t* stageY = stage;
    uint32_t* stageCb = stage + stageStride;
    uint32_t* stageCr = stage + 2 * stageStride;

    // First step, a vector of groups at a time, word k of each group in lane order: the six Y' of a
    // group are fields 1, 0, 2 of w0, w1, w1 and 1, 0, 2 of w2, w3, w3; its Cb fields 0, 1, 2 of w0,
    // w1, w2 and its Cr fields 2, 0, 1 of w0, w2, w3. Chroma counts once for each pixel of its pair.
    const size_t perGroup = 6 / ratio.first;
    const size_t groups = (paddedWidth * ratio.second + perGroup - 1) / perGroup;
    HWY_ALIGN uint32_t staged[4 * PadLanes];
    for (size_t first = 0; first < groups; first += lanes) {
        const uint32_t* words = staged;
        if (nextLine != nullptr) {
            for (size_t byte = 0; byte < lanes * 16; byte += 64) {
                hwy::Prefetch(nextLine + first * 16 + byte);
            }
        }
        if (first + lanes <= groupsInBuffer) {
            words = reinterpret_cast<const uint32_t*>(line + first * 16);
        } else {
            for (size_t i = 0; i < lanes; ++i) {
                const size_t group = first + i;
                const uint8_t* from = group < groupsInBuffer ? line + group * 16
                                                             : reinterpret_cast<const uint8_t*>(BlackGroup);
                std::memcpy(staged + 4 * i, from, 16);
            }
        }
        hn::Vec<decltype(du)> w0, w1, w2, w3;
        hn::LoadInterleaved4(du, words, w0, w1, w2, w3);
        const auto cb0 = field<0>(w0), cb2 = field<1>(w1), cb4 = field<2>(w2);
        const auto cr0 = field<2>(w0), cr2 = field<0>(w2), cr4 = field<1>(w3);
        const auto y01 = hn::Add(field<1>(w0), field<0>(w1));
        const auto y23 = hn::Add(field<2>(w1), field<1>(w2));
        const auto y45 = hn::Add(field<0>(w3), field<2>(w3));
        if (ratio.first == 6) {
            hn::StoreU(hn::Add(hn::Add(y01, y23), y45), du, stageY + first);
            hn::StoreU(hn::ShiftLeft<1>(hn::Add(hn::Add(cb0, cb2), cb4)), du, stageCb + first);
            hn::StoreU(hn::ShiftLeft<1>(hn::Add(hn::Add(cr0, cr2), cr4)), du, stageCr + first);
        } else if (ratio.first == 3) {
            // Pixels 0-2 and 3-5: Y' 0 1 2 | 3 4 5, chroma Cb0 Cb0 Cb2 | Cb2 Cb4 Cb4.
            const auto y3 = field<1>(w2);
            hn::StoreInterleaved2(hn::Add(y01, field<2>(w1)), hn::Add(y3, y45), du, stageY + 2 * first);
            hn::StoreInterleaved2(hn::Add(hn::ShiftLeft<1>(cb0), cb2), hn::Add(cb2, hn::ShiftLeft<1>(cb4)), du,
                                  stageCb + 2 * first);
            hn::StoreInterleaved2(hn::Add(hn::ShiftLeft<1>(cr0), cr2), hn::Add(cr2, hn::ShiftLeft<1>(cr4)), du,
                                  stageCr + 2 * first);
        } else {
            hn::StoreInterleaved3(y01, y23, y45, du, stageY + 3 * first);
            hn::StoreInterleaved3(hn::ShiftLeft<1>(cb0), hn::ShiftLeft<1>(cb2), hn::ShiftLeft<1>(cb4), du,
                                  stageCb + 3 * first);
            hn::StoreInterleaved3(hn::ShiftLeft<1>(cr0), hn::ShiftLeft<1>(cr2), hn::ShiftLeft<1>(cr4), du,
                                  stageCr + 3 * first);
        }
    }

    // Second step: `second` neighbouring sums make a column; then the rounded division. With every
    // weight dstWidth and srcWidth = k * dstWidth the reference's round(256 * dstWidth * sum / srcWidth)
    // is round(256 * sum / k), which is exact (no rounding) where k divides 256.
    const uint32_t k = ratio.first * ratio.second;
    const bool exact = 256 % k == 0;
    const auto exactScale = hn::Set(du, exact ? 256 / k : 0);
    const auto scale = hn::Set(du, dstWidth * 256);
    const auto half = hn::Set(du, srcWidth / 2);
    const auto divisor = hn::Set(di, int32_t(srcWidth));
    const auto reciprocal = hn::Set(df, divisionReciprocal(srcWidth));
    for (size_t channel = 0; channel < 3; ++channel) {
        const uint32_t* in = stage + channel * stageStride;
        uint32_t* out = rowValues + channel * rowStride;
        for (size_t dx = 0; dx < paddedWidth; dx += lanes) {
            const uint32_t* at = in + dx * ratio.second;
            hn::Vec<decltype(du)> sum, a, b, c, d;
            switch (ratio.second) {
            case 1: sum = hn::LoadU(du, at); break;
            case 2: hn::LoadInterleaved2(du, at, a, b); sum = hn::Add(a, b); break;
            case 3: hn::LoadInterleaved3(du, at, a, b, c); sum = hn::Add(hn::Add(a, b), c); break;
            default: hn::LoadInterleaved4(du, at, a, b, c, d); sum = hn::Add(hn::Add(a, b), hn::Add(c, d)); break;
            }
            if (exact) {
                hn::StoreU(hn::Mul(sum, exactScale), du, out + dx);
                continue;
            }
            const auto n = hn::BitCast(di, hn::Add(hn::Mul(sum, scale), half));
            hn::StoreU(hn::BitCast(du, divideExact(di, n, divisor, reciprocal)), du, out + dx);
        }
    }
}

// The prefix sums of a line's first `groups` groups (all inside the buffer), four words per pixel
// boundary as areaColumnsFromPrefix reads them: Y', Cb, Cr and a zero, chroma counted for both
// pixels of its pair. prefix[0..3] are zero; the sums after pixel p go to prefix + (p + 1) * 4.
// Each pixel's three fields are cut out of its group's four words by one lane shuffle, one shift
// per lane and a mask, and added to the running sums in one vector.
void areaLinePrefix(const uint8_t* line, size_t groups, uint32_t* prefix)
{
#if HWY_TARGET == HWY_SCALAR
    uint32_t ry = 0, rcb = 0, rcr = 0;
    auto push = [&](uint32_t* at, uint32_t y, uint32_t cb, uint32_t cr) {
        at[0] = ry += y;
        at[1] = rcb += cb;
        at[2] = rcr += cr;
        at[3] = 0;
    };
    for (size_t group = 0; group < groups; ++group) {
        uint32_t w[4];
        std::memcpy(w, line + group * 16, 16);
        const uint32_t cb0 = w[0] & 0x3FF, cb1 = (w[1] >> 10) & 0x3FF, cb2 = (w[2] >> 20) & 0x3FF;
        const uint32_t cr0 = (w[0] >> 20) & 0x3FF, cr1 = w[2] & 0x3FF, cr2 = (w[3] >> 10) & 0x3FF;
        uint32_t* at = prefix + (group * 6 + 1) * 4;
        push(at, (w[0] >> 10) & 0x3FF, cb0, cr0);
        push(at + 4, w[1] & 0x3FF, cb0, cr0);
        push(at + 8, (w[1] >> 20) & 0x3FF, cb1, cr1);
        push(at + 12, (w[2] >> 10) & 0x3FF, cb1, cr1);
        push(at + 16, w[3] & 0x3FF, cb2, cr2);
        push(at + 20, (w[3] >> 20) & 0x3FF, cb2, cr2);
    }
#else
    const hn::FixedTag<uint32_t, 4> du;
    // Per position in the group: the word holding Y', Cb and Cr, and their bit positions there.
    HWY_ALIGN static constexpr int32_t Words[6][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 2, 0},
                                                      {2, 1, 2, 0}, {3, 2, 3, 0}, {3, 2, 3, 0}};
    HWY_ALIGN static constexpr uint32_t Shifts[6][4] = {{10, 0, 20, 0}, {0, 0, 20, 0}, {20, 10, 0, 0},
                                                        {10, 10, 0, 0}, {0, 20, 10, 0}, {20, 20, 10, 0}};
    HWY_ALIGN static constexpr uint32_t Mask[4] = {0x3FF, 0x3FF, 0x3FF, 0};
    const auto mask = hn::Load(du, Mask);
    hn::Indices128<uint32_t, 4> words[6];
    hn::Vec<decltype(du)> shifts[6];
    for (int position = 0; position < 6; ++position) {
        words[position] = hn::SetTableIndices(du, Words[position]);
        shifts[position] = hn::Load(du, Shifts[position]);
    }
    // The sums within a group do not wait for the groups before it; only the group's total joins
    // the running sums in series.
    auto running = hn::Zero(du);
    for (size_t group = 0; group < groups; ++group) {
        const auto w = hn::LoadU(du, reinterpret_cast<const uint32_t*>(line + group * 16));
        uint32_t* at = prefix + (group * 6 + 1) * 4;
        auto within = hn::Zero(du);
#pragma GCC unroll 6
        for (int position = 0; position < 6; ++position) {
            const auto fields = hn::Shr(hn::TableLookupLanes(w, words[position]), shifts[position]);
            within = hn::Add(within, hn::And(fields, mask));
            hn::StoreU(hn::Add(running, within), du, at + position * 4);
        }
        running = hn::Add(running, within);
    }
#endif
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

// Area row values of one source line at any ratio from its prefix sums, Y', Cb, Cr (and a zero) of
// a column in the four lanes of each 128-bit block, so a vector holds as many columns as it has
// blocks: `prefix` holds four words per pixel boundary, and the column's weighted sum is four of
// them times the coefficients of its `table` entry (see AreaChunk), then the reference's rounded
// division by srcWidth. Unsigned wrap-around in the sum is exact because the true sum fits 32 bits.
// The row values come out the same way, four words per column.
void areaColumnsFromPrefix(const uint32_t* prefix, const uint32_t* table, size_t paddedWidth, uint32_t srcWidth,
                           uint32_t* rowValues)
{
#if HWY_TARGET == HWY_SCALAR
    const hn::ScalableTag<uint32_t> du;
    const hn::RebindToSigned<decltype(du)> di;
    const hn::RebindToFloat<decltype(du)> df;
    const auto divisor = hn::Set(di, int32_t(srcWidth));
    const auto reciprocal = hn::Set(df, divisionReciprocal(srcWidth));
    for (size_t dx = 0; dx < paddedWidth; ++dx) {
        const uint32_t* chunk = table + dx / AreaChunkColumns * AreaChunkWords;
        const size_t lane = dx % AreaChunkColumns;
        const uint32_t* left = prefix + chunk[AreaChunkLeft + lane];
        const uint32_t* right = prefix + chunk[AreaChunkRight + lane];
        const uint32_t* c = chunk + AreaChunkCoefficients + lane * 4;
        for (size_t i = 0; i < 4; ++i) {
            const uint32_t sum = c[0] * left[i] + c[16] * left[4 + i] + c[32] * right[i] + c[48] * right[4 + i];
            const auto n = hn::BitCast(di, hn::Set(du, (sum << 8) + srcWidth / 2));
            rowValues[dx * 4 + i] = uint32_t(hn::GetLane(divideExact(di, n, divisor, reciprocal)));
        }
    }
#else
    const hn::ScalableTag<uint32_t> du;
    const hn::RebindToSigned<decltype(du)> di;
    const hn::RebindToFloat<decltype(du)> df;
    constexpr size_t Columns = hn::MaxLanes(decltype(du)()) / 4; // one a block
    static_assert(AreaChunkColumns % Columns == 0, "a vector's columns lie in one table chunk");
    const auto half = hn::Set(du, srcWidth / 2);
    const auto divisor = hn::Set(di, int32_t(srcWidth));
    const auto reciprocal = hn::Set(df, divisionReciprocal(srcWidth));
    for (size_t dx = 0; dx < paddedWidth; dx += Columns) {
        const uint32_t* chunk = table + dx / AreaChunkColumns * AreaChunkWords;
        const size_t lane = dx % AreaChunkColumns;
        const uint32_t* left = chunk + AreaChunkLeft + lane;
        const uint32_t* right = chunk + AreaChunkRight + lane;
        const uint32_t* c = chunk + AreaChunkCoefficients + lane * 4;
        const auto sum = hn::Add(hn::Add(hn::Mul(hn::LoadU(du, c), loadBlocks(du, prefix, left)),
                                         hn::Mul(hn::LoadU(du, c + 16), loadBlocks(du, prefix + 4, left))),
                                 hn::Add(hn::Mul(hn::LoadU(du, c + 32), loadBlocks(du, prefix, right)),
                                         hn::Mul(hn::LoadU(du, c + 48), loadBlocks(du, prefix + 4, right))));
        const auto n = hn::BitCast(di, hn::Add(hn::ShiftLeft<8>(sum), half));
        hn::StoreU(hn::BitCast(du, divideExact(di, n, divisor, reciprocal)), du, rowValues + dx * 4);
    }
#endif
}

// Area row values of one source line at a ratio that is not whole, for columns that cover at most
// TapCount pixels: the line's codes are first cut into three planes of 16-bit codes (Y' per pixel,
// Cb and Cr per pair; `groups` groups, of which the first `groupsInBuffer` lie in the buffer and
// the rest read as black), then each column is the dot product of TapCount codes from its first
// pixel (or pair slot, see pairSlot) on with its weights from `table` (see TapChunkWord), a 16-bit multiply-add, and
// the reference's rounded division by srcWidth. A vector holds one column per 128-bit block; the
// row values come out four words per column (Y', Cb, Cr, 0), as areaColumnsFromPrefix writes
// them. `planes` holds three runs of planeStride codes. A nextLine is prefetched meanwhile.
void areaLineTaps(const uint8_t* line, size_t groupsInBuffer, size_t groups, const uint8_t* nextLine,
                  const uint32_t* table, size_t paddedWidth, uint32_t srcWidth, uint16_t* planes, size_t planeStride,
                  uint32_t* rowValues)
{
    if (groups == 0) {
        return;
    }
    uint16_t* planeY = planes;
    uint16_t* planeCb = planes + planeStride;
    uint16_t* planeCr = planes + 2 * planeStride;
#if HWY_TARGET == HWY_SCALAR
    (void)nextLine;
    for (size_t group = 0; group < groups; ++group) {
        uint32_t w[4];
        std::memcpy(w, group < groupsInBuffer ? line + group * 16 : reinterpret_cast<const uint8_t*>(BlackGroup), 16);
        const uint16_t y[6] = {uint16_t((w[0] >> 10) & 0x3FF), uint16_t(w[1] & 0x3FF),
                               uint16_t((w[1] >> 20) & 0x3FF), uint16_t((w[2] >> 10) & 0x3FF),
                               uint16_t(w[3] & 0x3FF),         uint16_t((w[3] >> 20) & 0x3FF)};
        std::memcpy(planeY + group * 6, y, sizeof(y));
        const uint16_t cb[4] = {uint16_t(w[0] & 0x3FF), uint16_t((w[1] >> 10) & 0x3FF),
                                uint16_t((w[2] >> 20) & 0x3FF), 0};
        const uint16_t cr[4] = {uint16_t((w[0] >> 20) & 0x3FF), uint16_t(w[2] & 0x3FF),
                                uint16_t((w[3] >> 10) & 0x3FF), 0};
        std::memcpy(planeCb + group * 4, cb, sizeof(cb));
        std::memcpy(planeCr + group * 4, cr, sizeof(cr));
    }
    std::fill_n(planeY + groups * 6, TapCount, uint16_t(0));
    std::fill_n(planeCb + groups * 4, TapCount, uint16_t(0));
    std::fill_n(planeCr + groups * 4, TapCount, uint16_t(0));
    for (size_t dx = 0; dx < paddedWidth; ++dx) {
        const uint32_t* chunk = table + dx / TapChunkColumns * TapChunkWords;
        const size_t lane = dx % TapChunkColumns;
        int16_t lumaWeights[TapCount], chromaWeights[TapCount];
        std::memcpy(lumaWeights, chunk + TapChunkLumaWeights + lane * TapCount / 2, sizeof(lumaWeights));
        std::memcpy(chromaWeights, chunk + TapChunkChromaWeights + lane * TapCount / 2, sizeof(chromaWeights));
        const uint16_t* y = planeY + chunk[TapChunkPixel + lane];
        const uint16_t* cb = planeCb + chunk[TapChunkPair + lane];
        const uint16_t* cr = planeCr + chunk[TapChunkPair + lane];
        uint32_t sums[3] = {0, 0, 0};
        for (size_t tap = 0; tap < TapCount; ++tap) {
            sums[0] += uint32_t(lumaWeights[tap]) * y[tap];
            sums[1] += uint32_t(chromaWeights[tap]) * cb[tap];
            sums[2] += uint32_t(chromaWeights[tap]) * cr[tap];
        }
        for (size_t c = 0; c < 3; ++c) {
            rowValues[dx * 4 + c] = (sums[c] * 256 + srcWidth / 2) / srcWidth;
        }
        rowValues[dx * 4 + 3] = 0;
    }
#else
    // The planes, two vectors of groups at a time, one group a 128-bit block: each word's three
    // fields cut out, its first two packed into one word, and one byte shuffle from each of those
    // gathers a group's six Y' codes (then the blocks' 12 bytes are closed up across the vector) and
    // its three Cb and three Cr codes, each three and a zero (see pairSlot).
    {
        const hn::ScalableTag<uint32_t> du;
        const hn::Repartition<uint8_t, decltype(du)> d8;
        const hn::Repartition<uint64_t, decltype(du)> d64;
        const size_t lanes = hn::Lanes(du);
        const size_t perVector = lanes / 4;
        constexpr uint8_t Z = 0x80;
        HWY_ALIGN static constexpr uint8_t LumaFromLow[16] = {2, 3, 4, 5, Z, Z, 10, 11, 12, 13, Z, Z, Z, Z, Z, Z};
        HWY_ALIGN static constexpr uint8_t LumaFromHigh[16] = {Z, Z, Z, Z, 4, 5, Z, Z, Z, Z, 12, 13, Z, Z, Z, Z};
        HWY_ALIGN static constexpr uint8_t ChromaFromLow[16] = {0, 1, 6, 7, Z, Z, Z, Z, Z, Z, 8, 9, 14, 15, Z, Z};
        HWY_ALIGN static constexpr uint8_t ChromaFromHigh[16] = {Z, Z, Z, Z, 8, 9, Z, Z, 0, 1, Z, Z, Z, Z, Z, Z};
        HWY_ALIGN static constexpr uint32_t CloseUp[PadLanes] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 3, 3, 3};
        const auto lumaFromLow = hn::LoadDup128(d8, LumaFromLow);
        const auto lumaFromHigh = hn::LoadDup128(d8, LumaFromHigh);
        const auto chromaFromLow = hn::LoadDup128(d8, ChromaFromLow);
        const auto chromaFromHigh = hn::LoadDup128(d8, ChromaFromHigh);
        HWY_ALIGN uint32_t closeUpLanes[PadLanes];
        for (size_t i = 0; i < lanes; ++i) {
            // Narrower vectors close up within themselves: indices past their lanes move down.
            closeUpLanes[i] = i < lanes / 4 * 3 ? CloseUp[i] : 3;
        }
        const auto closeUp = hn::SetTableIndices(du, reinterpret_cast<const int32_t*>(closeUpLanes));
        const auto mask = hn::Set(du, 0x3FFu);
        HWY_ALIGN uint32_t staged[2 * 4 * PadLanes];
        size_t first = 0;
        for (; first < groups; first += 2 * perVector) {
            const uint32_t* words = staged;
            if (nextLine != nullptr) {
                for (size_t byte = 0; byte < 2 * perVector * 16; byte += 64) {
                    hwy::Prefetch(nextLine + first * 16 + byte);
                }
            }
            if (first + 2 * perVector <= groupsInBuffer) {
                words = reinterpret_cast<const uint32_t*>(line + first * 16);
            } else {
                for (size_t i = 0; i < 2 * perVector; ++i) {
                    const size_t group = first + i;
                    const uint8_t* from = group < groupsInBuffer ? line + group * 16
                                                                 : reinterpret_cast<const uint8_t*>(BlackGroup);
                    std::memcpy(staged + 4 * i, from, 16);
                }
            }
            // One vector of groups: stores its Y' codes, returns its chroma blocks.
            auto cut = [&](size_t half) {
                const auto w = hn::LoadU(du, words + half * lanes);
                const auto low = hn::BitCast(
                    d8, hn::Or(hn::And(w, mask), hn::ShiftLeft<16>(hn::And(hn::ShiftRight<10>(w), mask))));
                const auto high = hn::BitCast(d8, hn::And(hn::ShiftRight<20>(w), mask));
                const auto luma =
                    hn::Or(hn::TableLookupBytesOr0(low, lumaFromLow), hn::TableLookupBytesOr0(high, lumaFromHigh));
                hn::StoreU(hn::TableLookupLanes(hn::BitCast(du, luma), closeUp), du,
                           reinterpret_cast<uint32_t*>(planeY + (first + half * perVector) * 6));
                return hn::BitCast(d64, hn::Or(hn::TableLookupBytesOr0(low, chromaFromLow),
                                               hn::TableLookupBytesOr0(high, chromaFromHigh)));
            };
            const auto lo = cut(0);
            const auto hi = cut(1);
            // Cb is the low half of each block, Cr the high half.
            hn::StoreU(hn::ConcatEven(d64, hi, lo), d64, reinterpret_cast<uint64_t*>(planeCb + first * 4));
            hn::StoreU(hn::ConcatOdd(d64, hi, lo), d64, reinterpret_cast<uint64_t*>(planeCr + first * 4));
        }
        // Taps past the last group have no weight but are loaded: make them codes.
        std::fill_n(planeY + first * 6, TapCount, uint16_t(0));
        std::fill_n(planeCb + first * 4, TapCount, uint16_t(0));
        std::fill_n(planeCr + first * 4, TapCount, uint16_t(0));
    }

    const hn::ScalableTag<uint32_t> du;
    const hn::RebindToSigned<decltype(du)> di;
    const hn::RebindToFloat<decltype(du)> df;
    const hn::Repartition<int16_t, decltype(du)> d16;
    const hn::Repartition<uint64_t, decltype(du)> d64;
    static_assert(TapCount * sizeof(int16_t) == 16, "a column's taps fill one 128-bit block");
    constexpr size_t Columns = hn::MaxLanes(decltype(du)()) / 4; // one a block
    static_assert(TapChunkColumns % Columns == 0, "a vector's columns lie in one table chunk");
    const auto zero = hn::Zero(di);
    const auto half = hn::Set(du, srcWidth / 2);
    const auto divisor = hn::Set(di, int32_t(srcWidth));
    const auto reciprocal = hn::Set(df, divisionReciprocal(srcWidth));
    const RowDivision division = rowDivision(srcWidth);
    const auto addend = hn::Set(du, division.addend);
    const auto multiplier = hn::Set(du, division.multiplier);
    const int16_t* codesY = reinterpret_cast<const int16_t*>(planeY);
    const int16_t* codesCb = reinterpret_cast<const int16_t*>(planeCb);
    const int16_t* codesCr = reinterpret_cast<const int16_t*>(planeCr);
    for (size_t dx = 0; dx < paddedWidth; dx += Columns) {
        const uint32_t* chunk = table + dx / TapChunkColumns * TapChunkWords;
        const size_t lane = dx % TapChunkColumns;
        const uint32_t* pixel = chunk + TapChunkPixel + lane;
        const uint32_t* pair = chunk + TapChunkPair + lane;
        const auto lumaWeights =
            hn::LoadU(d16, reinterpret_cast<const int16_t*>(chunk + TapChunkLumaWeights + lane * TapCount / 2));
        const auto chromaWeights =
            hn::LoadU(d16, reinterpret_cast<const int16_t*>(chunk + TapChunkChromaWeights + lane * TapCount / 2));
        // Pairwise products summed to four words a block; x86's multiply-add leaves the second sum
        // untouched, other targets may use it.
        auto dot = [&](hn::Vec<decltype(d16)> codes, hn::Vec<decltype(d16)> weights) {
            auto odd = zero;
            const auto even = hn::ReorderWidenMulAccumulate(di, codes, weights, zero, odd);
            return hn::BitCast(du, hn::Add(even, odd));
        };
        const auto y = dot(loadBlocks(d16, codesY, pixel), lumaWeights);
        const auto cb = dot(loadBlocks(d16, codesCb, pair), chromaWeights);
        const auto cr = dot(loadBlocks(d16, codesCr, pair), chromaWeights);
        // Each block's four words of Y', Cb and Cr to one word each: [Y', Cb, Cr, 0].
        const auto none = hn::Zero(du);
        const auto yCb = hn::Add(hn::InterleaveLower(du, y, cb), hn::InterleaveUpper(du, y, cb));
        const auto crNone = hn::Add(hn::InterleaveLower(du, cr, none), hn::InterleaveUpper(du, cr, none));
        const auto sum = hn::Add(hn::BitCast(du, hn::InterleaveLower(d64, hn::BitCast(d64, yCb), hn::BitCast(d64, crNone))),
                                 hn::BitCast(du, hn::InterleaveUpper(d64, hn::BitCast(d64, yCb), hn::BitCast(d64, crNone))));
        if (division.exact) {
            const auto m = hn::ShiftRightSame(hn::Add(hn::ShiftLeftSame(sum, int(division.preShift)), addend),
                                              int(division.postShift));
            if (division.multiplier == 0) {
                hn::StoreU(m, du, rowValues + dx * 4);
                continue;
            }
            const auto even = hn::ShiftRight<32>(hn::MulEven(m, multiplier));
            const auto odd = hn::MulEven(hn::BitCast(du, hn::ShiftRight<32>(hn::BitCast(d64, m))), multiplier);
            hn::StoreU(hn::OddEven(hn::BitCast(du, odd), hn::BitCast(du, even)), du, rowValues + dx * 4);
            continue;
        }
        const auto n = hn::BitCast(di, hn::Add(hn::ShiftLeft<8>(sum), half));
        hn::StoreU(hn::BitCast(du, divideExact(di, n, divisor, reciprocal)), du, rowValues + dx * 4);
    }
#endif
}

// Adds weight * row values to an output row's running sums, `count` words of each, or starts them
// there.
void accumulateArea(uint32_t* sums, const uint32_t* rowValues, size_t count, uint32_t weight, bool start)
{
    const hn::ScalableTag<uint32_t> du;
    const auto w = hn::Set(du, weight);
    for (size_t i = 0; i < count; i += hn::Lanes(du)) {
        const auto add = hn::Mul(hn::LoadU(du, rowValues + i), w);
        hn::StoreU(start ? add : hn::Add(hn::LoadU(du, sums + i), add), du, sums + i);
    }
}

// An output row from its sums: round(sum / divisor), the divisor srcHeight * 256 (or, where every
// line weight is 1, see decodeAreaRows, k * 256), then the colour step. The sums are three runs of
// rowStride words (Y', Cb, Cr), or with `interleaved` four words per column.
void storeAreaRow(const uint32_t* sums, size_t rowStride, bool interleaved, uint32_t width, uint32_t divisorValue,
                  bool bgra, uint8_t* out)
{
    const DI di;
    const hn::RebindToFloat<DI> df;
    const size_t lanes = hn::Lanes(di);
    const int32_t* y = reinterpret_cast<const int32_t*>(sums);
    const int32_t* cb = y + rowStride;
    const int32_t* cr = cb + rowStride;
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
        return shift >= 0 ? hn::ShiftRightSame(n, shift) : divideExact(di, n, divisor, reciprocal);
    };
    for (size_t dx = 0; dx < width; dx += lanes) {
        VI sy, scb, scr;
        if (interleaved) {
            VI unused;
            hn::LoadInterleaved4(di, y + dx * 4, sy, scb, scr, unused);
        } else {
            sy = hn::LoadU(di, y + dx);
            scb = hn::LoadU(di, cb + dx);
            scr = hn::LoadU(di, cr + dx);
        }
        storeRgba(di, divide(hn::Add(sy, half)), divide(hn::Add(scb, half)), divide(hn::Add(scr, half)), out + dx * 4,
                  std::min(lanes, width - dx), bgra);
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
HWY_EXPORT(areaLineWhole);
HWY_EXPORT(areaColumnsFromPrefix);
HWY_EXPORT(areaLinePrefix);
HWY_EXPORT(areaLineTaps);
HWY_EXPORT(accumulateArea);
HWY_EXPORT(storeAreaRow);
} // namespace v210cpu

bool V210CpuDecoder::configure(const V210CpuGeometry& geometry, V210CpuScaler scaler)
{
    using namespace v210cpu;
    m_configured = false;
    m_geometry = geometry;
    m_scaler = scaler;
    if (scaler == V210CpuScaler::Area) {
        // The reference's 32-bit sums hold for sides up to 8192.
        if (geometry.srcWidth == 0 || geometry.srcHeight == 0 || geometry.srcWidth > MaxAreaSide ||
            geometry.srcHeight > MaxAreaSide || geometry.dstWidth > MaxAreaSide || geometry.dstHeight > MaxAreaSide ||
            geometry.dstPitch < size_t(geometry.dstWidth) * 4) {
            return false;
        }
        const uint32_t sw = geometry.srcWidth;
        const uint32_t dw = geometry.dstWidth;
        const uint32_t sh = geometry.srcHeight;
        const uint32_t dh = geometry.dstHeight;
        m_areaFirst = m_areaSecond = 0;
        // At 1:1 every output pixel is its source pixel's code, which is what point sampling gives
        // (groups past the buffer black in both).
        if (sw == dw && sh == dh) {
            m_scaler = V210CpuScaler::Point;
        } else if (dw > 0 && dh > 0 && sw % dw == 0 && sw / dw >= 2) {
            // Whole ratios whose second step is one of the vector deinterleaves (k up to 24).
            const uint32_t k = sw / dw;
            const uint32_t first = k % 6 == 0 ? 6 : (k % 3 == 0 ? 3 : (k % 2 == 0 ? 2 : 0));
            if (first != 0 && k / first <= 4) {
                m_areaFirst = first;
                m_areaSecond = k / first;
            }
        }
    }
    if (m_scaler == V210CpuScaler::Area) {
        const uint32_t sw = geometry.srcWidth;
        const uint32_t dw = geometry.dstWidth;
        // Column dx weighs its first source pixel l by wl, its last r by wr and every pixel between
        // them, which it covers whole, by dw. With P the prefix sums of a line's codes that is
        //   wl * (P[l+1] - P[l]) + dw * (P[r] - P[l+1]) + wr * (P[r+1] - P[r]),
        // and a footprint inside one pixel (l == r) is w * (P[l+1] - P[l]).
        const size_t paddedWidth = (size_t(dw) + PadLanes - 1) / PadLanes * PadLanes;
        // Columns of at most TapCount pixels (ratios up to about 7) take the dot products of
        // areaLineTaps; wider ones the prefix sums.
        uint32_t widest = 0;
        for (uint32_t dx = 0; dx < dw; ++dx) {
            widest = std::max(widest, ((dx + 1) * sw - 1) / dw - dx * sw / dw + 1);
        }
        const bool taps = m_areaFirst == 0 && dw > 0 && widest <= TapCount;
        m_tapTable.assign(taps ? paddedWidth / TapChunkColumns * TapChunkWords : 0, 0);
        for (size_t i = 0; i < m_tapTable.size() / TapChunkWords * TapChunkColumns; ++i) {
            const uint32_t dx = uint32_t(std::min<size_t>(i, dw - 1));
            uint32_t* chunk = m_tapTable.data() + i / TapChunkColumns * TapChunkWords;
            const size_t lane = i % TapChunkColumns;
            const uint32_t left = dx * sw / dw;
            chunk[TapChunkPixel + lane] = left;
            const uint32_t firstSlot = pairSlot(left / 2);
            chunk[TapChunkPair + lane] = firstSlot;
            // Weights are at most 8192 a pixel, 16384 a pair: they fit 16 bits, signed. The zero
            // slot after each group's pairs weighs nothing.
            int16_t luma[TapCount], chroma[TapCount];
            for (uint32_t tap = 0; tap < TapCount; ++tap) {
                const uint32_t slot = firstSlot + tap;
                const uint32_t pair = slot / 4 * 3 + slot % 4;
                luma[tap] = int16_t(areaWeight(dx, left + tap, sw, dw));
                chroma[tap] = slot % 4 == 3 ? 0
                                            : int16_t(areaWeight(dx, 2 * pair, sw, dw) +
                                                      areaWeight(dx, 2 * pair + 1, sw, dw));
            }
            std::memcpy(chunk + TapChunkLumaWeights + lane * TapCount / 2, luma, sizeof(luma));
            std::memcpy(chunk + TapChunkChromaWeights + lane * TapCount / 2, chroma, sizeof(chroma));
        }
        m_areaTable.assign(m_areaFirst != 0 || dw == 0 || taps ? 0 : paddedWidth / AreaChunkColumns * AreaChunkWords,
                           0);
        for (size_t i = 0; i < m_areaTable.size() / AreaChunkWords * AreaChunkColumns; ++i) {
            const uint32_t dx = uint32_t(std::min<size_t>(i, dw - 1));
            uint32_t* chunk = m_areaTable.data() + i / AreaChunkColumns * AreaChunkWords;
            const size_t lane = i % AreaChunkColumns;
            const uint32_t left = dx * sw / dw;
            const uint32_t right = ((dx + 1) * sw - 1) / dw;
            chunk[AreaChunkLeft + lane] = left * 4;
            chunk[AreaChunkRight + lane] = right * 4;
            uint32_t coefficient[4] = {0, 0, 0, 0};
            const uint32_t wl = areaWeight(dx, left, sw, dw);
            coefficient[0] = 0u - wl;
            if (right == left) {
                coefficient[1] = wl;
            } else {
                const uint32_t wr = areaWeight(dx, right, sw, dw);
                coefficient[1] = wl - dw;
                coefficient[2] = dw - wr;
                coefficient[3] = wr;
            }
            for (size_t k = 0; k < 4; ++k) {
                std::fill_n(chunk + AreaChunkCoefficients + k * 16 + lane * 4, 4, coefficient[k]);
            }
        }
        // Pick every kernel's target now (see below), on no rows.
        HWY_DYNAMIC_DISPATCH(v210cpu::areaLineWhole)(nullptr, 0, nullptr, AreaRatio{6, 1}, 1, 1, 0, nullptr, 0,
                                                     nullptr, 0);
        HWY_DYNAMIC_DISPATCH(v210cpu::areaColumnsFromPrefix)(nullptr, nullptr, 0, 1, nullptr);
        HWY_DYNAMIC_DISPATCH(v210cpu::areaLinePrefix)(nullptr, 0, nullptr);
        HWY_DYNAMIC_DISPATCH(v210cpu::areaLineTaps)(nullptr, 0, 0, nullptr, nullptr, 0, 1, nullptr, 0, nullptr);
        HWY_DYNAMIC_DISPATCH(v210cpu::accumulateArea)(nullptr, nullptr, 0, 0, true);
        HWY_DYNAMIC_DISPATCH(v210cpu::storeAreaRow)(nullptr, 0, false, 0, 256, false, nullptr);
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
    const uint32_t dw = g.dstWidth;
    const size_t paddedWidth = (size_t(dw) + PadLanes - 1) / PadLanes * PadLanes;
    // Scratch on the stack (about 400 KB), so bands run concurrently without sharing or allocating:
    // one source line's prefix sums or first-step sums, its rounded row values and the output row's
    // running sums. At a whole ratio the last two are three runs (Y', Cb, Cr) of paddedWidth words,
    // at other ratios four words per column.
    constexpr size_t Stride = MaxAreaSide + PadLanes;
    static_assert(LineScratchWords == 4 * Stride, "the line scratch holds four runs");
    HWY_ALIGN uint32_t lineScratch[LineScratchWords];
    HWY_ALIGN uint32_t rowValues[4 * Stride];
    HWY_ALIGN uint32_t sums[4 * Stride];
    const bool whole = m_areaFirst != 0;
    const size_t rowWords = (whole ? 3 : 4) * paddedWidth;
    // At a whole ratio of lines every line weight is dstHeight; the rounded quotient of
    // sum(dstHeight * value) by srcHeight * 256 is that of sum(value) by (srcHeight / dstHeight) * 256.
    const bool wholeLines = g.dstHeight <= g.srcHeight && g.srcHeight % g.dstHeight == 0;
    const uint32_t divisor = (wholeLines ? g.srcHeight / g.dstHeight : g.srcHeight) * 256;
    const uint64_t groups = (uint64_t(g.srcWidth) + 5) / 6;
    uint32_t lineInRowValues = UINT32_MAX;
    for (uint32_t dy = rowBegin; dy < std::min(rowEnd, g.dstHeight); ++dy) {
        const uint32_t top = dy * g.srcHeight / g.dstHeight;
        const uint32_t bottom = ((dy + 1) * g.srcHeight - 1) / g.dstHeight;
        for (uint32_t sy = top; sy <= bottom; ++sy) {
            // A line shared with the output row above keeps the row values it had there.
            if (sy != lineInRowValues) {
                if (whole) {
                    const uint64_t lineStart = uint64_t(sy) * g.srcStride;
                    const uint64_t inBuffer = g.srcBytes > lineStart ? (g.srcBytes - lineStart) / 16 : 0;
                    const uint64_t nextStart = lineStart + g.srcStride;
                    const bool nextInBuffer = sy + 1 < g.srcHeight && nextStart + groups * 16 <= g.srcBytes;
                    HWY_DYNAMIC_DISPATCH(v210cpu::areaLineWhole)(
                        src + lineStart, size_t(std::min(groups, inBuffer)), nextInBuffer ? src + nextStart : nullptr,
                        AreaRatio{m_areaFirst, m_areaSecond}, g.srcWidth, dw, paddedWidth, lineScratch, Stride,
                        rowValues, paddedWidth);
                } else {
                    areaRowValues(src, sy, lineScratch, rowValues);
                }
                lineInRowValues = sy;
            }
            HWY_DYNAMIC_DISPATCH(v210cpu::accumulateArea)(sums, rowValues, rowWords,
                                                          wholeLines ? 1 : areaWeight(dy, sy, g.srcHeight, g.dstHeight),
                                                          sy == top);
        }
        HWY_DYNAMIC_DISPATCH(v210cpu::storeAreaRow)(sums, paddedWidth, !whole, dw, divisor, g.bgra,
                                                    dst + size_t(dy) * g.dstPitch);
    }
}

void V210CpuDecoder::areaRowValues(const uint8_t* src, uint32_t sy, uint32_t* lineScratch, uint32_t* rowValues) const
{
    const V210CpuGeometry& g = m_geometry;
    const uint32_t sw = g.srcWidth;
    const uint64_t lineStart = uint64_t(sy) * g.srcStride;
    const uint8_t* line = src + lineStart;
    const uint64_t groupsInBuffer = g.srcBytes > lineStart ? (g.srcBytes - lineStart) / 16 : 0;
    const size_t paddedWidth = (size_t(g.dstWidth) + v210cpu::PadLanes - 1) / v210cpu::PadLanes * v210cpu::PadLanes;
    if (!m_tapTable.empty()) {
        const uint64_t groups = (uint64_t(sw) + 5) / 6;
        const uint64_t nextStart = lineStart + g.srcStride;
        const bool nextInBuffer = sy + 1 < g.srcHeight && nextStart + groups * 16 <= g.srcBytes;
        // Three planes of codes in the line scratch, each long enough for the groups rounded up to
        // a vector of them and the taps read past the last.
        constexpr size_t PlaneStride = (MaxAreaSide / 6 + 1 + v210cpu::PadLanes) * 6 + v210cpu::TapCount;
        static_assert(3 * PlaneStride * sizeof(uint16_t) <= LineScratchWords * sizeof(uint32_t),
                      "the planes fit the line scratch");
        HWY_DYNAMIC_DISPATCH(v210cpu::areaLineTaps)(line, size_t(std::min(groups, groupsInBuffer)), size_t(groups),
                                                    nextInBuffer ? src + nextStart : nullptr, m_tapTable.data(),
                                                    paddedWidth, sw, reinterpret_cast<uint16_t*>(lineScratch),
                                                    PlaneStride, rowValues);
        return;
    }
    // The prefix sums of the line's codes, Y', Cb, Cr and a zero per pixel boundary; chroma counted
    // for both pixels of its pair, as the reference weighs it.
    uint32_t* prefix = lineScratch;
    uint32_t ry = 0, rcb = 0, rcr = 0;
    auto push = [&](uint32_t* at, uint32_t y, uint32_t cb, uint32_t cr) {
        at[0] = ry += y;
        at[1] = rcb += cb;
        at[2] = rcr += cr;
        at[3] = 0;
    };
    std::fill_n(prefix, 4, 0u);
    // Whole groups inside the buffer in vectors; the rest (a partial last group, groups past the
    // end of the buffer, which read as black codes) pixel by pixel.
    const uint32_t fastGroups = uint32_t(std::min<uint64_t>(sw / 6, groupsInBuffer));
    HWY_DYNAMIC_DISPATCH(v210cpu::areaLinePrefix)(line, fastGroups, prefix);
    const uint32_t* last = prefix + size_t(fastGroups) * 6 * 4;
    ry = last[0];
    rcb = last[1];
    rcr = last[2];
    for (uint32_t x = fastGroups * 6; x < sw; ++x) {
        const bool inside = lineStart + uint64_t(x / 6) * 16 + 16 <= g.srcBytes;
        const V210Pixel p = inside ? readV210Pixel(line, x) : V210Pixel{64, 512, 512};
        push(prefix + (size_t(x) + 1) * 4, p.y, p.cb, p.cr);
    }
    HWY_DYNAMIC_DISPATCH(v210cpu::areaColumnsFromPrefix)(prefix, m_areaTable.data(), paddedWidth, sw, rowValues);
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
