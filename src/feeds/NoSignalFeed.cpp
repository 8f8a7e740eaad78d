/*
 * Paints a striped card with centred text into a CPU pixel buffer once and hands out that same
 * buffer from then on. Configuring sizes the buffer and marks it undrawn; the next getFrame lays
 * down the stripes, draws the text over them and raises the version, and later calls return
 * without touching a pixel. The feed index and the frame counter have no influence on the picture.
 */
#include "feeds/NoSignalFeed.h"

namespace {

constexpr RgbColor StripeEven{18, 20, 24};
constexpr RgbColor StripeOdd{12, 14, 18};
constexpr RgbColor TextColor{210, 215, 225};
constexpr uint32_t StripeWidth = 18;
constexpr const char* CardText = "NO SIGNAL";
// 9 cells of 6 columns, minus the empty column after the last glyph.
constexpr uint32_t CardTextColumns = 53;
constexpr uint32_t GlyphHeight = 7;
constexpr uint32_t CellColumns = 6;

struct Glyph {
    char c;
    uint8_t rows[GlyphHeight];
};

// Only the letters the card needs.
constexpr Glyph Glyphs[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0E}},
    {'I', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x1F}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
};

} // namespace

NoSignalFeed::NoSignalFeed(uint32_t feedIndex, uint32_t frameWidth, uint32_t frameHeight)
{
    configure(feedIndex, frameWidth, frameHeight);
}

void NoSignalFeed::configure(uint32_t /*feedIndex*/, uint32_t frameWidth, uint32_t frameHeight)
{
    generated = false;
    // Counting restarts here, so the first card drawn after a configure carries version 1.
    version = 0;
    frame.width = frameWidth;
    frame.height = frameHeight;
    frame.pixels.resize(size_t(frameWidth) * frameHeight);
}

const VideoFrame& NoSignalFeed::getFrame(uint32_t /*frameCounter*/)
{
    if (!generated) {
        fillNoSignalFrame(frame);
        generated = true;
        ++version;
    }
    return frame;
}

void NoSignalFeed::fillNoSignalFrame(VideoFrame& target)
{
    const uint32_t w = target.width;
    const uint32_t h = target.height;
    target.pixels.resize(size_t(w) * h);
    const uint32_t even = packRgba8(StripeEven);
    const uint32_t odd = packRgba8(StripeOdd);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Pixels with equal x + y share a colour, which makes the stripes diagonal: sums 0 to
            // 17 take the even colour, 18 to 35 the odd one, then it repeats.
            target.pixels[size_t(y) * w + x] = ((x + y) / StripeWidth) % 2 == 0 ? even : odd;
        }
    }

    // At 512 pixels wide the scale is 5, so the text measures 265 x 35 and starts at x = 123; one
    // pixel narrower, it drops to 159 x 21.
    const uint32_t scale = w >= 512 ? 5 : 3;
    const uint32_t textW = CardTextColumns * scale;
    const uint32_t textH = GlyphHeight * scale;
    // Without the comparison the unsigned subtraction would wrap on a frame narrower than the
    // text. Such a frame starts the text at 0 and leaves the rest to the clipping in drawText.
    const uint32_t originX = w > textW ? (w - textW) / 2 : 0;
    const uint32_t originY = h > textH ? (h - textH) / 2 : 0;
    drawText(target, CardText, originX, originY, scale, TextColor);
}

void NoSignalFeed::drawText(VideoFrame& target, const char* text, uint32_t originX, uint32_t originY,
                            uint32_t scale, RgbColor color)
{
    const uint32_t packed = packRgba8(color);
    for (uint32_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == ' ') {
            continue;
        }
        // i counts skipped spaces too, so they still take up a cell: the S at index 3 starts 18
        // columns in, 90 pixels at scale 5.
        const uint32_t cellX = originX + i * CellColumns * scale;
        for (uint32_t gy = 0; gy < GlyphHeight; ++gy) {
            const uint8_t bits = glyphRows(text[i], gy);
            for (uint32_t gx = 0; gx < 5; ++gx) {
                // Column 0 tests bit 4 and column 4 tests bit 0; the sixth column of a cell is
                // never visited and stays as the gap between letters.
                if ((bits & (1u << (4 - gx))) == 0) {
                    continue;
                }
                for (uint32_t sy = 0; sy < scale; ++sy) {
                    const uint32_t py = originY + gy * scale + sy;
                    if (py >= target.height) {
                        continue;
                    }
                    for (uint32_t sx = 0; sx < scale; ++sx) {
                        const uint32_t px = cellX + gx * scale + sx;
                        if (px < target.width) {
                            target.pixels[size_t(py) * target.width + px] = packed;
                        }
                    }
                }
            }
        }
    }
}

uint8_t NoSignalFeed::glyphRows(char c, uint32_t row)
{
    if (row >= GlyphHeight) {
        return 0;
    }
    for (const Glyph& glyph : Glyphs) {
        if (glyph.c == c) {
            return glyph.rows[row];
        }
    }
    // A character without a glyph draws nothing but keeps its cell.
    return 0;
}
