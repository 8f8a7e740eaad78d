// DecodeState: where each of a slot's two decode buffers stands, as plain values the slot's decode
// reads and moves on; no Vulkan, no threads, so every step is unit-tested without a device.
//
// A buffer has two sides. Its input is where a grain is on its way: the pool job writing it (into
// the mapped image on the CPU path, into the compute decode's input on the GPU path), then on the
// GPU path the dispatch owed to the next frame and recorded in it. Its picture is whether the tile
// shows it. On the GPU path the two are apart: a buffer may take the next grain into its input
// while its picture is still on screen, since the dispatch that overwrites the picture is recorded
// only after the frame fence.
//
// Per frame, in loop order (GPU path):
//     endFill / endCheck      the last grain's read is over (before the feed is polled)
//     target, startFill/owe   the next grain goes to the buffer target() names
//     beginRecording          the previous frame's recording was submitted
//     recordDispatch          the owed grain's dispatch goes into this frame
//     abandonFrame            only if this frame is not submitted after all
#pragma once

#include <array>
#include <cstdint>
#include <optional>

enum class BufferInput : uint8_t {
    Free,     // nothing on its way: the next grain may go here
    Filling,  // the pool job is writing the grain
    Owed,     // GPU: a whole grain waits for its dispatch in the next frame
    Recorded, // GPU: dispatched in the frame being built
    Checking, // GPU, grain read in the ring: dispatched in the frame being built; whole only if the
              // grain still is once the dispatch has run
};

enum class BufferPicture : uint8_t {
    None,     // not on screen
    Shown,    // on screen
    Showing,  // on screen from the frame being built, which dispatched it; gone if it is abandoned
    Replaced, // on screen until the frame being built replaced it; back if that frame is abandoned
};

class DecodeState {
public:
    using Buffer = uint8_t; // 0 or 1

    BufferInput input(Buffer b) const { return m_input[b]; }
    BufferPicture picture(Buffer b) const { return m_picture[b]; }
    // The buffer the next grain goes to: the one not on screen, and never one whose dispatch is
    // still owed.
    Buffer target() const;
    // The buffer on screen (from this frame on), if one has a picture.
    std::optional<Buffer> shown() const { return find(BufferPicture::Shown, BufferPicture::Showing); }
    std::optional<Buffer> owed() const { return findInput(BufferInput::Owed); }
    std::optional<Buffer> filling() const { return findInput(BufferInput::Filling); }
    std::optional<Buffer> checking() const { return findInput(BufferInput::Checking); }

    // A job writes b now; a refused job leaves b as it was.
    void startFill(Buffer b) { m_input[b] = BufferInput::Filling; }
    // The job's read ended. Whole: on the CPU path (dispatch false) the picture is on screen at once,
    // on the GPU path its dispatch is owed (in place of any owed before). Anything else: nothing changes.
    void endFill(bool whole, bool dispatch);
    // GPU, grain read in the ring: no job, the dispatch is owed straight away.
    void owe(Buffer b);
    // The previous frame's recording was submitted: what it dispatched is on screen for good.
    void beginRecording();
    // The owed dispatch goes into this frame. inRing: it reads the grain in the ring, which is
    // known whole only once it ran (endCheck); else the picture is on screen with this frame.
    void recordDispatch(bool inRing);
    // The owed dispatch can no longer be recorded (its ring is gone).
    void dropOwed();
    // The dispatch that read the ring has run: whole puts its picture on screen.
    void endCheck(bool whole);
    // The frame being built is not submitted: its dispatch is owed again and the tile shows what it
    // showed before.
    void abandonFrame();
    // These buffers are being replaced by new ones: nothing more is on its way, whatever is on
    // screen stays until the new buffers have a picture.
    void retire();

    bool operator==(const DecodeState&) const = default;

private:
    std::optional<Buffer> findInput(BufferInput state) const;
    std::optional<Buffer> find(BufferPicture a, BufferPicture b) const;
    void show(Buffer b); // b alone on screen

    std::array<BufferInput, 2> m_input{BufferInput::Free, BufferInput::Free};
    std::array<BufferPicture, 2> m_picture{BufferPicture::None, BufferPicture::None};
};
