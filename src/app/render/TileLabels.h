// TileLabels: the caption band along the bottom of every tile — slot number and source description
// (or the feed's state word), coloured by the feed's state — drawn each frame on Dear ImGui's
// foreground draw list, so no ImGui window exists. Also the two name tables of FeedRuntimeStatus.
// Captions are clipped to their tile and end in "..." when too long; on request their text grows
// with the tile, and they carry an operator's label and tally lamps (wall/Tally.h). A slot in alarm says so
// in red in its caption and gets a red frame, lined white, round its picture. All of it is drawn under
// ImGui's windows (the background list), so a panel over the wall stays whole.
#pragma once

#include "app/wall/Tally.h"
#include "app/wall/WallLayout.h"
#include "feeds/IVideoFeed.h"
#include "gpu/FlatRects.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


inline constexpr uint32_t LabelBandColor = 0xAF000000u; // black, alpha 175 (ImGui packing: R lowest byte)

// Name and colour tables; out-of-range values read as NoSignal.
const char* feedRuntimeStatusDisplayName(FeedRuntimeStatus status); // caption word, "NO SIGNAL"
const char* feedRuntimeStatusName(FeedRuntimeStatus status);        // keyword for log lines, "nosignal"
uint32_t tileLabelColor(FeedRuntimeStatus status);                  // ImGui packed colour

// Where slot's caption goes in a display of displayWidth x displayHeight pixels.
struct TileLabelPlacement {
    LabelRect tile;
    LabelRect band;     // full tile width, at the tile's bottom or top
    float textX, textY; // top-left of the text
};

// The band is at the tile's bottom (over the picture, or below it) or its top (above the picture).
TileLabelPlacement placeTileLabel(const LabelRect& tile, float fontSize,
                                  CaptionPosition position = CaptionPosition::Over);
TileLabelPlacement placeTileLabel(uint32_t slot, uint32_t gridCols, uint32_t gridRows, float displayWidth,
                                  float displayHeight, float fontSize);
// "<slot + 1>: " then label, else sourceInfo, else the status's caption word; control characters
// and broken UTF-8 in label and sourceInfo show as '?', so a name cannot forge lines or escapes.
std::string tileLabelText(uint32_t slot, FeedRuntimeStatus status, const std::string& sourceInfo,
                          std::string_view label = {});
// What a caption template's fields stand for in one tile.
struct CaptionFields {
    uint32_t slot = 0;               // 0-based; {slot} is slot + 1
    FeedRuntimeStatus status = FeedRuntimeStatus::NoSignal;
    std::string_view label;          // the operator's (or tally's) label
    std::string_view sourceInfo;     // the feed's own description
    uint32_t width = 0, height = 0;  // the picture's size; 0: unknown, the fields empty
    double rate = 0.0;               // frames a second; 0: unknown
    std::string_view alarm;          // the raised alarm's caption, empty when none
    std::string_view timecode;
    std::string_view latency;
};
// The template with each {field} replaced ({name} is the label, else the description, else the state
// word, as in the plain caption), "{{" and "}}" as single braces, all of it sanitized. A template
// validCaptionTemplate refuses comes out as it reads.
std::string expandCaptionTemplate(std::string_view pattern, const CaptionFields& fields);
std::string captionRateText(double rate); // "50", "59.94", "" for none
std::string sanitizeCaptionText(std::string_view text); // C0, DEL, C1 and invalid UTF-8 bytes -> '?'

// text when it fits maxWidth, else its longest prefix of whole characters with "..." that does.
using TextMeasure = std::function<float(std::string_view)>;
std::string fitCaptionText(std::string_view text, float maxWidth, const TextMeasure& measure);
// Width of a tally lamp at the band's ends for a caption of fontSize pixels.
float tallyBarWidth(float fontSize);
// Width of the red frame an alarm puts round the picture: twice a tally lamp, so it never reads as
// the tally border at the tile's edge.
float alarmBorderWidth(float fontSize);
// "<slot + 1>: " then the source's name (label or description) and " - " when there is one, then the
// alarm's caption: "3: Camera 1 - FROZEN 6s".
std::string tileAlarmLabelText(uint32_t slot, std::string_view alarmCaption, std::string_view name = {});
// That text fitted to maxWidth: the name is cut short with "..." before the alarm is.
std::string fitAlarmCaption(uint32_t slot, std::string_view alarmCaption, std::string_view name, float maxWidth,
                            const TextMeasure& measure);
// Laid over a lost flow's last picture (black, alpha 160), and the line inside an alarm's red frame.
inline constexpr uint32_t LostDimColor = 0xA0000000u;
inline constexpr uint32_t AlarmInnerColor = 0xFFFFFFFFu;

// Adds the caption face (a DejaVu TrueType font when the system has one) to ImGui's atlas after the
// default font, which stays the default; null when none is installed: captions then use the default.
ImFont* addCaptionFont();

// Where the captions' flat rectangles (bands and tally lamps) go when the renderer draws them with
// FlatRects instead of ImGui's textured pipeline: each tile's are kept here, and a draw callback
// (draw, its user data a CaptionRectsDraw) takes their place in ImGui's list, so everything else
// of the caption is drawn before or after them exactly as before.
struct CaptionRects {
    std::vector<FlatRect> rects;   // this frame's, in drawing order
    FlatRects* drawer = nullptr;
    ImDrawCallback draw = nullptr;
};
struct CaptionRectsDraw {
    CaptionRects* owner = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
};

struct CaptionStyle {
    ImFont* font = nullptr;           // null: the current ImGui font
    bool scaleWithTile = false;       // size from captionFontSize instead of the current font size
    std::span<const std::string> labels; // per slot; empty text keeps the feed's own description
    const TallyTable* tally = nullptr;   // TSL labels win over labels; lamps and the text-tally border
    std::optional<uint32_t> fullScreenSlot; // set: that slot's caption alone, across the whole display
    // Per slot, the caption of its raised alarm (empty: none): shown in the alarm red in place of
    // the source, with a red frame round the picture.
    std::span<const std::string> alarms;
    std::span<const uint8_t> dimmed;   // per slot, not 0: the flow is lost, its last picture dimmed
    CaptionRects* flatRects = nullptr; // null: ImGui draws the flat rectangles too
    std::span<const std::string> suffixes = {}; // per slot, after the caption's text (a timecode); empty: none
    // Per slot, the caption's template (empty: the plain caption); one with {timecode} takes the
    // slot's suffix there instead of at the end.
    std::span<const std::string> templates = {};
    std::span<const CaptionPosition> positions = {}; // per slot; past its end: over the picture
    std::span<const std::string> latencies = {}; // per slot, what a template's {latency} shows
};

// Between ImGui::NewFrame() and ImGui::Render(); one status() and one sourceInfo() call per feed.
// The wall's full-screen slot is style's.
void drawTileLabels(std::span<IVideoFeed* const> feeds, const Layout& layout, const CaptionStyle& style = {});
void drawTileLabels(std::span<IVideoFeed* const> feeds, uint32_t gridCols, uint32_t gridRows,
                    const CaptionStyle& style = {});
