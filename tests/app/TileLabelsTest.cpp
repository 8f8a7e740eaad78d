/*
 * Checks the label of a tile: the words and colour picked for a feed status, the text built from
 * them, and the rectangles it is placed in. The three tests call free functions and share no
 * state, so none depends on another having run.
 */
#include "app/TileLabels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TileLabels, NameAndColourTables) {
    struct Row {
        uint32_t status;
        const char* caption;
        const char* keyword;
        uint32_t color;
    };
    // The status is a plain number so that the table can hold values outside 0 to 6. Both 7 and
    // 0xFFFFFFFF must give the same results as 0. 3 and 5 share a colour but not a caption.
    const std::vector<Row> rows = {
        {0, "NO SIGNAL", "nosignal", 0xFFF0E6E1u},     {1, "PLACEHOLDER", "placeholder", 0xFFFFA573u},
        {2, "BARS", "bars", 0xFF46CDF5u},              {3, "CONNECTING", "connecting", 0xFF46A5FFu},
        {4, "LIVE", "live", 0xFF73EB46u},              {5, "RECONNECTING", "reconnecting", 0xFF46A5FFu},
        {6, "ERROR", "error", 0xFF5050FFu},            {7, "NO SIGNAL", "nosignal", 0xFFF0E6E1u},
        {0xFFFFFFFFu, "NO SIGNAL", "nosignal", 0xFFF0E6E1u},
    };
    for (const Row& row : rows) {
        const auto status = static_cast<FeedRuntimeStatus>(row.status);
        EXPECT_STREQ(feedRuntimeStatusDisplayName(status), row.caption) << row.status;
        EXPECT_STREQ(feedRuntimeStatusName(status), row.keyword) << row.status;
        EXPECT_EQ(tileLabelColor(status), row.color) << row.status;
    }
}

TEST(TileLabels, Text) {
    // Slots count from 0 and labels from 1, so slot 15 reads "16". With an empty text the status
    // caption follows the number; the Live case shows its text instead.
    EXPECT_EQ(tileLabelText(0, FeedRuntimeStatus::NoSignal, ""), "1: NO SIGNAL");
    EXPECT_EQ(tileLabelText(1, FeedRuntimeStatus::Bars, ""), "2: BARS");
    EXPECT_EQ(tileLabelText(15, FeedRuntimeStatus::Live, "Cam 1 1920x1080 50 fps"), "16: Cam 1 1920x1080 50 fps");
    EXPECT_EQ(tileLabelText(2, static_cast<FeedRuntimeStatus>(42), ""), "3: NO SIGNAL");
}

TEST(TileLabels, Placement) {
    struct Case {
        const char* name;
        uint32_t slot, cols, rows;
        float width, height, fontSize;
        LabelRect tile, band;
        float textX, textY;
    };
    // The cases fit a band on the tile's bottom edge, as high as the larger of 24 and the font
    // size plus 10. Text starts 10 right of and 5 below the band's top-left corner, so 332 gives
    // 337. In the narrow case a tile is (79 - 7.9) / 2 = 35.55 wide, and slot 1 starts at 35.55 +
    // 7.9 = 43.45.
    const std::vector<Case> cases = {
        // 2 x 2 at 1280 x 720: tiles of 636 x 356 with 8-pixel gaps; 13-pixel font gives the 24 minimum.
        {"top-left", 0, 2, 2, 1280, 720, 13, {0, 0, 636, 356}, {0, 332, 636, 356}, 10, 337},
        {"top-right", 1, 2, 2, 1280, 720, 13, {644, 0, 1280, 356}, {644, 332, 1280, 356}, 654, 337},
        {"bottom-left", 2, 2, 2, 1280, 720, 13, {0, 364, 636, 720}, {0, 696, 636, 720}, 10, 701},
        {"font 14 keeps 24", 0, 1, 1, 400, 300, 14, {0, 0, 400, 300}, {0, 276, 400, 300}, 10, 281},
        {"font 20 gives 30", 0, 1, 1, 400, 300, 20, {0, 0, 400, 300}, {0, 270, 400, 300}, 10, 275},
        // Below 80 pixels the gap is a tenth of the size: 7.9 here.
        {"narrow", 1, 2, 1, 79, 200, 13, {43.45f, 0, 79, 200}, {43.45f, 176, 79, 200}, 53.45f, 181},
        {"80 wide keeps 8", 1, 2, 1, 80, 200, 13, {44, 0, 80, 200}, {44, 176, 80, 200}, 54, 181},
    };
    for (const Case& c : cases) {
        const TileLabelPlacement p = placeTileLabel(c.slot, c.cols, c.rows, c.width, c.height, c.fontSize);
        // Both arrays must keep the same order, as a failure reports only the index: 0 to 3 tile,
        // 4 to 7 band, 8 and 9 text.
        const float want[] = {c.tile.x0, c.tile.y0, c.tile.x1, c.tile.y1, c.band.x0, c.band.y0,
                              c.band.x1, c.band.y1, c.textX,   c.textY};
        const float got[] = {p.tile.x0, p.tile.y0, p.tile.x1, p.tile.y1, p.band.x0, p.band.y0,
                             p.band.x1, p.band.y1, p.textX,   p.textY};
        for (int i = 0; i < 10; ++i) {
            EXPECT_NEAR(got[i], want[i], 1e-3f) << c.name << " value " << i;
        }
    }
}

}  // namespace
