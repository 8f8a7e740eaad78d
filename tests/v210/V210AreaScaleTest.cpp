// The reference area downscale: exact codes for hand-worked footprints, the true mean of stripe
// fields, agreement with an independent floating-point box filter at odd sizes, 1:1 identity with
// the point conversion, and bounded reads for a geometry larger than its buffer.
#include "v210/V210AreaScale.h"
#include "v210/V210Encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

uint32_t v210Stride(uint32_t width)
{
    return (width + 47) / 48 * 128;
}

struct Picture {
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    std::vector<uint8_t> bytes;
};

// Encodes codes(x, y) for every pixel. Both pixels of a pair should carry the same chroma: the
// encoder takes Cb from one and Cr from the other.
Picture makePicture(uint32_t width, uint32_t height, const std::function<YCbCr10(uint32_t, uint32_t)>& codes)
{
    Picture p{width, height, v210Stride(width), {}};
    p.bytes.assign(size_t(p.stride) * height, 0);
    std::vector<YCbCr10> line(width);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            line[x] = codes(x, y);
        }
        encodeV210Line(line.data(), width, p.bytes.data() + size_t(y) * p.stride);
    }
    return p;
}

Picture randomPicture(uint32_t width, uint32_t height, uint32_t seed)
{
    std::mt19937 random(seed);
    Picture p{width, height, v210Stride(width), {}};
    p.bytes.resize(size_t(p.stride) * height);
    for (uint8_t& b : p.bytes) {
        b = uint8_t(random());
    }
    return p;
}

V210Pixel average(const Picture& p, uint32_t dx, uint32_t dy, uint32_t dw, uint32_t dh)
{
    return averageV210Area(p.bytes.data(), p.bytes.size(), p.width, p.height, p.stride, dx, dy, dw, dh);
}

std::vector<uint32_t> scale(const Picture& p, uint32_t dw, uint32_t dh)
{
    std::vector<uint32_t> out(size_t(dw) * dh);
    scaleV210AreaToRgba(p.bytes.data(), p.bytes.size(), p.width, p.height, p.stride, out.data(), dw, dh);
    return out;
}

TEST(V210AreaScale, FootprintsGiveTheirExactMeans)
{
    // One line: Y' per pixel, neutral chroma unless stated; expected Y' of every output column.
    const struct {
        const char* what;
        std::vector<uint32_t> lumas;
        uint32_t dstWidth;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"flat field", {700, 700, 700, 700, 700, 700, 700}, 3, {700, 700, 700}},
        // 6 -> 4: each output covers 1.5 pixels, weights 4+2 and 2+4 in quarter-pixel units.
        {"step edge after pixel 0", {64, 940, 940, 940, 940, 940}, 4, {356, 940, 940, 940}},
        {"step edge after pixel 1", {64, 64, 940, 940, 940, 940}, 4, {64, 648, 940, 940}},
        // 2 -> 1, mean 64.5: half rounds up.
        {"half rounds up", {64, 65}, 1, {65}},
        // 3 -> 1: 1023 exactly, not an intermediate overflow.
        {"maximal codes", {1023, 1023, 1023}, 1, {1023}},
        // 7 -> 2: footprint 3.5 pixels, the middle pixel split between both outputs.
        {"odd width, middle pixel shared", {100, 100, 100, 800, 107, 107, 107}, 2, {200, 206}},
    };
    for (const auto& c : cases) {
        const uint32_t width = uint32_t(c.lumas.size());
        const Picture p = makePicture(width, 1, [&](uint32_t x, uint32_t) {
            return YCbCr10{c.lumas[x], 512, 512};
        });
        for (uint32_t dx = 0; dx < c.dstWidth; ++dx) {
            const V210Pixel got = average(p, dx, 0, c.dstWidth, 1);
            EXPECT_EQ(got.y, c.expected[dx]) << c.what << ", column " << dx;
            EXPECT_EQ(got.cb, 512u) << c.what;
            EXPECT_EQ(got.cr, 512u) << c.what;
        }
    }
}

TEST(V210AreaScale, ChromaIsAveragedAtItsPairSites)
{
    // Pairs carry Cb 100, 400, 1000 (pixels 0-1, 2-3, 4-5) and Cr 900, 600, 0.
    const uint32_t cbs[3] = {100, 400, 1000};
    const uint32_t crs[3] = {900, 600, 0};
    const Picture p = makePicture(6, 1, [&](uint32_t x, uint32_t) { return YCbCr10{500, cbs[x / 2], crs[x / 2]}; });
    const struct {
        const char* what;
        uint32_t dstWidth;
        uint32_t dx;
        uint32_t cb, cr;
    } cases[] = {
        {"one output per pair takes the pair's own chroma", 3, 1, 400, 600},
        // 6 -> 2: output 0 covers pixels 0, 1, 2, so pair 0 counts twice as much as pair 1.
        {"pair 0 over two pixels, pair 1 over one", 2, 0, 200, 800},
        {"pair 1 over one pixel, pair 2 over two", 2, 1, 800, 200},
        {"whole line", 1, 0, 500, 500},
        // 6 -> 4: output 1 covers half of pixel 1 and all of pixel 2: (2 * 100 + 4 * 400) / 6.
        {"fractional weights across a pair boundary", 4, 1, 300, 700},
    };
    for (const auto& c : cases) {
        const V210Pixel got = average(p, c.dx, 0, c.dstWidth, 1);
        EXPECT_EQ(got.cb, c.cb) << c.what;
        EXPECT_EQ(got.cr, c.cr) << c.what;
        EXPECT_EQ(got.y, 500u) << c.what;
    }
    // A line of odd width ends in half a pair, whose chroma covers only the pixel inside the picture.
    const Picture odd = makePicture(3, 1, [&](uint32_t x, uint32_t) { return YCbCr10{500, cbs[x / 2], crs[x / 2]}; });
    EXPECT_EQ(average(odd, 0, 0, 1, 1).cb, 200u);
    EXPECT_EQ(average(odd, 0, 0, 1, 1).cr, 800u);
}

TEST(V210AreaScale, StripeFieldsAverageToTheirMean)
{
    // Black and white stripes, vertical or horizontal; a footprint that spans whole periods gives
    // the mean 502 exactly, which is an even grey instead of the bands point sampling shows.
    const struct {
        const char* what;
        uint32_t period;
        bool vertical;
        uint32_t srcWidth, srcHeight, dstWidth, dstHeight;
    } cases[] = {
        {"period 2 columns, halved", 2, true, 96, 4, 48, 4},
        {"period 2 columns, 1920 -> 480", 2, true, 1920, 2, 480, 1},
        {"period 4 columns, quartered", 4, true, 96, 4, 24, 2},
        {"period 4 columns, 1920 -> 480", 4, true, 1920, 2, 480, 1},
        {"period 4 columns, 1920 -> 240", 4, true, 1920, 8, 240, 2},
        {"period 2 lines, 1080 -> 270", 2, false, 12, 1080, 3, 270},
        {"period 4 lines, 1080 -> 270", 4, false, 12, 1080, 3, 270},
    };
    for (const auto& c : cases) {
        const Picture p = makePicture(c.srcWidth, c.srcHeight, [&](uint32_t x, uint32_t y) {
            const uint32_t along = c.vertical ? x : y;
            return YCbCr10{along % c.period < c.period / 2 ? 940u : 64u, 512, 512};
        });
        const uint32_t grey = yCbCr10ToRgba(502, 512, 512);
        const std::vector<uint32_t> out = scale(p, c.dstWidth, c.dstHeight);
        size_t wrong = 0;
        for (uint32_t v : out) {
            wrong += v != grey;
        }
        EXPECT_EQ(wrong, 0u) << c.what;
    }
}

// The same box filter in double precision, written from the interval definition alone.
double exactMean(const Picture& p, int component, uint32_t dx, uint32_t dy, uint32_t dw, uint32_t dh)
{
    const double x0 = double(dx) * p.width / dw, x1 = double(dx + 1) * p.width / dw;
    const double y0 = double(dy) * p.height / dh, y1 = double(dy + 1) * p.height / dh;
    double sum = 0;
    for (uint32_t sy = uint32_t(y0); sy < p.height && sy < y1; ++sy) {
        const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
        for (uint32_t sx = uint32_t(x0); sx < p.width && sx < x1; ++sx) {
            const double wx = std::min(x1, sx + 1.0) - std::max(x0, double(sx));
            const V210Pixel px = readV210Pixel(p.bytes.data() + size_t(sy) * p.stride, sx);
            sum += wx * wy * (component == 0 ? px.y : component == 1 ? px.cb : px.cr);
        }
    }
    return sum / ((x1 - x0) * (y1 - y0));
}

TEST(V210AreaScale, OddSizesStayWithinRoundingOfTheExactMean)
{
    // Two roundings: at most half a code at the end plus half of 1/256 from the column pass.
    const double tolerance = 0.5 + 0.5 / 256 + 1e-9;
    const struct {
        uint32_t srcWidth, srcHeight, dstWidth, dstHeight;
    } cases[] = {
        {37, 11, 5, 3}, {37, 11, 37, 1}, {37, 11, 1, 11}, {61, 29, 17, 13},
        {1920, 9, 301, 2}, {7, 7, 6, 6}, {100, 3, 99, 2},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        const Picture p = randomPicture(c.srcWidth, c.srcHeight, seed++);
        for (uint32_t dy = 0; dy < c.dstHeight; ++dy) {
            for (uint32_t dx = 0; dx < c.dstWidth; ++dx) {
                const V210Pixel got = average(p, dx, dy, c.dstWidth, c.dstHeight);
                const uint32_t codes[3] = {got.y, got.cb, got.cr};
                for (int k = 0; k < 3; ++k) {
                    const double want = exactMean(p, k, dx, dy, c.dstWidth, c.dstHeight);
                    ASSERT_LE(std::abs(codes[k] - want), tolerance)
                        << c.srcWidth << "x" << c.srcHeight << " -> " << c.dstWidth << "x" << c.dstHeight
                        << " pixel (" << dx << ", " << dy << ") component " << k;
                }
            }
        }
    }
}

TEST(V210AreaScale, OneToOneEqualsThePointConversion)
{
    const struct {
        uint32_t width, height;
    } cases[] = {{1, 1}, {7, 3}, {250, 40}, {1920, 4}};
    uint32_t seed = 100;
    for (const auto& c : cases) {
        const Picture p = randomPicture(c.width, c.height, seed++);
        std::vector<uint32_t> point(size_t(c.width) * c.height);
        convertV210ToRgba(p.bytes.data(), p.width, p.height, p.stride, point.data(), c.width, c.height);
        EXPECT_EQ(scale(p, c.width, c.height), point) << c.width << "x" << c.height;
    }
}

TEST(V210AreaScale, GroupsPastTheBufferReadAsBlack)
{
    // White 12 x 4 picture of which the buffer holds fewer bytes than the geometry says; the vector
    // is cut to that size so a sanitizer sees any read past it.
    const Picture full = makePicture(12, 4, [](uint32_t, uint32_t) { return YCbCr10{940, 512, 512}; });
    const struct {
        const char* what;
        size_t bytes;
        uint32_t expectedY; // of the single output pixel, 12 x 4 -> 1 x 1
    } cases[] = {
        {"whole buffer", 4 * 128, 940},
        {"two of four lines", 2 * 128, 502},
        // Line 3 keeps its first group, its second ends one byte past the buffer.
        {"last group cut by one byte", 3 * 128 + 31, 831},
        {"empty buffer", 0, 64},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> cut(full.bytes.begin(), full.bytes.begin() + c.bytes);
        const V210Pixel got = averageV210Area(cut.data(), cut.size(), 12, 4, 128, 0, 0, 1, 1);
        EXPECT_EQ(got.y, c.expectedY) << c.what;
        EXPECT_EQ(got.cb, 512u) << c.what;
    }
}

TEST(V210AreaScale, EmptyOutputWritesNothing)
{
    const Picture p = makePicture(6, 1, [](uint32_t, uint32_t) { return YCbCr10{940, 512, 512}; });
    uint32_t sentinel = 0x12345678u;
    scaleV210AreaToRgba(p.bytes.data(), p.bytes.size(), 6, 1, p.stride, &sentinel, 0, 1);
    scaleV210AreaToRgba(p.bytes.data(), p.bytes.size(), 6, 1, p.stride, &sentinel, 1, 0);
    EXPECT_EQ(sentinel, 0x12345678u);
}

} // namespace
