// The two decode buffers of a slot through the frame sequences the loop drives: what the tile shows
// and where the next grain goes after each step.
#include "app/wall/DecodeState.h"

#include <gtest/gtest.h>

namespace {

using B = DecodeState::Buffer;

TEST(DecodeState, CpuPathShowsAWholeGrainAtOnceAndKeepsThePictureOfATornOne) {
    DecodeState state;
    EXPECT_FALSE(state.shown());
    EXPECT_EQ(state.target(), B{0});
    state.startFill(0);
    EXPECT_EQ(state.filling(), B{0});
    state.endFill(true, false);
    EXPECT_EQ(state.shown(), B{0});
    EXPECT_FALSE(state.filling());
    EXPECT_EQ(state.target(), B{1});

    state.startFill(1);
    state.endFill(false, false); // torn: the tile keeps buffer 0
    EXPECT_EQ(state.shown(), B{0});
    EXPECT_EQ(state.target(), B{1});
    state.startFill(1);
    state.endFill(true, false);
    EXPECT_EQ(state.shown(), B{1});
    EXPECT_EQ(state.picture(0), BufferPicture::None);
    EXPECT_EQ(state.target(), B{0});
}

// The steady GPU copy path: the grain copied last frame is dispatched while the next one is copied
// into the input of the buffer on screen.
TEST(DecodeState, GpuCopyDispatchesTheOwedGrainWhileTheNextFillsTheOtherInput) {
    DecodeState state;
    state.startFill(0);
    state.endFill(true, true);
    EXPECT_EQ(state.owed(), B{0});
    EXPECT_FALSE(state.shown()); // not before its dispatch
    state.beginRecording();
    state.recordDispatch(false);
    EXPECT_EQ(state.shown(), B{0});
    EXPECT_FALSE(state.owed());

    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        const B on = *state.shown();
        const B next = state.target();
        EXPECT_NE(next, on);
        state.startFill(next);
        state.endFill(true, true);
        // The following grain goes to the buffer still on screen: only its input is written.
        EXPECT_EQ(state.target(), on);
        state.startFill(on);
        EXPECT_EQ(state.shown(), on);
        state.beginRecording();
        state.recordDispatch(false);
        EXPECT_EQ(state.shown(), next);
        state.endFill(false, true); // that grain came out torn
    }
}

TEST(DecodeState, AnAbandonedFrameOwesItsDispatchAgainAndShowsWhatItShowedBefore) {
    DecodeState state;
    state.startFill(0);
    state.endFill(true, true);
    state.beginRecording();
    state.recordDispatch(false);
    state.startFill(1);
    state.endFill(true, true);
    state.beginRecording();
    state.recordDispatch(false);
    ASSERT_EQ(state.shown(), B{1});
    EXPECT_EQ(state.picture(0), BufferPicture::Replaced);

    state.abandonFrame();
    EXPECT_EQ(state.shown(), B{0});
    EXPECT_EQ(state.owed(), B{1});
    EXPECT_EQ(state.target(), B{0});

    // A newer grain completed before the dispatch was recorded again takes its place.
    state.startFill(0);
    state.endFill(true, true);
    EXPECT_EQ(state.owed(), B{0});
    EXPECT_EQ(state.input(1), BufferInput::Free);
    state.beginRecording();
    state.recordDispatch(false);
    EXPECT_EQ(state.shown(), B{0});
    state.abandonFrame(); // a buffer on screen and dispatched again stays on screen
    EXPECT_EQ(state.shown(), B{0});
    EXPECT_EQ(state.owed(), B{0});
}

TEST(DecodeState, AGrainReadInTheRingShowsOnlyOnceFoundWholeAfterItsDispatch) {
    DecodeState state;
    state.owe(state.target());
    state.beginRecording();
    state.recordDispatch(true);
    EXPECT_EQ(state.checking(), B{0});
    EXPECT_FALSE(state.shown());
    state.endCheck(true);
    EXPECT_EQ(state.shown(), B{0});
    EXPECT_FALSE(state.checking());

    state.owe(state.target());
    state.beginRecording();
    state.recordDispatch(true);
    state.endCheck(false); // rewritten while the dispatch read it
    EXPECT_EQ(state.shown(), B{0});
    EXPECT_EQ(state.input(1), BufferInput::Free);

    state.owe(state.target());
    state.beginRecording();
    state.recordDispatch(true);
    state.abandonFrame();
    EXPECT_EQ(state.owed(), B{1});
    EXPECT_FALSE(state.checking());
    state.dropOwed(); // its ring went meanwhile
    EXPECT_FALSE(state.owed());
    EXPECT_EQ(state.shown(), B{0});
}

TEST(DecodeState, RetiredBuffersKeepTheirPictureAndOweNothing) {
    DecodeState state;
    state.startFill(0);
    state.endFill(true, true);
    state.beginRecording();
    state.recordDispatch(false);
    state.startFill(1);
    state.endFill(true, true);
    state.retire();
    EXPECT_EQ(state.shown(), B{0});
    EXPECT_FALSE(state.owed());
    EXPECT_FALSE(state.filling());
    state.abandonFrame(); // nothing of the retired buffers is in a frame any more
    EXPECT_EQ(state.shown(), B{0});
    EXPECT_FALSE(state.owed());
}

} // namespace
