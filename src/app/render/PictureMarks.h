// PictureMarks: what is drawn on a tile's picture besides the picture — the safe-area, centre and
// 4:3 / 14:9 markers, thin and neutral, never over the caption — and the grain timecode a caption
// carries. The geometry and the text are plain functions; drawPictureMarkers only draws them.
#pragma once

#include "app/wall/WallLayout.h"

#include <array>
#include <cstdint>
#include <string>

inline constexpr uint32_t MarkerColor = 0xC8C8C8C8u; // light grey, alpha 200 (ImGui packing)

struct MarkerShape {
    LabelRect rect;     // an outline, or a line from (x0, y0) to (x1, y1)
    bool outline = false;
};
// At most two safe areas, a cross of two lines, and two lines each for 4:3 and 14:9.
struct MarkerShapes {
    std::array<MarkerShape, 8> shapes{};
    uint32_t count = 0;
};
// The markers of bits (MarkerBits) on picture: action-safe at 93% and graphics-safe at 90% of each
// side, centred; a centre cross a tenth of the picture's height; and the left and right edges of a
// 4:3 or 14:9 picture of the same height, where the picture is wider than that.
MarkerShapes pictureMarkers(const LabelRect& picture, uint32_t bits);
// Between ImGui::NewFrame() and ImGui::Render(): shapes, clipped to clip (the picture above its
// caption), one pixel wide.
void drawPictureMarkers(const MarkerShapes& shapes, const LabelRect& clip);

// The timecode of grain index of a flow at rate frames a second, as the time of day since the
// epoch (hh:mm:ss:ff, frames counted within the second). A rate of 1000/1001 of a whole one
// (29.97, 59.94) counts drop-frame, ';' before the frames. Empty for a rate not above zero.
std::string grainTimecode(uint64_t grainIndex, double rate);
