/*
 * Turns each slot's audio levels into rectangles in two steps: placeTileMeters works out the
 * geometry from the tile, and appendMeterRects fills it by mapping decibels to heights with
 * meterY. drawTileMeters runs both for each visible slot, after asking placeTileLabel for the
 * caption band so that meters and caption share one layout. The rectangles either join the
 * captions' shared list, to be drawn by a callback, or go straight into ImGui's draw list.
 * Loudness text is always ImGui's.
 */
#include "app/render/TileMeters.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace {

constexpr uint32_t MaxBars = 8;

} // namespace

MeterPlacement placeTileMeters(const LabelRect& tile, float bandTop, uint32_t channels, bool loudness,
                               float fontSize) {
    // The early return leaves bars at 0, which appendMeterRects takes as nothing to draw.
    MeterPlacement p;
    if (channels == 0) {
        return p;
    }
    p.pairs = channels > MaxBars;
    // Rounds up so an odd last channel still gets a bar: 9 channels make 5 bars, the fifth showing
    // channel 9 alone.
    p.bars = p.pairs ? (channels + 1) / 2 : channels;
    const float width = tile.x1 - tile.x0;
    // Sizes follow the tile's width in whole pixels, with minimums for small tiles. A 640 wide
    // tile gives bars of 8, gaps of 3 and a margin of 6, so a stereo area is 2 * (8 + 3) + 3 = 25
    // wide.
    p.barWidth = std::max(3.0f, std::round(width * 0.012f));
    p.gap = std::max(1.0f, std::round(p.barWidth / 3.0f));
    const float margin = std::max(2.0f, std::round(width * 0.01f));
    const float areaWidth = float(p.bars) * (p.barWidth + p.gap) + p.gap;
    p.area.x1 = tile.x1 - margin;
    p.area.x0 = std::max(tile.x0, p.area.x1 - areaWidth);
    p.area.y0 = tile.y0 + margin;
    const float textHeight = loudness ? std::round(fontSize * 1.2f) : 0.0f;
    // Space for the loudness line is taken from the bars' height. In a tile too low for both, the
    // area shrinks to zero height instead of turning upside down.
    p.area.y1 = std::max(p.area.y0, bandTop - margin - textHeight);
    p.scale = LabelRect{p.area.x0, p.area.y0 + p.gap, p.area.x1, std::max(p.area.y0 + p.gap, p.area.y1 - p.gap)};
    p.textX = p.area.x1;
    p.textY = p.area.y1;
    return p;
}

// Screen y grows downwards, so louder means a smaller y. At -18 dB, t is 42 / 60 = 0.7, which on a
// scale from y 0 to 100 lands at 30.
float meterY(const LabelRect& scale, float db) {
    const float t = (std::clamp(db, MeterBottomDb, MeterTopDb) - MeterBottomDb) / (MeterTopDb - MeterBottomDb);
    return scale.y1 - t * (scale.y1 - scale.y0);
}

// The thresholds belong to the lower zone: exactly -18 is still green and exactly -9 still yellow.
uint32_t meterColor(float db) {
    return db > MeterRedDb ? MeterRedColor : db > MeterYellowDb ? MeterYellowColor : MeterGreenColor;
}

void appendMeterRects(const MeterPlacement& p, const AudioLevels& levels, std::vector<FlatRect>& out) {
    if (p.bars == 0) {
        return;
    }
    out.push_back(FlatRect{p.area.x0, p.area.y0, p.area.x1, p.area.y1, MeterBackColor});
    for (const float mark : {MeterYellowDb, MeterRedDb}) {
        const float y = std::round(meterY(p.scale, mark));
        out.push_back(FlatRect{p.area.x0, y, p.area.x1, y + 1.0f, MeterMarkColor});
    }
    if (levels.state != AudioState::Live) {
        return; // a lost flow shows its empty scale; the caption says why
    }
    const float bottom = p.scale.y1;
    for (uint32_t bar = 0; bar < p.bars; ++bar) {
        const uint32_t first = p.pairs ? bar * 2 : bar;
        // Clamping to the last channel makes an odd final pair read the same channel twice, so the
        // maximums below are that channel's own values.
        const uint32_t last = p.pairs ? std::min(first + 1, levels.channels - 1) : first;
        // The placement may hold more bars than the levels have channels or storage, so this stops
        // before any array is read.
        if (first >= levels.channels || first >= MaxMeterChannels) {
            break;
        }
        const float level = std::max(levels.levelDb[first], levels.levelDb[last]);
        const float hold = std::max(levels.holdDb[first], levels.holdDb[last]);
        const float x0 = p.area.x0 + p.gap + float(bar) * (p.barWidth + p.gap);
        const float x1 = x0 + p.barWidth;
        // The zones up to the reading, each in its colour, bottom up.
        float from = bottom;
        // A reading of -12 gives green from the foot to -18, then yellow from -18 to -12, and
        // stops there because -12 is below the yellow zone's top. A reading at the foot has no
        // height and adds nothing.
        for (const auto& [top, color] : {std::pair{MeterYellowDb, MeterGreenColor}, std::pair{MeterRedDb, MeterYellowColor},
                                          std::pair{MeterTopDb, MeterRedColor}}) {
            const float to = meterY(p.scale, std::min(level, top));
            if (to < from) {
                out.push_back(FlatRect{x0, to, x1, from, color});
            }
            from = std::min(from, meterY(p.scale, top));
            if (level <= top) {
                break;
            }
        }
        // A hold resting at the foot draws no line. Otherwise the line is two pixels high, cut at
        // the scale's top so a hold of 0 dB doesn't stick out.
        if (hold > MeterBottomDb) {
            const float y = std::round(meterY(p.scale, hold));
            out.push_back(FlatRect{x0, std::max(p.scale.y0, y - 1.0f), x1, y + 1.0f, meterColor(hold)});
        }
    }
}

std::string loudnessText(const AudioLevels& levels) {
    auto figure = [](float lufs) {
        if (lufs <= -70.0f) {
            return std::string("-inf");
        }
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", double(lufs));
        return std::string(text);
    };
    return "M " + figure(levels.momentaryLufs) + " S " + figure(levels.shortTermLufs) + " LUFS";
}

void drawTileMeters(std::span<const AudioLevels> levels, const Layout& layout, const MeterStyle& style) {
    ImDrawList* drawList = ImGui::GetBackgroundDrawList();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImFont* font = style.font != nullptr ? style.font : ImGui::GetFont();
    const WallView view{layout, style.fullScreenSlot};
    // Without a draw callback the shared list would never reach the screen, so ImGui draws the
    // rectangles in that case too.
    CaptionRects* flats = style.flatRects != nullptr && style.flatRects->draw != nullptr ? style.flatRects : nullptr;
    std::vector<FlatRect> local;
    for (uint32_t i = 0; i < levels.size(); ++i) {
        if ((style.fullScreenSlot && i != *style.fullScreenSlot) || levels[i].state == AudioState::None) {
            continue;
        }
        const LabelRect tile = wallTileRect(i, view, display.x, display.y);
        // Written as negated comparisons so that a NaN coordinate is skipped as well.
        if (!(tile.x1 > tile.x0) || !(tile.y1 > tile.y0)) {
            continue; // no tile for this slot in the layout
        }
        // Sized as the tile's caption is, so the two line up.
        const float fontSize = captionFontSize(tile.x1 - tile.x0, tile.y1 - tile.y0);
        const CaptionPosition position = i < style.positions.size() ? style.positions[i] : CaptionPosition::Over;
        const TileLabelPlacement label = placeTileLabel(tile, fontSize, position);
        // A slot that isn't live gets a two-bar scale, whatever its channel count.
        const uint32_t channels = levels[i].state == AudioState::Live ? levels[i].channels : 2;
        // Between the band and the tile's far edge: a band above leaves the meters the tile below it.
        const bool above = position == CaptionPosition::Above;
        const LabelRect room = above ? LabelRect{tile.x0, label.band.y1, tile.x1, tile.y1} : tile;
        const MeterPlacement placement = placeTileMeters(room, above ? tile.y1 : label.band.y0, channels,
                                                         style.loudness && levels[i].loudness, fontSize);
        drawList->PushClipRect(ImVec2(label.tile.x0, label.tile.y0), ImVec2(label.tile.x1, label.tile.y1), true);
        std::vector<FlatRect>& rects = flats != nullptr ? flats->rects : local;
        // The shared list already holds other rectangles of this frame, so this tile's run is
        // remembered as a start index and a count. Indices stay valid when later tiles make the
        // vector reallocate; pointers would not.
        const size_t before = rects.size();
        if (flats == nullptr) {
            rects.clear();
        }
        appendMeterRects(placement, levels[i], rects);
        if (flats != nullptr) {
            CaptionRectsDraw draw{flats, static_cast<uint32_t>(before), static_cast<uint32_t>(rects.size() - before)};
            // Passing the size makes ImGui copy the struct, which is needed because draw is gone
            // by the time the list is rendered. The reset after it restores ImGui's own render
            // state for the text that follows.
            drawList->AddCallback(flats->draw, &draw, sizeof draw);
            drawList->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
        } else {
            for (const FlatRect& r : rects) {
                drawList->AddRectFilled(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), r.color);
            }
        }
        // Space for this line is reserved even when the slot isn't live, so the scale keeps its
        // height when a flow drops out.
        if (style.loudness && levels[i].loudness && levels[i].state == AudioState::Live) {
            const std::string text = loudnessText(levels[i]);
            const float width = font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, text.c_str()).x;
            // Right-aligned with the bars, but starting no further left than the tile's edge.
            const float x = std::max(label.tile.x0, placement.textX - width);
            drawList->AddRectFilled(ImVec2(x - 2.0f, placement.textY), ImVec2(placement.textX, placement.textY + fontSize * 1.2f),
                                    MeterBackColor);
            drawList->AddText(font, fontSize, ImVec2(x, placement.textY + fontSize * 0.1f), 0xFFFFFFFFu, text.c_str());
        }
        drawList->PopClipRect();
    }
}
