/*
 * Turns SDL key and mouse events into changes of the operator's state, plus requests for what this
 * code can't do itself, such as saving or quitting. An event goes through operatorEvent first, and
 * what comes out is passed to applyOperatorEvent, which sends it to the key or the click rules.
 * Those rules work only on OperatorState and the given OperatorContext, so they run without a
 * window. The selected slot and the full-screen slot are kept in step, so that leaving full-screen
 * lands on the tile last shown.
 */
#include "app/control/OperatorInput.h"

#include <algorithm>

namespace {

void leaveFullScreen(OperatorState& state) {
    state.fullScreenSlot.reset();
}

// With a tile already full-screen the slot argument is ignored: the call only goes back to the
// grid, and the selection stays as it was.
void toggleFullScreen(OperatorState& state, uint32_t slot) {
    if (state.fullScreenSlot) {
        leaveFullScreen(state);
    } else {
        state.fullScreenSlot = slot;
        state.selected = slot;
    }
}

std::optional<SelectionMove> arrowMove(OperatorKey key) {
    switch (key) {
    case OperatorKey::Left:
        return SelectionMove::Left;
    case OperatorKey::Right:
        return SelectionMove::Right;
    case OperatorKey::Up:
        return SelectionMove::Up;
    case OperatorKey::Down:
        return SelectionMove::Down;
    default:
        return std::nullopt;
    }
}

// Full-screen, the arrows step through the slots: right and down to the next, left and up to the
// previous, round from the last to the first.
void stepFullScreen(OperatorState& state, SelectionMove move, uint32_t slotCount) {
    // The clamp covers a full-screen slot left beyond a wall that has since shrunk: slot 8 with 4
    // slots counts as 3. slotCount must not be 0, or the subtraction wraps and the modulo divides
    // by zero; applyKey returns before that.
    const uint32_t current = std::min(*state.fullScreenSlot, slotCount - 1);
    const bool forward = move == SelectionMove::Right || move == SelectionMove::Down;
    // Adding slotCount before subtracting keeps the unsigned value from wrapping below zero: with
    // 4 slots, left from 0 gives (0 + 4 - 1) % 4 = 3, and right from 3 gives 4 % 4 = 0.
    const uint32_t next = forward ? (current + 1) % slotCount : (current + slotCount - 1) % slotCount;
    state.fullScreenSlot = next;
    state.selected = next;
}

// The order of the tests is the rule. Ctrl+S, Tab, Escape and F11 work even while the panel has
// the keyboard; whatever comes after the panelHasKeyboard test is left to the panel then. Help and
// the digits need no slots, so they come before the slotCount test.
OperatorRequest applyKey(OperatorState& state, const OperatorEvent& event, const OperatorContext& context) {
    if (event.key == OperatorKey::S) {
        return event.ctrl ? OperatorRequest::SaveLayout : OperatorRequest::None;
    }
    if (event.key == OperatorKey::Tab) {
        state.browserOpen = !state.browserOpen;
        return OperatorRequest::None;
    }
    if (event.key == OperatorKey::Escape) {
        // Inside the browser, Escape leaves the browser; only on the wall does it end the viewer.
        if (state.browserOpen) {
            state.browserOpen = false;
            return OperatorRequest::None;
        }
        return OperatorRequest::Quit;
    }
    if (event.key == OperatorKey::F11) {
        return OperatorRequest::ToggleWindowFullScreen;
    }
    if (context.panelHasKeyboard) {
        return OperatorRequest::None;
    }
    if (event.key == OperatorKey::Help) {
        return OperatorRequest::ToggleHelp;
    }
    if (event.key == OperatorKey::Digit) {
        return event.digit >= 1 && event.digit <= 9 ? OperatorRequest::ChoosePreset : OperatorRequest::None;
    }
    if (context.slotCount == 0) {
        return OperatorRequest::None;
    }
    if (const std::optional<SelectionMove> move = arrowMove(event.key)) {
        if (state.fullScreenSlot) {
            stepFullScreen(state, *move, context.slotCount);
        } else {
            state.selected = moveSelection(state.selected, *move, context.layout);
            state.selectionShown = true;
        }
    } else if (event.key == OperatorKey::Enter) {
        toggleFullScreen(state, state.selected);
    } else if (event.key == OperatorKey::Backspace) {
        leaveFullScreen(state);
    }
    return OperatorRequest::None;
}

void applyClick(OperatorState& state, const OperatorEvent& event, const OperatorContext& context) {
    if (context.panelHasMouse) {
        return;
    }
    // The hit test uses the view built from the same state and layout as the wall, so a
    // full-screen tile is hit as such and not as its grid cell.
    const WallView view = operatorWallView(state, context.layout);
    const std::optional<uint32_t> slot =
        wallTileAt(event.x, event.y, view, context.width, context.height, context.slotCount);
    // Even counts toggle, so four quick clicks enter full-screen and leave it again. The first
    // click of a pair arrives with a count of 1 and has already selected the tile.
    if (event.clicks >= 2 && event.clicks % 2 == 0) {
        // Back to the grid from anywhere; into full-screen only from a tile.
        if (state.fullScreenSlot || slot) {
            toggleFullScreen(state, slot.value_or(state.selected));
        }
    } else if (slot && !state.fullScreenSlot) {
        state.selected = *slot;
        state.selectionShown = true;
    }
}

}  // namespace

OperatorRequest applyOperatorEvent(OperatorState& state, const OperatorEvent& event, const OperatorContext& context) {
    if (event.kind == OperatorEvent::Kind::Key) {
        return applyKey(state, event, context);
    }
    applyClick(state, event, context);
    return OperatorRequest::None;
}

WallView operatorWallView(const OperatorState& state, const Layout& layout) {
    return WallView{layout, state.fullScreenSlot};
}

std::span<const OperatorKeyHelp> operatorKeyHelp() {
    // Static storage keeps the returned span valid after the call.
    static constexpr OperatorKeyHelp Keys[] = {
        {"click, arrow keys", "select a tile"},
        {"double-click, Enter", "show the tile full-screen; again, or Backspace, to return"},
        {"arrow keys (full-screen)", "the next or previous slot"},
        {"Tab", "open or close the flow browser"},
        {"1-9", "choose a preset layout"},
        {"Ctrl+S", "save the layout"},
        {"F11", "full-screen window on or off"},
        {"? or F1", "show or hide these keys"},
        {"Escape", "close the flow browser; on the wall, quit"},
    };
    return Keys;
}

bool operatorOnlyEvent(const SDL_Event& event) {
    // The release is claimed as well as the press, so the panel doesn't get half a keystroke.
    return (event.type == SDL_EVENT_KEY_DOWN || event.type == SDL_EVENT_KEY_UP) && event.key.key == SDLK_TAB;
}

std::optional<OperatorEvent> operatorEvent(const SDL_Event& event) {
    if (event.type == SDL_EVENT_MOUSE_BUTTON_DOWN) {
        if (event.button.button != SDL_BUTTON_LEFT) {
            return std::nullopt;
        }
        OperatorEvent click;
        click.kind = OperatorEvent::Kind::Click;
        click.x = event.button.x;
        click.y = event.button.y;
        click.clicks = event.button.clicks;
        return click;
    }
    if (event.type != SDL_EVENT_KEY_DOWN) {
        return std::nullopt;
    }
    OperatorEvent key;
    const bool arrow = event.key.key == SDLK_LEFT || event.key.key == SDLK_RIGHT || event.key.key == SDLK_UP ||
                       event.key.key == SDLK_DOWN;
    // Arrows may repeat, so holding one keeps moving the selection.
    if (event.key.repeat && !arrow) {
        return std::nullopt; // a held Enter or Tab must not flicker between states
    }
    key.ctrl = (event.key.mod & SDL_KMOD_CTRL) != 0;
    // '?' is Shift and '/' on many layouts, whose key code may come unshifted.
    if (event.key.key == SDLK_QUESTION || (event.key.key == SDLK_SLASH && (event.key.mod & SDL_KMOD_SHIFT) != 0)) {
        key.key = OperatorKey::Help;
        return key;
    }
    switch (event.key.key) {
    case SDLK_LEFT:
        key.key = OperatorKey::Left;
        break;
    case SDLK_RIGHT:
        key.key = OperatorKey::Right;
        break;
    case SDLK_UP:
        key.key = OperatorKey::Up;
        break;
    case SDLK_DOWN:
        key.key = OperatorKey::Down;
        break;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        key.key = OperatorKey::Enter;
        break;
    case SDLK_BACKSPACE:
        key.key = OperatorKey::Backspace;
        break;
    case SDLK_TAB:
        key.key = OperatorKey::Tab;
        break;
    case SDLK_S:
        key.key = OperatorKey::S;
        break;
    case SDLK_1:
    case SDLK_2:
    case SDLK_3:
    case SDLK_4:
    case SDLK_5:
    case SDLK_6:
    case SDLK_7:
    case SDLK_8:
    case SDLK_9:
        if (key.ctrl) {
            return std::nullopt;
        }
        key.key = OperatorKey::Digit;
        // The key codes of 1 to 9 are consecutive, so SDLK_3 - SDLK_1 + 1 gives 3.
        key.digit = static_cast<uint32_t>(event.key.key - SDLK_1) + 1;
        break;
    case SDLK_ESCAPE:
        key.key = OperatorKey::Escape;
        break;
    case SDLK_F11:
        key.key = OperatorKey::F11;
        break;
    case SDLK_F1:
        key.key = OperatorKey::Help;
        break;
    default:
        return std::nullopt;
    }
    return key;
}
