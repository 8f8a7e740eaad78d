// v210roundtrip: encodes one 1920-pixel line of 75% colour bars to v210, decodes it with the
// reference conversion the GPU shader must match, and reports the error at the centre of each bar.
// Exit status 0 when every bar is within +/-3 per channel, 1 otherwise.
#include "v210/PixelFormat.h"
#include "v210/V210Encode.h"

#include <cstdint>
#include <cstdio>
#include <vector>

int main()
{
    constexpr uint32_t width = 1920;
    constexpr uint32_t height = 1;
    // Narrower than the source, so the decoder also scales: each bar shrinks from 240 to 64
    // pixels.
    constexpr uint32_t dstWidth = 512;
    constexpr uint32_t dstHeight = 1;
    constexpr uint32_t groups = (width + 5) / 6;
    // Rounds the line up to a multiple of 128 bytes. The 320 groups take 5120 bytes, already 40 *
    // 128, so nothing is added here; 3424 bytes would become 3456.
    constexpr uint32_t stride = (groups * 16 + 127) / 128 * 128;
    constexpr uint32_t barCount = 8;
    constexpr int tolerance = 3;

    std::printf("v210 conversion test\n");
    std::printf("width=%u stride=%u\n", width, stride);

    std::vector<YCbCr10> line(width);
    for (uint32_t x = 0; x < width; ++x) {
        // Integer division gives equal bars: pixels 0 to 239 are bar 0 and pixel 1919 is bar 7.
        uint32_t bar = x * barCount / width;
        if (bar > barCount - 1) {
            bar = barCount - 1;
        }
        line[x] = rgbToYCbCr10(bars[bar].rgb75);
    }

    std::printf("\nReference YCbCr values:\n");
    // Printed for comparison by eye; these codes do not affect the exit status.
    for (const BarSpec& bar : bars) {
        const YCbCr10 ref = rgbToYCbCr10(bar.rgb75);
        std::printf("  %-10s Y=%4u Cb=%4u Cr=%4u\n", bar.name, ref.y, ref.cb, ref.cr);
    }

    std::vector<uint8_t> v210Data(stride, 0);
    encodeV210Line(line.data(), width, v210Data.data());

    std::vector<uint32_t> rgbaBuf(size_t(dstWidth) * dstHeight, 0);
    convertV210ToRgba(v210Data.data(), width, height, stride, rgbaBuf.data(), dstWidth, dstHeight);

    std::printf("\nDecode results:\n");
    int totalErrors = 0;
    for (uint32_t i = 0; i < barCount; ++i) {
        // Start of the bar plus half its width: bar 0 is sampled at 32 and bar 7 at 448 + 32 =
        // 480, well away from edges where scaling could mix two colours.
        uint32_t x = i * dstWidth / barCount + dstWidth / (2 * barCount);
        if (x >= dstWidth) {
            x = dstWidth - 1;
        }
        const uint32_t pixel = rgbaBuf[x];
        // Red is in the lowest byte, then green, then blue.
        const uint32_t r = pixel & 0xFF;
        const uint32_t g = (pixel >> 8) & 0xFF;
        const uint32_t b = (pixel >> 16) & 0xFF;
        const RgbColor expected = bars[i].rgb75;
        // Converted to int before subtracting, since unsigned values would wrap: 189 against 191
        // must give -2.
        const int dr = int(r) - int(expected.r);
        const int dg = int(g) - int(expected.g);
        const int db = int(b) - int(expected.b);
        // Both limits are included, so a difference of exactly 3 passes.
        auto within = [](int d) { return d >= -tolerance && d <= tolerance; };
        const bool ok = within(dr) && within(dg) && within(db);
        if (!ok) {
            // Counts bars, not channels: a bar with three bad channels adds one.
            ++totalErrors;
        }
        std::printf("  %-10s: got (%3u,%3u,%3u) expected (%3u,%3u,%3u) delta=(%+d,%+d,%+d) %s\n",
                    bars[i].name, r, g, b, unsigned(expected.r), unsigned(expected.g),
                    unsigned(expected.b), dr, dg, db, ok ? "OK" : "FAIL");
    }

    std::printf("\n%d bar(s) out of tolerance\n", totalErrors);
    return totalErrors > 0 ? 1 : 0;
}
