// TileLabels: the caption band along the bottom of every tile — slot number and source description
// (or the feed's state word), coloured by the feed's state — drawn each frame on Dear ImGui's
// foreground draw list, so no ImGui window exists. Also the two name tables of FeedRuntimeStatus.
#pragma once

#include "feeds/IVideoFeed.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr float TILE_GAP_PIXELS = 8.0f; // preferred gap between tiles
inline constexpr uint32_t LabelBandColor = 0xAF000000u; // black, alpha 175 (ImGui packing: R lowest byte)

// Name and colour tables; out-of-range values read as NoSignal.
const char* feedRuntimeStatusDisplayName(FeedRuntimeStatus status); // caption word, "NO SIGNAL"
const char* feedRuntimeStatusName(FeedRuntimeStatus status);        // keyword for log lines, "nosignal"
uint32_t tileLabelColor(FeedRuntimeStatus status);                  // ImGui packed colour

struct LabelRect {
    float x0, y0, x1, y1; // pixels, top-left and bottom-right
};

// Where slot's caption goes in a display of displayWidth x displayHeight pixels.
struct TileLabelPlacement {
    LabelRect tile;
    LabelRect band;     // full tile width, bottom band of the tile
    float textX, textY; // top-left of the text
};

TileLabelPlacement placeTileLabel(uint32_t slot, uint32_t gridCols, uint32_t gridRows, float displayWidth,
                                  float displayHeight, float fontSize);
// "<slot + 1>: " then sourceInfo, or the status's caption word when sourceInfo is empty.
std::string tileLabelText(uint32_t slot, FeedRuntimeStatus status, const std::string& sourceInfo);

// Between ImGui::NewFrame() and ImGui::Render(); one status() and one sourceInfo() call per feed.
void drawTileLabels(std::span<IVideoFeed* const> feeds, uint32_t gridCols, uint32_t gridRows);
