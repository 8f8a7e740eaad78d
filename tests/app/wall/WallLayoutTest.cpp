#include "app/wall/WallLayout.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

constexpr float Width = 1280.0f;
constexpr float Height = 720.0f;

struct Corners {
    float x0, y0, x1, y1;
};

Corners cornersOf(const std::vector<Vertex>& v, uint32_t slot) {
    const Vertex* q = &v[slot * 6];
    return {q[0].pos[0], q[0].pos[1], q[2].pos[0], q[2].pos[1]};
}

TEST(WallLayout, FullScreenSlotCoversTheWindowAndTheOthersVanish) {
    const std::vector<float> aspects = {16.0f / 9.0f, 4.0f / 3.0f, 16.0f / 9.0f, 16.0f / 9.0f};
    std::vector<Vertex> grid(aspects.size() * 6);
    layoutWallQuads(grid.data(), WallView{gridLayout(2, 2), std::nullopt}, Width, Height, aspects);

    struct Case {
        uint32_t slot;
        Corners expected; // NDC
    };
    // A 16:9 source fills a 16:9 window; a 4:3 one is pillarboxed to three quarters of its width.
    for (const Case& c : {Case{0, {-1.0f, -1.0f, 1.0f, 1.0f}}, Case{1, {-0.75f, -1.0f, 0.75f, 1.0f}}}) {
        std::vector<Vertex> v(aspects.size() * 6, Vertex{{9.0f, 9.0f}, {9.0f, 9.0f}});
        layoutWallQuads(v.data(), WallView{gridLayout(2, 2), c.slot}, Width, Height, aspects);
        const Corners shown = cornersOf(v, c.slot);
        EXPECT_FLOAT_EQ(shown.x0, c.expected.x0) << c.slot;
        EXPECT_FLOAT_EQ(shown.y0, c.expected.y0) << c.slot;
        EXPECT_FLOAT_EQ(shown.x1, c.expected.x1) << c.slot;
        EXPECT_FLOAT_EQ(shown.y1, c.expected.y1) << c.slot;
        EXPECT_EQ(v[c.slot * 6 + 2].uv[0], 1.0f); // the whole picture, not a crop
        for (uint32_t other = 0; other < aspects.size(); ++other) {
            if (other != c.slot) {
                const Corners hidden = cornersOf(v, other);
                EXPECT_EQ(hidden.x1 - hidden.x0, 0.0f) << other;
                EXPECT_EQ(hidden.y1 - hidden.y0, 0.0f) << other;
            }
        }
    }
    // A full-screen slot the table no longer has leaves the grid as it is.
    std::vector<Vertex> stale(aspects.size() * 6);
    layoutWallQuads(stale.data(), WallView{gridLayout(2, 2), 7}, Width, Height, aspects);
    for (size_t i = 0; i < grid.size(); ++i) {
        EXPECT_EQ(stale[i].pos[0], grid[i].pos[0]) << i;
        EXPECT_EQ(stale[i].pos[1], grid[i].pos[1]) << i;
    }
}

TEST(WallLayout, TileUnderThePointer) {
    // 2x2 at 1280x720: tiles 636 x 356 with 8 px gaps.
    struct Case {
        float x, y;
        WallView view;
        uint32_t slotCount;
        std::optional<uint32_t> expected;
    };
    const WallView grid{gridLayout(2, 2), std::nullopt};
    const std::vector<Case> cases = {
        {10, 10, grid, 4, 0u},          {640, 10, grid, 4, std::nullopt}, // in the gap
        {644, 10, grid, 4, 1u},         {1279, 719, grid, 4, 3u},
        {100, 400, grid, 4, 2u},        {1280, 10, grid, 4, std::nullopt}, // beyond the window
        {-1, 10, grid, 4, std::nullopt}, {1000, 600, grid, 3, std::nullopt}, // a tile without a slot
        {640, 10, WallView{gridLayout(2, 2), 2u}, 4, 2u}, // full-screen: the whole window is that tile
        {5, 5, WallView{gridLayout(4, 4), std::nullopt}, 16, 0u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wallTileAt(c.x, c.y, c.view, Width, Height, c.slotCount), c.expected) << c.x << "," << c.y;
    }
}

TEST(WallLayout, SelectionMovesWithinTheGrid) {
    struct Case {
        uint32_t from;
        SelectionMove move;
        uint32_t cols, rows;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {0, SelectionMove::Right, 3, 2, 1}, {2, SelectionMove::Right, 3, 2, 2}, // right edge
        {3, SelectionMove::Left, 3, 2, 3},  {4, SelectionMove::Left, 3, 2, 3},
        {1, SelectionMove::Down, 3, 2, 4},  {4, SelectionMove::Down, 3, 2, 4}, // bottom edge
        {4, SelectionMove::Up, 3, 2, 1},    {1, SelectionMove::Up, 3, 2, 1},
        {0, SelectionMove::Down, 1, 1, 0},  {9, SelectionMove::Left, 2, 2, 3}, // stale selection stays inside
    };
    for (const Case& c : cases) {
        EXPECT_EQ(moveSelection(c.from, c.move, gridLayout(c.cols, c.rows)), c.expected)
            << c.from << " move " << static_cast<int>(c.move) << " in " << c.cols << "x" << c.rows;
    }
}

}  // namespace

namespace {

// A live tile decoded at its picture size goes to the screen by a copy instead of a draw: where the
// rasterizer would have put the picture's first pixel, and only when the quad shows it 1:1.
TEST(WallLayout, APictureShownOneToOneIsCopiedWhereTheQuadWouldDrawIt) {
    struct Case {
        const char* what;
        WallView view;
        uint32_t swapW, swapH, slot;
        PixelSize picture;
        std::optional<PixelOffset> expected;
    };
    const std::vector<Case> cases = {
        {"4x4, first tile", WallView{gridLayout(4, 4), std::nullopt}, 1280, 720, 0, {309, 174}, PixelOffset{2, 0}},
        {"4x4, second row", WallView{gridLayout(4, 4), std::nullopt}, 1280, 720, 5, {309, 174}, PixelOffset{324, 182}},
        {"2x2, bottom left", WallView{gridLayout(2, 2), std::nullopt}, 1280, 720, 2, {633, 356}, PixelOffset{2, 364}},
        {"1x1, pixel for pixel",
         WallView{gridLayout(1, 1), std::nullopt},
         1920,
         1080,
         0,
         {1920, 1080},
         PixelOffset{0, 0}},
        {"full screen", WallView{gridLayout(2, 2), 1u}, 1280, 720, 1, {1280, 720}, PixelOffset{0, 0}},
        {"hidden by full screen", WallView{gridLayout(2, 2), 1u}, 1280, 720, 0, {633, 356}, std::nullopt},
        {"magnified", WallView{gridLayout(1, 1), std::nullopt}, 3840, 2160, 0, {1920, 1080}, std::nullopt},
        {"two pixels short", WallView{gridLayout(2, 2), std::nullopt}, 1280, 720, 2, {631, 356}, std::nullopt},
        {"empty picture", WallView{gridLayout(2, 2), std::nullopt}, 1280, 720, 2, {0, 0}, std::nullopt},
    };
    const std::vector<float> aspects(16, 16.0f / 9.0f);
    for (const Case& c : cases) {
        std::vector<Vertex> quads(aspects.size() * 6);
        const uint32_t slots = c.view.layout.count;
        layoutWallQuads(quads.data(), c.view, float(c.swapW), float(c.swapH),
                        std::span<const float>(aspects.data(), slots));
        EXPECT_EQ(
            tileCopyOrigin(&quads[size_t(c.slot) * 6], c.picture.width, c.picture.height, c.swapW, c.swapH),
            c.expected)
            << c.what;
    }
}

// The quad must show the whole picture and the copy must stay inside the image it writes.
TEST(WallLayout, NoCopyOfACroppedPictureOrPastTheScreenEdge) {
    const std::vector<Vertex> whole = makeQuad(-1.0f, -1.0f, 1.0f, 1.0f);
    ASSERT_EQ(tileCopyOrigin(whole.data(), 1280, 720, 1280, 720), (PixelOffset{0, 0}));

    std::vector<Vertex> cropped = whole;
    cropped[2].uv[0] = 0.5f;
    EXPECT_FALSE(tileCopyOrigin(cropped.data(), 1280, 720, 1280, 720));

    const std::vector<Vertex> shifted = makeQuad(-0.99f, -1.0f, 1.01f, 1.0f); // 6.4 pixels to the right
    EXPECT_FALSE(tileCopyOrigin(shifted.data(), 1280, 720, 1280, 720));
    const std::vector<Vertex> raised = makeQuad(-1.0f, -1.01f, 1.0f, 0.99f);
    EXPECT_FALSE(tileCopyOrigin(raised.data(), 1280, 720, 1280, 720));
}

// A still tile is drawn once into an image of the pixels its quad covers and copied from there: the
// pixels whose centres lie inside the quad, none outside the swapchain.
TEST(WallLayout, ATileImageHoldsThePixelsItsQuadCovers) {
    std::vector<Vertex> quads(16 * 6);
    const std::vector<float> aspects(16, 16.0f / 9.0f);
    layoutWallQuads(quads.data(), WallView{gridLayout(4, 4), std::nullopt}, 1280.0f, 720.0f, aspects);
    // The first tile's picture spans x 2.33 .. 311.67: pixels 2 to 311, 310 of them.
    EXPECT_EQ(tileCoverage(&quads[0], 1280, 720), (PixelRect{{2, 0}, {310, 174}}));
    EXPECT_EQ(tileCoverage(&quads[15 * 6], 1280, 720), (PixelRect{{968, 546}, {310, 174}}));

    layoutWallQuads(quads.data(), WallView{gridLayout(4, 4), 3u}, 1280.0f, 720.0f, aspects);
    EXPECT_EQ(tileCoverage(&quads[3 * 6], 1280, 720), (PixelRect{{0, 0}, {1280, 720}}));
    EXPECT_FALSE(tileCoverage(&quads[0], 1280, 720)) << "hidden behind the full-screen tile";

    const std::vector<Vertex> past = makeQuad(-1.0f, -1.0f, 1.01f, 1.0f);
    EXPECT_FALSE(tileCoverage(past.data(), 1280, 720));
    const std::vector<Vertex> sliver = makeQuad(0.0f, 0.0f, 0.0005f, 0.5f); // no pixel centre inside
    EXPECT_FALSE(tileCoverage(sliver.data(), 1280, 720));
}

} // namespace

TEST(WallLayout, SpannedTilesCoverTheirCellsAndTheGapsBetween) {
    Layout onePlusFive;
    ASSERT_TRUE(layoutFromPreset("1+5", 1, 1, onePlusFive));
    const WallView view{onePlusFive, std::nullopt};
    // 1280x720 in 3x3 cells with 8 px gaps: cells 421.33 x 234.67.
    const float cellW = (1280.0f - 16.0f) / 3.0f;
    const float cellH = (720.0f - 16.0f) / 3.0f;
    struct Case {
        uint32_t slot;
        LabelRect expected;
    };
    for (const Case& c : {Case{0, {0, 0, 2 * cellW + 8, 2 * cellH + 8}},
                          Case{2, {2 * cellW + 16, cellH + 8, 1280, 2 * cellH + 8}},
                          Case{5, {2 * cellW + 16, 2 * cellH + 16, 1280, 720}}, Case{6, {0, 0, 0, 0}}}) {
        const LabelRect tile = wallTileRect(c.slot, view, Width, Height);
        EXPECT_NEAR(tile.x0, c.expected.x0, 1e-3) << c.slot;
        EXPECT_NEAR(tile.y0, c.expected.y0, 1e-3) << c.slot;
        EXPECT_NEAR(tile.x1, c.expected.x1, 1e-3) << c.slot;
        EXPECT_NEAR(tile.y1, c.expected.y1, 1e-3) << c.slot;
    }
    // The quads match the rectangles, letterboxed: a 4:3 source in the 16:9 big tile is pillarboxed.
    const std::vector<float> aspects = {4.0f / 3.0f, 16.0f / 9.0f, 16.0f / 9.0f, 16.0f / 9.0f, 16.0f / 9.0f,
                                        16.0f / 9.0f, 16.0f / 9.0f};
    std::vector<Vertex> quads(aspects.size() * 6);
    layoutWallQuads(quads.data(), view, Width, Height, aspects);
    const LabelRect picture = wallPictureRect(0, view, Width, Height, 4.0f / 3.0f);
    const Corners big = cornersOf(quads, 0);
    EXPECT_NEAR((big.x0 + 1.0f) * 640.0f, picture.x0, 1e-2);
    EXPECT_NEAR((big.x1 + 1.0f) * 640.0f, picture.x1, 1e-2);
    EXPECT_NEAR((big.y1 + 1.0f) * 360.0f, picture.y1, 1e-2);
    EXPECT_NEAR((picture.x1 - picture.x0) / (picture.y1 - picture.y0), 4.0f / 3.0f, 1e-3);
    const Corners none = cornersOf(quads, 6);
    EXPECT_EQ(none.x1 - none.x0, 0.0f) << "a slot without a tile is not drawn";
}

TEST(WallLayout, PointerAndArrowsInALayoutWithSpansAndAnInset) {
    Layout onePlusFive;
    Layout pip;
    ASSERT_TRUE(layoutFromPreset("1+5", 1, 1, onePlusFive));
    ASSERT_TRUE(layoutFromPreset("pip", 1, 1, pip));
    const WallView pipView{pip, std::nullopt};
    EXPECT_EQ(wallTileAt(1200, 50, pipView, Width, Height, 2), 1u) << "the inset lies over the full tile";
    EXPECT_EQ(wallTileAt(100, 600, pipView, Width, Height, 2), 0u);
    EXPECT_EQ(wallTileAt(300, 300, WallView{onePlusFive, std::nullopt}, Width, Height, 6), 0u);

    struct Case {
        const Layout* layout;
        uint32_t from;
        SelectionMove move;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {&onePlusFive, 0, SelectionMove::Right, 1}, // beside the big tile, the upper one first
        {&onePlusFive, 0, SelectionMove::Down, 3},  {&onePlusFive, 2, SelectionMove::Left, 0},
        {&onePlusFive, 4, SelectionMove::Up, 0},    {&onePlusFive, 5, SelectionMove::Up, 2},
        {&onePlusFive, 1, SelectionMove::Up, 1},    {&onePlusFive, 5, SelectionMove::Right, 5}, // at the edges
        {&pip, 0, SelectionMove::Right, 1},         {&pip, 1, SelectionMove::Left, 0}, // in and out of the inset
    };
    for (const Case& c : cases) {
        EXPECT_EQ(moveSelection(c.from, c.move, *c.layout), c.expected) << c.from << " " << uint32_t(c.move);
    }
}

// A caption below or above the picture takes its band off the tile the picture is fitted to; the
// quads, the picture rectangle and the caption placement agree on where that is.
TEST(WallLayout, ACaptionBesideThePictureTakesItsBandFromThePicture) {
    const LabelRect tile{0.0f, 0.0f, 640.0f, 356.0f}; // font 22, band 32
    struct Case {
        CaptionPosition position;
        LabelRect area;
    };
    for (const Case& c : std::vector<Case>{{CaptionPosition::Over, tile},
                                           {CaptionPosition::Below, {0.0f, 0.0f, 640.0f, 324.0f}},
                                           {CaptionPosition::Above, {0.0f, 32.0f, 640.0f, 356.0f}}}) {
        EXPECT_EQ(pictureArea(tile, c.position), c.area) << captionPositionWord(c.position);
    }
    // A tile lower than its band leaves the picture nothing, never a negative height.
    const LabelRect low = pictureArea({0.0f, 0.0f, 640.0f, 20.0f}, CaptionPosition::Below);
    EXPECT_EQ(low.y1 - low.y0, 0.0f);

    WallView view{gridLayout(1, 2), std::nullopt};
    view.captions[0] = CaptionPosition::Above;
    view.captions[1] = CaptionPosition::Below;
    const std::vector<float> aspects = {16.0f / 9.0f, 16.0f / 9.0f};
    std::vector<Vertex> quads(aspects.size() * 6);
    layoutWallQuads(quads.data(), view, Width, Height, aspects);
    for (uint32_t slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(slot);
        const LabelRect whole = wallTileRect(slot, view, Width, Height);
        const LabelRect area = pictureArea(whole, view.captions[slot]);
        EXPECT_LT(area.y1 - area.y0, whole.y1 - whole.y0);
        const LabelRect picture = wallPictureRect(slot, view, Width, Height, 16.0f / 9.0f);
        EXPECT_EQ(picture, letterboxRect(area, 16.0f / 9.0f));
        const Corners quad = cornersOf(quads, slot);
        EXPECT_NEAR((quad.y0 + 1.0f) * Height / 2.0f, area.y0, 1e-2);
        EXPECT_NEAR((quad.y1 + 1.0f) * Height / 2.0f, area.y1, 1e-2);
    }
}
