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
            uint32_t pixel = packRgba8(RgbColor{0, 0, 0});
            if (groupStart + 16 <= g.srcBytes) {
                const V210Pixel p = readV210Pixel(src + lineStart, sx);
                pixel = yCbCr10ToRgba(p.y, p.cb, p.cr);
            }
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

// floor(n / d) for every 32-bit n as floor(n * magic / 2^shift), magic = ceil(2^(32 + l) / d) with
// 2^l >= d (Granlund and Montgomery); d is at most 2^21 here, so 2^(32 + l) fits 64 bits.
V210CpuDecoder::Divider V210CpuDecoder::Divider::of(uint32_t d)
{
    uint32_t l = 0;
    while ((uint64_t(1) << l) < d) {
        ++l;
    }
    const uint64_t power = uint64_t(1) << (32 + l);
    return {(power + d - 1) / d, 32 + l};
}

uint32_t V210CpuDecoder::Divider::divide(uint32_t n) const
{
    // Every dividend here is below 2^31 (sums of 10-bit codes times weights for sides up to 8192)
    // and magic at most 2^33, so the product fits 64 bits.
    return uint32_t((uint64_t(n) * magic) >> shift);
}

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
        // Column dx weighs its first source pixel l by wl, its last r by wr and every pixel between
        // them, which it covers whole, by dw. With P the prefix sums of a line's codes that is
        //   wl * (P[l+1] - P[l]) + dw * (P[r] - P[l+1]) + wr * (P[r+1] - P[r]),
        // and a footprint inside one pixel (l == r) is w * (P[l+1] - P[l]).
        m_areaColumns.assign(dw, AreaColumn{});
        for (uint32_t dx = 0; dx < dw; ++dx) {
            AreaColumn& col = m_areaColumns[dx];
            col.left = dx * sw / dw;
            col.right = ((dx + 1) * sw - 1) / dw;
            const uint32_t wl = areaWeight(dx, col.left, sw, dw);
            if (col.right == col.left) {
                col.coefficient[0] = 0u - wl;
                col.coefficient[1] = wl;
            } else {
                const uint32_t wr = areaWeight(dx, col.right, sw, dw);
                col.coefficient[0] = 0u - wl;
                col.coefficient[1] = wl - dw;
                col.coefficient[2] = dw - wr;
                col.coefficient[3] = wr;
            }
        }
        m_rowDivider = Divider::of(sw);
        m_columnDivider = Divider::of(geometry.srcHeight * 256);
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
    const V210CpuGeometry& g = m_geometry;
    const uint32_t dw = g.dstWidth;
    // Scratch on the stack, so bands run concurrently without sharing or allocating: the prefix
    // sums of one source line's codes (chroma counted for both pixels of its pair, as the
    // reference weighs it), that line's rounded row values and the output row's running sums.
    uint32_t prefix[3][MaxAreaSide + 1];
    uint32_t rowValues[3][MaxAreaSide];
    uint32_t sums[3][MaxAreaSide];
    uint32_t lineInRowValues = UINT32_MAX;
    for (uint32_t dy = rowBegin; dy < std::min(rowEnd, g.dstHeight); ++dy) {
        const uint32_t top = dy * g.srcHeight / g.dstHeight;
        const uint32_t bottom = ((dy + 1) * g.srcHeight - 1) / g.dstHeight;
        for (auto& sum : sums) {
            std::fill_n(sum, dw, 0u);
        }
        for (uint32_t sy = top; sy <= bottom; ++sy) {
            // A line shared with the output row above keeps the row values it had there.
            if (sy != lineInRowValues) {
                areaRowValues(src, sy, prefix, rowValues);
                lineInRowValues = sy;
            }
            const uint32_t lineWeight = areaWeight(dy, sy, g.srcHeight, g.dstHeight);
            for (int c = 0; c < 3; ++c) {
                for (uint32_t dx = 0; dx < dw; ++dx) {
                    sums[c][dx] += lineWeight * rowValues[c][dx];
                }
            }
        }
        const uint32_t half = g.srcHeight * 128;
        uint8_t* out = dst + size_t(dy) * g.dstPitch;
        for (uint32_t dx = 0; dx < dw; ++dx) {
            const uint32_t pixel = yCbCr10ToRgba(m_columnDivider.divide(sums[0][dx] + half),
                                                 m_columnDivider.divide(sums[1][dx] + half),
                                                 m_columnDivider.divide(sums[2][dx] + half));
            std::memcpy(out + size_t(dx) * 4, &pixel, 4);
        }
    }
}

void V210CpuDecoder::areaRowValues(const uint8_t* src, uint32_t sy, uint32_t (&prefix)[3][MaxAreaSide + 1],
                                   uint32_t (&rowValues)[3][MaxAreaSide]) const
{
    const V210CpuGeometry& g = m_geometry;
    const uint32_t sw = g.srcWidth;
    const uint64_t lineStart = uint64_t(sy) * g.srcStride;
    const uint8_t* line = src + lineStart;
    uint32_t* py = prefix[0];
    uint32_t* pcb = prefix[1];
    uint32_t* pcr = prefix[2];
    py[0] = pcb[0] = pcr[0] = 0;
    // Whole groups inside the buffer, unrolled; the rest (a partial last group, groups past the
    // end of the buffer, which read as black codes) pixel by pixel.
    const uint64_t groupsInBuffer = g.srcBytes > lineStart ? (g.srcBytes - lineStart) / 16 : 0;
    const uint32_t fastGroups = uint32_t(std::min<uint64_t>(sw / 6, groupsInBuffer));
    uint32_t ry = 0, rcb = 0, rcr = 0;
    for (uint32_t group = 0; group < fastGroups; ++group) {
        uint32_t w[4];
        std::memcpy(w, line + size_t(group) * 16, 16);
        const uint32_t cb0 = w[0] & 0x3FF, cb1 = (w[1] >> 10) & 0x3FF, cb2 = (w[2] >> 20) & 0x3FF;
        const uint32_t cr0 = (w[0] >> 20) & 0x3FF, cr1 = w[2] & 0x3FF, cr2 = (w[3] >> 10) & 0x3FF;
        uint32_t* y = py + group * 6;
        uint32_t* cb = pcb + group * 6;
        uint32_t* cr = pcr + group * 6;
        y[1] = ry += (w[0] >> 10) & 0x3FF;
        y[2] = ry += w[1] & 0x3FF;
        y[3] = ry += (w[1] >> 20) & 0x3FF;
        y[4] = ry += (w[2] >> 10) & 0x3FF;
        y[5] = ry += w[3] & 0x3FF;
        y[6] = ry += (w[3] >> 20) & 0x3FF;
        cb[1] = rcb += cb0, cb[2] = rcb += cb0, cb[3] = rcb += cb1, cb[4] = rcb += cb1;
        cb[5] = rcb += cb2, cb[6] = rcb += cb2;
        cr[1] = rcr += cr0, cr[2] = rcr += cr0, cr[3] = rcr += cr1, cr[4] = rcr += cr1;
        cr[5] = rcr += cr2, cr[6] = rcr += cr2;
    }
    for (uint32_t x = fastGroups * 6; x < sw; ++x) {
        const bool inside = lineStart + uint64_t(x / 6) * 16 + 16 <= g.srcBytes;
        const V210Pixel p = inside ? readV210Pixel(line, x) : V210Pixel{64, 512, 512};
        py[x + 1] = ry += p.y;
        pcb[x + 1] = rcb += p.cb;
        pcr[x + 1] = rcr += p.cr;
    }
    // Each column's weighted sum from four prefix sums (see configure); unsigned wrap-around is
    // exact because the true sum fits 32 bits.
    const AreaColumn* columns = m_areaColumns.data();
    for (int c = 0; c < 3; ++c) {
        const uint32_t* p = prefix[c];
        for (uint32_t dx = 0; dx < g.dstWidth; ++dx) {
            const AreaColumn& col = columns[dx];
            const uint32_t weighted = col.coefficient[0] * p[col.left] + col.coefficient[1] * p[col.left + 1] +
                                      col.coefficient[2] * p[col.right] + col.coefficient[3] * p[col.right + 1];
            rowValues[c][dx] = m_rowDivider.divide(weighted * 256 + sw / 2);
        }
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
