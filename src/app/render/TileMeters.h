// TileMeters: the audio meters of every tile with sound: vertical bars at the tile's right side,
// above its caption band and inside the tile, one per channel (one per pair for more than eight),
// scaled in dBFS from -60 at the foot to 0 at the top with marks at -18 and -9, green up to -18,
// yellow to -9 and red above, each with its peak hold; and on request the programme's loudness in
// LUFS under them. Drawn with the flat rectangles the captions use (gpu/FlatRects), after them.
// The levels come from the audio monitor's thread (audio/AudioMonitor.h); nothing here reads audio.
#pragma once

#include "app/render/TileLabels.h"
#include "audio/AudioMonitor.h"

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr float MeterTopDb = 0.0f;
inline constexpr float MeterBottomDb = -60.0f;
inline constexpr float MeterYellowDb = -18.0f; // the alignment level (EBU R68)
inline constexpr float MeterRedDb = -9.0f;
inline constexpr uint32_t MeterBackColor = 0xB0000000u;   // black, alpha 176
inline constexpr uint32_t MeterGreenColor = 0xFF00C800u;  // 0, 200, 0
inline constexpr uint32_t MeterYellowColor = 0xFF00D2E6u; // 230, 210, 0
inline constexpr uint32_t MeterRedColor = 0xFF1E1EF0u;    // 240, 30, 30
inline constexpr uint32_t MeterMarkColor = 0xA0FFFFFFu;   // white, alpha 160

// Where a tile's meters go: the bars' area (the background), the bars and the loudness line.
struct MeterPlacement {
    LabelRect area;       // background, bars inside it
    LabelRect scale;      // the part of it from 0 dBFS (y0) to -60 dBFS (y1)
    uint32_t bars = 0;
    bool pairs = false;   // each bar shows a pair of channels (more than eight)
    float barWidth = 0.0f;
    float gap = 0.0f;
    float textX = 0.0f, textY = 0.0f; // right end and top of the loudness line (when shown)
};

// channels 0: no meters (bars 0). bandTop: the top of the tile's caption band.
MeterPlacement placeTileMeters(const LabelRect& tile, float bandTop, uint32_t channels, bool loudness,
                               float fontSize);
// The height in the scale of a reading: clamped to the scale.
float meterY(const LabelRect& scale, float db);
// The colour of a reading's zone.
uint32_t meterColor(float db);
// Appends the background, the marks, each bar's coloured segments and its hold line.
void appendMeterRects(const MeterPlacement& placement, const AudioLevels& levels, std::vector<FlatRect>& out);
// "M -23.0 S -23.4 LUFS"; "-inf" for a programme too quiet to measure.
std::string loudnessText(const AudioLevels& levels);

struct MeterStyle {
    ImFont* font = nullptr;      // null: the current ImGui font
    bool loudness = false;
    std::optional<uint32_t> fullScreenSlot;
    CaptionRects* flatRects = nullptr; // null: ImGui draws the rectangles
    std::span<const CaptionPosition> positions = {}; // per slot, as the captions'; past its end: over
};

// Between ImGui::NewFrame() and ImGui::Render(), after drawTileLabels (which starts the flat
// rectangles of the frame afresh), on the same layout; under every ImGui window as the captions are.
void drawTileMeters(std::span<const AudioLevels> levels, const Layout& layout, const MeterStyle& style = {});
