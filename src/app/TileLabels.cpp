/*
 * Turns a slot number and its feed's state and source description into a caption strip at the
 * bottom of the slot's tile. drawTileLabels walks the feeds, takes pixel positions from
 * placeTileLabel, words from tileLabelText and a text colour from tileLabelColor, then hands the
 * band and the text to ImGui. The other functions work from their arguments alone and keep no
 * state, so they need no ImGui context.
 */
#include "app/TileLabels.h"

#include <imgui.h>

#include <algorithm>

namespace {

constexpr float GapShare = 0.1f; // a gap never takes more than a tenth of the display
// Floor for the band height: a 13 pixel font needs 13 + 10 = 23 and gets 24, a 20 pixel font gets
// 30.
constexpr float MinLabelHeight = 24.0f;
constexpr float LabelFontPadding = 10.0f;
constexpr float TextOffsetX = 10.0f;
constexpr float TextOffsetY = 5.0f;

}  // namespace

const char* feedRuntimeStatusDisplayName(FeedRuntimeStatus status) {
    switch (status) {
    case FeedRuntimeStatus::NoSignal:
        return "NO SIGNAL";
    case FeedRuntimeStatus::Placeholder:
        return "PLACEHOLDER";
    case FeedRuntimeStatus::Bars:
        return "BARS";
    case FeedRuntimeStatus::Connecting:
        return "CONNECTING";
    case FeedRuntimeStatus::Live:
        return "LIVE";
    case FeedRuntimeStatus::Reconnecting:
        return "RECONNECTING";
    case FeedRuntimeStatus::Error:
        return "ERROR";
    }
    return "NO SIGNAL";
}

const char* feedRuntimeStatusName(FeedRuntimeStatus status) {
    switch (status) {
    case FeedRuntimeStatus::NoSignal:
        return "nosignal";
    case FeedRuntimeStatus::Placeholder:
        return "placeholder";
    case FeedRuntimeStatus::Bars:
        return "bars";
    case FeedRuntimeStatus::Connecting:
        return "connecting";
    case FeedRuntimeStatus::Live:
        return "live";
    case FeedRuntimeStatus::Reconnecting:
        return "reconnecting";
    case FeedRuntimeStatus::Error:
        return "error";
    }
    return "nosignal";
}

// Read from the high byte down the values are alpha, blue, green, red: Error's 0xFF5050FF is
// opaque with red at FF. Connecting and Reconnecting share one colour.
uint32_t tileLabelColor(FeedRuntimeStatus status) {
    switch (status) {
    case FeedRuntimeStatus::NoSignal:
        return 0xFFF0E6E1u;
    case FeedRuntimeStatus::Placeholder:
        return 0xFFFFA573u;
    case FeedRuntimeStatus::Bars:
        return 0xFF46CDF5u;
    case FeedRuntimeStatus::Connecting:
    case FeedRuntimeStatus::Reconnecting:
        return 0xFF46A5FFu;
    case FeedRuntimeStatus::Live:
        return 0xFF73EB46u;
    case FeedRuntimeStatus::Error:
        return 0xFF5050FFu;
    }
    return 0xFFF0E6E1u;
}

// Both grid sides must be at least 1, as they are divisors and the unsigned minus one would wrap
// at zero. Slots run row by row: slot 3 of a 2x2 grid at 1920x1080 with a 13 pixel font has a
// 956x536 tile starting at 964,544, a band from y 1056 to 1080 and text at 974,1061.
TileLabelPlacement placeTileLabel(uint32_t slot, uint32_t gridCols, uint32_t gridRows, float displayWidth,
                                  float displayHeight, float fontSize) {
    // The cap matters on tiny displays: at 50 pixels the gap shrinks to 5, so ten columns lose 45
    // to gaps and keep some width.
    const float gapX = std::min(TILE_GAP_PIXELS, displayWidth * GapShare);
    const float gapY = std::min(TILE_GAP_PIXELS, displayHeight * GapShare);
    const float tileW = (displayWidth - gapX * static_cast<float>(gridCols - 1)) / static_cast<float>(gridCols);
    const float tileH = (displayHeight - gapY * static_cast<float>(gridRows - 1)) / static_cast<float>(gridRows);
    const float labelH = std::max(MinLabelHeight, fontSize + LabelFontPadding);

    const uint32_t col = slot % gridCols;
    const uint32_t row = slot / gridCols;
    TileLabelPlacement placement{};
    placement.tile.x0 = static_cast<float>(col) * (tileW + gapX);
    placement.tile.y0 = static_cast<float>(row) * (tileH + gapY);
    placement.tile.x1 = placement.tile.x0 + tileW;
    placement.tile.y1 = placement.tile.y0 + tileH;
    placement.band = {placement.tile.x0, placement.tile.y1 - labelH, placement.tile.x1, placement.tile.y1};
    placement.textX = placement.tile.x0 + TextOffsetX;
    placement.textY = placement.tile.y1 - labelH + TextOffsetY;
    return placement;
}

std::string tileLabelText(uint32_t slot, FeedRuntimeStatus status, const std::string& sourceInfo) {
    std::string label = std::to_string(slot + 1) + ": ";
    label += sourceInfo.empty() ? feedRuntimeStatusDisplayName(status) : sourceInfo;
    return label;
}

void drawTileLabels(std::span<IVideoFeed* const> feeds, uint32_t gridCols, uint32_t gridRows) {
    ImDrawList* drawList = ImGui::GetForegroundDrawList();
    const ImVec2 displaySize = ImGui::GetIO().DisplaySize;
    const float fontSize = ImGui::GetFontSize();
    for (uint32_t i = 0; i < feeds.size(); ++i) {
        const TileLabelPlacement placement =
            placeTileLabel(i, gridCols, gridRows, displaySize.x, displaySize.y, fontSize);
        const FeedRuntimeStatus status = feeds[i]->status();
        const std::string label = tileLabelText(i, status, feeds[i]->sourceInfo());
        // The band goes in first because the draw list paints in call order; added later it would
        // cover the text.
        drawList->AddRectFilled(ImVec2(placement.band.x0, placement.band.y0),
                                ImVec2(placement.band.x1, placement.band.y1), LabelBandColor);
        drawList->AddText(ImVec2(placement.textX, placement.textY), tileLabelColor(status), label.c_str());
    }
}
