/*
 * Checks operator input in its two stages: SDL events become operator events, and operator events
 * change the selection, full-screen slot and browser state or come back as a request for the
 * caller. The first test skips SDL and plays a scripted session of hand-built events through
 * applyOperatorEvent, where each step depends on the state before it. The second covers the
 * translation alone, including the events that must yield nothing.
 */
#include "app/control/OperatorInput.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Leaves the kind at its default, which the session relies on being taken as a key press; only
// click() sets another kind.
OperatorEvent key(OperatorKey k, bool ctrl = false) {
    OperatorEvent event;
    event.key = k;
    event.ctrl = ctrl;
    return event;
}

OperatorEvent digit(uint32_t n) {
    OperatorEvent event = key(OperatorKey::Digit);
    event.digit = n;
    return event;
}

// The position is in the same pixels as the 1280 x 720 size given in the context. A count of 1
// selects a tile, and 2 also switches full screen.
OperatorEvent click(float x, float y, uint32_t clicks) {
    OperatorEvent event;
    event.kind = OperatorEvent::Kind::Click;
    event.x = x;
    event.y = y;
    event.clicks = clicks;
    return event;
}

// One operator's session on a 2x2 wall at 1280x720, step by step.
TEST(OperatorInput, SessionOfSelectionFullScreenBrowserAndSave) {
    struct Step {
        const char* what;
        OperatorEvent event;
        // Decides who owns a click while the browser is open. Two steps click the same point,
        // (100, 100): with this set the selection stays at slot 1, without it slot 0 is selected.
        bool panelHasMouse;
        OperatorState expected; // selected, selectionShown, fullScreenSlot, browserOpen
        OperatorRequest request = OperatorRequest::None;
    };
    // Order matters, since each row starts from the state the row above expects. Arrows mean
    // different things in the two views: in the grid Up goes from slot 2 to slot 0, one row up,
    // while in full screen all four step by one slot and wrap, so Up from 0 gives 3. An open
    // browser keeps arrows, Enter and digits for itself, but Tab, Escape and Ctrl+S still act.
    // Rows that expect a request expect the state unchanged, as carrying it out is left to the
    // caller.
    const std::vector<Step> steps = {
        {"click tile 2", click(700, 100, 1), false, {1, true, std::nullopt, false}},
        {"click in a gap", click(640, 100, 1), false, {1, true, std::nullopt, false}},
        {"double-click tile 3", click(100, 500, 2), false, {2, true, 2u, false}},
        {"right steps to the next slot full-screen", key(OperatorKey::Right), false, {3, true, 3u, false}},
        {"down from the last comes round to the first", key(OperatorKey::Down), false, {0, true, 0u, false}},
        {"up from the first goes round to the last", key(OperatorKey::Up), false, {3, true, 3u, false}},
        {"left steps back", key(OperatorKey::Left), false, {2, true, 2u, false}},
        {"double-click anywhere returns", click(1200, 50, 2), false, {2, true, std::nullopt, false}},
        {"a double-click in a gap stays in the grid", click(640, 100, 2), false, {2, true, std::nullopt, false}},
        {"up", key(OperatorKey::Up), false, {0, true, std::nullopt, false}},
        {"right", key(OperatorKey::Right), false, {1, true, std::nullopt, false}},
        {"enter", key(OperatorKey::Enter), false, {1, true, 1u, false}},
        {"enter again returns", key(OperatorKey::Enter), false, {1, true, std::nullopt, false}},
        {"enter", key(OperatorKey::Enter), false, {1, true, 1u, false}},
        {"backspace returns", key(OperatorKey::Backspace), false, {1, true, std::nullopt, false}},
        {"backspace in the grid", key(OperatorKey::Backspace), false, {1, true, std::nullopt, false}},
        {"tab opens the browser", key(OperatorKey::Tab), false, {1, true, std::nullopt, true}},
        {"the panel keeps its arrows", key(OperatorKey::Left), false, {1, true, std::nullopt, true}},
        {"and its enter", key(OperatorKey::Enter), false, {1, true, std::nullopt, true}},
        {"a click on the panel is its own", click(100, 100, 1), true, {1, true, std::nullopt, true}},
        {"a click beside it selects", click(100, 100, 1), false, {0, true, std::nullopt, true}},
        {"ctrl+s with the panel open", key(OperatorKey::S, true), false, {0, true, std::nullopt, true},
         OperatorRequest::SaveLayout},
        {"tab closes it", key(OperatorKey::Tab), false, {0, true, std::nullopt, false}},
        {"s alone", key(OperatorKey::S), false, {0, true, std::nullopt, false}},
        {"ctrl+s in the grid", key(OperatorKey::S, true), false, {0, true, std::nullopt, false},
         OperatorRequest::SaveLayout},
        {"? shows the keys", key(OperatorKey::Help), false, {0, true, std::nullopt, false},
         OperatorRequest::ToggleHelp},
        {"F11 asks for a full-screen window", key(OperatorKey::F11), false, {0, true, std::nullopt, false},
         OperatorRequest::ToggleWindowFullScreen},
        {"a digit chooses a preset", digit(3), false, {0, true, std::nullopt, false}, OperatorRequest::ChoosePreset},
        {"tab opens the browser", key(OperatorKey::Tab), false, {0, true, std::nullopt, true}},
        {"the panel keeps its digits", digit(3), false, {0, true, std::nullopt, true}},
        {"escape in the browser closes it", key(OperatorKey::Escape), false, {0, true, std::nullopt, false}},
        {"escape on the wall quits", key(OperatorKey::Escape), false, {0, true, std::nullopt, false},
         OperatorRequest::Quit},
    };
    OperatorState state;
    for (const Step& step : steps) {
        // Built afresh for each step, because browserOpen has to be the value from before the
        // event: it settles whether Enter belongs to the panel or to the wall.
        const OperatorContext context{gridLayout(2, 2), 4, 1280.0f, 720.0f, state.browserOpen, step.panelHasMouse};
        EXPECT_EQ(applyOperatorEvent(state, step.event, context), step.request) << step.what;
        // 99 stands for no full-screen slot in the failure text; the slots here run from 0 to 3.
        EXPECT_EQ(state, step.expected) << step.what << ": selected " << state.selected << " full "
                                        << state.fullScreenSlot.value_or(99) << " browser " << state.browserOpen;
        // Without this, one wrong step would make the later ones fail too.
        state = step.expected; // each step starts from where the script says it is
    }
}

TEST(OperatorInput, SdlEventsTranslateAndRepeatsOfTogglesAreDropped) {
    // This one event is altered step by step through the test, so a field keeps its value until it
    // is set again. The left Ctrl set below stays on for Enter, the arrow and Escape, and for the
    // copies that don't replace it.
    SDL_Event event{};
    event.type = SDL_EVENT_KEY_DOWN;
    event.key.key = SDLK_S;
    event.key.mod = SDL_KMOD_LCTRL;
    // Asserted, not expected, because the next lines dereference the optional, which is undefined
    // when it is empty.
    ASSERT_TRUE(operatorEvent(event));
    EXPECT_EQ(operatorEvent(event)->key, OperatorKey::S);
    EXPECT_TRUE(operatorEvent(event)->ctrl);

    event.key.key = SDLK_RETURN;
    // Still set when the arrow is tried next, so both keys are tested as repeats: Enter is dropped
    // and Down passes.
    event.key.repeat = true;
    EXPECT_FALSE(operatorEvent(event)) << "a held Enter toggles once";
    event.key.key = SDLK_DOWN;
    EXPECT_TRUE(operatorEvent(event)) << "a held arrow keeps moving";
    event.key.key = SDLK_ESCAPE;
    event.key.repeat = false;
    ASSERT_TRUE(operatorEvent(event));
    EXPECT_EQ(operatorEvent(event)->key, OperatorKey::Escape) << "the browser has its say before the loop quits";
    struct Key {
        SDL_Keycode code;
        SDL_Keymod mod;
        OperatorKey key;
    };
    // Help can arrive as F1, as the question mark's own keycode, or as slash with Shift held. Left
    // and right Shift each appear once, so a test for a single Shift bit would fail here.
    for (const Key& k : {Key{SDLK_F11, SDL_KMOD_NONE, OperatorKey::F11}, Key{SDLK_F1, SDL_KMOD_NONE, OperatorKey::Help},
                         Key{SDLK_QUESTION, SDL_KMOD_LSHIFT, OperatorKey::Help},
                         Key{SDLK_SLASH, SDL_KMOD_RSHIFT, OperatorKey::Help}}) {
        SDL_Event press = event;
        press.key.key = k.code;
        press.key.mod = k.mod;
        ASSERT_TRUE(operatorEvent(press)) << k.code;
        EXPECT_EQ(operatorEvent(press)->key, k.key) << k.code;
    }
    SDL_Event three = event;
    three.key.key = SDLK_3;
    // Clears the Ctrl copied from the shared event; with it the digit would be refused, as the
    // check further down shows.
    three.key.mod = SDL_KMOD_NONE;
    ASSERT_TRUE(operatorEvent(three));
    EXPECT_EQ(operatorEvent(three)->key, OperatorKey::Digit);
    EXPECT_EQ(operatorEvent(three)->digit, 3u);
    three.key.mod = SDL_KMOD_LCTRL;
    EXPECT_FALSE(operatorEvent(three)) << "Ctrl+3 is no preset";
    SDL_Event slash = event;
    slash.key.key = SDLK_SLASH;
    slash.key.mod = SDL_KMOD_NONE;
    EXPECT_FALSE(operatorEvent(slash)) << "'/' alone is no key of ours";
    // Tab toggles the panel and nothing else: the panel never sees it, pressed or released.
    EXPECT_FALSE(operatorOnlyEvent(event));
    // Tab must be claimed on release as well as on press, so the same key is tried with both event
    // types. Enter is tried as a release only.
    event.key.key = SDLK_TAB;
    EXPECT_TRUE(operatorOnlyEvent(event));
    event.type = SDL_EVENT_KEY_UP;
    EXPECT_TRUE(operatorOnlyEvent(event));
    event.key.key = SDLK_RETURN;
    EXPECT_FALSE(operatorOnlyEvent(event)) << "Enter also chooses in the panel";
    event.type = SDL_EVENT_KEY_DOWN;

    SDL_Event button{};
    // The click count comes from SDL with the press, so a double-click is one event with clicks at
    // 2, and the position passes through unrounded.
    button.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    button.button.button = SDL_BUTTON_LEFT;
    button.button.clicks = 2;
    button.button.x = 12.5f;
    button.button.y = 40.0f;
    const std::optional<OperatorEvent> doubleClick = operatorEvent(button);
    ASSERT_TRUE(doubleClick);
    EXPECT_EQ(doubleClick->kind, OperatorEvent::Kind::Click);
    EXPECT_EQ(doubleClick->clicks, 2u);
    EXPECT_EQ(doubleClick->x, 12.5f);
    // Only the button differs from the accepted event above, so the refusal is due to the right
    // button alone.
    button.button.button = SDL_BUTTON_RIGHT;
    EXPECT_FALSE(operatorEvent(button));
}

}  // namespace
