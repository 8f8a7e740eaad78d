// How each tile reaches the screen: copied from its CPU-decoded picture, copied from an image of the
// tile drawn once its picture is quiet, or drawn; on a 64x32 screen with two tiles.
#include "app/render/FramePlan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr VkExtent2D Extent{64, 32};
const auto SetA = reinterpret_cast<VkDescriptorSet>(uintptr_t(0x10));
const auto SetB = reinterpret_cast<VkDescriptorSet>(uintptr_t(0x20));

// Tile 0 covers pixels (8, 4) to (24, 12), 16x8; tile 1 (40, 4) to (56, 20), 16x16.
std::vector<Vertex> quads() {
    auto ndcX = [](float px) { return px / Extent.width * 2.0f - 1.0f; };
    auto ndcY = [](float py) { return py / Extent.height * 2.0f - 1.0f; };
    std::vector<Vertex> all = makeQuad(ndcX(8), ndcY(4), ndcX(24), ndcY(12));
    const std::vector<Vertex> second = makeQuad(ndcX(40), ndcY(4), ndcX(56), ndcY(20));
    all.insert(all.end(), second.begin(), second.end());
    return all;
}

TilePicture hostPicture(VkDescriptorSet set, VkFormat format, PixelSize size) {
    TilePicture picture{set};
    picture.hostImage = true;
    picture.format = format;
    picture.size = size;
    return picture;
}

struct Planner {
    std::vector<Vertex> vertices = quads();
    std::array<TileImageState, MaxFeedCount> images{};
    FramePlan plan;
    FrameScreen screen{Extent, VK_FORMAT_B8G8R8A8_UNORM, true};

    const FramePlan& run(std::vector<TilePicture> tiles) {
        planFrame(plan, tiles, vertices, screen, images);
        return plan;
    }
};

TEST(FramePlan, ACpuPictureShownOneToOneInTheScreensFormatIsCopiedElseDrawn) {
    struct Case {
        const char* name;
        TilePicture picture;
        bool takesCopies;
        TileDrawKind expected;
    };
    const std::vector<Case> cases = {
        {"1:1 in the screen's format", hostPicture(SetA, VK_FORMAT_B8G8R8A8_UNORM, {16, 8}), true,
         TileDrawKind::CopyPicture},
        {"other byte order", hostPicture(SetA, VK_FORMAT_R8G8B8A8_UNORM, {16, 8}), true, TileDrawKind::Draw},
        {"scaled by the quad", hostPicture(SetA, VK_FORMAT_B8G8R8A8_UNORM, {32, 16}), true, TileDrawKind::Draw},
        {"a screen without transfers", hostPicture(SetA, VK_FORMAT_B8G8R8A8_UNORM, {16, 8}), false,
         TileDrawKind::Draw},
        {"a GPU-decoded picture", TilePicture{SetA}, true, TileDrawKind::Draw},
        // An inset lies over other tiles: a copy, made before every draw, would end up under them.
        {"an inset", [] {
             TilePicture inset = hostPicture(SetA, VK_FORMAT_B8G8R8A8_UNORM, {16, 8});
             inset.drawnOver = true;
             return inset;
         }(), true, TileDrawKind::Draw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planner planner;
        planner.screen.takesCopies = c.takesCopies;
        const FramePlan& plan = planner.run({c.picture});
        ASSERT_EQ(plan.count, 1u);
        EXPECT_EQ(plan.items[0].slot, 0u);
        EXPECT_EQ(plan.items[0].set, SetA);
        EXPECT_EQ(plan.items[0].kind, c.expected);
        EXPECT_EQ(plan.copies, c.expected == TileDrawKind::Draw ? 0u : 1u);
        if (c.expected == TileDrawKind::CopyPicture) {
            EXPECT_EQ(plan.items[0].copyAt, (PixelOffset{8, 4}));
        }
    }
}

TEST(FramePlan, AQuietPictureIsDrawnIntoItsTileImageOnceThenCopiedUntilItChanges) {
    Planner planner;
    const std::vector<TilePicture> tiles = {TilePicture{SetA}, TilePicture{SetB}};
    for (uint32_t frame = 0; frame < QuietFramesBeforeTileImage; ++frame) {
        const FramePlan& plan = planner.run(tiles);
        ASSERT_EQ(plan.count, 2u);
        EXPECT_EQ(plan.items[0].kind, TileDrawKind::Draw);
        EXPECT_EQ(plan.items[1].kind, TileDrawKind::Draw);
    }
    // Tile 1's picture changes every frame; tile 0's has been quiet long enough.
    planner.images[1].quietFrames = 0;
    FramePlan plan = planner.run(tiles);
    EXPECT_EQ(plan.items[0].kind, TileDrawKind::CopyTileImage);
    EXPECT_TRUE(plan.items[0].redrawTileImage);
    EXPECT_TRUE(plan.items[0].remakeTileImage);
    EXPECT_EQ(planner.images[0].rect, (PixelRect{{8, 4}, {16, 8}}));
    EXPECT_EQ(plan.copies, 1u);

    plan = planner.run(tiles);
    EXPECT_EQ(plan.items[0].kind, TileDrawKind::CopyTileImage);
    EXPECT_FALSE(plan.items[0].redrawTileImage);
    EXPECT_EQ(plan.items[1].kind, TileDrawKind::Draw); // quiet for one frame only
    plan = planner.run(tiles);
    EXPECT_EQ(plan.items[1].kind, TileDrawKind::CopyTileImage);
    EXPECT_TRUE(plan.items[1].redrawTileImage);

    // A new picture is drawn until quiet again, then redrawn into the image it has, of its size.
    tilePictureChanged(planner.images[0]);
    plan = planner.run(tiles);
    EXPECT_EQ(plan.items[0].kind, TileDrawKind::Draw);
    plan = planner.run(tiles);
    plan = planner.run(tiles);
    EXPECT_EQ(plan.items[0].kind, TileDrawKind::CopyTileImage);
    EXPECT_TRUE(plan.items[0].redrawTileImage);
    EXPECT_FALSE(plan.items[0].remakeTileImage);

    // Another set on screen (the decode's other image) or another screen size is a new picture.
    plan = planner.run({TilePicture{SetB}, TilePicture{SetB}});
    EXPECT_EQ(plan.items[0].kind, TileDrawKind::Draw);
    EXPECT_EQ(plan.items[1].kind, TileDrawKind::CopyTileImage);
    planner.screen.extent = {128, 64};
    plan = planner.run({TilePicture{SetB}, TilePicture{SetB}});
    EXPECT_EQ(plan.items[1].kind, TileDrawKind::Draw);
}

TEST(FramePlan, ATileWithoutAPictureHasNoItem) {
    Planner planner;
    const FramePlan& plan = planner.run({TilePicture{}, TilePicture{SetB}});
    ASSERT_EQ(plan.count, 1u);
    EXPECT_EQ(plan.items[0].slot, 1u);
}

} // namespace
