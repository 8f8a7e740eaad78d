/*
 * Moves two buffers through their input and picture states so that a new grain never disturbs what
 * the tile shows until its replacement is settled. Each step looks up the buffer in the state it
 * expects and does nothing if there is none, so calls without pending work are harmless. Pictures
 * switched by a frame still being built keep enough state for abandonFrame to undo them.
 */
#include "app/wall/DecodeState.h"

// With 0 on screen and 1 owed this returns 0: the waiting grain is kept until a newer one has
// fully arrived. With nothing owed or shown it returns 0.
DecodeState::Buffer DecodeState::target() const {
    if (const std::optional<Buffer> o = owed()) {
        return Buffer(1 - *o);
    }
    return shown() == Buffer{0} ? Buffer{1} : Buffer{0};
}

std::optional<DecodeState::Buffer> DecodeState::findInput(BufferInput state) const {
    for (Buffer b = 0; b < 2; ++b) {
        if (m_input[b] == state) {
            return b;
        }
    }
    return std::nullopt;
}

std::optional<DecodeState::Buffer> DecodeState::find(BufferPicture a, BufferPicture b) const {
    for (Buffer i = 0; i < 2; ++i) {
        if (m_picture[i] == a || m_picture[i] == b) {
            return i;
        }
    }
    return std::nullopt;
}

void DecodeState::show(Buffer b) {
    m_picture[b] = BufferPicture::Shown;
    m_picture[1 - b] = BufferPicture::None;
}

void DecodeState::endFill(bool whole, bool dispatch) {
    const std::optional<Buffer> f = filling();
    if (!f) {
        return;
    }
    // Freed first, so a grain that failed leaves both pictures and an older owed dispatch
    // untouched.
    m_input[*f] = BufferInput::Free;
    if (!whole) {
        return;
    }
    if (!dispatch) {
        show(*f);
        return;
    }
    // The newer grain supersedes the older one, leaving a single dispatch for owed() to find.
    if (m_input[1 - *f] == BufferInput::Owed) {
        m_input[1 - *f] = BufferInput::Free;
    }
    m_input[*f] = BufferInput::Owed;
}

void DecodeState::owe(Buffer b) {
    m_input[b] = BufferInput::Owed;
}

void DecodeState::beginRecording() {
    for (Buffer b = 0; b < 2; ++b) {
        if (m_input[b] == BufferInput::Recorded) {
            m_input[b] = BufferInput::Free;
        }
        if (m_picture[b] == BufferPicture::Showing) {
            m_picture[b] = BufferPicture::Shown;
        } else if (m_picture[b] == BufferPicture::Replaced) {
            m_picture[b] = BufferPicture::None;
        }
    }
}

void DecodeState::recordDispatch(bool inRing) {
    const std::optional<Buffer> o = owed();
    if (!o) {
        return;
    }
    const Buffer b = *o;
    // The picture states wait for endCheck, so a grain overwritten during the read never counts as
    // shown.
    if (inRing) {
        m_input[b] = BufferInput::Checking;
        return;
    }
    m_input[b] = BufferInput::Recorded;
    // With 0 shown and 1 owed, 1 becomes Showing and 0 Replaced, so shown() already answers 1. A
    // buffer dispatched over its own visible picture simply stays Shown.
    if (m_picture[b] != BufferPicture::Shown) {
        m_picture[b] = BufferPicture::Showing;
        if (m_picture[1 - b] == BufferPicture::Shown) {
            m_picture[1 - b] = BufferPicture::Replaced;
        }
    }
}

void DecodeState::dropOwed() {
    if (const std::optional<Buffer> o = owed()) {
        m_input[*o] = BufferInput::Free;
    }
}

void DecodeState::endCheck(bool whole) {
    const std::optional<Buffer> c = checking();
    if (!c) {
        return;
    }
    m_input[*c] = BufferInput::Free;
    if (whole) {
        show(*c);
    }
}

void DecodeState::abandonFrame() {
    for (Buffer b = 0; b < 2; ++b) {
        if (m_input[b] == BufferInput::Recorded || m_input[b] == BufferInput::Checking) {
            m_input[b] = BufferInput::Owed;
        }
        if (m_picture[b] == BufferPicture::Showing) {
            m_picture[b] = BufferPicture::None;
        } else if (m_picture[b] == BufferPicture::Replaced) {
            m_picture[b] = BufferPicture::Shown;
        }
    }
}

void DecodeState::retire() {
    // Settles the pictures first, so a half-made switch ends with one buffer Shown; clearing the
    // inputs then turns a late endFill or endCheck into a no-op.
    beginRecording();
    m_input = {BufferInput::Free, BufferInput::Free};
}
