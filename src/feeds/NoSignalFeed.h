// NoSignalFeed: the static card of a slot with nothing to show (dark diagonal stripes, "NO SIGNAL"
// in a blocky 5 x 7 font). Drawn once, on the first getFrame.
#pragma once

#include "feeds/IVideoFeed.h"

#include <cstdint>

class NoSignalFeed : public IVideoFeed {
public:
    // feedIndex is accepted for symmetry with the other slots; every slot shows the same card.
    NoSignalFeed(uint32_t feedIndex, uint32_t frameWidth, uint32_t frameHeight);

    // Resizes the frame to zeros and has the next getFrame draw the card anew.
    void configure(uint32_t feedIndex, uint32_t frameWidth, uint32_t frameHeight);

    const VideoFrame& getFrame(uint32_t frameCounter) override;
    FeedRuntimeStatus status() const override { return FeedRuntimeStatus::NoSignal; }
    std::string displayName() const override { return "NO SIGNAL"; }
    uint64_t frameVersion() const override { return version; }

private:
    static void fillNoSignalFrame(VideoFrame& target);
    // Draws text at originX, originY in scale x scale blocks; clipped at the right and bottom edges.
    static void drawText(VideoFrame& target, const char* text, uint32_t originX, uint32_t originY,
                         uint32_t scale, RgbColor color);
    // Row bits of the built-in glyph (bit 4 leftmost); 0 for characters without a glyph.
    static uint8_t glyphRows(char c, uint32_t row);

    bool generated = false;
    uint64_t version = 0;
    VideoFrame frame;
};
