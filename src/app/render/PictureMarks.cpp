#include "app/render/PictureMarks.h"

#include "config/AppConfig.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>

namespace {

LabelRect centred(const LabelRect& picture, float share) {
    const float dx = (picture.x1 - picture.x0) * (1.0f - share) * 0.5f;
    const float dy = (picture.y1 - picture.y0) * (1.0f - share) * 0.5f;
    return {picture.x0 + dx, picture.y0 + dy, picture.x1 - dx, picture.y1 - dy};
}

void add(MarkerShapes& shapes, const LabelRect& rect, bool outline) {
    if (shapes.count < shapes.shapes.size()) {
        shapes.shapes[shapes.count++] = MarkerShape{rect, outline};
    }
}

// The left and right edges of a picture of aspect at the same height, where it is narrower.
void addCut(MarkerShapes& shapes, const LabelRect& picture, float aspect) {
    const float height = picture.y1 - picture.y0;
    const float half = height * aspect * 0.5f;
    const float mid = (picture.x0 + picture.x1) * 0.5f;
    if (mid - half <= picture.x0 + 0.5f) {
        return;
    }
    add(shapes, {mid - half, picture.y0, mid - half, picture.y1}, false);
    add(shapes, {mid + half, picture.y0, mid + half, picture.y1}, false);
}

} // namespace

MarkerShapes pictureMarkers(const LabelRect& picture, uint32_t bits) {
    MarkerShapes shapes;
    if (!(picture.x1 > picture.x0) || !(picture.y1 > picture.y0)) {
        return shapes;
    }
    if ((bits & MarkerSafe) != 0) {
        add(shapes, centred(picture, 0.93f), true);
        add(shapes, centred(picture, 0.90f), true);
    }
    if ((bits & MarkerCentre) != 0) {
        const float cx = (picture.x0 + picture.x1) * 0.5f;
        const float cy = (picture.y0 + picture.y1) * 0.5f;
        const float arm = (picture.y1 - picture.y0) * 0.05f;
        add(shapes, {cx - arm, cy, cx + arm, cy}, false);
        add(shapes, {cx, cy - arm, cx, cy + arm}, false);
    }
    if ((bits & Marker4x3) != 0) {
        addCut(shapes, picture, 4.0f / 3.0f);
    }
    if ((bits & Marker14x9) != 0) {
        addCut(shapes, picture, 14.0f / 9.0f);
    }
    return shapes;
}

void drawPictureMarkers(const MarkerShapes& shapes, const LabelRect& clip) {
    if (shapes.count == 0 || !(clip.x1 > clip.x0) || !(clip.y1 > clip.y0)) {
        return;
    }
    // Under every ImGui window, as the captions are, so the flow browser stays on top.
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    list->PushClipRect(ImVec2(clip.x0, clip.y0), ImVec2(clip.x1, clip.y1), true);
    // Whole pixels filled, so a line is one pixel of the marker's colour at any size, never two
    // pixels at half strength.
    const auto fill = [list](float x0, float y0, float x1, float y1) {
        list->AddRectFilled(ImVec2(std::floor(x0), std::floor(y0)), ImVec2(std::floor(x1) + 1.0f, std::floor(y1) + 1.0f),
                            MarkerColor);
    };
    for (uint32_t i = 0; i < shapes.count; ++i) {
        const LabelRect& r = shapes.shapes[i].rect;
        if (shapes.shapes[i].outline) {
            fill(r.x0, r.y0, r.x1, r.y0);
            fill(r.x0, r.y1, r.x1, r.y1);
            fill(r.x0, r.y0, r.x0, r.y1);
            fill(r.x1, r.y0, r.x1, r.y1);
        } else {
            fill(r.x0, r.y0, r.x1, r.y1);
        }
    }
    list->PopClipRect();
}

std::string grainTimecode(uint64_t grainIndex, double rate) {
    if (!(rate > 0.0) || !std::isfinite(rate)) {
        return {};
    }
    const double whole = std::round(rate);
    const double nominal = std::round(rate * 1.001);
    const bool dropFrame = std::fabs(rate - whole) > 1e-3 && std::fabs(rate * 1.001 - nominal) < 1e-3 &&
                           static_cast<uint64_t>(nominal) % 30 == 0;
    const uint64_t fps = static_cast<uint64_t>(dropFrame ? nominal : std::max(1.0, whole));
    uint64_t frames = grainIndex;
    char separator = ':';
    if (dropFrame) {
        // Drop-frame: frame numbers 0 and 1 (0-3 at 59.94) are left out of every minute but each
        // tenth, so the count keeps to the clock. A day is not a whole number of such frames, so the
        // count runs from the epoch and the hours wrap at 24.
        const uint64_t drop = fps / 15;                        // 2 at 29.97, 4 at 59.94
        const uint64_t perTenMinutes = fps * 600 - drop * 9;   // 17982 at 29.97
        const uint64_t perMinute = fps * 60 - drop;            // 1798
        const uint64_t tens = frames / perTenMinutes;
        const uint64_t rest = frames % perTenMinutes;
        frames += drop * 9 * tens + (rest > drop ? drop * ((rest - drop) / perMinute) : 0);
        separator = ';';
    }
    const uint64_t ff = frames % fps;
    const uint64_t seconds = frames / fps;
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", unsigned(seconds / 3600 % 24),
                  unsigned(seconds / 60 % 60), unsigned(seconds % 60), separator, unsigned(ff));
    return text;
}
