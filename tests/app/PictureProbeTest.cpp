// The picture probe behind the frozen and black alarms: black with its margin and share, geometry it
// refuses, a signature that any sampled word changes, and that the test source's moving block keeps
// changing it.
#include "v210/PictureProbe.h"
#include "v210/V210Encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

uint32_t strideFor(uint32_t width) {
    return (width + 47) / 48 * 128;
}

// A whole picture of one line repeated.
std::vector<uint8_t> pictureOf(const std::vector<YCbCr10>& line, uint32_t height) {
    const uint32_t width = static_cast<uint32_t>(line.size());
    const uint32_t stride = strideFor(width);
    std::vector<uint8_t> picture(size_t(stride) * height, 0);
    encodeV210Line(line.data(), width, picture.data());
    for (uint32_t y = 1; y < height; ++y) {
        std::memcpy(picture.data() + size_t(y) * stride, picture.data(), stride);
    }
    return picture;
}

std::vector<YCbCr10> flatLine(uint32_t width, YCbCr10 colour) {
    return std::vector<YCbCr10>(width, colour);
}

std::vector<YCbCr10> barsLine(uint32_t width) {
    std::vector<YCbCr10> line(width);
    for (uint32_t x = 0; x < width; ++x) {
        line[x] = rgbToYCbCr10(bars[uint64_t(x) * 8 / width].rgb75);
    }
    return line;
}

PictureProbe probe(const std::vector<uint8_t>& picture, uint32_t width, uint32_t height) {
    return probeV210Picture(picture.data(), width, height, strideFor(width));
}

TEST(PictureProbe, BlackIsVideoBlackWithinItsMarginOverNearlyAllSamples) {
    struct Case {
        const char* name;
        YCbCr10 colour;
        bool black;
    };
    const std::vector<Case> cases = {
        {"video black", {64, 512, 512}, true},
        {"below black", {4, 512, 512}, true},
        {"black plus margin", {ProbeBlackLumaMax, 512, 512}, true},
        {"one code above the margin", {ProbeBlackLumaMax + 1, 512, 512}, false},
        {"dark blue", rgbToYCbCr10({0, 0, 191}), false},
        {"white", {940, 512, 512}, false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> picture = pictureOf(flatLine(1920, c.colour), 1080);
        const PictureProbe result = probe(picture, 1920, 1080);
        EXPECT_TRUE(result.valid) << c.name;
        EXPECT_EQ(result.black, c.black) << c.name;
    }
    EXPECT_FALSE(probe(pictureOf(barsLine(1920), 1080), 1920, 1080).black);

    // One lattice row in sixteen that is not black is more than the 2% a black picture may have.
    std::vector<uint8_t> caption = pictureOf(flatLine(1920, {64, 512, 512}), 1080);
    const std::vector<uint8_t> white = pictureOf(flatLine(1920, {940, 512, 512}), 1);
    const uint32_t stride = strideFor(1920);
    std::memcpy(caption.data() + size_t(1080 / 32) * stride, white.data(), stride); // the first lattice row
    EXPECT_FALSE(probe(caption, 1920, 1080).black);
}

TEST(PictureProbe, RefusesGeometryThatIsNoPicture) {
    const std::vector<uint8_t> picture = pictureOf(barsLine(1280), 4);
    EXPECT_FALSE(probeV210Picture(nullptr, 1280, 4, strideFor(1280)).valid);
    EXPECT_FALSE(probeV210Picture(picture.data(), 0, 4, strideFor(1280)).valid);
    EXPECT_FALSE(probeV210Picture(picture.data(), 1280, 0, strideFor(1280)).valid);
    EXPECT_FALSE(probeV210Picture(picture.data(), 1280, 4, 214 * 16 - 1).valid); // a line needs 214 groups
    EXPECT_TRUE(probeV210Picture(picture.data(), 1280, 4, 214 * 16).valid);
    // Tiny pictures sample the same groups many times, but never outside the lines.
    const std::vector<uint8_t> one = pictureOf(flatLine(1, {64, 512, 512}), 1);
    EXPECT_TRUE(probeV210Picture(one.data(), 1, 1, 16).black);
}

TEST(PictureProbe, AnySampledWordChangesTheSignature) {
    const uint32_t width = 1920;
    const uint32_t height = 1080;
    const uint32_t stride = strideFor(width);
    const std::vector<uint8_t> original = pictureOf(barsLine(width), height);
    const uint64_t signature = probe(original, width, height).signature;
    EXPECT_EQ(probe(original, width, height).signature, signature);

    // The first and last lattice point and one in the middle, each in a luma and in a chroma field.
    struct Point {
        uint32_t row, column, byte;
    };
    for (const Point& p : {Point{0, 0, 1}, Point{15, 31, 0}, Point{7, 16, 13}, Point{7, 16, 8}}) {
        std::vector<uint8_t> changed = original;
        const size_t y = (2 * p.row + 1) * height / (2 * ProbeRows);
        const size_t x = (2 * p.column + 1) * width / (2 * ProbeColumns);
        changed[y * stride + x / 6 * 16 + p.byte] ^= 0x04;
        EXPECT_NE(probe(changed, width, height).signature, signature) << p.row << "," << p.column;
    }
    // The same bytes read as another size are another picture.
    EXPECT_NE(probeV210Picture(original.data(), width, height - 1, stride).signature, signature);
}

// The test source's motion pattern: bars with a white block a 16th of the width wide, moved two
// groups a grain, wrapping to the left.
class MotionSource {
public:
    MotionSource(uint32_t width, uint32_t height)
        : mWidth(width), mHeight(height), mStride(strideFor(width)), mBars(pictureOf(barsLine(width), 1)),
          mBlock(pictureOf(flatLine(width, rgbToYCbCr10({255, 255, 255})), 1)) {
        mGroups = (width + 5) / 6;
        mBlockGroups = mGroups >= 32 ? mGroups / 16 : 1;
    }

    std::vector<uint8_t> grain(uint64_t index) const {
        std::vector<uint8_t> line = mBars;
        const size_t position = size_t(index * 2 % (mGroups - mBlockGroups + 1));
        std::memcpy(line.data() + position * 16, mBlock.data() + position * 16, size_t(mBlockGroups) * 16);
        std::vector<uint8_t> picture(size_t(mStride) * mHeight);
        for (uint32_t y = 0; y < mHeight; ++y) {
            std::memcpy(picture.data() + size_t(y) * mStride, line.data(), mStride);
        }
        return picture;
    }

    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }

private:
    uint32_t mWidth, mHeight, mStride;
    uint32_t mGroups = 0, mBlockGroups = 0;
    std::vector<uint8_t> mBars, mBlock;
};

TEST(PictureProbe, TheTestSourceMotionNeverLooksFrozen) {
    // The demo's two sizes and a narrow one; 50 grains a second is the fastest demo rate, so five
    // grains without a change is 100 ms, far inside any sensible freeze hold.
    for (const auto& [width, height] : {std::pair{1920u, 1080u}, {1280u, 720u}, {320u, 180u}}) {
        const MotionSource source(width, height);
        uint64_t last = probe(source.grain(1), width, height).signature;
        uint64_t unchanged = 0;
        uint64_t longestUnchanged = 0;
        // Long enough for the block to cross the picture and wrap round twice.
        for (uint64_t index = 2; index < 400; ++index) {
            const PictureProbe result = probe(source.grain(index), width, height);
            EXPECT_FALSE(result.black);
            unchanged = result.signature == last ? unchanged + 1 : 0;
            longestUnchanged = std::max(longestUnchanged, unchanged);
            last = result.signature;
        }
        EXPECT_LE(longestUnchanged, 5u) << width << "x" << height;
    }
}

} // namespace
