/*
 * Checks the drawn "NO SIGNAL" card pixel by pixel: diagonal stripes, block glyphs and the
 * placement of the text. The expected glyphs are kept as strings, and textBox reduces a frame to
 * the bounds of its text-coloured pixels so that placement can be compared as one value. Drawing
 * is lazy: the frame version is 0 until getFrame runs, then 1, and configure sets it back to 0. A
 * test must therefore call getFrame before it looks at pixels.
 */
#include "feeds/NoSignalFeed.h"

#include "FeedTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const uint32_t Even = rgb(18, 20, 24);
const uint32_t Odd = rgb(12, 14, 18);
// Must differ from both stripe colours, because the tests recognise text by exact colour equality.
const uint32_t Text = rgb(210, 215, 225);

// "NO SIGNAL" in the 5 x 7 font, one character per glyph cell column.
const std::vector<std::string> CardGlyphs = {
    "#...#..###.........####.#####..###..#...#..###..#....",
    "##..#.#...#.......#.......#...#...#.##..#.#...#.#....",
    "#.#.#.#...#.......#.......#...#.....#.#.#.#...#.#....",
    "#..##.#...#........###....#...#.###.#..##.#####.#....",
    "#...#.#...#...........#...#...#...#.#...#.#...#.#....",
    "#...#.#...#...........#...#...#...#.#...#.#...#.#....",
    "#...#..###........####..#####..###..#...#.#...#.#####",
};

// Starts inverted (minimum above maximum), so the first text pixel sets all four edges. A frame
// without text leaves it inverted, which matches none of the expected boxes.
struct Box {
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0; // inclusive
    bool operator==(const Box&) const = default;
};

// Lets gtest print readable bounds when a box comparison fails.
std::ostream& operator<<(std::ostream& os, const Box& b)
{
    return os << "x " << b.x0 << ".." << b.x1 << ", y " << b.y0 << ".." << b.y1;
}

Box textBox(const VideoFrame& f)
{
    Box box;
    for (uint32_t y = 0; y < f.height; ++y) {
        for (uint32_t x = 0; x < f.width; ++x) {
            if (pixelAt(f, x, y) == Text) {
                box.x0 = std::min(box.x0, x);
                box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x);
                box.y1 = std::max(box.y1, y);
            }
        }
    }
    return box;
}

TEST(NoSignalFeed, DrawsOnceOnTheFirstGetFrame)
{
    NoSignalFeed feed(0, 512, 288);
    EXPECT_EQ(feed.frameVersion(), 0u);
    const VideoFrame* first = &feed.getFrame(0);
    EXPECT_EQ(feed.frameVersion(), 1u);
    // Neither small counters nor the largest 32-bit value may cause a redraw.
    for (uint32_t counter : {0u, 1u, 6u, 0xFFFFFFFFu}) {
        EXPECT_EQ(&feed.getFrame(counter), first);
        EXPECT_EQ(feed.frameVersion(), 1u);
    }
    EXPECT_EQ(feed.status(), FeedRuntimeStatus::NoSignal);
    EXPECT_EQ(feed.displayName(), "NO SIGNAL");
    EXPECT_EQ(feed.sourceInfo(), "");
    EXPECT_FALSE(feed.hasV210());
}

TEST(NoSignalFeed, StripesAndGlyphsOfThe512Card)
{
    NoSignalFeed feed(3, 512, 288);
    const VideoFrame& f = feed.getFrame(0);
    ASSERT_EQ(f.width, 512u);
    ASSERT_EQ(f.height, 288u);
    ASSERT_EQ(f.pixels.size(), 512u * 288u);

    // The stripe index is (x + y) / 18, rounded down, and its parity picks the colour: 17 gives 0
    // (even), 18 gives 1 (odd), 36 gives 2 (even).
    EXPECT_EQ(pixelAt(f, 0, 0), Even);
    EXPECT_EQ(pixelAt(f, 17, 0), Even);
    EXPECT_EQ(pixelAt(f, 18, 0), Odd);
    EXPECT_EQ(pixelAt(f, 36, 0), Even);
    EXPECT_EQ(pixelAt(f, 0, 18), Odd);   // stripes run along x + y
    EXPECT_EQ(pixelAt(f, 9, 9), Odd);
    EXPECT_EQ(pixelAt(f, 511, 287), ((511 + 287) / 18) % 2 == 0 ? Even : Odd);

    // Left column of the N: one 5 x 5 block at (123, 126).
    for (uint32_t y = 126; y <= 130; ++y) {
        for (uint32_t x = 123; x <= 127; ++x) {
            EXPECT_EQ(pixelAt(f, x, y), Text) << x << "," << y;
        }
    }
    // The pixels just left of, above and right of the block must be background, which pins its
    // edges exactly.
    EXPECT_NE(pixelAt(f, 122, 126), Text);
    EXPECT_NE(pixelAt(f, 123, 125), Text);
    EXPECT_NE(pixelAt(f, 128, 126), Text);

    // Every glyph cell: block centres spell the card, and each block is solid.
    std::vector<std::string> drawn(7, std::string(53, '.'));
    size_t textPixels = 0;
    for (uint32_t row = 0; row < 7; ++row) {
        for (uint32_t col = 0; col < 53; ++col) {
            // Nine 5-wide glyphs with eight gaps make 53 columns, or 265 pixels at scale 5. The
            // left edge is (512 - 265) / 2 = 123 and the top (288 - 35) / 2 = 126, rounded down;
            // adding 2 reaches a block's centre.
            const uint32_t centre = pixelAt(f, 123 + col * 5 + 2, 126 + row * 5 + 2);
            drawn[row][col] = centre == Text ? '#' : '.';
        }
    }
    EXPECT_EQ(drawn, CardGlyphs);
    for (uint32_t p : f.pixels) {
        textPixels += p == Text;
        ASSERT_TRUE(p == Text || p == Even || p == Odd);
    }
    size_t glyphBits = 0;
    for (const std::string& row : CardGlyphs) {
        glyphBits += size_t(std::count(row.begin(), row.end(), '#'));
    }
    // Each set cell covers 5 x 5 = 25 pixels, so a hole in a block or stray text elsewhere changes
    // the total.
    EXPECT_EQ(textPixels, glyphBits * 25);
}

TEST(NoSignalFeed, TextPlacementScalesAndClips)
{
    // At scale 3 the text is 159 x 21, so on 320 x 180 it starts at x (320 - 159) / 2 = 80 and
    // ends at 80 + 158 = 238.
    const struct {
        uint32_t w, h;
        Box box;
    } cases[] = {
        {512, 288, {123, 126, 387, 160}},   // scale 5, centred
        {1920, 1080, {827, 522, 1091, 556}},
        {320, 180, {80, 79, 238, 99}},      // narrower than 512: scale 3
        {511, 288, {176, 133, 334, 153}},
        {100, 50, {0, 14, 99, 34}},         // wider than the frame: from x 0, clipped on the right
        {512, 20, {123, 0, 367, 19}},       // taller than the frame: from y 0, rows 4-6 cut off
    };
    for (const auto& c : cases) {
        NoSignalFeed feed(0, c.w, c.h);
        const VideoFrame& f = feed.getFrame(0);
        ASSERT_EQ(f.pixels.size(), size_t(c.w) * c.h);
        EXPECT_EQ(textBox(f), c.box) << c.w << "x" << c.h;
    }
}

TEST(NoSignalFeed, ConfigureResizesAndRedrawsOnNextGetFrame)
{
    NoSignalFeed feed(0, 512, 288);
    feed.getFrame(0);
    feed.configure(1, 320, 180);
    // Resizing alone draws nothing; the version returns to 0 until the next getFrame.
    EXPECT_EQ(feed.frameVersion(), 0u);
    const VideoFrame& f = feed.getFrame(5);
    EXPECT_EQ(feed.frameVersion(), 1u);
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 180u);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(textBox(f), (Box{80, 79, 238, 99}));
}

} // namespace
