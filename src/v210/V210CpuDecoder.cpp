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
#include <hwy/highway.h>

#include "v210/PixelFormat.h"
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

// Decodes the pixel at sample position `position` (0..5) of the 16-byte group at `group` with the
// reference conversion itself, for the rows that run off the end of the buffer.
inline uint32_t referencePixel(const uint8_t* group, uint32_t position)
{
    uint32_t six[6];
    convertV210ToRgba(group, 6, 1, 16, six, 6, 1);
    return six[position];
}

} // namespace v210cpu
#endif

HWY_BEFORE_NAMESPACE();
namespace v210cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One output row from a source line whose sampled groups all lie inside the buffer.
void decodeLine(const uint8_t* line, const int32_t* columns, size_t paddedWidth, uint32_t width,
                uint8_t* out)
{
    const hn::ScalableTag<int32_t> di;
    const hn::RebindToUnsigned<decltype(di)> du;
    const size_t lanes = hn::Lanes(di);
    static_assert(HWY_MAX_BYTES / sizeof(int32_t) <= PadLanes, "column tables are padded too little");

    const auto zero = hn::Zero(di);
    const auto max8 = hn::Set(di, 255);
    const auto alpha = hn::Set(du, 0xFF000000u);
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
            // Arithmetic shifts: codes below the offsets round towards minus infinity.
            const auto yp = hn::ShiftRight<2>(hn::Sub(hn::Load(di, lumas + i), hn::Set(di, 64)));
            const auto cbp = hn::ShiftRight<2>(hn::Sub(hn::Load(di, cbs + i), hn::Set(di, 512)));
            const auto crp = hn::ShiftRight<2>(hn::Sub(hn::Load(di, crs + i), hn::Set(di, 512)));
            const auto luma = hn::Add(hn::Mul(yp, hn::Set(di, 298)), hn::Set(di, 128));
            const auto r = hn::ShiftRight<8>(hn::Add(luma, hn::Mul(crp, hn::Set(di, 459))));
            const auto g = hn::ShiftRight<8>(
                hn::Sub(hn::Sub(luma, hn::Mul(crp, hn::Set(di, 137))), hn::Mul(cbp, hn::Set(di, 55))));
            const auto b = hn::ShiftRight<8>(hn::Add(luma, hn::Mul(cbp, hn::Set(di, 541))));
            const auto r8 = hn::BitCast(du, hn::Min(hn::Max(r, zero), max8));
            const auto g8 = hn::BitCast(du, hn::Min(hn::Max(g, zero), max8));
            const auto b8 = hn::BitCast(du, hn::Min(hn::Max(b, zero), max8));
            const auto rgba = hn::Or(hn::Or(alpha, r8), hn::Or(hn::ShiftLeft<8>(g8), hn::ShiftLeft<16>(b8)));
            uint8_t* at = out + (first + i) * 4;
            if (i + lanes <= count) {
                // Unaligned word stores: an output pitch need not be a multiple of 4.
                hn::StoreU(rgba, du, reinterpret_cast<uint32_t*>(at));
            } else {
                HWY_ALIGN uint32_t tail[PadLanes];
                hn::Store(rgba, du, tail);
                std::memcpy(at, tail, (count - i) * 4);
            }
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
            decodeLine(src + lineStart, columns, paddedWidth, g.dstWidth, out);
            continue;
        }
        // The line runs off the buffer: every group that is not wholly inside it shows black.
        for (uint32_t dx = 0; dx < g.dstWidth; ++dx) {
            const uint32_t sx = uint32_t(uint64_t(dx) * g.srcWidth / g.dstWidth);
            const uint64_t groupStart = lineStart + uint64_t(sx / 6) * 16;
            const uint32_t pixel = groupStart + 16 <= g.srcBytes ? referencePixel(src + groupStart, sx % 6)
                                                                 : packRgba8(RgbColor{0, 0, 0});
            std::memcpy(out + size_t(dx) * 4, &pixel, 4);
        }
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
} // namespace v210cpu

bool V210CpuDecoder::configure(const V210CpuGeometry& geometry)
{
    using namespace v210cpu;
    m_configured = false;
    m_geometry = geometry;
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
    m_configured = true;
    return true;
}

void V210CpuDecoder::decodeRows(const uint8_t* src, uint8_t* dst, uint32_t rowBegin, uint32_t rowEnd) const
{
    if (!m_configured || m_geometry.dstWidth == 0) {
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
