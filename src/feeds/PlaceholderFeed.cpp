/*
 * Draws moving diagonal-free stripes into one buffer the feed owns, and only once enough loop
 * frames have passed; calls in between return that buffer untouched, with its version unchanged.
 */
#include "feeds/PlaceholderFeed.h"

namespace {

constexpr RgbColor BorderColor{255, 80, 255};
constexpr RgbColor StripeEven{40, 40, 60};
constexpr RgbColor StripeOdd{10, 10, 20};
constexpr uint32_t BorderWidth = 4;
constexpr uint32_t StripeWidth = 16;

} // namespace

PlaceholderFeed::PlaceholderFeed(uint32_t frameWidth, uint32_t frameHeight)
{
    frame.width = frameWidth;
    frame.height = frameHeight;
    frame.pixels.assign(size_t(frameWidth) * frameHeight, 0u);
}

const VideoFrame& PlaceholderFeed::getFrame(uint32_t frameCounter)
{
    // Unsigned difference, so the counter's wrap at 2^32 does not stall the animation.
    if (lastGeneratedFrame != 0xFFFFFFFFu &&
        frameCounter - lastGeneratedFrame < MxlPlaceholderUpdateIntervalFrames) {
        return frame;
    }
    ++animationFrame;
    lastGeneratedFrame = frameCounter;
    ++version;

    const uint32_t w = frame.width;
    const uint32_t h = frame.height;
    const uint32_t border = packRgba8(BorderColor);
    const uint32_t even = packRgba8(StripeEven);
    const uint32_t odd = packRgba8(StripeOdd);
    for (uint32_t y = 0; y < h; ++y) {
        // Adding on the left avoids h - BorderWidth, which would wrap for a frame under 4 rows;
        // such a frame is all border.
        const bool borderRow = y < BorderWidth || y + BorderWidth >= h;
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t pixel;
            if (borderRow || x < BorderWidth || x + BorderWidth >= w) {
                pixel = border;
            } else {
                // Stripes move one pixel left per redraw: at animationFrame 1 the first odd column
                // is x = 15 (16 / 16 = 1), at 2 it is x = 14.
                pixel = ((x + animationFrame) / StripeWidth) % 2 == 0 ? even : odd;
            }
            frame.pixels[size_t(y) * w + x] = pixel;
        }
    }
    return frame;
}
