// WallLayout: where the tiles of the wall go — the layout's tiles over their cells, or one slot
// filling the window — as plain functions of the layout, the window size and the full-screen slot:
// the tile quads the renderer draws, each tile's pixel rectangle and its picture's, the tile under
// a pointer and the selection's arrow-key moves.
#pragma once

#include "config/AppConfig.h"
#include "config/Layout.h"
#include "gpu/TileLayout.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr float TILE_GAP_PIXELS = 8.0f; // preferred gap between tiles

struct LabelRect {
    float x0, y0, x1, y1; // pixels, top-left and bottom-right
    bool operator==(const LabelRect&) const = default;
};

struct WallView {
    Layout layout = gridLayout(1, 1);
    std::optional<uint32_t> fullScreenSlot; // set: that slot alone fills the window
    std::array<CaptionPosition, MaxFeedCount> captions{}; // per slot: below and above take room from the picture
    bool operator==(const WallView&) const = default;
};
// Each slot's caption position: its feed's own, else the wall's.
std::array<CaptionPosition, MaxFeedCount> captionPositions(const AppConfig& config, std::span<const FeedConfig> feeds);

// Caption text size in pixels for a tile: 16 or more for a 4x4 wall at 1920x1080, up to 48 full-screen.
float captionFontSize(float tileWidth, float tileHeight);
// Height of the caption band for text of fontSize pixels.
float captionBandHeight(float fontSize);
// What of tile the picture may fill: all of it under a caption over the picture, else the tile
// less the caption band (sized for the tile) at its bottom or top.
LabelRect pictureArea(const LabelRect& tile, CaptionPosition position);

// Writes the six vertices of each slot (srcAspects.size() of them) for a window of width x height:
// the layout's tiles with their gaps, each picture letterboxed to its source; a slot the layout
// has no tile for collapsed to nothing. Full-screen, the chosen slot over the whole window and
// every other slot's quad collapsed.
void layoutWallQuads(Vertex* vertices, const WallView& view, float width, float height,
                     std::span<const float> srcAspects);
// Pixel rectangle of tile's cells in a display of displayWidth x displayHeight; the gaps between
// cells never take more than a tenth of it. Empty at (0, 0) for a tile the layout does not have.
LabelRect layoutTileRect(uint32_t tile, const Layout& layout, float displayWidth, float displayHeight);
// The same for a grid of gridCols x gridRows.
LabelRect gridTileRect(uint32_t slot, uint32_t gridCols, uint32_t gridRows, float displayWidth,
                       float displayHeight);
// Pixel rectangle of slot's tile; an empty one at (0, 0) for a slot hidden by full-screen.
LabelRect wallTileRect(uint32_t slot, const WallView& view, float width, float height);
// The picture inside tile (or a picture area) for a source of width/height srcAspect, letterboxed as the tile quads are.
LabelRect letterboxRect(const LabelRect& tile, float srcAspect);
// Where slot's picture lies on the wall: what markers and meters beside it are placed by.
LabelRect wallPictureRect(uint32_t slot, const WallView& view, float width, float height, float srcAspect);
// The slot whose tile holds the point (x, y) among slotCount slots, if any; an inset before the
// tile under it.
std::optional<uint32_t> wallTileAt(float x, float y, const WallView& view, float width, float height,
                                   uint32_t slotCount);

enum class SelectionMove : uint32_t { Left, Right, Up, Down };
// The selection after an arrow key: the nearest tile that way (one beside it first), staying put at
// the wall's edges.
uint32_t moveSelection(uint32_t selected, SelectionMove move, const Layout& layout);
