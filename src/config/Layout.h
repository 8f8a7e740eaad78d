// Layout: how the wall divides its window. A layout is a canvas of cols x rows cells and a list of
// tiles, each at a cell with a span of cells; tile i shows slot i. Tiles never overlap, except an
// inset, declared as one, which lies over the tiles before it (picture-in-picture). The grid of
// --grid is the layout "grid"; the others are named presets or a layout object from a file.
//
//   Layout layout;
//   std::string error;
//   if (!layoutFromPreset("1+5", 2, 2, layout)) ...          // a preset by name
//   if (!layoutFromJson(value, layout, error)) ...           // {"cols": 3, "rows": 3, "tiles": [...]}
#pragma once

#include "config/Json.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr uint32_t MaxFeedCount = 64;  // most tiles, and so slots, a wall holds
inline constexpr uint32_t MaxLayoutSide = MaxFeedCount; // most cells across or down a canvas: a grid may be 64x1

struct LayoutTile {
    uint32_t col = 0, row = 0;   // the top-left cell
    uint32_t cols = 1, rows = 1; // the span in cells
    bool inset = false;          // lies over the tiles before it
    bool operator==(const LayoutTile&) const = default;
};

// Fixed capacity, so a layout is copied and compared without allocating.
struct Layout {
    uint32_t cols = 1, rows = 1; // the canvas in cells
    uint32_t count = 0;          // tiles[0, count) are in use
    std::array<LayoutTile, MaxFeedCount> tiles{};
    std::span<const LayoutTile> used() const { return {tiles.data(), count}; }
    bool operator==(const Layout&) const = default;
};

// cols x rows tiles of one cell each, in reading order.
Layout gridLayout(uint32_t cols, uint32_t rows);
// The presets in the order keys 1-9 choose them: "grid" first (the grid of --grid), then the
// fixed ones.
std::span<const std::string_view> layoutPresetNames();
// "grid, 1+5, 1+7, ..." for error and help texts.
std::string layoutPresetList();
// The preset of that name, "grid" as gridCols x gridRows; false for an unknown name.
bool layoutFromPreset(std::string_view name, uint32_t gridCols, uint32_t gridRows, Layout& layout);
// Empty when the layout is sound, else what is wrong with which tile, numbered from 1:
// "layout tile 3 overlaps tile 1".
std::string layoutError(const Layout& layout);
// {"cols": C, "rows": R, "tiles": [{"col": 0, "row": 0, "cols": 2, "rows": 2, "inset": false}, ...]};
// "cols"/"rows" of a tile default to 1. False with the reason in error for a malformed or unsound one.
bool layoutFromJson(const config::detail::JsonValue& value, Layout& layout, std::string& error);
// The object layoutFromJson reads back, on one line.
std::string layoutJsonText(const Layout& layout);
