// Tally: what a production switcher says about each slot of the wall — the left, text and right
// tally lamps and an under-monitor label. The TSL receiver (control/Tsl.h) writes the table; the
// captions (render/TileLabels.h) draw it.
#pragma once

#include "config/AppConfig.h"

#include <array>
#include <cstdint>
#include <string>

enum class TallyColor : uint8_t { Off = 0, Red = 1, Green = 2, Amber = 3 };

// What the switcher last told us about one slot.
struct SlotTally {
    bool seen = false; // a message addressed this slot
    std::string label; // replaces the caption's description when not empty
    TallyColor left = TallyColor::Off;
    TallyColor text = TallyColor::Off;
    TallyColor right = TallyColor::Off;
};
using TallyTable = std::array<SlotTally, MaxFeedCount>;

// ImGui packed colour of a tally lamp; 0 (transparent) for Off.
constexpr uint32_t tallyColor(TallyColor color) {
    switch (color) {
    case TallyColor::Red:
        return 0xFF2020F0u;   // 240, 32, 32
    case TallyColor::Green:
        return 0xFF20D020u;   // 32, 208, 32
    case TallyColor::Amber:
        return 0xFF00B0FFu;   // 255, 176, 0
    case TallyColor::Off:
        break;
    }
    return 0;
}
