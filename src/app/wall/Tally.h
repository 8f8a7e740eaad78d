// Tally: what a production switcher says about each slot of the wall — the left, text and right
// tally lamps, the display's brightness and an under-monitor label. The TSL receiver (control/Tsl.h)
// writes the table; the captions (render/TileLabels.h) draw it.
#pragma once

#include "config/AppConfig.h"

#include <array>
#include <cstdint>
#include <string>

enum class TallyColor : uint8_t { Off = 0, Red = 1, Green = 2, Amber = 3 };

inline constexpr uint8_t TallyFullBrightness = 3;

// What the switcher last told us about one slot.
struct SlotTally {
    bool seen = false; // a message addressed this slot
    std::string label; // replaces the caption's description when not empty
    TallyColor left = TallyColor::Off;
    TallyColor text = TallyColor::Off;
    TallyColor right = TallyColor::Off;
    uint8_t brightness = TallyFullBrightness; // the display's brightness, 0 (dark) to 3 (full)
};
using TallyTable = std::array<SlotTally, MaxFeedCount>;

// ImGui packed colour of a tally lamp at the display's brightness; 0 (transparent, not drawn) for
// Off and for brightness 0. The switcher's four levels are dark, 1/7, 1/2 and full: each colour
// channel is scaled, alpha stays opaque, so a dimmed lamp is darker, not see-through.
constexpr uint32_t tallyColor(TallyColor color, uint8_t brightness = TallyFullBrightness) {
    uint32_t full = 0;
    switch (color) {
    case TallyColor::Red:
        full = 0xFF2020F0u;   // 240, 32, 32
        break;
    case TallyColor::Green:
        full = 0xFF20D020u;   // 32, 208, 32
        break;
    case TallyColor::Amber:
        full = 0xFF00B0FFu;   // 255, 176, 0
        break;
    case TallyColor::Off:
        break;
    }
    if (full == 0 || brightness == 0) return 0;
    if (brightness >= TallyFullBrightness) return full;
    const uint32_t divisor = brightness == 1 ? 7u : 2u;
    uint32_t dimmed = 0xFF000000u;
    for (uint32_t shift = 0; shift < 24; shift += 8) {
        dimmed |= ((full >> shift & 0xFFu) / divisor) << shift;
    }
    return dimmed;
}
