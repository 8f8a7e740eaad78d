// Fuzz target: the CPU v210 decoder on arbitrary geometries, strides, buffer lengths and bytes, on
// every SIMD target, against the reference conversions.
//
// The first bytes choose the geometry, the scaler, the byte order and the target; the rest, repeated to the chosen
// length, is the grain, in an allocation of exactly that length, and the output is an allocation of
// exactly its rows: a read or write past either lands in AddressSanitizer's red zone. A pixel that
// differs from the reference (convertV210ToRgba for point sampling, scaleV210AreaToRgba for area
// averaging) aborts.
#include "v210/PixelFormat.h"
#include "v210/V210AreaScale.h"
#include "v210/V210CpuDecoder.h"

#include <hwy/targets.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t HeaderBytes = 12;

uint32_t take16(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < HeaderBytes) {
        return 0;
    }
    const bool area = (data[11] & 1) != 0;
    V210CpuGeometry g;
    g.srcWidth = 1 + take16(data) % 8192;
    g.srcHeight = 1 + data[2] % 24;
    // Strides from the packed one up, and now and then shorter or off a word boundary.
    const uint32_t packed = (g.srcWidth + 47) / 48 * 128;
    g.srcStride = (data[3] & 0x80) != 0 ? packed / 2 + data[3] : packed + (data[3] & 0x7F);
    // Buffer lengths from none to a whole grain and a little over.
    const size_t whole = size_t(g.srcStride) * g.srcHeight;
    g.srcBytes = std::min<size_t>(whole + 64, size_t(take16(data + 4)) * 16 + data[6]);
    g.dstWidth = 1 + take16(data + 7) % (g.srcWidth + 32);
    g.dstHeight = 1 + data[9] % 24;
    g.dstPitch = size_t(g.dstWidth) * 4 + (data[10] & 3) * 4;
    g.bgra = (data[11] & 2) != 0;

    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    hwy::SetSupportedTargetsForTest(targets[(data[10] >> 2) % targets.size()]);

    V210CpuDecoder decoder;
    if (!decoder.configure(g, area ? V210CpuScaler::Area : V210CpuScaler::Point)) {
        hwy::SetSupportedTargetsForTest(0);
        return 0;
    }
    const uint8_t* body = data + HeaderBytes;
    const size_t bodySize = size - HeaderBytes;
    std::unique_ptr<uint8_t[]> src(new uint8_t[std::max<size_t>(g.srcBytes, 1)]);
    for (size_t i = 0; i < g.srcBytes; ++i) {
        src[i] = bodySize == 0 ? 0 : body[i % bodySize];
    }
    const size_t outBytes = g.dstPitch * (g.dstHeight - 1) + size_t(g.dstWidth) * 4;
    std::unique_ptr<uint8_t[]> out(new uint8_t[outBytes]);
    // In two bands, as the worker pool splits a grain.
    const uint32_t split = g.dstHeight / 2;
    decoder.decodeRows(src.get(), out.get(), 0, split);
    decoder.decodeRows(src.get(), out.get(), split, g.dstHeight);
    hwy::SetSupportedTargetsForTest(0);

    // The point reference has no notion of a short buffer; compare it only where every line's
    // groups lie in the buffer.
    if (!area && g.srcBytes < size_t(g.srcStride) * (g.srcHeight - 1) + (g.srcWidth + 5) / 6 * 16) {
        return 0;
    }
    std::vector<uint32_t> expected(size_t(g.dstWidth) * g.dstHeight);
    if (area) {
        scaleV210AreaToRgba(src.get(), g.srcBytes, g.srcWidth, g.srcHeight, g.srcStride, expected.data(), g.dstWidth,
                            g.dstHeight);
    } else {
        convertV210ToRgba(src.get(), g.srcWidth, g.srcHeight, g.srcStride, expected.data(), g.dstWidth, g.dstHeight);
    }
    if (g.bgra) {
        for (uint32_t& p : expected) {
            p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
        }
    }
    for (uint32_t y = 0; y < g.dstHeight; ++y) {
        if (std::memcmp(out.get() + y * g.dstPitch, expected.data() + size_t(y) * g.dstWidth, size_t(g.dstWidth) * 4) !=
            0) {
            std::fprintf(stderr, "fuzz_v210_decode: %s %ux%u stride %u bytes %zu to %ux%u differs in row %u\n",
                         area ? "area" : "point", g.srcWidth, g.srcHeight, g.srcStride, g.srcBytes, g.dstWidth,
                         g.dstHeight, y);
            std::abort();
        }
    }
    return 0;
}
