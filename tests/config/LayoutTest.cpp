// Layouts: the presets, the soundness rules with their exact messages, the JSON form both ways,
// and how --layout, "layout" and --grid settle the wall's tiles.
#include "config/AppConfig.h"
#include "config/Layout.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace config::detail;

namespace {

// Adds up the cells of the tiles that are not insets. The sum proves coverage only for a layout
// that layoutError has passed: with no overlaps and nothing outside the canvas, a sum of cols *
// rows can come about only if each cell is covered exactly once.
uint32_t cellsCovered(const Layout& layout) {
    uint32_t cells = 0;
    for (const LayoutTile& tile : layout.used()) {
        cells += tile.inset ? 0 : tile.cols * tile.rows;
    }
    return cells;
}

// Returns the message layoutFromJson leaves for this text, empty when the layout is accepted. The
// text itself must be well-formed JSON, since the cases are about layout rules and not about
// syntax.
std::string jsonLayoutError(const std::string& text) {
    const std::optional<JsonValue> value = JsonParser(text).parse();
    EXPECT_TRUE(value.has_value()) << text;
    Layout layout;
    std::string error;
    const bool ok = layoutFromJson(*value, layout, error);
    // The return value and the message must agree: a refusal without a message, or a message left
    // behind by an accepted layout, fails here for every case.
    EXPECT_EQ(ok, error.empty()) << text;
    return error;
}

} // namespace

TEST(Layout, EveryPresetIsSoundAndFillsItsCanvas) {
    struct Case {
        std::string name;
        uint32_t tiles;
        bool fills; // every cell covered once (pip's inset lies over its base)
    };
    const std::vector<Case> cases = {{"grid", 6, true}, {"1+5", 6, true},  {"1+7", 8, true}, {"2+8", 10, true},
                                     {"1+12", 13, true}, {"3+4", 7, true}, {"pip", 2, true}};
    // A fatal check, because the loop below indexes the preset names with the positions of cases.
    ASSERT_EQ(layoutPresetNames().size(), cases.size()) << "keys 1-9 choose the presets in this order";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(layoutPresetNames()[i], c.name);
        Layout layout;
        // 3 and 2 are the columns and rows of "grid", which gives its 6 tiles; "1+7" has 8 from
        // the same arguments.
        ASSERT_TRUE(layoutFromPreset(c.name, 3, 2, layout)) << c.name;
        EXPECT_EQ(layoutError(layout), "") << c.name;
        EXPECT_EQ(layout.count, c.tiles) << c.name;
        // For pip the inset counts as nothing, so its base alone has to fill the canvas.
        EXPECT_EQ(cellsCovered(layout) == layout.cols * layout.rows, c.fills) << c.name;
        const LayoutTile& first = layout.tiles[0];
        // Compares areas of the first and last tile only. Equality is allowed because all tiles of
        // "grid" are the same size.
        EXPECT_GE(first.cols * first.rows, layout.tiles[layout.count - 1].cols * layout.tiles[layout.count - 1].rows)
            << c.name << ": the big tile is slot 1";
    }
    Layout layout;
    EXPECT_FALSE(layoutFromPreset("1+6", 2, 2, layout));
    // Every grid the grid rules take is a sound layout, the long thin ones too.
    for (const auto& [cols, rows] : std::vector<std::pair<uint32_t, uint32_t>>{{64, 1}, {1, 64}, {22, 2}, {8, 8}}) {
        // 64x1, 1x64 and 8x8 also sit exactly on the limit of 64 tiles.
        EXPECT_EQ(layoutError(gridLayout(cols, rows)), "") << cols << "x" << rows;
    }
}

TEST(Layout, AnObjectIsReadOrRefusedNamingTheTile) {
    struct Case {
        std::string json;
        std::string error; // empty: accepted
    };
    // Tile numbers in the messages start at 1. In the first overlap case tile 1 covers columns 0-1
    // of rows 0-1 and tile 3 covers columns 1-2 of row 1, so they share cell (1,1), and the later
    // tile is named first. With cols 0 the tile lies outside too, yet the canvas message is
    // expected, so the canvas size has to be judged before the tiles.
    const std::vector<Case> cases = {
        {R"({"cols": 2, "rows": 2, "tiles": [{"col": 0, "row": 0, "cols": 2, "rows": 1}, {"col": 0, "row": 1},
             {"col": 1, "row": 1}]})", ""},
        // spans default to one cell
        {R"({"cols": 1, "rows": 1, "tiles": [{"col": 0, "row": 0}]})", ""},
        {R"({"cols": 3, "rows": 3, "tiles": [{"col": 0, "row": 0, "cols": 2, "rows": 2}, {"col": 2, "row": 0},
             {"col": 1, "row": 1, "cols": 2}]})", "layout tile 3 overlaps tile 1"},
        {R"({"cols": 2, "rows": 2, "tiles": [{"col": 1, "row": 0, "cols": 2}]})", "layout tile 1 lies outside the 2x2 canvas"},
        {R"({"cols": 2, "rows": 2, "tiles": [{"col": 0, "row": 2}]})", "layout tile 1 lies outside the 2x2 canvas"},
        {R"({"cols": 2, "rows": 2, "tiles": [{"col": 0, "row": 0}, {"col": 1, "row": 0, "rows": 0}]})",
         "layout tile 2 has zero size"},
        {R"({"cols": 0, "rows": 2, "tiles": [{"col": 0, "row": 0}]})", "layout cols and rows must be 1-64"},
        {R"({"cols": 65, "rows": 1, "tiles": [{"col": 0, "row": 0}]})", "layout cols and rows must be 1-64"},
        {R"({"cols": 2, "rows": 2, "tiles": []})", "layout has no tiles"},
        {R"({"cols": 2, "rows": 2})", "layout needs cols, rows and a tiles array"},
        {R"({"cols": 2, "rows": 2, "tiles": [{"col": -1, "row": 0}]})",
         "layout tile 1 must be an object of whole numbers col, row, cols, rows (and inset true or false)"},
        {R"({"cols": 2, "rows": 2, "tiles": [{"col": 0, "row": 0, "inset": 1}]})",
         "layout tile 1 must be an object of whole numbers col, row, cols, rows (and inset true or false)"},
        {R"("1+5")", "layout must be a preset name (grid, 1+5, 1+7, 2+8, 1+12, 3+4, pip) or an object"},
        // An inset may lie over the tiles before it, never under a later one nor over another inset.
        {R"({"cols": 4, "rows": 4, "tiles": [{"col": 0, "row": 0, "cols": 4, "rows": 4},
             {"col": 3, "row": 3, "inset": true}]})", ""},
        {R"({"cols": 4, "rows": 4, "tiles": [{"col": 3, "row": 3, "inset": true},
             {"col": 0, "row": 0, "cols": 4, "rows": 4}]})",
         "layout tile 2 lies under inset tile 1 (an inset comes after the tiles it covers)"},
        {R"({"cols": 4, "rows": 4, "tiles": [{"col": 0, "row": 0, "cols": 4, "rows": 4},
             {"col": 3, "row": 3, "inset": true}, {"col": 3, "row": 3, "inset": true}]})", "layout tile 3 overlaps tile 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonLayoutError(c.json), c.error) << c.json;
    }
    // One tile a cell on a canvas that has room for them: 64 are a wall (8x8 too), 65 are not.
    auto cells = [](int cols, int rows, int count) {
        std::string json = R"({"cols": )" + std::to_string(cols) + R"(, "rows": )" + std::to_string(rows) + R"(, "tiles": [)";
        for (int i = 0; i < count; ++i) {
            // Fills row by row: with 16 columns, i = 17 becomes col 1, row 1.
            json += (i ? "," : "") + std::string(R"({"col": )") + std::to_string(i % cols) + R"(, "row": )" +
                    std::to_string(i / cols) + "}";
        }
        return json + "]}";
    };
    EXPECT_EQ(jsonLayoutError(cells(8, 8, 64)), "");
    EXPECT_EQ(jsonLayoutError(cells(16, 4, 64)), "");
    // 16x5 has 80 cells, so the 65th tile (col 0, row 4) is inside the canvas and overlaps
    // nothing; only the tile count can refuse it.
    EXPECT_EQ(jsonLayoutError(cells(16, 5, 65)), "layout has more than 64 tiles");
}

// Goes through layoutJsonText, the parser and layoutFromJson, then compares whole layouts. The
// presets bring both multi-cell spans and, with pip, an inset through the trip.
TEST(Layout, TheWrittenFormReadsBackTheSame) {
    for (std::string_view name : layoutPresetNames()) {
        Layout layout;
        ASSERT_TRUE(layoutFromPreset(name, 4, 3, layout));
        const std::optional<JsonValue> value = JsonParser(layoutJsonText(layout)).parse();
        ASSERT_TRUE(value) << name;
        Layout back;
        std::string error;
        ASSERT_TRUE(layoutFromJson(*value, back, error)) << name << ": " << error;
        EXPECT_EQ(back, layout) << name;
    }
}

TEST(Layout, TheCommandLineAndFilesSettleTheTiles) {
    TempDir dir;
    const std::string custom = dir.write("custom.json", R"({"layout": {"cols": 2, "rows": 1, "tiles": [
        {"col": 0, "row": 0}, {"col": 1, "row": 0}]}, "feeds": [{"kind": "smpte"}, {"kind": "clock", "utc": true,
        "markers": ["safe", "4:3"], "timecode": true}]})");
    // The two keys disagree on purpose: 3x1 would give 3 tiles, so the 6 expected below show that
    // the layout wins.
    const std::string preset = dir.write("preset.json", R"({"layout": "1+5", "grid": "3x1"})");
    // pip has two tiles, so the third entry is one too many even though it is empty.
    const std::string overfull = dir.write("overfull.json", R"({"layout": "pip", "feeds": [{}, {}, {}]})");
    const std::string badPreset = dir.write("bad.json", R"({"layout": "1+6"})");
    const std::string overlap = dir.write("overlap.json",
                                          R"({"layout": {"cols": 2, "rows": 1, "tiles": [{"col": 0, "row": 0, "cols": 2}, {"col": 1, "row": 0}]}})");
    struct Case {
        std::vector<std::string> args;
        // Empty for a layout given as an object, which has no preset name. Refused cases never
        // compare this or tiles.
        std::string layoutName;
        uint32_t tiles;
        std::string error; // stderr's first line; empty: accepted
    };
    // Slot indices start at 0: 7 is the last of the 8 slots in 1+7, while 2 is refused for pip
    // although the default grid of 4 tiles would have it.
    const std::vector<Case> cases = {
        {{"--layout", "1+12"}, "1+12", 13, ""},
        // The grid is key 1's layout whichever comes first; the layout decides the tiles.
        {{"--layout", "1+5", "--grid", "4x4"}, "1+5", 6, ""},
        {{"--grid", "4x4", "--layout", "grid"}, "grid", 16, ""},
        // Slot options see the layout's slots.
        {{"--layout", "1+7", "--feed", "7", "clock"}, "1+7", 8, ""},
        {{"--layout", "pip", "--feed", "2", "clock"}, "", 0, "--feed index must be 0-1"},
        {{"--layout", "1+6"}, "", 0, "--layout must be grid, 1+5, 1+7, 2+8, 1+12, 3+4 or pip"},
        {{"--config", preset}, "1+5", 6, ""},
        {{"--config", custom}, "", 2, ""},
        {{"--config", overfull}, "", 0, "--config " + overfull + ": feeds array has more entries than the layout has tiles"},
        {{"--config", badPreset}, "", 0, "--config " + badPreset + ": layout must be grid, 1+5, 1+7, 2+8, 1+12, 3+4 or pip"},
        {{"--config", overlap}, "", 0, "--config " + overlap + ": layout tile 2 overlaps tile 1"},
        {{"--markers", "safe,centre"}, "grid", 4, ""},
        {{"--markers", "safe,middle"}, "", 0, "--markers must be safe, centre, 4:3, 14:9 or none, comma-separated"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"gridlume"};
        for (const std::string& arg : c.args) {
            argv.push_back(arg.c_str());
        }
        // Both captures are ended before the first check, so neither the continue nor a failed
        // assertion leaves one open; googletest aborts when a second capture of the same stream
        // starts.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const ConfigParseResult result = parseAppConfig(static_cast<int>(argv.size()), argv.data());
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        if (!c.error.empty()) {
            EXPECT_TRUE(result.shouldExit);
            EXPECT_EQ(result.exitCode, 1);
            // Without a newline find gives npos and substr keeps the whole text.
            EXPECT_EQ(err.substr(0, err.find('\n')), c.error);
            continue;
        }
        ASSERT_FALSE(result.shouldExit) << err;
        EXPECT_EQ(result.config.layoutName, c.layoutName);
        EXPECT_EQ(result.config.layout.count, c.tiles);
        // There is one feed per tile even where no feeds were given: preset.json has none and
        // still ends up with 6.
        EXPECT_EQ(result.config.feeds.size(), c.tiles);
        EXPECT_EQ(layoutError(result.config.layout), "");
    }
    // What a file's feed entries and --markers set.
    const char* args[] = {"gridlume", "--config", custom.c_str(), "--markers", "centre,14:9"};
    const ConfigParseResult read = parseAppConfig(5, args);
    ASSERT_FALSE(read.shouldExit);
    EXPECT_EQ(read.config.feeds[1].kind, FeedKind::Clock);
    EXPECT_TRUE(read.config.feeds[1].utc);
    EXPECT_EQ(read.config.feeds[1].timecode, std::optional<bool>(true));
    EXPECT_EQ(read.config.feeds[1].markers, std::optional<uint32_t>(MarkerSafe | Marker4x3));
    // A feed that names no markers stays unset; it does not take a copy of the value --markers
    // sets for the whole configuration.
    EXPECT_EQ(read.config.feeds[0].markers, std::nullopt);
    EXPECT_EQ(read.config.markers, uint32_t{MarkerCentre | Marker14x9});
}
