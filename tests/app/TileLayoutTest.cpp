#include "gpu/TileLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

struct Corners {
    float x0, y0, x1, y1;
};

Corners cornersOf(const std::vector<Vertex>& v, uint32_t slot) {
    const Vertex* q = &v[slot * 6];
    return {q[0].pos[0], q[0].pos[1], q[2].pos[0], q[2].pos[1]};
}

// Both triangles must run clockwise on screen (y down), or the pipeline culls them.
float signedArea(const Vertex& a, const Vertex& b, const Vertex& c) {
    return (b.pos[0] - a.pos[0]) * (c.pos[1] - a.pos[1]) - (b.pos[1] - a.pos[1]) * (c.pos[0] - a.pos[0]);
}

TEST(TileLayout, QuadOrderAndWinding) {
    const std::vector<Vertex> q = makeQuad(-0.5f, -0.25f, 0.5f, 0.75f);
    ASSERT_EQ(q.size(), 6u);
    const float expected[6][4] = {{-0.5f, -0.25f, 0, 0}, {0.5f, -0.25f, 1, 0}, {0.5f, 0.75f, 1, 1},
                                  {-0.5f, -0.25f, 0, 0}, {0.5f, 0.75f, 1, 1},  {-0.5f, 0.75f, 0, 1}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(q[i].pos[0], expected[i][0]) << i;
        EXPECT_EQ(q[i].pos[1], expected[i][1]) << i;
        EXPECT_EQ(q[i].uv[0], expected[i][2]) << i;
        EXPECT_EQ(q[i].uv[1], expected[i][3]) << i;
    }
    EXPECT_GT(signedArea(q[0], q[1], q[2]), 0.0f);
    EXPECT_GT(signedArea(q[3], q[4], q[5]), 0.0f);
}

TEST(TileLayout, GridPlacement) {
    struct Case {
        uint32_t cols, rows;
        float gapX, gapY;
        uint32_t slot;
        Corners want;
    };
    const float g720 = 16.0f / 720.0f;
    const float tileH = (2.0f - g720) / 2.0f;
    const std::vector<Case> cases = {
        {1, 1, 0.3f, 0.7f, 0, {-1.0f, -1.0f, 1.0f, 1.0f}},
        // 2 x 2 at 1280 x 720: slot 1 top-right, slot 2 bottom-left.
        {2, 2, 0.0125f, g720, 0, {-1.0f, -1.0f, -1.0f + 0.99375f, -1.0f + tileH}},
        {2, 2, 0.0125f, g720, 1, {0.00625f, -1.0f, 1.0f, -1.0f + tileH}},
        {2, 2, 0.0125f, g720, 2, {-1.0f, -1.0f + tileH + g720, -1.0f + 0.99375f, 1.0f}},
        // 4 x 4, no gaps: slot 5 is row 1, column 1.
        {4, 4, 0.0f, 0.0f, 5, {-0.5f, -0.5f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        const std::vector<Vertex> v = makeGridLayout(c.cols, c.rows, c.gapX, c.gapY);
        ASSERT_EQ(v.size(), c.cols * c.rows * 6u);
        const Corners got = cornersOf(v, c.slot);
        EXPECT_NEAR(got.x0, c.want.x0, 1e-5f) << c.cols << "x" << c.rows << " slot " << c.slot;
        EXPECT_NEAR(got.y0, c.want.y0, 1e-5f) << c.cols << "x" << c.rows << " slot " << c.slot;
        EXPECT_NEAR(got.x1, c.want.x1, 1e-5f) << c.cols << "x" << c.rows << " slot " << c.slot;
        EXPECT_NEAR(got.y1, c.want.y1, 1e-5f) << c.cols << "x" << c.rows << " slot " << c.slot;
    }
}

TEST(TileLayout, LetterboxShrinksTheQuadToThePicture) {
    struct Case {
        float srcAspect, tileAspect;
        Corners want; // of the 1 x 1 grid's single quad
    };
    const std::vector<Case> cases = {
        // Wider source: full width, central 0.5625 of the height (bar 0.21875 each side).
        {16.0f / 9.0f, 1.0f, {-1.0f, -0.5625f, 1.0f, 0.5625f}},
        // Narrower source: full height, central 0.75 of the width (bar 0.125).
        {4.0f / 3.0f, 16.0f / 9.0f, {-0.75f, -1.0f, 0.75f, 1.0f}},
    };
    for (const Case& c : cases) {
        std::vector<Vertex> v = makeGridLayout(1, 1, 0.0f, 0.0f);
        updateUvForAspectRatio(v.data(), 0, c.srcAspect, c.tileAspect);
        for (const Vertex& vertex : v) { // the whole picture is still shown
            EXPECT_TRUE(vertex.uv[0] == 0.0f || vertex.uv[0] == 1.0f);
            EXPECT_TRUE(vertex.uv[1] == 0.0f || vertex.uv[1] == 1.0f);
        }
        const Corners got = cornersOf(v, 0);
        EXPECT_NEAR(got.x0, c.want.x0, 1e-5f) << c.srcAspect;
        EXPECT_NEAR(got.y0, c.want.y0, 1e-5f) << c.srcAspect;
        EXPECT_NEAR(got.x1, c.want.x1, 1e-5f) << c.srcAspect;
        EXPECT_NEAR(got.y1, c.want.y1, 1e-5f) << c.srcAspect;
        EXPECT_EQ(v[5].pos[0], got.x0);
        EXPECT_EQ(v[5].pos[1], got.y1);
        EXPECT_GT(signedArea(v[0], v[1], v[2]), 0.0f);
        EXPECT_GT(signedArea(v[3], v[4], v[5]), 0.0f);
    }
}

TEST(TileLayout, LetterboxTouchesOnlyItsQuadAndResets) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Vertex> fresh = makeGridLayout(2, 2, 0.0125f, 0.02f);
    std::vector<Vertex> v = fresh;
    updateUvForAspectRatio(v.data(), 0, 1.5f, 1.5f); // equal
    updateUvForAspectRatio(v.data(), 1, nan, 1.5f);
    updateUvForAspectRatio(v.data(), 2, 1.5f, nan);
    updateUvForAspectRatio(v.data(), 3, 4.0f, 1.0f);
    for (size_t i = 0; i < 18; ++i) {
        EXPECT_EQ(v[i].pos[0], fresh[i].pos[0]) << i;
        EXPECT_EQ(v[i].pos[1], fresh[i].pos[1]) << i;
    }
    EXPECT_NE(v[18].pos[1], fresh[18].pos[1]);

    updateGridLayout(v.data(), 2, 2, 0.0125f, 0.02f);
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].pos[0], fresh[i].pos[0]) << i;
        EXPECT_EQ(v[i].pos[1], fresh[i].pos[1]) << i;
        EXPECT_EQ(v[i].uv[0], fresh[i].uv[0]) << i;
        EXPECT_EQ(v[i].uv[1], fresh[i].uv[1]) << i;
    }
}

}  // namespace

namespace {

// The picture a live tile decodes to: the letterboxed rectangle in whole pixels, never above the source.
TEST(TileLayout, TilePictureSizeIsTheLetterboxedRectangleCappedAtTheSource) {
    struct Case {
        uint32_t swapW, swapH, cols, rows, srcW, srcH;
        PixelSize expected;
    };
    const std::vector<Case> cases = {
        {1920, 1080, 1, 1, 1920, 1080, {1920, 1080}}, // full screen: pixel for pixel
        {1280, 720, 4, 4, 1920, 1080, {309, 174}},    // tiles 314 x 174: bands left and right
        {1280, 720, 2, 2, 1920, 1080, {633, 356}},    // tiles 636 x 356
        {3840, 2160, 1, 1, 1920, 1080, {1920, 1080}}, // larger than the source: the draw magnifies
        {1280, 1024, 1, 1, 1920, 1080, {1280, 720}},  // a taller window: bands above and below
        {1000, 1080, 1, 1, 720, 1080, {720, 1080}},   // a narrow source in a wide tile, capped
        {8, 8, 4, 4, 1920, 1080, {1, 1}},             // the gaps eat the tiles
        {0, 720, 4, 4, 1920, 1080, {0, 0}},
        {1280, 720, 4, 4, 0, 1080, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tilePictureSize(c.swapW, c.swapH, c.cols, c.rows, 8.0f, c.srcW, c.srcH), c.expected)
            << c.swapW << "x" << c.swapH << " grid " << c.cols << "x" << c.rows << " src " << c.srcW << "x" << c.srcH;
    }
}

// Samples that are not square: the rectangle has the picture's shape, each axis still capped at the
// source's samples (a 16:9 picture of 720 samples is stretched by the draw, not decoded wider).
TEST(TileLayout, TilePictureSizeFollowsThePictureAspectNotTheSamples) {
    struct Case {
        uint32_t swapW, swapH, cols, rows, srcW, srcH;
        float aspect;
        PixelSize expected;
    };
    const std::vector<Case> cases = {
        {1280, 720, 2, 2, 720, 576, 16.0f / 9.0f, {633, 356}}, // tiles 636 x 356: as a 16:9 source
        {1280, 720, 2, 2, 720, 576, 4.0f / 3.0f, {475, 356}},
        {1280, 720, 2, 2, 720, 576, 0.0f, {445, 356}},         // square samples: 5:4
        {1280, 720, 4, 4, 720, 480, 16.0f / 9.0f, {309, 174}},
        {1920, 1080, 1, 1, 720, 576, 16.0f / 9.0f, {720, 576}}, // both capped: the draw widens it
        {1280, 1024, 1, 1, 720, 576, 16.0f / 9.0f, {720, 576}},
        {640, 480, 1, 1, 720, 576, 16.0f / 9.0f, {640, 360}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tilePictureSize(c.swapW, c.swapH, c.cols, c.rows, 8.0f, c.srcW, c.srcH, c.aspect), c.expected)
            << c.swapW << "x" << c.swapH << " grid " << c.cols << "x" << c.rows << " aspect " << c.aspect;
    }
}

} // namespace
