// Markers on a picture, the grain timecode, and a clock face at a given moment.
#include "app/render/ClockFace.h"
#include "app/render/PictureMarks.h"
#include "config/AppConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// A 16:9 picture of 1600x900 at (100, 50).
constexpr LabelRect Picture{100, 50, 1700, 950};

void expectNear(const LabelRect& got, const LabelRect& want) {
    EXPECT_NEAR(got.x0, want.x0, 0.01f);
    EXPECT_NEAR(got.y0, want.y0, 0.01f);
    EXPECT_NEAR(got.x1, want.x1, 0.01f);
    EXPECT_NEAR(got.y1, want.y1, 0.01f);
}

} // namespace

TEST(PictureMarks, SafeAreasCrossAndCutsSitWhereTheyBelong) {
    const MarkerShapes safe = pictureMarkers(Picture, MarkerSafe);
    ASSERT_EQ(safe.count, 2u);
    // 93%: 3.5% of each side in from each edge; 90%: 5%.
    expectNear(safe.shapes[0].rect, {156, 81.5f, 1644, 918.5f});
    expectNear(safe.shapes[1].rect, {180, 95, 1620, 905});
    EXPECT_TRUE(safe.shapes[0].outline);

    const MarkerShapes all = pictureMarkers(Picture, MarkerSafe | MarkerCentre | Marker4x3 | Marker14x9);
    ASSERT_EQ(all.count, 8u);
    EXPECT_EQ(all.shapes[2].rect, (LabelRect{855, 500, 945, 500})); // the cross, 5% of the height each way
    EXPECT_EQ(all.shapes[3].rect, (LabelRect{900, 455, 900, 545}));
    EXPECT_EQ(all.shapes[4].rect.x0, 900 - 600); // 4:3 of 900 high is 1200 wide
    EXPECT_EQ(all.shapes[5].rect.x0, 900 + 600);
    EXPECT_EQ(all.shapes[6].rect.x0, 900 - 700); // 14:9 is 1400 wide
    EXPECT_FALSE(all.shapes[6].outline);

    // A 4:3 picture has no 4:3 cut to show, only the 14:9 one it is narrower than is left out too.
    EXPECT_EQ(pictureMarkers({0, 0, 1200, 900}, Marker4x3 | Marker14x9).count, 0u);
    EXPECT_EQ(pictureMarkers({0, 0, 0, 0}, MarkerSafe).count, 0u);
    EXPECT_EQ(pictureMarkers(Picture, 0).count, 0u);
}

TEST(PictureMarks, TimecodeIsTheGrainsTimeOfDay) {
    struct Case {
        uint64_t index;
        double rate;
        std::string expected;
    };
    // 2024-06-01 12:34:56 UTC is 1717245296 s since the epoch.
    const uint64_t noon = 1717245296;
    const std::vector<Case> cases = {
        {noon * 25 + 7, 25.0, "12:34:56:07"},
        {noon * 50 + 49, 50.0, "12:34:56:49"},
        {0, 25.0, "00:00:00:00"},
        {86400ull * 25 - 1, 25.0, "23:59:59:24"},
        // Drop-frame: the first frame of minute 1 is numbered 02, of minute 10 it is 00 again.
        {1800, 30000.0 / 1001.0, "00:01:00;02"},
        {1799, 30000.0 / 1001.0, "00:00:59;29"},
        {1800 + 1798, 30000.0 / 1001.0, "00:02:00;02"},
        {17982, 30000.0 / 1001.0, "00:10:00;00"},
        {3600, 60000.0 / 1001.0, "00:01:00;04"},
        {24, 24000.0 / 1001.0, "00:00:01:00"}, // 23.98 counts 24 frames a second, no drops
        {10, 0.0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grainTimecode(c.index, c.rate), c.expected) << c.index << " @ " << c.rate;
    }
}

TEST(ClockFace, HandsAndTextFollowTheTime) {
    const LabelRect area{0, 0, 400, 400};
    // 1970-01-01 03:00:00 UTC, a Thursday: the hour hand at 3, the minute and second hands at 12.
    const ClockTime three = civilTime(int64_t(3 * 3600) * 1000000000, true);
    const ClockFaceGeometry face = clockFace(area, three, true);
    EXPECT_EQ(face.time, "03:00:00");
    EXPECT_EQ(face.date, "Thu 1970-01-01 UTC");
    EXPECT_GT(face.radius, 100.0f);
    EXPECT_LE(face.cy + face.radius, face.timeTop) << "the dial stays above the digits";
    EXPECT_LE(face.dateTop + face.dateSize, area.y1);
    EXPECT_NEAR(face.hour.x1 - face.cx, face.radius * 0.5f, 1e-3);
    EXPECT_NEAR(face.hour.y1, face.cy, 1e-3);
    EXPECT_NEAR(face.minute.x1, face.cx, 1e-3);
    EXPECT_NEAR(face.cy - face.minute.y1, face.radius * 0.78f, 1e-3);

    // 09:30:15: the hour hand half way from 9 to 10, the second hand a quarter round.
    const ClockFaceGeometry later = clockFace(area, ClockTime{9, 30, 15, 2024, 6, 1, 6}, false);
    EXPECT_EQ(later.time, "09:30:15");
    EXPECT_EQ(later.date, "Sat 2024-06-01");
    const float hourAngle = std::atan2(later.hour.x1 - later.cx, later.cy - later.hour.y1);
    EXPECT_NEAR(hourAngle, (9.5f + 15.0f / 3600.0f) * 3.14159265f / 6.0f - 2 * 3.14159265f, 1e-3);
    EXPECT_NEAR(later.second.x1 - later.cx, later.radius * 0.88f, 1e-3);

    // A sliver of a tile draws nothing it has no room for.
    const ClockFaceGeometry tiny = clockFace({0, 0, 3, 200}, three, true);
    EXPECT_LT(tiny.radius, 2.0f);
}
