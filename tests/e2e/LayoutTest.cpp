// A preset layout on screen: colour bars in the big tile with the centre marker on them, a clock at
// a fixed time in a small one; then keys 1 and 7 switch the layout at run time and the bars stay
// with their slot.
#include "E2eSupport.h"

#include "app/render/ClockFace.h"
#include "app/render/TileLabels.h"
#include "app/wall/WallLayout.h"

#include <algorithm>

using namespace e2e;
using namespace std::chrono_literals;

namespace {

class LayoutTest : public ViewerFixture {
protected:
    void key(const std::string& name) {
        const std::string id = windowId();
        ASSERT_FALSE(id.empty()) << "no window" << describe();
        runTool({"xdotool", "windowfocus", "--sync", id}, m_x->display());
        runTool({"xdotool", "key", name}, m_x->display());
    }
};

Box boxOf(const LabelRect& r) {
    return {r.x0, r.y0, r.x1, r.y1};
}

// The brightest pixel within a pixel of (x, y): a one- or two-pixel line drawn there.
int brightness(const Screenshot& shot, double x, double y) {
    int best = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const Rgb c = shot.at(int(x) + dx, int(y) + dy);
            best = std::max(best, std::min({int(c.r), int(c.g), int(c.b)}));
        }
    }
    return best;
}

// Half way along a hand.
std::pair<double, double> midway(const ClockStroke& hand) {
    return {(hand.x0 + hand.x1) / 2.0, (hand.y0 + hand.y1) / 2.0};
}

} // namespace

TEST_F(LayoutTest, APresetWithAClockAndMarkersThenSwitchedByKey) {
    Layout layout;
    ASSERT_TRUE(layoutFromPreset("1+5", 1, 1, layout));
    const WallView view{layout, std::nullopt};
    // 03:00:45: the hour hand by 3, the minute hand by 12, the second hand at 9, nothing at 6.
    Process& viewer = startViewer({"--layout", "1+5", "--feed", "0", "smpte", "--feed", "5", "clock", "--markers",
                                   "centre", "--fps-cap", "10"},
                                  GRIDLUME_BUILD_DIR, true, {{"GRIDLUME_CLOCK_TIME", "10845"}, {"TZ", "UTC"}});
    const LabelRect big = wallTileRect(0, view, ScreenWidth, ScreenHeight);
    const Box bars = pictureBox(boxOf(big));
    const LabelRect clockTile = wallTileRect(5, view, ScreenWidth, ScreenHeight);
    const float captionTop =
        placeTileLabel(clockTile, captionFontSize(clockTile.x1 - clockTile.x0, clockTile.y1 - clockTile.y0)).band.y0;
    const ClockFaceGeometry face =
        clockFace({clockTile.x0, clockTile.y0, clockTile.x1, captionTop}, ClockTime{3, 0, 45, 1970, 1, 1, 4}, false);
    const double cx = (bars.x0 + bars.x1) / 2.0;
    const double cy = (bars.y0 + bars.y1) / 2.0;
    const double arm = (bars.y1 - bars.y0) * 0.05;
    const std::optional<Screenshot> shot = screenshotWhen([&](const Screenshot& s) {
        return showsBars(s, bars) && brightness(s, midway(face.hour).first, midway(face.hour).second) > 200;
    });
    ASSERT_TRUE(shot) << describe();
    EXPECT_GT(brightness(*shot, midway(face.minute).first, midway(face.minute).second), 200) << "minute hand";
    const Rgb second = shot->at(int(face.cx - face.radius * 0.5), int(face.cy));
    EXPECT_GT(second.r, 200) << "second hand " << second;
    EXPECT_LT(second.b, 120) << "second hand " << second;
    EXPECT_LT(brightness(*shot, face.cx, face.cy + face.radius * 0.5), 60) << "nothing at 6";
    EXPECT_LT(brightness(*shot, face.cx + face.radius * 0.35, face.cy + face.radius * 0.35), 60) << "nothing at 4:30";
    // The centre cross, light grey over the bars, and the bars themselves beside it.
    const Rgb onCross = shot->at(int(cx - arm / 2), int(cy));
    EXPECT_GT(std::min({onCross.r, onCross.g, onCross.b}), 120) << onCross;
    EXPECT_TRUE(near(shot->at(int(cx - arm / 2), int(cy) - 4), Bars[3])) << shot->at(int(cx - arm / 2), int(cy) - 4);

    // Key 1: the 2x2 grid; slot 1 keeps its bars in its smaller tile.
    key("1");
    ASSERT_TRUE(viewer.waitForOutput("WALL grid=2x2\n", 30s)) << describe();
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        return showsBars(s, pictureBox(tileBox(0, 2, 2, ScreenWidth, ScreenHeight)));
    })) << describe();
    // Key 7: picture-in-picture, the bars over the whole window.
    key("7");
    ASSERT_TRUE(viewer.waitForOutput("WALL layout=pip tiles=2\n", 30s)) << describe();
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        return showsBars(s, pictureBox(tileBox(0, 1, 1, ScreenWidth, ScreenHeight)));
    })) << describe();
    key("Escape");
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

// A caption above or below takes its band from the picture: the picture is fitted to the rest of the
// tile, and the band's row where the picture would have been is the band's, not the picture's.
TEST_F(LayoutTest, CaptionsAboveAndBelowThePicture) {
    const std::string config = m_tempDir + "/captions.json";
    std::ofstream(config) << R"({"grid": "1x2", "captionPosition": "above", "caption": "{slot}",
        "feeds": [{"kind": "smpte"}, {"kind": "smpte", "captionPosition": "below"}]})";
    Process& viewer = startViewer({"--config", config, "--fps-cap", "10"});
    const WallView view{gridLayout(1, 2), std::nullopt};
    struct Expect {
        LabelRect tile, picture;
        float bandY; // the middle of the caption band
    };
    std::vector<Expect> slots;
    for (const auto& [slot, position] : {std::pair{0u, CaptionPosition::Above}, std::pair{1u, CaptionPosition::Below}}) {
        const LabelRect tile = wallTileRect(slot, view, ScreenWidth, ScreenHeight);
        const float band = captionBandHeight(captionFontSize(tile.x1 - tile.x0, tile.y1 - tile.y0));
        slots.push_back({tile, letterboxRect(pictureArea(tile, position), 16.0f / 9.0f),
                         position == CaptionPosition::Above ? tile.y0 + band / 2 : tile.y1 - band / 2});
    }
    const std::optional<Screenshot> shot = screenshotWhen([&](const Screenshot& s) {
        return std::all_of(slots.begin(), slots.end(),
                           [&](const Expect& e) { return showsBars(s, boxOf(e.picture)); });
    });
    ASSERT_TRUE(shot) << describe();
    for (const Expect& e : slots) {
        // Smaller than the tile's full height, and nothing of it under the band.
        EXPECT_LT(e.picture.y1 - e.picture.y0, e.tile.y1 - e.tile.y0 - 20.0f);
        // Bars under the band would show through it at a third of their brightness.
        const Rgb c = shot->at(int((e.picture.x0 + e.picture.x1) / 2), int(e.bandY));
        EXPECT_LT(std::max({c.r, c.g, c.b}), 30) << "band at " << e.bandY << ": " << c;
    }
    key("Escape");
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}
