/*
 * Turns a moment into a clock tile in separate steps, so that only the last one touches ImGui.
 * civilTime splits nanoseconds into calendar fields, clockFace turns those and an area into
 * strokes, strings and sizes, and drawClockFace plays the result back. Sizes are all derived from
 * the area: the text height is settled first, and the dial gets the height that is left.
 * wallClockNs supplies the moment but is not called by the others, which keep no state between
 * calls.
 */
#include "app/render/ClockFace.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr uint32_t DialColor = IM_COL32(230, 230, 230, 255);
constexpr uint32_t HandColor = IM_COL32(245, 245, 245, 255);
constexpr uint32_t SecondColor = IM_COL32(255, 170, 40, 255);
constexpr uint32_t TextColor = IM_COL32(235, 235, 235, 255);
constexpr uint32_t DateColor = IM_COL32(170, 170, 170, 255);
constexpr const char* Weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr float Pi = 3.14159265358979f;

// A stroke from the centre towards angle (radians clockwise from 12), from inner to outer radius.
ClockStroke radial(float cx, float cy, float angle, float inner, float outer, float thickness, uint32_t color) {
    // Screen y grows downwards, hence the minus on the cosine: angle 0 points up and Pi / 2 points
    // right, to 3 o'clock.
    const float dx = std::sin(angle);
    const float dy = -std::cos(angle);
    return {cx + dx * inner, cy + dy * inner, cx + dx * outer, cy + dy * outer, thickness, color};
}

} // namespace

ClockTime civilTime(int64_t unixNs, bool utc) {
    // Rounds down before 1970 too, where plain division would round towards zero: -1 ns gives
    // second -1, which is 23:59:59 UTC on 31 December 1969.
    const int64_t seconds = unixNs >= 0 ? unixNs / 1000000000 : -((-unixNs + 999999999) / 1000000000);
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (utc) {
        ::gmtime_r(&at, &parts);
    } else {
        ::localtime_r(&at, &parts);
    }
    // A leap second can arrive as 60 and is shown as 59. tm_year counts from 1900 and tm_mon from
    // 0.
    return {parts.tm_hour, parts.tm_min, std::min(parts.tm_sec, 59), parts.tm_year + 1900, parts.tm_mon + 1,
            parts.tm_mday, parts.tm_wday};
}

ClockFaceGeometry clockFace(const LabelRect& area, const ClockTime& time, bool utc) {
    ClockFaceGeometry face;
    // An inverted area counts as empty; the radius and text sizes then come out as 0 and
    // drawClockFace leaves them out.
    const float width = std::max(0.0f, area.x1 - area.x0);
    const float height = std::max(0.0f, area.y1 - area.y0);
    // A 310 by 310 area gives digits of 49 (from 49.6), a date of 22, a text block of 85.7 and so
    // a dial height of 224.3 and a radius of about 101.
    face.timeSize = std::floor(std::min(height * 0.16f, width / 5.0f));
    face.dateSize = std::floor(face.timeSize * 0.45f);
    // The extra 0.3 is the spacing: 0.1 goes between digits and date (see dateTop), 0.2 stays free
    // below the date.
    const float textBlock = face.timeSize + face.dateSize + face.timeSize * 0.3f;
    const float dialHeight = std::max(0.0f, height - textBlock);
    face.radius = 0.45f * std::min(width, dialHeight);
    face.rim = std::max(1.0f, face.radius * 0.03f);
    face.cx = area.x0 + width * 0.5f;
    face.cy = area.y0 + dialHeight * 0.5f;
    face.timeTop = area.y0 + dialHeight;
    face.dateTop = face.timeTop + face.timeSize * 1.1f;

    const float r = face.radius;
    for (int h = 0; h < 12; ++h) {
        const bool quarter = h % 3 == 0;
        face.ticks[h] = radial(face.cx, face.cy, float(h) * Pi / 6.0f, r * (quarter ? 0.78f : 0.85f), r * 0.95f,
                               std::max(1.0f, r * (quarter ? 0.05f : 0.025f)), DialColor);
    }
    // The hour hand creeps between the hours: 15:30:00 gives 3.5, or 105 degrees.
    const float hours = float(time.hour % 12) + float(time.minute) / 60.0f + float(time.second) / 3600.0f;
    const float minutes = float(time.minute) + float(time.second) / 60.0f;
    face.hour = radial(face.cx, face.cy, hours * Pi / 6.0f, 0.0f, r * 0.5f, std::max(1.5f, r * 0.06f), HandColor);
    face.minute = radial(face.cx, face.cy, minutes * Pi / 30.0f, 0.0f, r * 0.78f, std::max(1.0f, r * 0.04f), HandColor);
    // The negative inner radius starts the stroke on the far side of the centre, which gives the
    // hand its short tail.
    face.second = radial(face.cx, face.cy, float(time.second) * Pi / 30.0f, -r * 0.12f, r * 0.88f,
                         std::max(1.0f, r * 0.015f), SecondColor);

    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", time.hour, time.minute, time.second);
    face.time = text;
    // The clamp keeps a weekday outside 0 to 6 from indexing past Weekdays.
    std::snprintf(text, sizeof text, "%s %04d-%02d-%02d%s", Weekdays[std::clamp(time.weekday, 0, 6)], time.year,
                  time.month, time.day, utc ? " UTC" : "");
    face.date = text;
    return face;
}

void drawClockFace(const ClockFaceGeometry& face, const LabelRect& area, ImFont* font) {
    // Under every ImGui window, as the captions are, so the flow browser stays on top.
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    if (font == nullptr) {
        font = ImGui::GetFont();
    }
    // Intersected with the clip already in force, and paired with PopClipRect at the end, so an
    // early return in between would leave the list clipped.
    list->PushClipRect(ImVec2(area.x0, area.y0), ImVec2(area.x1, area.y1), true);
    if (face.radius >= 4.0f) {
        // Enough segments that the rim stays round on the biggest tile.
        const int segments = std::clamp(int(face.radius), 32, 256);
        list->AddCircle(ImVec2(face.cx, face.cy), face.radius, DialColor, segments, face.rim);
        const auto stroke = [list](const ClockStroke& s) {
            list->AddLine(ImVec2(s.x0, s.y0), ImVec2(s.x1, s.y1), s.color, s.thickness);
        };
        for (const ClockStroke& tick : face.ticks) {
            stroke(tick);
        }
        stroke(face.hour);
        stroke(face.minute);
        stroke(face.second);
        // Drawn after the hands to cover the point where they cross.
        list->AddCircleFilled(ImVec2(face.cx, face.cy), std::max(2.0f, face.radius * 0.04f), SecondColor);
    }
    const auto centred = [&](const std::string& text, float size, float top, uint32_t color) {
        // Text under 6 pixels is left out, judged for each line, so the date disappears before the
        // time does.
        if (size < 6.0f) {
            return;
        }
        const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
        list->AddText(font, size, ImVec2(face.cx - extent.x * 0.5f, top), color, text.c_str());
    };
    centred(face.time, face.timeSize, face.timeTop, TextColor);
    centred(face.date, face.dateSize, face.dateTop, DateColor);
    list->PopClipRect();
}

int64_t wallClockNs() {
    // An empty value has to be ruled out here, because strtoll would read it as 0 and stop the
    // clock at 1970. Trailing characters, as in "170x", also lead to the real time.
    if (const char* fixed = std::getenv("GRIDLUME_CLOCK_TIME"); fixed != nullptr && fixed[0] != '\0') {
        char* end = nullptr;
        const long long seconds = std::strtoll(fixed, &end, 10);
        if (end != nullptr && *end == '\0') {
            return int64_t(seconds) * 1000000000;
        }
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}
