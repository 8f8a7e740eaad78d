/*
 * Turns a wall view and a window size into tile rectangles, picture areas, vertices, pointer hits
 * and selection moves, without keeping any state. A tile's rectangle comes from its cells on each
 * axis; the caption band is then cut from it, and the picture is fitted to its source's aspect in
 * what remains. Drawing, pointer tests and picture placement share the same rectangle functions,
 * so they agree on where a tile lies. An empty rectangle stands for a tile that is not shown.
 * Selection moves compare cells, not pixels, so they do not depend on the window size.
 */
#include "app/wall/WallLayout.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace {

constexpr float GapShare = 0.1f; // a gap never takes more than a tenth of the display

// One axis: cells of count across size, first at cell and span cells long.
std::pair<float, float> cellSpan(uint32_t cell, uint32_t span, uint32_t count, float size) {
    const float gap = std::min(TILE_GAP_PIXELS, size * GapShare);
    // Gaps lie only between cells, not at the outer edges. The count must not be zero, which
    // layoutTileRect checks first.
    const float cellSize = (size - gap * static_cast<float>(count - 1)) / static_cast<float>(count);
    const float start = static_cast<float>(cell) * (cellSize + gap);
    // A span also covers the gaps inside it. For four cells across 1920 the gap is 8 and a cell
    // 474, so cell 1 with span 2 runs from 482 to 1438.
    return {start, start + static_cast<float>(span) * cellSize + static_cast<float>(span - 1) * gap};
}

} // namespace

LabelRect layoutTileRect(uint32_t tile, const Layout& layout, float displayWidth, float displayHeight) {
    if (tile >= layout.count || layout.cols == 0 || layout.rows == 0) {
        return {0.0f, 0.0f, 0.0f, 0.0f};
    }
    const LayoutTile& cells = layout.tiles[tile];
    const auto [x0, x1] = cellSpan(cells.col, cells.cols, layout.cols, displayWidth);
    const auto [y0, y1] = cellSpan(cells.row, cells.rows, layout.rows, displayHeight);
    return {x0, y0, x1, y1};
}

LabelRect gridTileRect(uint32_t slot, uint32_t gridCols, uint32_t gridRows, float displayWidth,
                       float displayHeight) {
    return layoutTileRect(slot, gridLayout(gridCols, gridRows), displayWidth, displayHeight);
}

LabelRect wallTileRect(uint32_t slot, const WallView& view, float width, float height) {
    // Full-screen does not consult the layout, so the chosen slot fills the window even if the
    // layout has no tile for it.
    if (view.fullScreenSlot) {
        return slot == *view.fullScreenSlot ? LabelRect{0.0f, 0.0f, width, height} : LabelRect{0.0f, 0.0f, 0.0f, 0.0f};
    }
    return layoutTileRect(slot, view.layout, width, height);
}

LabelRect letterboxRect(const LabelRect& tile, float srcAspect) {
    LabelRect picture = tile;
    const float width = tile.x1 - tile.x0;
    const float height = tile.y1 - tile.y0;
    // Written as negated comparisons so that NaN sizes are caught along with empty tiles, before
    // the division.
    if (!(width > 0.0f) || !(height > 0.0f)) {
        return picture;
    }
    const float tileAspect = width / height;
    if (srcAspect > tileAspect) {
        // A 16:9 source in a 400x300 tile gives an inset of 37.5 at top and bottom, leaving
        // 400x225.
        const float inset = height * (1.0f - tileAspect / srcAspect) * 0.5f;
        picture.y0 += inset;
        picture.y1 -= inset;
    } else if (tileAspect > srcAspect && srcAspect > 0.0f) {
        // A square source in a 400x300 tile loses 50 on each side. An aspect of zero or less takes
        // neither branch, and the picture fills the tile.
        const float inset = width * (1.0f - srcAspect / tileAspect) * 0.5f;
        picture.x0 += inset;
        picture.x1 -= inset;
    }
    return picture;
}

std::array<CaptionPosition, MaxFeedCount> captionPositions(const AppConfig& config, std::span<const FeedConfig> feeds) {
    std::array<CaptionPosition, MaxFeedCount> positions;
    // Filled first so that slots beyond the given feeds also get the wall's position.
    positions.fill(config.captionPosition);
    for (size_t i = 0; i < feeds.size() && i < positions.size(); ++i) {
        positions[i] = feeds[i].captionPosition.value_or(config.captionPosition);
    }
    return positions;
}

float captionFontSize(float tileWidth, float tileHeight) {
    constexpr float MinCaptionFont = 13.0f; // ImGui's own default size: never smaller than before
    constexpr float MaxCaptionFont = 48.0f;
    // About sixteen text lines per tile height, and room for some 28 characters across its width.
    const float size = std::floor(std::min(tileHeight / 16.0f, tileWidth / 28.0f));
    // A 474x264 tile yields 16, while a 1920x1080 one yields 67 and is held to 48.
    return std::clamp(size, MinCaptionFont, MaxCaptionFont);
}

float captionBandHeight(float fontSize) {
    // The minimum of 24 applies to fonts up to 14 pixels; a 48 pixel font gets a band of 58.
    return std::max(24.0f, fontSize + 10.0f);
}

LabelRect pictureArea(const LabelRect& tile, CaptionPosition position) {
    if (position == CaptionPosition::Over || !(tile.x1 > tile.x0) || !(tile.y1 > tile.y0)) {
        return tile;
    }
    // Limited to the tile's height, so a very low tile ends with an empty picture area and not an
    // inverted one.
    const float band =
        std::min(captionBandHeight(captionFontSize(tile.x1 - tile.x0, tile.y1 - tile.y0)), tile.y1 - tile.y0);
    LabelRect area = tile;
    if (position == CaptionPosition::Above) {
        area.y0 += band;
    } else {
        area.y1 -= band;
    }
    return area;
}

LabelRect wallPictureRect(uint32_t slot, const WallView& view, float width, float height, float srcAspect) {
    const LabelRect tile = wallTileRect(slot, view, width, height);
    // The band is cut before letterboxing; the other way round, the cut would spoil the picture's
    // aspect.
    return letterboxRect(slot < view.captions.size() ? pictureArea(tile, view.captions[slot]) : tile, srcAspect);
}

void layoutWallQuads(Vertex* vertices, const WallView& view, float width, float height,
                     std::span<const float> srcAspects) {
    const uint32_t count = static_cast<uint32_t>(srcAspects.size());
    // A full-screen slot outside srcAspects is ignored and the layout drawn, since otherwise every
    // quad would collapse.
    const bool fullScreen = view.fullScreenSlot && *view.fullScreenSlot < count;
    for (uint32_t i = 0; i < count; ++i) {
        Vertex* quad = vertices + static_cast<size_t>(i) * 6;
        const LabelRect whole = fullScreen ? wallTileRect(i, view, width, height)
                                           : layoutTileRect(i, view.layout, width, height);
        const LabelRect tile = i < view.captions.size() ? pictureArea(whole, view.captions[i]) : whole;
        if (!(tile.x1 > tile.x0) || !(tile.y1 > tile.y0)) {
            // Six identical vertices cover no area, and the slot keeps its place in the buffer.
            // Skipping here also avoids dividing by a zero height below.
            std::fill(quad, quad + 6, Vertex{});
            continue;
        }
        // Pixels map to the range -1 to 1 with y still growing downwards, as in Vulkan's clip
        // space: 0 becomes -1 and the full width or height 1.
        const std::vector<Vertex> made = makeQuad(tile.x0 / width * 2.0f - 1.0f, tile.y0 / height * 2.0f - 1.0f,
                                                  tile.x1 / width * 2.0f - 1.0f, tile.y1 / height * 2.0f - 1.0f);
        std::copy(made.begin(), made.end(), quad);
        // Must follow the copy, which overwrites the whole quad. The aspect is that of the area
        // left by the caption, not of the whole tile.
        updateUvForAspectRatio(vertices, i, srcAspects[i], (tile.x1 - tile.x0) / (tile.y1 - tile.y0));
    }
}

std::optional<uint32_t> wallTileAt(float x, float y, const WallView& view, float width, float height,
                                   uint32_t slotCount) {
    // Last first: an inset lies over the tiles before it.
    for (uint32_t slot = std::min(slotCount, MaxFeedCount); slot-- > 0;) {
        const LabelRect tile = wallTileRect(slot, view, width, height);
        // The far edges are excluded, so an empty rectangle holds no point. A point in a gap
        // matches no slot.
        if (x >= tile.x0 && x < tile.x1 && y >= tile.y0 && y < tile.y1) {
            return slot;
        }
    }
    return std::nullopt;
}

uint32_t moveSelection(uint32_t selected, SelectionMove move, const Layout& layout) {
    // A selection the layout no longer has goes to the last tile, whatever the key, or to 0 in an
    // empty layout.
    if (selected >= layout.count) {
        return layout.count > 0 ? layout.count - 1 : 0;
    }
    // In half cells, so every centre is a whole number.
    struct Span {
        int64_t lo, hi;
    };
    // A tile at column 0 that is three columns wide spans 0 to 6 with its centre at 3, which would
    // be 1.5 in whole cells.
    const auto spans = [&](uint32_t i, bool across) {
        const LayoutTile& t = layout.tiles[i];
        return across ? Span{2 * int64_t(t.col), 2 * int64_t(t.col + t.cols)}
                      : Span{2 * int64_t(t.row), 2 * int64_t(t.row + t.rows)};
    };
    const bool horizontal = move == SelectionMove::Left || move == SelectionMove::Right;
    const int64_t sign = move == SelectionMove::Right || move == SelectionMove::Down ? 1 : -1;
    const Span from = spans(selected, horizontal);
    const Span fromSide = spans(selected, !horizontal);
    const int64_t fromCentre = (from.lo + from.hi) / 2;
    const int64_t fromSideCentre = (fromSide.lo + fromSide.hi) / 2;
    uint32_t best = selected;
    std::tuple<bool, bool, int64_t, int64_t> bestScore{true, true, INT64_MAX, INT64_MAX};
    for (uint32_t i = 0; i < layout.count; ++i) {
        const Span to = spans(i, horizontal);
        const Span side = spans(i, !horizontal);
        // Wholly beyond the selected tile's edge that way; else (an inset and the tile under it)
        // at least its centre.
        const int64_t distance = sign * ((to.lo + to.hi) / 2 - fromCentre);
        const bool beyond = sign > 0 ? to.lo >= from.hi : to.hi <= from.lo;
        if (i == selected || distance <= 0) {
            continue;
        }
        // Strict comparisons, so tiles that merely touch at a row or column edge do not count as
        // beside each other.
        const bool beside = side.lo < fromSide.hi && fromSide.lo < side.hi;
        const int64_t offset = std::llabs((side.lo + side.hi) / 2 - fromSideCentre);
        // False sorts before true, so the flags outrank distance, and the sideways offset only
        // breaks ties. Going right from tile 0 of a 2x2 grid, tile 1 scores (false, false, 2, 0)
        // and beats tile 3 with (false, true, 2, 2).
        const std::tuple<bool, bool, int64_t, int64_t> score{!beyond, !beside, distance, offset};
        // On an equal score the lower tile index stays chosen.
        if (score < bestScore) {
            bestScore = score;
            best = i;
        }
    }
    return best;
}
