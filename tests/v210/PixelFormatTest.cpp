// The reference v210 -> RGBA conversion: the GPU decoder is checked against it, so its exact integer
// results, field layout and sampling are pinned here with hand-packed groups (not the encoder).
#include "v210/PixelFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace {

struct Rgb {
    uint32_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c)
{
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

Rgb unpack(uint32_t word)
{
    return {word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF};
}

void storeWord(uint8_t* dst, uint32_t w)
{
    dst[0] = uint8_t(w);
    dst[1] = uint8_t(w >> 8);
    dst[2] = uint8_t(w >> 16);
    dst[3] = uint8_t(w >> 24);
}

// Fields in wire order: Cb0 Y0 Cr0 | Y1 Cb2 Y2 | Cr2 Y3 Cb4 | Y4 Cr4 Y5.
void packGroup(uint8_t* dst, const std::array<uint32_t, 12>& f)
{
    for (int w = 0; w < 4; ++w) {
        storeWord(dst + 4 * w, f[3 * w] | (f[3 * w + 1] << 10) | (f[3 * w + 2] << 20));
    }
}

// A group whose six pixels all carry the same codes.
std::array<uint32_t, 12> uniformGroup(uint32_t y, uint32_t cb, uint32_t cr)
{
    return {cb, y, cr, y, cb, y, cr, y, cb, y, cr, y};
}

Rgb decodeOne(uint32_t y, uint32_t cb, uint32_t cr)
{
    uint8_t group[16];
    packGroup(group, uniformGroup(y, cb, cr));
    uint32_t out = 0;
    convertV210ToRgba(group, 6, 1, 16, &out, 1, 1);
    return unpack(out);
}

TEST(PixelFormat, PackRgba8PutsRedFirstInMemoryAndAlphaOpaque)
{
    const uint32_t word = packRgba8(RgbColor{0x12, 0x34, 0x56});
    EXPECT_EQ(word, 0xFF563412u);
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ(bytes[2], 0x56);
    EXPECT_EQ(bytes[3], 0xFF);
}

TEST(PixelFormat, ClampUint8SaturatesInsteadOfWrapping)
{
    const struct {
        int32_t in;
        uint8_t out;
    } cases[] = {
        {std::numeric_limits<int32_t>::min(), 0}, {-256, 0}, {-1, 0}, {0, 0}, {1, 1}, {128, 128},
        {254, 254}, {255, 255}, {256, 255}, {511, 255}, {std::numeric_limits<int32_t>::max(), 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clampUint8(c.in), c.out) << "input " << c.in;
    }
}

TEST(PixelFormat, DecodesReferenceCodesToExactRgb)
{
    const struct {
        const char* what;
        uint32_t y, cb, cr;
        Rgb rgb;
    } cases[] = {
        // The 75% bars: a few codes short of 191 is the fixed-point matrix, not a fault.
        {"white", 720, 512, 512, {191, 191, 191}},
        {"yellow", 673, 176, 543, {189, 191, 0}},
        {"cyan", 581, 589, 176, {0, 191, 190}},
        {"green", 533, 253, 207, {0, 191, 0}},
        {"magenta", 251, 771, 817, {190, 0, 189}},
        {"red", 203, 435, 848, {190, 0, 0}},
        {"blue", 111, 848, 481, {0, 0, 190}},
        {"black", 64, 512, 512, {0, 0, 0}},
        {"video white", 940, 512, 512, {255, 255, 255}},
        // Offsets round towards minus infinity: yp = -1 for Y 63 and 61, crp = -1 for Cr 511.
        {"Y 64 reference", 64, 512, 1023, {228, 0, 0}},
        {"Y 63 gives yp -1", 63, 512, 1023, {227, 0, 0}},
        {"Y 61 gives yp -1", 61, 512, 1023, {227, 0, 0}},
        {"Cr 511 gives crp -1", 64, 512, 511, {0, 1, 0}},
        // Out of range results clamp, never wrap.
        {"all codes maximal", 1023, 1023, 1023, {255, 183, 255}},
        {"all codes zero", 0, 0, 0, {0, 77, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeOne(c.y, c.cb, c.cr), c.rgb) << c.what;
    }
}

TEST(PixelFormat, EachPositionReadsItsOwnLumaField)
{
    for (uint32_t pos = 0; pos < 6; ++pos) {
        // Neutral black everywhere except the luma field that belongs to pixel pos.
        std::array<uint32_t, 12> f = uniformGroup(64, 512, 512);
        const size_t lumaField[6] = {1, 3, 5, 7, 9, 11};
        f[lumaField[pos]] = 940;
        uint8_t group[16];
        packGroup(group, f);
        uint32_t out[6] = {};
        convertV210ToRgba(group, 6, 1, 16, out, 6, 1);
        for (uint32_t x = 0; x < 6; ++x) {
            EXPECT_EQ(unpack(out[x]), (x == pos ? Rgb{255, 255, 255} : Rgb{0, 0, 0}))
                << "white luma at position " << pos << ", pixel " << x;
        }
    }
}

TEST(PixelFormat, PairsShareTheirChromaWithoutFiltering)
{
    // Chroma field indices (Cb, Cr) of pairs 0, 1 and 2.
    const size_t chroma[3][2] = {{0, 2}, {4, 6}, {8, 10}};
    for (uint32_t pair = 0; pair < 3; ++pair) {
        std::array<uint32_t, 12> f = uniformGroup(203, 512, 512);
        f[chroma[pair][0]] = 435;
        f[chroma[pair][1]] = 848;
        uint8_t group[16];
        packGroup(group, f);
        uint32_t out[6] = {};
        convertV210ToRgba(group, 6, 1, 16, out, 6, 1);
        for (uint32_t x = 0; x < 6; ++x) {
            EXPECT_EQ(unpack(out[x]), (x / 2 == pair ? Rgb{190, 0, 0} : Rgb{40, 40, 40}))
                << "red chroma on pair " << pair << ", pixel " << x;
        }
    }
}

TEST(PixelFormat, PointSamplesA1920LineAt512Columns)
{
    // Only source pixel 120 (position 0 of group 20) is white.
    std::vector<uint8_t> line(5120);
    for (uint32_t g = 0; g < 320; ++g) {
        std::array<uint32_t, 12> f = uniformGroup(64, 512, 512);
        if (g == 20) {
            f[1] = 940;
        }
        packGroup(line.data() + 16 * g, f);
    }
    std::vector<uint32_t> out(512);
    convertV210ToRgba(line.data(), 1920, 1, 5120, out.data(), 512, 1);
    for (uint32_t dx = 0; dx < 512; ++dx) {
        EXPECT_EQ(unpack(out[dx]), (dx == 32 ? Rgb{255, 255, 255} : Rgb{0, 0, 0})) << "column " << dx;
    }
}

TEST(PixelFormat, PointSamplesLinesThroughTheStride)
{
    // Four 6-pixel lines in a padded 128-byte stride; halving the height samples lines 0 and 2.
    const uint32_t stride = 128;
    const uint32_t lumas[4] = {940, 203, 64, 720};
    std::vector<uint8_t> picture(4 * stride, 0xEE);
    for (uint32_t y = 0; y < 4; ++y) {
        packGroup(picture.data() + y * stride, uniformGroup(lumas[y], 512, 512));
    }
    uint32_t out[2] = {};
    convertV210ToRgba(picture.data(), 6, 4, stride, out, 1, 2);
    EXPECT_EQ(unpack(out[0]), (Rgb{255, 255, 255}));
    EXPECT_EQ(unpack(out[1]), (Rgb{0, 0, 0}));
}

TEST(PixelFormat, EmptyOutputWritesNothing)
{
    uint8_t group[16];
    packGroup(group, uniformGroup(940, 512, 512));
    uint32_t sentinel = 0x12345678u;
    convertV210ToRgba(group, 6, 1, 16, &sentinel, 0, 1);
    convertV210ToRgba(group, 6, 1, 16, &sentinel, 1, 0);
    EXPECT_EQ(sentinel, 0x12345678u);
}

} // namespace
