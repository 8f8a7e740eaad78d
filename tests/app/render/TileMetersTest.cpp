// The meters' geometry and colours as flat rectangles: where a reading's bar ends, its zones, the
// marks, the hold, pairs past eight channels, and where they sit in the tile.
#include "app/render/TileMeters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const LabelRect Tile{960.0f, 0.0f, 1440.0f, 270.0f}; // a tile of a 4x4 wall at 1920x1080
constexpr float BandTop = 246.0f;

// Builds a live reading with one channel per entry of levels. A channel without a hold value gets
// MeterFloorDb, which draws no hold line, so tests that pass no holds can count segments alone.
AudioLevels live(std::vector<float> levels, std::vector<float> holds = {}) {
    AudioLevels l;
    l.state = AudioState::Live;
    l.channels = static_cast<uint32_t>(levels.size());
    for (size_t c = 0; c < levels.size(); ++c) {
        l.levelDb[c] = levels[c];
        l.holdDb[c] = c < holds.size() ? holds[c] : MeterFloorDb;
    }
    return l;
}

bool inside(const FlatRect& r, const LabelRect& area) {
    return r.x0 >= area.x0 && r.x1 <= area.x1 && r.y0 >= area.y0 && r.y1 <= area.y1;
}

TEST(TileMeters, TheyStandAtTheTilesRightSideAboveTheCaption) {
    for (const bool loudness : {false, true}) {
        const MeterPlacement p = placeTileMeters(Tile, BandTop, 8, loudness, 16.0f);
        EXPECT_EQ(p.bars, 8u);
        EXPECT_FALSE(p.pairs);
        EXPECT_LT(p.area.x1, Tile.x1);
        EXPECT_GT(p.area.x0, Tile.x0 + (Tile.x1 - Tile.x0) * 0.75f) << "a narrow strip at the side";
        EXPECT_GT(p.area.y0, Tile.y0);
        // With loudness on, its 16 pixel line has to fit under the meters too, so they may reach
        // no lower than 246 - 16 = 230.
        EXPECT_LE(p.area.y1 + (loudness ? 16.0f : 0.0f), BandTop) << "clear of the caption and the loudness line";
        std::vector<FlatRect> rects;
        // Holds at 0 dB put their lines at the very top of the scale, where they would stick out
        // of the area first.
        appendMeterRects(p, live(std::vector<float>(8, -3.0f), std::vector<float>(8, 0.0f)), rects);
        for (const FlatRect& r : rects) EXPECT_TRUE(inside(r, p.area));
    }
    EXPECT_EQ(placeTileMeters(Tile, BandTop, 0, false, 16.0f).bars, 0u);
    const MeterPlacement sixteen = placeTileMeters(Tile, BandTop, 16, false, 16.0f);
    EXPECT_EQ(sixteen.bars, 8u);
    EXPECT_TRUE(sixteen.pairs);
    // An odd count rounds up: nine channels make four pairs and a bar for the ninth alone.
    EXPECT_EQ(placeTileMeters(Tile, BandTop, 9, false, 16.0f).bars, 5u);
}

TEST(TileMeters, AReadingFillsItsZonesUpToItsLevel) {
    const MeterPlacement p = placeTileMeters(Tile, BandTop, 1, false, 16.0f);
    struct Case {
        float db;
        std::vector<uint32_t> colors; // the bar's segments, bottom up
    };
    // A zone's colour appears only once the reading passes its lower bound: -18 is still all
    // green, -12 adds yellow, and -3 is past -9 and adds red. -70 lies under the scale and draws
    // nothing.
    const std::vector<Case> cases = {
        {-70.0f, {}},
        {-30.0f, {MeterGreenColor}},
        {-18.0f, {MeterGreenColor}},
        {-12.0f, {MeterGreenColor, MeterYellowColor}},
        {-3.0f, {MeterGreenColor, MeterYellowColor, MeterRedColor}},
        {0.0f, {MeterGreenColor, MeterYellowColor, MeterRedColor}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        std::vector<FlatRect> rects;
        appendMeterRects(p, live({c.db}), rects);
        // Background and the two marks first.
        ASSERT_EQ(rects.size(), 3 + c.colors.size());
        EXPECT_EQ(rects[0].color, MeterBackColor);
        EXPECT_FLOAT_EQ(rects[1].y0, std::round(meterY(p.scale, -18.0f)));
        EXPECT_FLOAT_EQ(rects[2].y0, std::round(meterY(p.scale, -9.0f)));
        for (size_t i = 0; i < c.colors.size(); ++i) {
            EXPECT_EQ(rects[3 + i].color, c.colors[i]);
            // y grows downwards, so a segment's foot is y1. The first one stands on the foot of
            // the scale; for i = 1, rects[4].y1 must equal rects[3].y0, the top of the segment
            // below.
            EXPECT_FLOAT_EQ(rects[3 + i].y1, i == 0 ? p.scale.y1 : rects[2 + i].y0) << "segments meet";
        }
        if (!c.colors.empty()) {
            EXPECT_FLOAT_EQ(rects.back().y0, meterY(p.scale, c.db)) << "the bar ends at the reading";
        }
    }
    // -60 dBFS at the foot of the scale, 0 at its top, halfway at -30.
    EXPECT_FLOAT_EQ(meterY(p.scale, -60.0f), p.scale.y1);
    EXPECT_FLOAT_EQ(meterY(p.scale, 0.0f), p.scale.y0);
    EXPECT_FLOAT_EQ(meterY(p.scale, -30.0f), (p.scale.y0 + p.scale.y1) / 2.0f);
    // Readings over 0 are clamped to the top.
    EXPECT_FLOAT_EQ(meterY(p.scale, 6.0f), p.scale.y0);
}

TEST(TileMeters, HoldsPairsAndALostFlow) {
    const MeterPlacement two = placeTileMeters(Tile, BandTop, 2, false, 16.0f);
    std::vector<FlatRect> rects;
    appendMeterRects(two, live({-40.0f, -40.0f}, {-6.0f, MeterFloorDb}), rects);
    // Background, marks, one green segment each, one hold line on the first bar in red.
    ASSERT_EQ(rects.size(), 3u + 3u);
    // Rectangles come bar by bar: 3 is the first bar's segment, 4 its hold line, 5 the second
    // bar's segment. The hold at -6 is above -9, hence red although the bar itself is green.
    EXPECT_EQ(rects[4].color, MeterRedColor);
    EXPECT_NEAR(rects[4].y1, meterY(two.scale, -6.0f) + 1.0f, 1.0f);
    EXPECT_LT(rects[4].x1, rects[5].x0) << "the second bar stands right of the first";

    // Past eight channels a bar shows the louder of its pair.
    const MeterPlacement ten = placeTileMeters(Tile, BandTop, 10, false, 16.0f);
    std::vector<float> levels(10, -70.0f);
    // Channels 8 and 9 share the fifth bar. Only the second of them is above the floor, so a bar
    // that read just the first would stay empty.
    levels[9] = -30.0f;
    rects.clear();
    appendMeterRects(ten, live(levels), rects);
    ASSERT_EQ(rects.size(), 4u);
    EXPECT_GT(rects[3].x0, ten.area.x1 - ten.barWidth - 2.0f * ten.gap) << "on the last bar";

    AudioLevels lost;
    lost.state = AudioState::Lost;
    rects.clear();
    appendMeterRects(two, lost, rects);
    EXPECT_EQ(rects.size(), 3u) << "an empty scale";
}

TEST(TileMeters, LoudnessText) {
    AudioLevels l;
    l.momentaryLufs = -23.04f;
    // This must round to -19.0; cutting off the digits would give -18.9.
    l.shortTermLufs = -18.96f;
    EXPECT_EQ(loudnessText(l), "M -23.0 S -19.0 LUFS");
    // A value at the floor prints as -inf, and the other figure keeps its number.
    l.momentaryLufs = MeterFloorDb;
    EXPECT_EQ(loudnessText(l), "M -inf S -19.0 LUFS");
}

} // namespace
