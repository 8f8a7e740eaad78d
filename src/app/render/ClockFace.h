// ClockFace: a clock tile's analogue face and digital time with the date, as plain geometry for an
// area of the wall and a moment, so the face is unit-tested without ImGui; drawClockFace puts it
// on ImGui's foreground draw list as lines and text, which stay sharp at any tile size.
//
// The moment comes from the caller (wallClockNs), so a test or a screenshot can fix it.
#pragma once

#include "app/wall/WallLayout.h"

#include <array>
#include <cstdint>
#include <string>

struct ImFont;

// A moment as a wall clock shows it.
struct ClockTime {
    int hour = 0, minute = 0, second = 0;
    int year = 1970, month = 1, day = 1;
    int weekday = 4; // 0 Sunday
};
// unixNs (nanoseconds since 1970 UTC) in UTC, or in the process's time zone (TZ).
ClockTime civilTime(int64_t unixNs, bool utc);

struct ClockStroke {
    float x0, y0, x1, y1;
    float thickness;
    uint32_t color; // ImGui packing
};

struct ClockFaceGeometry {
    float cx = 0, cy = 0, radius = 0, rim = 0; // the dial
    std::array<ClockStroke, 12> ticks{};        // the hours, 12 first and clockwise
    ClockStroke hour{}, minute{}, second{};     // the hands, from the centre
    std::string time;                           // "14:03:27"
    std::string date;                           // "Tue 2025-03-04", then " UTC" for a UTC clock
    float timeSize = 0, dateSize = 0;           // text heights in pixels
    float timeTop = 0, dateTop = 0;             // text top edges, centred across the area
};

// The face for area (the tile above its caption) at time: the dial above, the digits and the date
// below it, all scaled with the area. The hands tick with the seconds.
ClockFaceGeometry clockFace(const LabelRect& area, const ClockTime& time, bool utc);
// Between ImGui::NewFrame() and ImGui::Render(); font null: ImGui's current font.
void drawClockFace(const ClockFaceGeometry& face, const LabelRect& area, ImFont* font);

// Now, for the clocks: the real time, or GRIDLUME_CLOCK_TIME (seconds since 1970, UTC) standing still
// when that is set, for screenshots of a known time.
int64_t wallClockNs();
