#include "app/wall/WallLayout.h"

#include <algorithm>
#include <vector>

namespace {

constexpr float GapShare = 0.1f; // a gap never takes more than a tenth of the display

} // namespace

void layoutWallQuads(Vertex* vertices, const WallView& view, float width, float height,
                     std::span<const float> srcAspects) {
    const uint32_t count = static_cast<uint32_t>(srcAspects.size());
    if (view.fullScreenSlot && *view.fullScreenSlot < count) {
        const uint32_t shown = *view.fullScreenSlot;
        std::fill(vertices, vertices + static_cast<size_t>(count) * 6, Vertex{});
        const std::vector<Vertex> whole = makeQuad(-1.0f, -1.0f, 1.0f, 1.0f);
        std::copy(whole.begin(), whole.end(), vertices + static_cast<size_t>(shown) * 6);
        updateUvForAspectRatio(vertices, shown, srcAspects[shown], width / height);
        return;
    }
    updateGridLayout(vertices, view.cols, view.rows, 16.0f / width, 16.0f / height);
    const float cols = static_cast<float>(view.cols);
    const float rows = static_cast<float>(view.rows);
    const float tileWidthPx = (width - (cols - 1.0f) * TILE_GAP_PIXELS) / cols;
    const float tileHeightPx = (height - (rows - 1.0f) * TILE_GAP_PIXELS) / rows;
    const float tileAspect = tileWidthPx / tileHeightPx;
    for (uint32_t i = 0; i < count && i < view.cols * view.rows; ++i) {
        updateUvForAspectRatio(vertices, i, srcAspects[i], tileAspect);
    }
}

LabelRect gridTileRect(uint32_t slot, uint32_t gridCols, uint32_t gridRows, float displayWidth,
                       float displayHeight) {
    const float gapX = std::min(TILE_GAP_PIXELS, displayWidth * GapShare);
    const float gapY = std::min(TILE_GAP_PIXELS, displayHeight * GapShare);
    const float tileW = (displayWidth - gapX * static_cast<float>(gridCols - 1)) / static_cast<float>(gridCols);
    const float tileH = (displayHeight - gapY * static_cast<float>(gridRows - 1)) / static_cast<float>(gridRows);
    const uint32_t col = slot % gridCols;
    const uint32_t row = slot / gridCols;
    LabelRect tile;
    tile.x0 = static_cast<float>(col) * (tileW + gapX);
    tile.y0 = static_cast<float>(row) * (tileH + gapY);
    tile.x1 = tile.x0 + tileW;
    tile.y1 = tile.y0 + tileH;
    return tile;
}

LabelRect wallTileRect(uint32_t slot, const WallView& view, float width, float height) {
    if (view.fullScreenSlot) {
        return slot == *view.fullScreenSlot ? LabelRect{0.0f, 0.0f, width, height} : LabelRect{0.0f, 0.0f, 0.0f, 0.0f};
    }
    return gridTileRect(slot, view.cols, view.rows, width, height);
}

std::optional<uint32_t> wallTileAt(float x, float y, const WallView& view, float width, float height,
                                   uint32_t slotCount) {
    for (uint32_t slot = 0; slot < slotCount && slot < view.cols * view.rows; ++slot) {
        const LabelRect tile = wallTileRect(slot, view, width, height);
        if (x >= tile.x0 && x < tile.x1 && y >= tile.y0 && y < tile.y1) {
            return slot;
        }
    }
    return std::nullopt;
}

uint32_t moveSelection(uint32_t selected, SelectionMove move, uint32_t cols, uint32_t rows) {
    uint32_t col = selected % cols;
    uint32_t row = selected / cols;
    switch (move) {
    case SelectionMove::Left:
        col = col > 0 ? col - 1 : col;
        break;
    case SelectionMove::Right:
        col = col + 1 < cols ? col + 1 : col;
        break;
    case SelectionMove::Up:
        row = row > 0 ? row - 1 : row;
        break;
    case SelectionMove::Down:
        row = row + 1 < rows ? row + 1 : row;
        break;
    }
    return std::min(row * cols + col, cols * rows - 1);
}
