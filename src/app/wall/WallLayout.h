// WallLayout: where the tiles of the wall go — the grid, or one slot filling the window — as plain
// functions of the grid, the window size and the full-screen slot: the tile quads the renderer
// draws, each tile's pixel rectangle, the tile under a pointer and the selection's arrow-key moves.
#pragma once

#include "gpu/TileLayout.h"

#include <cstdint>
#include <optional>
#include <span>

inline constexpr float TILE_GAP_PIXELS = 8.0f; // preferred gap between tiles

struct LabelRect {
    float x0, y0, x1, y1; // pixels, top-left and bottom-right
};

struct WallView {
    uint32_t cols = 1;
    uint32_t rows = 1;
    std::optional<uint32_t> fullScreenSlot; // set: that slot alone fills the window
    bool operator==(const WallView&) const = default;
};

// Writes the six vertices of each slot (srcAspects.size() of them) for a window of width x height:
// the grid with its gaps, each picture letterboxed to its source; full-screen, the chosen slot over
// the whole window and every other slot's quad collapsed to nothing.
void layoutWallQuads(Vertex* vertices, const WallView& view, float width, float height,
                     std::span<const float> srcAspects);
// Pixel rectangle of slot's tile in a grid of gridCols x gridRows filling the display; the gaps
// between tiles never take more than a tenth of it.
LabelRect gridTileRect(uint32_t slot, uint32_t gridCols, uint32_t gridRows, float displayWidth,
                       float displayHeight);
// Pixel rectangle of slot's tile; an empty one at (0, 0) for a slot hidden by full-screen.
LabelRect wallTileRect(uint32_t slot, const WallView& view, float width, float height);
// The slot whose tile holds the point (x, y) among slotCount slots, if any.
std::optional<uint32_t> wallTileAt(float x, float y, const WallView& view, float width, float height,
                                   uint32_t slotCount);

enum class SelectionMove : uint32_t { Left, Right, Up, Down };
// The selection after an arrow key: one tile over within the grid, staying put at its edges.
uint32_t moveSelection(uint32_t selected, SelectionMove move, uint32_t cols, uint32_t rows);
