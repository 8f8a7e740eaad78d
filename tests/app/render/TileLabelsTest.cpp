/*
 * Checks the captions, alarm frames and tally marks laid over the tiles, first as plain functions
 * and then as drawn output. The function tests feed tables of cases to the text, colour, font size
 * and placement helpers and compare the results exactly or within a small tolerance. The drawing
 * tests fill a list of stub feeds, run one ImGui frame without a window and reduce its draw lists
 * to one bounding box and vertex count per colour. Those boxes are then held against rectangles
 * from the same placement helpers, so a colour stands for the thing drawn in it.
 */
#include "app/render/TileLabels.h"

#include "app/monitor/Alarms.h"
#include "gpu/TileLayout.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

TEST(TileLabels, NameAndColourTables) {
    struct Row {
        uint32_t status;
        const char* caption;
        const char* keyword;
        uint32_t color;
    };
    // Colours are packed the way ImGui reads them by default, alpha in the top byte, then blue,
    // green and red: ERROR's 0xFF5050FF is opaque with red FF and green and blue 50. The last two
    // rows lie outside the named states and must give the same result as state 0.
    const std::vector<Row> rows = {
        {0, "NO SIGNAL", "nosignal", 0xFFF0E6E1u},     {1, "PLACEHOLDER", "placeholder", 0xFFFFA573u},
        {2, "BARS", "bars", 0xFF46CDF5u},              {3, "CONNECTING", "connecting", 0xFF46A5FFu},
        {4, "LIVE", "live", 0xFF73EB46u},              {5, "RECONNECTING", "reconnecting", 0xFF46A5FFu},
        {6, "ERROR", "error", 0xFF5050FFu},            {7, "NO SIGNAL", "nosignal", 0xFFF0E6E1u},
        {0xFFFFFFFFu, "NO SIGNAL", "nosignal", 0xFFF0E6E1u},
    };
    for (const Row& row : rows) {
        const auto status = static_cast<FeedRuntimeStatus>(row.status);
        EXPECT_STREQ(feedRuntimeStatusDisplayName(status), row.caption) << row.status;
        EXPECT_STREQ(feedRuntimeStatusName(status), row.keyword) << row.status;
        EXPECT_EQ(tileLabelColor(status), row.color) << row.status;
    }
}

TEST(TileLabels, Text) {
    // Slots count from 0 but are shown from 1, and an empty description falls back to the state
    // word.
    EXPECT_EQ(tileLabelText(0, FeedRuntimeStatus::NoSignal, ""), "1: NO SIGNAL");
    EXPECT_EQ(tileLabelText(1, FeedRuntimeStatus::Bars, ""), "2: BARS");
    EXPECT_EQ(tileLabelText(15, FeedRuntimeStatus::Live, "Cam 1 1920x1080 50 fps"), "16: Cam 1 1920x1080 50 fps");
    EXPECT_EQ(tileLabelText(2, static_cast<FeedRuntimeStatus>(42), ""), "3: NO SIGNAL");
    // An operator's label wins over the description and the state word.
    EXPECT_EQ(tileLabelText(0, FeedRuntimeStatus::Live, "Cam 1 1920x1080@50p", "STUDIO A"), "1: STUDIO A");
    EXPECT_EQ(tileLabelText(3, FeedRuntimeStatus::Connecting, "", "CAM 4"), "4: CAM 4");
    // A name cannot start a new line of its own or drive anything with escapes.
    EXPECT_EQ(tileLabelText(0, FeedRuntimeStatus::Live, "Cam\n3: FAKE-LABEL"), "1: Cam?3: FAKE-LABEL");
    // Only the escape and bell bytes are replaced, one question mark each; the printable rest of
    // the sequence stays, harmless without its escape byte.
    EXPECT_EQ(tileLabelText(0, FeedRuntimeStatus::Live, "x", "\x1b[2Jy\a"), "1: ?[2Jy?");
}

TEST(TileLabels, CaptionTemplates) {
    CaptionFields live;
    live.slot = 2;
    live.status = FeedRuntimeStatus::Live;
    live.sourceInfo = "Cam 3 1920x1080 50 fps";
    live.width = 1920;
    live.height = 1080;
    live.rate = 50.0;
    live.timecode = "10:00:00:00";
    // 60000/1001 is 59.94005..., which the template row below expects as 59.94.
    CaptionFields labelled = live;
    labelled.label = "STUDIO A";
    labelled.rate = 60000.0 / 1001.0;
    labelled.alarm = "FROZEN 6s";
    CaptionFields idle; // nothing known: the numbers are left empty, the name is the state word
    idle.status = FeedRuntimeStatus::Connecting;
    CaptionFields hostile = live;
    hostile.label = "Cam\n1: FAKE";
    struct Row {
        const char* pattern;
        const CaptionFields* fields;
        const char* text;
    };
    // {name} takes the label, else the description, else the state word, while {label} stays empty
    // without a label. Doubled braces stand for one literal brace: in "{{slot}} {slot}}}" the
    // first part becomes the text {slot}, the second field closes at its first brace, and the
    // remaining pair gives the final one.
    const std::vector<Row> rows = {
        {"{slot}: {name} {width}x{height}@{rate}", &live, "3: Cam 3 1920x1080 50 fps 1920x1080@50"},
        {"{slot}: {name} {width}x{height}@{rate}", &labelled, "3: STUDIO A 1920x1080@59.94"},
        {"{slot}: {name} {width}x{height}@{rate}", &idle, "1: CONNECTING x@"},
        {"[{label}] {state} {alarm}", &labelled, "[STUDIO A] LIVE FROZEN 6s"},
        {"[{label}] {alarm}", &live, "[] "},
        {"{timecode}|{latency}|", &live, "10:00:00:00||"},
        {"{{slot}} {slot}}}", &live, "{slot} 3}"},
        {"no fields", &live, "no fields"},
        {"{name}", &hostile, "Cam?1: FAKE"},
        {"bad {field}\x1b", &live, "bad {field}?"}, // refused at start-up; shown as written, sanitized
    };
    for (const Row& row : rows) {
        EXPECT_EQ(expandCaptionTemplate(row.pattern, *row.fields), row.text) << row.pattern;
    }
    // Rates are cut to two decimals without trailing zeros, so 25 has no point and 12.5 keeps one
    // digit. Zero, negative and infinite rates give empty text; 1.0 / 0.0 is the infinity here.
    for (const auto& [rate, text] : std::vector<std::pair<double, const char*>>{
             {25.0, "25"}, {30000.0 / 1001.0, "29.97"}, {12.5, "12.5"}, {0.0, ""}, {-1.0, ""}, {1.0 / 0.0, ""}}) {
        EXPECT_EQ(captionRateText(rate), text) << rate;
    }
}

TEST(TileLabels, AnAlarmCaptionKeepsTheSourcesNameAndCutsTheNameBeforeTheAlarm) {
    EXPECT_EQ(tileAlarmLabelText(0, "STALLED 12s"), "1: STALLED 12s");
    EXPECT_EQ(tileAlarmLabelText(3, "LOST 2s (no such flow)", "CAM\n4"), "4: CAM?4 - LOST 2s (no such flow)");

    // Ten units a byte, so a width of 250 holds 25 characters and the cases can be counted by
    // hand.
    const TextMeasure measure = [](std::string_view text) { return 10.0f * static_cast<float>(text.size()); };
    struct Case {
        std::string name;
        float width;
        std::string caption;
    };
    // At 250, the prefix "3: ", the separator and the alarm take 3 + 3 + 9 of 25 characters,
    // leaving 10 for the name: seven plus the dots, and the space at the cut is dropped, giving
    // "Camera...". At 150 those same parts use up all 15 characters, so the name goes together
    // with its separator.
    const std::vector<Case> cases = {
        {"Camera 1", 300, "3: Camera 1 - FROZEN 6s"},
        {"Camera 1 in studio B", 250, "3: Camera... - FROZEN 6s"}, // the name gives way, the alarm stays
        {"Camera 1", 150, "3: FROZEN 6s"},                           // no room for a name at all
        {"Camera 1", 100, "3: FROZ..."},                             // nor for the whole alarm
        {"", 300, "3: FROZEN 6s"},
    };
    for (const Case& c : cases) {
        const std::string fitted = fitAlarmCaption(2, "FROZEN 6s", c.name, c.width, measure);
        EXPECT_EQ(fitted, c.caption) << c.name << " in " << c.width;
        EXPECT_LE(measure(fitted), c.width);
    }
}

// The alarm frame goes round the picture the tile quad shows, whatever the source's shape.
TEST(TileLabels, LetterboxRectIsWhereTheQuadPutsThePicture) {
    const LabelRect tile{100.0f, 50.0f, 736.0f, 406.0f}; // 636 x 356, a hair wider than 16:9
    const float tileAspect = (tile.x1 - tile.x0) / (tile.y1 - tile.y0);
    // The aspects reach every branch of the fit: 4:3 and 1:1 leave bars at the sides, 2.4 leaves
    // them above and below, and the tile's own aspect leaves none. 16:9 is just under the tile's
    // 636/356 = 1.787, so its side bars are only about 1.5 pixels wide.
    for (const float srcAspect : {16.0f / 9.0f, 4.0f / 3.0f, 2.4f, 1.0f, tileAspect}) {
        std::vector<Vertex> quad = makeQuad(-1.0f, -1.0f, 1.0f, 1.0f);
        updateUvForAspectRatio(quad.data(), 0, srcAspect, tileAspect);
        // Maps the quad's -1 to 1 range onto the tile's pixels, -1 to the left edge and 1 to the
        // right. The vertices 0 and 2 read below are opposite corners, enough to fix the whole
        // rectangle.
        const auto toX = [&](float ndc) { return tile.x0 + (ndc + 1.0f) / 2.0f * (tile.x1 - tile.x0); };
        const auto toY = [&](float ndc) { return tile.y0 + (ndc + 1.0f) / 2.0f * (tile.y1 - tile.y0); };
        const LabelRect picture = letterboxRect(tile, srcAspect);
        EXPECT_NEAR(picture.x0, toX(quad[0].pos[0]), 0.01f) << srcAspect;
        EXPECT_NEAR(picture.y0, toY(quad[0].pos[1]), 0.01f) << srcAspect;
        EXPECT_NEAR(picture.x1, toX(quad[2].pos[0]), 0.01f) << srcAspect;
        EXPECT_NEAR(picture.y1, toY(quad[2].pos[1]), 0.01f) << srcAspect;
    }
}

TEST(TileLabels, SanitisedText) {
    struct Case {
        std::string in, out;
    };
    // A well-formed control character becomes one question mark however many bytes it has, while
    // malformed UTF-8 gives one for each byte: C2 85 turns into one, the overlong E0 80 AF into
    // three. ED A0 80 would encode the surrogate U+D800, and F4 90 80 80 the value U+110000, past
    // the end of Unicode. The string with a zero byte needs its explicit length, or it would end
    // at that byte.
    const std::vector<Case> cases = {
        {"", ""},
        {"Plain 1080p50", "Plain 1080p50"},
        {"tab\there\r\n", "tab?here??"},
        {std::string("nul\0end", 7), "nul?end"},
        {"del\x7f", "del?"},
        {"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5"},
        {"c1 \xc2\x85 \xc2\x9b", "c1 ? ?"},                // NEL and CSI as UTF-8
        {"bad \xff\xfe", "bad ??"},
        {"cut \xe2\x80", "cut ??"},                          // sequence ends early
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong ?? ???"},
        {"surrogate \xed\xa0\x80", "surrogate ???"},
        {"too big \xf4\x90\x80\x80", "too big ????"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitizeCaptionText(c.in), c.out) << c.in;
    }
}

TEST(TileLabels, FontSizeScalesWithTheTile) {
    // The font size passed here is 0 because only the tile rectangle is used, and the caption size
    // is derived from that rectangle.
    auto tileOf = [](uint32_t cols, uint32_t rows, float width, float height) {
        const LabelRect t = placeTileLabel(0, cols, rows, width, height, 0.0f).tile;
        return captionFontSize(t.x1 - t.x0, t.y1 - t.y0);
    };
    struct Case {
        const char* name;
        uint32_t cols, rows;
        float width, height;
        float minimum, maximum;
    };
    // Equal bounds pin the limits: 48 is the ceiling, reached at 1920x1080 and not passed at
    // 3840x2160, and 13 is the floor. The 16x1 row has tall but narrow tiles and still gets 13, so
    // height alone does not decide the size.
    const std::vector<Case> cases = {
        {"4x4 at 1920x1080", 4, 4, 1920, 1080, 16, 17},
        {"2x2 at 1920x1080", 2, 2, 1920, 1080, 32, 34},
        {"full screen 1920x1080", 1, 1, 1920, 1080, 48, 48},
        {"full screen 3840x2160", 1, 1, 3840, 2160, 48, 48},
        {"2x2 at 1280x720", 2, 2, 1280, 720, 20, 23},
        {"4x4 at 1280x720 keeps the default", 4, 4, 1280, 720, 13, 13},
        {"16x1 narrow tiles", 16, 1, 1920, 1080, 13, 13},
        {"tiny window", 1, 1, 40, 30, 13, 13},
    };
    for (const Case& c : cases) {
        const float size = tileOf(c.cols, c.rows, c.width, c.height);
        EXPECT_GE(size, c.minimum) << c.name;
        EXPECT_LE(size, c.maximum) << c.name;
        EXPECT_EQ(size, std::floor(size)) << c.name << ": whole pixels keep glyphs sharp";
    }
    // Never smaller in a larger tile.
    for (float h = 10; h < 1200; h += 7) {
        // Both sides grow by 7 pixels a step. Equal sizes are allowed, since whole-pixel rounding
        // and the floor give neighbouring tiles the same font.
        EXPECT_LE(captionFontSize(h * 1.5f, h), captionFontSize(h * 1.5f + 7, h + 7)) << h;
    }
}

TEST(TileLabels, LongTextEndsWithAnEllipsis) {
    // One unit per byte, except 'W' (3) and each UTF-8 character's lead byte (2, its continuation 0).
    const TextMeasure measure = [](std::string_view text) {
        float width = 0;
        for (char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            width += c == 'W' ? 3.0f : byte >= 0xC0 ? 2.0f : byte >= 0x80 ? 0.0f : 1.0f;
        }
        return width;
    };
    struct Case {
        std::string text;
        float width;
        std::string out;
    };
    // The dots cost 3 units, so "1: CAMERA" in 8 leaves 5 for "1: CA", and in 7.9 only 4 whole
    // characters fit. "1: WWW" in 8 also leaves 5, but the first W would end at 6, so the cut
    // falls after the space. In the row of four accented letters, 5 units hold the prefix and
    // exactly one letter of 2.
    const std::vector<Case> cases = {
        {"1: CAM", 6, "1: CAM"},                 // exactly fits
        {"1: CAM", 100, "1: CAM"},
        {"1: CAMERA", 8, "1: CA..."},
        {"1: CAMERA", 7.9f, "1: C..."},
        {"1: WWW", 8, "1:..."},                  // the space before the dots is dropped
        {"1: W", 3, "..."},
        {"1: W", 2.5f, ""},                      // not even the dots fit
        {"", 0, ""},
        {"1: Caf\xc3\xa9s", 9, "1: Caf\xc3\xa9s"},
        {"1: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 8, "1: \xc3\xa9..."}, // never cut inside a character
        {"1: \xe2\x80\x94\xe2\x80\x94\xe2\x80\x94", 7, "1:..."},
        {std::string(60000, 'x'), 40, std::string(37, 'x') + "..."},
    };
    for (const Case& c : cases) {
        const std::string fitted = fitCaptionText(c.text, c.width, measure);
        EXPECT_EQ(fitted, c.out) << c.text.substr(0, 40) << " in " << c.width;
        EXPECT_LE(measure(fitted), c.width) << c.text.substr(0, 40);
    }

    // A huge name is measured only as far as a tile could show it, every frame.
    size_t measured = 0;
    // Adds up the bytes over all calls, so measuring the same prefix repeatedly counts each time.
    // The bound below fails a search that measures the full 60000 bytes even once.
    const TextMeasure counting = [&](std::string_view text) {
        measured += text.size();
        return measure(text);
    };
    EXPECT_EQ(fitCaptionText(std::string(60000, 'x'), 200, counting), std::string(197, 'x') + "...");
    EXPECT_LT(measured, 60000u / 4) << "bytes measured";
}

TEST(TileLabels, Placement) {
    struct Case {
        const char* name;
        uint32_t slot, cols, rows;
        float width, height, fontSize;
        LabelRect tile, band;
        float textX, textY;
    };
    // The top-right tile starts at 636 + 8 = 644. The band is the font size plus 10 but at least
    // 24, so font 20 gives 30 and the band starts at 300 - 30 = 270; the text sits 10 in from the
    // left and 5 below the band's top, at 275. The narrow case splits 79 - 7.9 into two tiles of
    // 35.55, so the second begins at 43.45.
    const std::vector<Case> cases = {
        // 2 x 2 at 1280 x 720: tiles of 636 x 356 with 8-pixel gaps; 13-pixel font gives the 24 minimum.
        {"top-left", 0, 2, 2, 1280, 720, 13, {0, 0, 636, 356}, {0, 332, 636, 356}, 10, 337},
        {"top-right", 1, 2, 2, 1280, 720, 13, {644, 0, 1280, 356}, {644, 332, 1280, 356}, 654, 337},
        {"bottom-left", 2, 2, 2, 1280, 720, 13, {0, 364, 636, 720}, {0, 696, 636, 720}, 10, 701},
        {"font 14 keeps 24", 0, 1, 1, 400, 300, 14, {0, 0, 400, 300}, {0, 276, 400, 300}, 10, 281},
        {"font 20 gives 30", 0, 1, 1, 400, 300, 20, {0, 0, 400, 300}, {0, 270, 400, 300}, 10, 275},
        // Below 80 pixels the gap is a tenth of the size: 7.9 here.
        {"narrow", 1, 2, 1, 79, 200, 13, {43.45f, 0, 79, 200}, {43.45f, 176, 79, 200}, 53.45f, 181},
        {"80 wide keeps 8", 1, 2, 1, 80, 200, 13, {44, 0, 80, 200}, {44, 176, 80, 200}, 54, 181},
    };
    for (const Case& c : cases) {
        const TileLabelPlacement p = placeTileLabel(c.slot, c.cols, c.rows, c.width, c.height, c.fontSize);
        // Both arrays must list the values in the same order, as a failure names only the index: 0
        // to 3 are the tile, 4 to 7 the band, 8 and 9 the text position.
        const float want[] = {c.tile.x0, c.tile.y0, c.tile.x1, c.tile.y1, c.band.x0, c.band.y0,
                              c.band.x1, c.band.y1, c.textX,   c.textY};
        const float got[] = {p.tile.x0, p.tile.y0, p.tile.x1, p.tile.y1, p.band.x0, p.band.y0,
                             p.band.x1, p.band.y1, p.textX,   p.textY};
        for (int i = 0; i < 10; ++i) {
            EXPECT_NEAR(got[i], want[i], 1e-3f) << c.name << " value " << i;
        }
    }
    // Above the picture the band is at the tile's top, its text inside it; below it, where it is over it.
    const LabelRect tile{644, 364, 1280, 720};
    // This overload takes the tile rectangle itself instead of a grid slot. Font 20 gives a band
    // of 30, from 364 to 394, with the text 5 below its top.
    const TileLabelPlacement above = placeTileLabel(tile, 20, CaptionPosition::Above);
    EXPECT_EQ(above.band, (LabelRect{644, 364, 1280, 394}));
    EXPECT_EQ(above.textY, 369.0f);
    EXPECT_EQ(placeTileLabel(tile, 20, CaptionPosition::Below).band, placeTileLabel(tile, 20).band);
}

// A feed with a fixed state, description and shape, which hands back the same default frame for
// any index. Its aspect defaults to 16:9, and the dimming test relies on that when it works out
// the picture's rectangle.
class CaptionFeed : public IVideoFeed {
public:
    CaptionFeed(FeedRuntimeStatus status, std::string info, float aspect = 16.0f / 9.0f)
        : m_status(status), m_info(std::move(info)), m_aspect(aspect) {}
    const VideoFrame& getFrame(uint32_t) override { return m_frame; }
    FeedRuntimeStatus status() const override { return m_status; }
    std::string sourceInfo() const override { return m_info; }
    float srcAspectRatio() const override { return m_aspect; }

private:
    FeedRuntimeStatus m_status;
    std::string m_info;
    float m_aspect;
    VideoFrame m_frame;
};

// The overlay as ImGui builds it, without a window: what each colour was drawn with, and where.
struct DrawnColour {
    // The limits start inside out, so the first point folded in by min and max sets all four.
    float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
    size_t vertices = 0;
    // Compares the floats exactly, so two drawings are equal only if every box and every vertex
    // count agrees.
    bool operator==(const DrawnColour&) const = default;
};

// Gives each test its own ImGui context, so fonts and windows added by one do not reach the next.
// A test fills m_feeds in slot order and then calls draw(), which may be called again for another
// slot or style.
class CaptionDrawing : public testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures; // as the Vulkan backend: sizes baked on demand
        // Must match the 1920x1080 that draw() passes to placeTileLabel, or the clip rectangles
        // would not line up with the expected tile.
        io.DisplaySize = ImVec2(1920, 1080);
        // ImGui asserts that time moves forward after the first frame, and several tests draw more
        // than one.
        io.DeltaTime = 1.0f / 60.0f;
        // Keeps ImGui from loading or saving its settings file, so window positions from an
        // earlier run cannot leak in.
        io.IniFilename = nullptr;
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // Colours drawn inside the tile of slot, found by the vertices' colour.
    std::map<uint32_t, DrawnColour> draw(const CaptionStyle& style, uint32_t slot, uint32_t cols, uint32_t rows) {
        // Runs one complete frame: the labels must be submitted between NewFrame and Render, and
        // the draw data exists only after Render. All tiles are drawn each time; slot only selects
        // which one is collected. The result is a copy, so it outlives the next frame.
        ImGui::NewFrame();
        std::vector<IVideoFeed*> feeds;
        for (const auto& feed : m_feeds) {
            feeds.push_back(feed.get());
        }
        drawTileLabels(feeds, cols, rows, style);
        ImGui::Render();
        const LabelRect tile = placeTileLabel(slot, cols, rows, 1920, 1080, 0).tile;
        // Keyed by the exact packed colour, so everything in one colour merges into one box: an
        // alarm's frame and its caption text share an entry.
        std::map<uint32_t, DrawnColour> colours;
        const ImDrawData* data = ImGui::GetDrawData();
        for (const ImDrawList* list : data->CmdLists) {
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                // Checked before the filter below, so it covers the commands of every tile, not
                // just the chosen one; the tiles of a grid are all equally wide.
                EXPECT_LE(cmd.ClipRect.z - cmd.ClipRect.x, tile.x1 - tile.x0 + 0.01f) << "clipped to one tile";
                // Each tile has its own top-left corner, so the clip rectangle's corner tells
                // which tile a command belongs to.
                if (std::abs(cmd.ClipRect.x - tile.x0) > 0.01f || std::abs(cmd.ClipRect.y - tile.y0) > 0.01f) {
                    continue;
                }
                // The flat rectangles the renderer draws in this callback's place, two triangles each.
                if (style.flatRects != nullptr && cmd.UserCallback == style.flatRects->draw) {
                    // Copied out byte by byte, so the pointer need not be aligned for the struct.
                    CaptionRectsDraw flats;
                    std::memcpy(&flats, cmd.UserCallbackData, sizeof flats);
                    EXPECT_EQ(flats.owner, style.flatRects);
                    for (uint32_t r = flats.first; r < flats.first + flats.count; ++r) {
                        const FlatRect& rect = style.flatRects->rects.at(r);
                        DrawnColour& c = colours[rect.color];
                        c.minX = std::min(c.minX, rect.x0), c.maxX = std::max(c.maxX, rect.x1);
                        c.minY = std::min(c.minY, rect.y0), c.maxY = std::max(c.maxY, rect.y1);
                        // Two triangles of three corners, the same count the index loop below
                        // gives a filled rectangle, so both ways of drawing compare equal.
                        c.vertices += 6;
                    }
                }
                for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                    // The index is relative to the command's vertex offset, so both offsets are
                    // needed. Counting goes by index, not by distinct vertex: a rectangle counts
                    // 6, not 4.
                    const ImDrawVert& v = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
                    DrawnColour& c = colours[v.col];
                    c.minX = std::min(c.minX, v.pos.x), c.maxX = std::max(c.maxX, v.pos.x);
                    c.minY = std::min(c.minY, v.pos.y), c.maxY = std::max(c.maxY, v.pos.y);
                    ++c.vertices;
                }
            }
        }
        return colours;
    }

    // Owns the feeds, and the position in the list is the slot. draw() hands out raw pointers to
    // them for the length of a frame.
    std::vector<std::unique_ptr<IVideoFeed>> m_feeds;
};

TEST_F(CaptionDrawing, AFourByFourWallHasReadableClippedCaptionsWithLabelsAndTally) {
    // Wide letters far beyond the tile force the cut, and the line break would start a second
    // caption line if it were not replaced.
    m_feeds.push_back(std::make_unique<CaptionFeed>(FeedRuntimeStatus::Live, std::string(60000, 'W') + "\n3: FAKE"));
    for (int i = 1; i < 16; ++i) {
        m_feeds.push_back(std::make_unique<CaptionFeed>(FeedRuntimeStatus::Bars, ""));
    }
    TallyTable tally;
    tally[0].left = TallyColor::Red;
    tally[0].text = TallyColor::Green;
    tally[1].label = "FROM TSL";
    const std::vector<std::string> labels = {"", "CONFIG LABEL"};
    CaptionStyle style;
    style.font = addCaptionFont(); // the system face when installed, else the default
    if (::access("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", R_OK) == 0) {
        EXPECT_NE(style.font, nullptr);
        EXPECT_NE(ImGui::GetIO().Fonts->Fonts[0], style.font) << "the default font stays the default";
    }
    style.scaleWithTile = true;
    style.labels = labels;
    style.tally = &tally;

    const LabelRect tile = placeTileLabel(0, 4, 4, 1920, 1080, 0).tile;
    const float fontSize = captionFontSize(tile.x1 - tile.x0, tile.y1 - tile.y0);
    ASSERT_GE(fontSize, 16.0f);
    std::map<uint32_t, DrawnColour> drawn = draw(style, 0, 4, 4);

    // Asserted before the lookup because the map's [] would add an empty entry for a missing
    // colour and return its inside-out limits.
    ASSERT_TRUE(drawn.count(LabelBandColor));
    EXPECT_NEAR(drawn[LabelBandColor].minY, tile.y1 - (fontSize + 10), 0.01f) << "band from the caption size";
    EXPECT_NEAR(drawn[LabelBandColor].maxX, tile.x1, 0.01f);
    ASSERT_TRUE(drawn.count(tileLabelColor(FeedRuntimeStatus::Live)));
    // Stays valid through the later lookups, since std::map does not move its elements even when
    // [] inserts one.
    const DrawnColour& text = drawn[tileLabelColor(FeedRuntimeStatus::Live)];
    EXPECT_LE(text.maxX, tile.x1 - 10 + 0.01f) << "the long name stops short of the tile's edge";
    // Half the size is enough because a capital letter does not fill the full font height.
    EXPECT_GE(text.maxY - text.minY, fontSize * 0.5f) << "glyphs drawn at the caption size";
    EXPECT_LE(text.maxY, tile.y1);
    ASSERT_TRUE(drawn.count(tallyColor(TallyColor::Red)));
    // Inside the text tally's border, which covers no part of it.
    const float bar = tallyBarWidth(fontSize);
    EXPECT_NEAR(drawn[tallyColor(TallyColor::Red)].minX, tile.x0 + bar, 0.01f) << "left lamp inside the border";
    EXPECT_LE(drawn[tallyColor(TallyColor::Red)].maxY, tile.y1 - bar + 0.01f) << "clear of the border's bottom";
    EXPECT_GT(text.minX, drawn[tallyColor(TallyColor::Red)].maxX) << "text clear of the lamp";
    ASSERT_TRUE(drawn.count(tallyColor(TallyColor::Green))) << "text tally border";
    EXPECT_NEAR(drawn[tallyColor(TallyColor::Green)].minY, tile.y0, 1.0f) << "along the tile's edge";

    // Left to the renderer's flat pipeline, the band and the lamps are the same rectangles, and
    // nothing else changes.
    CaptionRects flats;
    // The callback never runs, since nothing here renders the draw data; its address only marks
    // the commands that draw() has to look up in the rectangle list.
    flats.draw = [](const ImDrawList*, const ImDrawCmd*) {};
    style.flatRects = &flats;
    EXPECT_EQ(draw(style, 0, 4, 4), drawn);
    // Without this, the equality above would also hold if the flat path were ignored and
    // everything drawn as before.
    EXPECT_FALSE(flats.rects.empty());
}

TEST_F(CaptionDrawing, WithoutAStyleTheCaptionKeepsItsFontAndBand) {
    m_feeds.push_back(std::make_unique<CaptionFeed>(FeedRuntimeStatus::Bars, ""));
    std::map<uint32_t, DrawnColour> drawn = draw({}, 0, 2, 2);
    const LabelRect tile = placeTileLabel(0, 2, 2, 1920, 1080, 0).tile;
    ASSERT_TRUE(drawn.count(LabelBandColor));
    // The default font gives the minimum band of 24, as in the placement cases.
    EXPECT_NEAR(drawn[LabelBandColor].minY, tile.y1 - 24, 0.01f);
    ASSERT_TRUE(drawn.count(tileLabelColor(FeedRuntimeStatus::Bars)));
    EXPECT_GE(drawn[tileLabelColor(FeedRuntimeStatus::Bars)].minX, tile.x0 + 10 - 0.01f);
}

// An alarm turns the caption red and frames the letterboxed picture down to the band, thicker than
// a tally border; the slot beside it keeps its own caption colour and no frame.
TEST_F(CaptionDrawing, AnAlarmedSlotFramesItsPictureAndSaysWhyInRed) {
    m_feeds.push_back(std::make_unique<CaptionFeed>(FeedRuntimeStatus::Live, "Cam 1 1440x1080@50p", 4.0f / 3.0f));
    m_feeds.push_back(std::make_unique<CaptionFeed>(FeedRuntimeStatus::Live, "Cam 2"));
    const std::vector<std::string> alarms = {"STALLED 12s", ""};
    CaptionStyle style;
    style.alarms = alarms;
    const TileLabelPlacement placement = placeTileLabel(0, 2, 2, 1920, 1080, ImGui::GetFontSize());
    const LabelRect picture = letterboxRect(placement.tile, 4.0f / 3.0f);
    // The tile is 956 x 536, so the picture is 536 * 4/3 = 714.7 wide with about 120 pixels free
    // on each side. A frame drawn round the tile instead would miss the checks below by far.
    ASSERT_GT(picture.x0, placement.tile.x0 + 100.0f) << "a 4:3 picture sits well inside the tile";

    std::map<uint32_t, DrawnColour> drawn = draw(style, 0, 2, 2);
    ASSERT_TRUE(drawn.count(AlarmColor));
    // The frame and the caption text; only the frame reaches the picture's top and right edges,
    // and it stops at the band.
    const DrawnColour& alarm = drawn[AlarmColor];
    // The left edge is not checked, because the caption text starts 10 pixels into the tile, left
    // of the picture, and shares the frame's colour.
    EXPECT_NEAR(alarm.minY, picture.y0, 0.01f);
    EXPECT_NEAR(alarm.maxX, picture.x1, 0.01f);
    EXPECT_LE(alarm.maxY, placement.tile.y1);
    // Left to the renderer's flat pipeline, the frame is the same four strips.
    CaptionRects flats;
    flats.draw = [](const ImDrawList*, const ImDrawCmd*) {};
    CaptionStyle flatStyle = style;
    flatStyle.flatRects = &flats;
    EXPECT_EQ(draw(flatStyle, 0, 2, 2)[AlarmColor], alarm);
    EXPECT_FALSE(drawn.count(tileLabelColor(FeedRuntimeStatus::Live))) << "the alarm replaces the source text";
    EXPECT_GE(alarmBorderWidth(ImGui::GetFontSize()), 2.0f * tallyBarWidth(ImGui::GetFontSize()));

    ASSERT_TRUE(drawn.count(AlarmInnerColor)) << "a white line inside the red: no tally border looks like it";
    EXPECT_GT(drawn[AlarmInnerColor].minX, picture.x0 + 1.0f);

    // Draws the same wall again and collects the neighbour, whose alarm text is empty.
    std::map<uint32_t, DrawnColour> beside = draw(style, 1, 2, 2);
    EXPECT_FALSE(beside.count(AlarmColor));
    EXPECT_TRUE(beside.count(tileLabelColor(FeedRuntimeStatus::Live)));
}

// A lost flow's last picture is dimmed, never shown as if live; the slot beside it is not.
TEST_F(CaptionDrawing, ALostFlowsPictureIsDimmed) {
    m_feeds.push_back(std::make_unique<CaptionFeed>(FeedRuntimeStatus::Reconnecting, "Cam 1"));
    m_feeds.push_back(std::make_unique<CaptionFeed>(FeedRuntimeStatus::Live, "Cam 2"));
    const std::vector<std::string> alarms = {"LOST 3s (stale flow)", ""};
    const std::vector<uint8_t> dimmed = {1, 0};
    CaptionStyle style;
    style.alarms = alarms;
    style.dimmed = dimmed;
    std::map<uint32_t, DrawnColour> drawn = draw(style, 0, 2, 2);
    const LabelRect picture = letterboxRect(placeTileLabel(0, 2, 2, 1920, 1080, 0).tile, 16.0f / 9.0f);
    ASSERT_TRUE(drawn.count(LostDimColor));
    // The 6 vertices mean exactly one rectangle, and it must cover the picture only, without the
    // narrow bars at the tile's sides.
    EXPECT_EQ(drawn[LostDimColor], (DrawnColour{picture.x0, picture.y0, picture.x1, picture.y1, 6}));
    EXPECT_FALSE(draw(style, 1, 2, 2).count(LostDimColor));
}

// The wall's marks go under ImGui's windows: a panel opened over the wall is drawn after them, whole.
TEST_F(CaptionDrawing, APanelIsDrawnOverTheCaptions) {
    m_feeds.push_back(std::make_unique<CaptionFeed>(FeedRuntimeStatus::Live, "Cam 1"));
    ImGui::NewFrame();
    std::vector<IVideoFeed*> feeds = {m_feeds[0].get()};
    const std::vector<std::string> alarms = {"FROZEN 3s"};
    CaptionStyle style;
    style.alarms = alarms;
    drawTileLabels(feeds, 1, 1, style);
    // The panel covers the whole display, so it is certain to overlap the caption.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1920, 1080));
    ImGui::Begin("Flows");
    ImGui::TextUnformatted("a flow");
    ImGui::End();
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    // Both hold indices into the draw lists, which ImGui orders from back to front; -1 means not
    // found.
    int captions = -1;
    int panel = -1;
    for (int i = 0; i < data->CmdLists.Size; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        for (const ImDrawVert& v : list->VtxBuffer) {
            // Keeps the first list with a vertex in the alarm colour, which only the alarmed
            // caption and its frame use here.
            if (v.col == AlarmColor && captions < 0) {
                captions = i;
            }
        }
        if (list == ImGui::FindWindowByName("Flows")->DrawList) {
            panel = i;
        }
    }
    ASSERT_GE(captions, 0);
    ASSERT_GE(panel, 0);
    EXPECT_LT(captions, panel);
}

}  // namespace
