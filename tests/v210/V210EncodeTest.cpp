// RGB -> Y'CbCr codes and v210 packing, checked field by field and through the reference decoder.
#include "v210/PixelFormat.h"
#include "v210/V210Encode.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Builds the word from single bytes, lowest first, so the checks read the little-endian v210 words
// the same way on a host of either byte order.
uint32_t loadWord(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Fields in wire order: Cb0 Y0 Cr0 | Y1 Cb2 Y2 | Cr2 Y3 Cb4 | Y4 Cr4 Y5.
std::array<uint32_t, 12> unpackGroup(const uint8_t* group)
{
    // Field n sits in word n / 3 at bit 10 * (n % 3): field 7 is bits 10 to 19 of word 2. The
    // masks drop bits 30 and 31, so a test that cares about those must look at the raw word.
    std::array<uint32_t, 12> f{};
    for (int w = 0; w < 4; ++w) {
        const uint32_t word = loadWord(group + 4 * w);
        f[3 * w] = word & 0x3FF;
        f[3 * w + 1] = (word >> 10) & 0x3FF;
        f[3 * w + 2] = (word >> 20) & 0x3FF;
    }
    return f;
}

TEST(V210Encode, BarTableAndReferenceCodes)
{
    // The 191 is 75% of 255, rounded. White shows the luma scale: 64 + 876 * 191 / 255 is 720.1,
    // hence 720, while grey, white and black keep both chroma codes at 512. Rows stand in the
    // order of bars, which other code indexes by position.
    const struct {
        std::string name;
        RgbColor rgb;
        uint32_t y, cb, cr;
    } expected[8] = {
        {"White", {191, 191, 191}, 720, 512, 512},  {"Yellow", {191, 191, 0}, 673, 176, 543},
        {"Cyan", {0, 191, 191}, 581, 589, 176},     {"Green", {0, 191, 0}, 533, 253, 207},
        {"Magenta", {191, 0, 191}, 251, 771, 817},  {"Red", {191, 0, 0}, 203, 435, 848},
        {"Blue", {0, 0, 191}, 111, 848, 481},       {"Black", {0, 0, 0}, 64, 512, 512},
    };
    for (size_t i = 0; i < 8; ++i) {
        const auto& e = expected[i];
        EXPECT_EQ(bars[i].name, e.name) << "bar " << i;
        // Packing both colours allows one integer comparison instead of three.
        EXPECT_EQ(packRgba8(bars[i].rgb75), packRgba8(e.rgb)) << e.name;
        const YCbCr10 codes = rgbToYCbCr10(bars[i].rgb75);
        EXPECT_EQ(codes.y, e.y) << e.name;
        EXPECT_EQ(codes.cb, e.cb) << e.name;
        EXPECT_EQ(codes.cr, e.cr) << e.name;
    }
}

TEST(V210Encode, FullRangeExtremesMapToVideoRange)
{
    // White must land on 64 + 876 = 940. Blue and yellow are opposite ends of Cb, 512 + 448 = 960
    // and 512 - 448 = 64.
    const YCbCr10 white = rgbToYCbCr10({255, 255, 255});
    EXPECT_EQ(white.y, 940u);
    EXPECT_EQ(white.cb, 512u);
    EXPECT_EQ(white.cr, 512u);
    const YCbCr10 blue = rgbToYCbCr10({0, 0, 255});
    EXPECT_EQ(blue.cb, 960u);
    const YCbCr10 yellow = rgbToYCbCr10({255, 255, 0});
    EXPECT_EQ(yellow.cb, 64u);
}

// A 1280 line ends mid-group (213 whole groups plus pixels 1278 and 1279) and leaves stride padding.
TEST(V210Encode, FieldsFollowTheLayoutAndTheStraddlingGroupRepeatsTheLastPixel)
{
    const uint32_t width = 1280;
    const uint32_t stride = 3456;
    std::vector<YCbCr10> line(width);
    for (uint32_t i = 0; i < width; ++i) {
        // The moduli keep luma within 64 to 940 and chroma within 64 to 960. The steps of 1, 3 and
        // 7 make neighbouring fields differ, so a swapped one shows up: pixel 10 is 74, 94, 134.
        line[i] = {64 + i % 877, 64 + (3 * i) % 897, 64 + (7 * i) % 897};
    }
    // The fill value marks bytes the encoder never touched. Its top two bits are 10, so an
    // unwritten word inside a group also fails the check for zero upper bits.
    std::vector<uint8_t> out(stride, 0xAB);
    encodeV210Line(line.data(), width, out.data());

    const uint32_t groups = 214;
    for (uint32_t g = 0; g < groups; ++g) {
        // The clamp only matters in group 213, which starts at pixel 1278: k = 0 gives 1278 and k
        // = 1 to 5 all give 1279.
        auto px = [&](uint32_t k) { return line[std::min(6 * g + k, width - 1)]; };
        const std::array<uint32_t, 12> want = {
            px(0).cb, px(0).y, px(0).cr, px(1).y,  px(2).cb, px(2).y,
            px(3).cr, px(3).y, px(4).cb, px(4).y, px(5).cr, px(5).y,
        };
        ASSERT_EQ(unpackGroup(out.data() + 16 * g), want) << "group " << g;
        for (uint32_t w = 0; w < 4; ++w) {
            ASSERT_EQ(loadWord(out.data() + 16 * g + 4 * w) >> 30, 0u) << "group " << g << " word " << w;
        }
    }
    // Spells out the final group without the clamping helper, so a mistake in that helper cannot
    // hide one in the encoder.
    const std::array<uint32_t, 12> last = unpackGroup(out.data() + 16 * (groups - 1));
    const YCbCr10 p1279 = line[1279];
    EXPECT_EQ(last[1], line[1278].y);
    for (size_t field : {3, 5, 7, 9, 11}) {
        EXPECT_EQ(last[field], p1279.y) << "luma field " << field;
    }
    EXPECT_EQ(last[4], p1279.cb);
    EXPECT_EQ(last[6], p1279.cr);
    // The 214 groups take 3424 bytes, so the 32 bytes up to 3456 must still hold the fill value.
    for (uint32_t i = groups * 16; i < stride; ++i) {
        ASSERT_EQ(out[i], 0xAB) << "padding byte " << i << " was written";
    }
}

TEST(V210Encode, MasksCodesToTenBits)
{
    // A single pixel is repeated through its whole group, so all twelve fields come out as 0x3FF.
    // Without the mask, the field at bit 20 would spill into bits 30 and 31.
    const YCbCr10 oversize[1] = {{0xFFFFu, 0xFFFFu, 0xFFFFu}};
    uint8_t out[16] = {};
    encodeV210Line(oversize, 1, out);
    for (uint32_t w = 0; w < 4; ++w) {
        EXPECT_EQ(loadWord(out + 4 * w), 0x3FFFFFFFu) << "word " << w;
    }
}

TEST(V210Encode, BarLineRoundTripsThroughTheReferenceDecoder)
{
    const uint32_t width = 1920;
    // 1920 pixels are exactly 320 groups of 16 bytes, so this stride has no padding and the loop
    // over it sees encoded words only.
    const uint32_t stride = 5120;
    std::vector<YCbCr10> line(width);
    for (uint32_t x = 0; x < width; ++x) {
        line[x] = rgbToYCbCr10(bars[x * 8 / width].rgb75);
    }
    std::vector<uint8_t> v210(stride, 0);
    encodeV210Line(line.data(), width, v210.data());
    for (uint32_t i = 0; i < stride; i += 4) {
        ASSERT_EQ(loadWord(v210.data() + i) >> 30, 0u) << "byte offset " << i;
    }

    // Every bar is 40 whole groups, so each decoded pixel is its bar's colour.
    const uint32_t decoded[8][3] = {
        {191, 191, 191}, {189, 191, 0}, {0, 191, 190}, {0, 191, 0},
        {190, 0, 189},   {190, 0, 0},   {0, 0, 190},   {0, 0, 0},
    };
    std::vector<uint32_t> rgba(width);
    // Source and target have the same size, so each pixel maps to itself. The comparison below is
    // exact: the decoded table already includes the rounding loss of up to 2, such as 189 for 191.
    convertV210ToRgba(v210.data(), width, 1, stride, rgba.data(), width, 1);
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t* c = decoded[x / 240];
        ASSERT_EQ(rgba[x], packRgba8({uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])})) << "pixel " << x;
    }
}

} // namespace
