// OperatorInput: what the operator's keys and clicks do to the wall — select a tile (arrow keys or a
// click, the selection then marked), full-screen it (Enter or a double-click), step through the
// slots full-screen (arrow keys) and back to the grid (Enter, a double-click or Backspace), toggle
// the flow browser (Tab), choose a preset layout (keys 1-9), save the layout (Ctrl+S), show the
// keys (? or F1), toggle a full-screen window (F11) and quit (Escape, which in the open browser
// closes the browser instead). The decisions are plain functions of the state, the event and the wall's geometry; operatorEvent() is
// the thin translation from SDL, and the caller carries out the requests.
#pragma once

#include "app/wall/WallLayout.h"

#include <SDL3/SDL.h>

#include <cstdint>
#include <optional>
#include <span>

enum class OperatorKey : uint32_t { Left, Right, Up, Down, Enter, Backspace, Tab, S, Digit, Escape, F11, Help };

struct OperatorEvent {
    enum class Kind : uint32_t { Key, Click };
    Kind kind = Kind::Key;
    OperatorKey key = OperatorKey::Enter; // Key
    bool ctrl = false;                    // Key: a Ctrl key held
    uint32_t digit = 0;                   // Digit: 1-9
    float x = 0.0f, y = 0.0f;             // Click: window pixels
    uint32_t clicks = 1;                  // Click: 2 for a double-click
};

struct OperatorState {
    uint32_t selected = 0;
    bool selectionShown = false;            // marked once the operator has selected a tile
    std::optional<uint32_t> fullScreenSlot;
    bool browserOpen = false;
    bool operator==(const OperatorState&) const = default;
};

// The wall as the event finds it.
struct OperatorContext {
    Layout layout = gridLayout(1, 1);
    uint32_t slotCount = 0;
    float width = 0.0f; // window pixels
    float height = 0.0f;
    bool panelHasKeyboard = false; // the browser panel is typing or navigating: only Tab and Ctrl+S are ours
    bool panelHasMouse = false;    // the pointer is over the panel: clicks are its own
};

// ChoosePreset: the preset numbered by the event's digit.
enum class OperatorRequest : uint32_t { None, SaveLayout, ChoosePreset, Quit, ToggleWindowFullScreen, ToggleHelp };

// Applies one event to state; returns what the caller must do beyond that.
OperatorRequest applyOperatorEvent(OperatorState& state, const OperatorEvent& event, const OperatorContext& context);
// The wall the renderer draws for state.
WallView operatorWallView(const OperatorState& state, const Layout& layout);

// The keys and what they do, in the order the on-screen help lists them.
struct OperatorKeyHelp {
    const char* keys;
    const char* does;
};
std::span<const OperatorKeyHelp> operatorKeyHelp();

// The event as the operator's input, or nothing for every event that is not.
std::optional<OperatorEvent> operatorEvent(const SDL_Event& event);
// Whether the event is the wall's alone and the panel (ImGui) must not see it: Tab, which opens and
// closes the panel and so must not also move the focus inside it.
bool operatorOnlyEvent(const SDL_Event& event);
