/*
 * Turns the state of the wall's slots into captions and draws them over the tiles with Dear ImGui.
 * For a slot, drawTileLabels finds the tile's rectangle, places the caption band in it, fills in
 * the dimming, alarm frame, band and tally marks, and lays the text on top. The text comes from a
 * template, from the label, source or status, or from an alarm, and is then cut to the width left
 * between the tally lamps. Slots count from 0 in the code and from 1 on screen. The flat shapes go
 * either into ImGui's own draw list or into a shared list of rectangles that a callback draws
 * later, so that list must stay as it is until the frame is rendered.
 */
#include "app/render/TileLabels.h"

#include "app/monitor/Alarms.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <unistd.h>

namespace {

// Kept free on both sides of the tile: the text starts this far from the left edge and ends this
// far from the right.
constexpr float TextOffsetX = 10.0f;
// Also the gap between a tally lamp and the text beside it.
constexpr float TextOffsetY = 5.0f;
constexpr const char* Ellipsis = "...";

// Bold reads best over moving pictures; the regular face if only that is there.
constexpr const char* CaptionFontPaths[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

// Length of the valid UTF-8 sequence at text[at], 0 when the bytes there are no valid sequence.
size_t utf8SequenceLength(std::string_view text, size_t at, uint32_t& codePoint) {
    // Through unsigned char, because plain char may be signed and a byte such as 0xC3 would then
    // compare as negative.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
    // character. Bytes 0x80 to 0xBF only continue a sequence, and leads above 0xF4 would pass
    // U+10FFFF; both end in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. The subtraction cannot wrap as long as
    // the caller passes at below text.size().
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29
        // = 0xE9.
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below the minimum of 0x800), values past the
    // end of Unicode and the UTF-16 surrogates. codePoint has been written by then, so callers
    // must look at the returned length first.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

const char* feedRuntimeStatusDisplayName(FeedRuntimeStatus status) {
    // There is no default case, so a compiler that checks enum switches can report a status added
    // without a name. The return after the switch covers a value outside the enumerators.
    switch (status) {
    case FeedRuntimeStatus::NoSignal:
        return "NO SIGNAL";
    case FeedRuntimeStatus::Placeholder:
        return "PLACEHOLDER";
    case FeedRuntimeStatus::Bars:
        return "BARS";
    case FeedRuntimeStatus::Connecting:
        return "CONNECTING";
    case FeedRuntimeStatus::Live:
        return "LIVE";
    case FeedRuntimeStatus::Reconnecting:
        return "RECONNECTING";
    case FeedRuntimeStatus::Error:
        return "ERROR";
    }
    return "NO SIGNAL";
}

const char* feedRuntimeStatusName(FeedRuntimeStatus status) {
    switch (status) {
    case FeedRuntimeStatus::NoSignal:
        return "nosignal";
    case FeedRuntimeStatus::Placeholder:
        return "placeholder";
    case FeedRuntimeStatus::Bars:
        return "bars";
    case FeedRuntimeStatus::Connecting:
        return "connecting";
    case FeedRuntimeStatus::Live:
        return "live";
    case FeedRuntimeStatus::Reconnecting:
        return "reconnecting";
    case FeedRuntimeStatus::Error:
        return "error";
    }
    return "nosignal";
}

// Colours are in ImGui's default packing, alpha in the top byte, then blue, green and red:
// 0xFF5050FF is opaque with red 0xFF and green and blue 0x50.
uint32_t tileLabelColor(FeedRuntimeStatus status) {
    switch (status) {
    case FeedRuntimeStatus::NoSignal:
        return 0xFFF0E6E1u;
    case FeedRuntimeStatus::Placeholder:
        return 0xFFFFA573u;
    case FeedRuntimeStatus::Bars:
        return 0xFF46CDF5u;
    // Both waiting states share a colour; only the status text tells them apart.
    case FeedRuntimeStatus::Connecting:
    case FeedRuntimeStatus::Reconnecting:
        return 0xFF46A5FFu;
    case FeedRuntimeStatus::Live:
        return 0xFF73EB46u;
    case FeedRuntimeStatus::Error:
        return 0xFF5050FFu;
    }
    return 0xFFF0E6E1u;
}

TileLabelPlacement placeTileLabel(uint32_t slot, uint32_t gridCols, uint32_t gridRows, float displayWidth,
                                  float displayHeight, float fontSize) {
    return placeTileLabel(gridTileRect(slot, gridCols, gridRows, displayWidth, displayHeight), fontSize);
}

// The band lies inside the tile in both positions, so it covers part of the tile's area and does
// not enlarge it. With a tile from y 0 to 540 and a band 30 high, Above gives 0 to 30 with text at
// 5, otherwise 510 to 540 with text at 515.
TileLabelPlacement placeTileLabel(const LabelRect& tile, float fontSize, CaptionPosition position) {
    const float labelH = captionBandHeight(fontSize);

    TileLabelPlacement placement{};
    placement.tile = tile;
    if (position == CaptionPosition::Above) {
        placement.band = {tile.x0, tile.y0, tile.x1, tile.y0 + labelH};
    } else {
        placement.band = {tile.x0, tile.y1 - labelH, tile.x1, tile.y1};
    }
    placement.textX = tile.x0 + TextOffsetX;
    placement.textY = placement.band.y0 + TextOffsetY;
    return placement;
}

// The first non-empty of label, source info and status name follows the number, so slot 0 with
// neither label nor source reads "1: NO SIGNAL". Label and source come from outside and are
// sanitized; the status names are fixed ASCII.
std::string tileLabelText(uint32_t slot, FeedRuntimeStatus status, const std::string& sourceInfo,
                          std::string_view label) {
    std::string text = std::to_string(slot + 1) + ": ";
    if (!label.empty()) {
        text += sanitizeCaptionText(label);
    } else if (!sourceInfo.empty()) {
        text += sanitizeCaptionText(sourceInfo);
    } else {
        text += feedRuntimeStatusDisplayName(status);
    }
    return text;
}

std::string captionRateText(double rate) {
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    // An empty result means the rate is not known.
    if (!(rate > 0.0) || !std::isfinite(rate) || rate > 1e6) {
        return {};
    }
    // Rounds to two decimals, then trims what to_string pads: 30000/1001 becomes "29.970000" and
    // then "29.97", while 25 becomes "25." and then "25". The decimal point stops the trimming, so
    // 100 keeps its own zeros.
    std::string text = std::to_string(std::round(rate * 100.0) / 100.0);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

std::string expandCaptionTemplate(std::string_view pattern, const CaptionFields& fields) {
    // A pattern that does not pass the check is shown as plain text, braces included, instead of
    // an empty caption.
    if (!validCaptionTemplate(pattern)) {
        return sanitizeCaptionText(pattern);
    }
    // A size of 0 stands for unknown and leaves its place empty.
    const auto number = [](uint32_t value) { return value == 0 ? std::string() : std::to_string(value); };
    std::string out;
    for (size_t at = 0; at < pattern.size();) {
        const char c = pattern[at];
        // A doubled brace stands for one literal brace, and has to be tested before a single one
        // is taken as the start of a field.
        if ((c == '{' || c == '}') && at + 1 < pattern.size() && pattern[at + 1] == c) {
            out.push_back(c);
            at += 2;
            continue;
        }
        if (c != '{') {
            out.push_back(c);
            ++at;
            continue;
        }
        // The result of find is used unchecked: with no closing brace, close + 1 would wrap to 0
        // and the loop would start over for good. validCaptionTemplate must therefore keep
        // refusing such patterns.
        const size_t close = pattern.find('}', at);
        const std::string_view field = pattern.substr(at + 1, close - at - 1);
        at = close + 1;
        if (field == "slot") {
            out += std::to_string(fields.slot + 1);
        } else if (field == "name") {
            // The same order of preference as in tileLabelText, so {name} agrees with the caption
            // of a slot without a template. With "{slot}: {name}", slot 2 and the label "CAM", the
            // result is "3: CAM".
            out += !fields.label.empty()        ? std::string(fields.label)
                   : !fields.sourceInfo.empty() ? std::string(fields.sourceInfo)
                                                : std::string(feedRuntimeStatusDisplayName(fields.status));
        } else if (field == "label") {
            out += fields.label;
        } else if (field == "width") {
            out += number(fields.width);
        } else if (field == "height") {
            out += number(fields.height);
        } else if (field == "rate") {
            out += captionRateText(fields.rate);
        } else if (field == "state") {
            out += feedRuntimeStatusDisplayName(fields.status);
        } else if (field == "alarm") {
            out += fields.alarm;
        } else if (field == "timecode") {
            out += fields.timecode;
        } else if (field == "latency") {
            out += fields.latency;
        }
    }
    // Sanitized once, after the fields are in, so that control characters from a field are caught
    // as well as those in the pattern.
    return sanitizeCaptionText(out);
}

// Replaces control characters, line breaks among them, and invalid bytes with '?', which keeps a
// caption on one line. The result is never longer than the input, and sanitizing it again changes
// nothing.
std::string sanitizeCaptionText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t codePoint = 0;
        const size_t length = utf8SequenceLength(text, at, codePoint);
        if (length == 0 || codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) {
            out.push_back('?');
            // After an invalid byte it moves on by one only, so that a good character right behind
            // a broken sequence survives. A valid control character is skipped whole and leaves a
            // single '?'.
            at += length == 0 ? 1 : length;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

// Returns the text unchanged if it fits, otherwise the longest prefix that fits together with the
// dots, or nothing when even the dots are too wide. Cuts fall only between whole characters.
std::string fitCaptionText(std::string_view text, float maxWidth, const TextMeasure& measure) {
    // Character ends (of whole UTF-8 sequences; a stray byte counts as one), gathered in growing
    // steps until the gathered prefix no longer fits: widths grow with the prefix, so the text is
    // then too long as well, and a name of 60,000 characters costs no more than one that fits.
    std::vector<size_t> ends;
    size_t at = 0;
    // Gathers up to 32 character ends, then 64, 128 and so on. It always finishes: once the whole
    // text is gathered, it either fits and is returned or is too wide and breaks out.
    for (size_t want = 32;; want *= 2) {
        while (at < text.size() && ends.size() < want) {
            uint32_t codePoint = 0;
            const size_t length = utf8SequenceLength(text, at, codePoint);
            at += length == 0 ? 1 : length;
            ends.push_back(at);
        }
        if (measure(text.substr(0, at)) > maxWidth) {
            break;
        }
        if (at == text.size()) {
            return std::string(text);
        }
    }
    const float room = maxWidth - measure(Ellipsis);
    // Also the way out for a negative maxWidth, which a very narrow tile can produce.
    if (room < 0.0f) {
        return {};
    }
    // The longest prefix that fits beside the dots, by bisection over the character ends.
    size_t fits = 0; // number of characters
    // Counts characters from 1, so high can drop to 0 without wrapping. With characters and dots
    // 10 wide each and maxWidth 200, room is 170: of the 32 gathered, 16 fit, 24, 20 and 18 do
    // not, 17 do, and the result is 17 characters and three dots.
    size_t low = 1;
    size_t high = ends.size();
    while (low <= high) {
        const size_t mid = low + (high - low) / 2;
        if (measure(text.substr(0, ends[mid - 1])) <= room) {
            fits = mid;
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    std::string_view prefix = text.substr(0, fits == 0 ? 0 : ends[fits - 1]);
    // Spaces at the cut are dropped so that the dots follow the last word directly.
    while (!prefix.empty() && prefix.back() == ' ') {
        prefix.remove_suffix(1);
    }
    return std::string(prefix) + Ellipsis;
}

// Four tenths of the font size in whole pixels, but at least 5: size 30 gives 12, size 10 gives 5
// instead of 4. The alarm border is twice this.
float tallyBarWidth(float fontSize) {
    return std::max(5.0f, std::round(fontSize * 0.4f));
}

float alarmBorderWidth(float fontSize) {
    return 2.0f * tallyBarWidth(fontSize);
}

std::string tileAlarmLabelText(uint32_t slot, std::string_view alarmCaption, std::string_view name) {
    std::string text = std::to_string(slot + 1) + ": ";
    if (!name.empty()) {
        text += sanitizeCaptionText(name) + " - ";
    }
    return text + sanitizeCaptionText(alarmCaption);
}

// Shortens the name and keeps number and alarm whole for as long as it can, giving for example "3:
// Long na... - ALARM". Without a name there is nothing to give way, so the text is cut at its end.
std::string fitAlarmCaption(uint32_t slot, std::string_view alarmCaption, std::string_view name, float maxWidth,
                            const TextMeasure& measure) {
    const std::string whole = tileAlarmLabelText(slot, alarmCaption, name);
    if (name.empty() || measure(whole) <= maxWidth) {
        return fitCaptionText(whole, maxWidth, measure);
    }
    // The name gives way first: the alarm is what the operator must read.
    const std::string head = std::to_string(slot + 1) + ": ";
    const std::string tail = " - " + sanitizeCaptionText(alarmCaption);
    const float room = maxWidth - measure(head) - measure(tail);
    // The name is sanitized before it is measured, so that the width tested is that of the text
    // drawn.
    const std::string fitted = room > 0.0f ? fitCaptionText(sanitizeCaptionText(name), room, measure) : std::string();
    // Not even the dots fit in place of the name, so the caption is built again without one and,
    // if still too wide, cut at its end.
    if (fitted.empty()) {
        return fitCaptionText(tileAlarmLabelText(slot, alarmCaption), maxWidth, measure);
    }
    return head + fitted + tail;
}

ImFont* addCaptionFont() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    for (const char* path : CaptionFontPaths) {
        // Checked first because ImGui treats a font file it cannot open as a programming error and
        // may assert.
        if (::access(path, R_OK) != 0) {
            continue;
        }
        // ImGui takes the first font in the atlas as its default, so its own font has to go in
        // before the caption font.
        if (atlas->Fonts.empty()) {
            atlas->AddFontDefault(); // stays the default for everything that is no caption
        }
        if (ImFont* font = atlas->AddFontFromFileTTF(path)) {
            return font;
        }
    }
    // No caption font was found; drawTileLabels falls back to ImGui's current font when style.font
    // is null.
    return nullptr;
}

void drawTileLabels(std::span<IVideoFeed* const> feeds, uint32_t gridCols, uint32_t gridRows,
                    const CaptionStyle& style) {
    drawTileLabels(feeds, gridLayout(gridCols, gridRows), style);
}

// Must run inside an ImGui frame. Within a tile, later shapes cover earlier ones: dimming, alarm
// frame, band, tally border, lamps, then text. The per-slot lists in style may be shorter than
// feeds; a slot beyond their end is treated as having no entry.
void drawTileLabels(std::span<IVideoFeed* const> feeds, const Layout& layout, const CaptionStyle& style) {
    // Under every ImGui window, so the flow browser stays on top of the wall's marks.
    ImDrawList* drawList = ImGui::GetBackgroundDrawList();
    const ImVec2 displaySize = ImGui::GetIO().DisplaySize;
    ImFont* font = style.font != nullptr ? style.font : ImGui::GetFont();
    const float defaultFontSize = ImGui::GetFontSize();
    const std::optional<uint32_t> fullScreen = style.fullScreenSlot;
    const WallView view{layout, fullScreen};
    float fontSize = defaultFontSize;
    // Captures fontSize by reference, because the loop sets it anew for each tile and the text
    // must be measured at the size it is drawn in.
    const TextMeasure measure = [font, &fontSize](std::string_view text) {
        return font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
    };
    CaptionRects* flats = style.flatRects != nullptr && style.flatRects->draw != nullptr ? style.flatRects : nullptr;
    if (flats != nullptr) {
        // Drops the previous call's rectangles. From here until the draw lists are rendered the
        // list must not be cleared or reordered, since the callbacks find their rectangles in it
        // by index.
        flats->rects.clear();
    }
    for (uint32_t i = 0; i < feeds.size(); ++i) {
        if (fullScreen && i != *fullScreen) {
            continue;
        }
        const LabelRect tileRect = wallTileRect(i, view, displaySize.x, displaySize.y);
        if (!(tileRect.x1 > tileRect.x0) || !(tileRect.y1 > tileRect.y0)) {
            continue; // no tile for this slot in the layout
        }
        // Each tile's caption is sized for that tile, so a big tile's reads from further away.
        fontSize = style.scaleWithTile ? captionFontSize(tileRect.x1 - tileRect.x0, tileRect.y1 - tileRect.y0)
                                       : defaultFontSize;
        const float barWidth = tallyBarWidth(fontSize);
        const CaptionPosition position = i < style.positions.size() ? style.positions[i] : CaptionPosition::Over;
        const TileLabelPlacement placement = placeTileLabel(tileRect, fontSize, position);
        const LabelRect area = pictureArea(tileRect, position);
        const FeedRuntimeStatus status = feeds[i]->status();
        const SlotTally* tally = style.tally != nullptr && i < style.tally->size() ? &(*style.tally)[i] : nullptr;
        std::string_view label = i < style.labels.size() ? std::string_view(style.labels[i]) : std::string_view();
        // A label that comes with the tally takes precedence over the configured one.
        if (tally != nullptr && !tally->label.empty()) {
            label = tally->label;
        }
        const std::string_view alarm = i < style.alarms.size() ? std::string_view(style.alarms[i]) : std::string_view();
        const std::string sourceInfo = feeds[i]->sourceInfo();
        // A timecode and the like, after whatever the caption says.
        std::string suffix;
        if (i < style.suffixes.size() && !style.suffixes[i].empty()) {
            suffix = "  " + style.suffixes[i];
        }

        const ImVec2 tileMin(placement.tile.x0, placement.tile.y0);
        const ImVec2 tileMax(placement.tile.x1, placement.tile.y1);
        // Keeps this tile's marks and text off its neighbours. The matching pop is at the end of
        // the loop body, so nothing in between may leave the iteration early.
        drawList->PushClipRect(tileMin, tileMax, true);
        const uint32_t firstFlat = flats != nullptr ? static_cast<uint32_t>(flats->rects.size()) : 0;
        const auto fill = [&](float x0, float y0, float x1, float y1, uint32_t color) {
            if (flats != nullptr) {
                flats->rects.push_back(FlatRect{x0, y0, x1, y1, color});
            } else {
                drawList->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), color);
            }
        };
        // Four crisp strips inside r's edges, top and bottom across, the sides between.
        const auto frameOf = [&](const LabelRect& r, float width, uint32_t color) {
            // The sides start below the top strip and end above the bottom one, so no corner is
            // painted twice, which would show with a translucent colour.
            fill(r.x0, r.y0, r.x1, r.y0 + width, color);
            fill(r.x0, r.y1 - width, r.x1, r.y1, color);
            fill(r.x0, r.y0 + width, r.x0 + width, r.y1 - width, color);
            fill(r.x1 - width, r.y0 + width, r.x1, r.y1 - width, color);
        };
        const bool dimmed = i < style.dimmed.size() && style.dimmed[i] != 0;
        if (dimmed) {
            // A lost flow's last picture must not pass for a live one.
            const LabelRect picture = letterboxRect(area, feeds[i]->srcAspectRatio());
            fill(picture.x0, picture.y0, picture.x1, picture.y1, LostDimColor);
        }
        if (!alarm.empty()) {
            // Round the picture down to the band, so the frame never runs under the caption text: red
            // with a white line inside, a mark no tally lamp or tally border has.
            LabelRect frame = letterboxRect(area, feeds[i]->srcAspectRatio());
            if (position == CaptionPosition::Above) {
                frame.y0 = std::max(frame.y0, placement.band.y1);
            } else {
                frame.y1 = std::min(frame.y1, placement.band.y0);
            }
            // At most half the picture's width or height, so opposite strips cannot overlap. A
            // picture with no area left beside the band gives 0 or less and gets no frame.
            const float width = std::min({alarmBorderWidth(fontSize), (frame.x1 - frame.x0) / 2.0f,
                                          (frame.y1 - frame.y0) / 2.0f});
            if (width > 0.0f) {
                frameOf(frame, width, AlarmColor);
                // A third of the border in whole pixels: font size 30 gives a border of 24 and a
                // line of 8. The line is left out where the space inside the border could not hold
                // two of them with a gap.
                const float line = std::floor(width / 3.0f);
                if (line >= 1.0f) {
                    const LabelRect inner{frame.x0 + width, frame.y0 + width, frame.x1 - width, frame.y1 - width};
                    if (inner.x1 - inner.x0 > 2.0f * line && inner.y1 - inner.y0 > 2.0f * line) {
                        frameOf(inner, line, AlarmInnerColor);
                    }
                }
            }
        }
        fill(placement.band.x0, placement.band.y0, placement.band.x1, placement.band.y1, LabelBandColor);
        // The text tally is a border at the tile's edge; the lamps then sit inside it, never under it.
        float inset = 0.0f;
        if (tally != nullptr) {
            // A colour of 0 means the lamp is off; the border is then not drawn and the lamps stay
            // at the tile's edge.
            if (const uint32_t border = tallyColor(tally->text, tally->brightness)) {
                frameOf(placement.tile, barWidth, border);
                inset = barWidth;
            }
        }
        float textX = placement.textX;
        float textRight = placement.tile.x1 - TextOffsetX;
        if (tally != nullptr) {
            const float lampY1 = placement.band.y1 - inset;
            if (const uint32_t left = tallyColor(tally->left, tally->brightness)) {
                const float x0 = placement.band.x0 + inset;
                fill(x0, placement.band.y0, x0 + barWidth, lampY1, left);
                // Moves the text right only when the lamp needs the room. For a tile at x 0 with
                // bars 12 wide, a lamp alone ends at 12 and the text starts at 17; with a border
                // as well the lamp spans 12 to 24 and the text starts at 29.
                textX = std::max(textX, x0 + barWidth + TextOffsetY);
            }
            if (const uint32_t right = tallyColor(tally->right, tally->brightness)) {
                const float x1 = placement.band.x1 - inset;
                fill(x1 - barWidth, placement.band.y0, x1, lampY1, right);
                textRight = std::min(textRight, x1 - barWidth - TextOffsetY);
            }
        }
        if (flats != nullptr) {
            // The renderer draws them here, under this clip rectangle; ImGui then carries on.
            CaptionRectsDraw draw{flats, firstFlat, static_cast<uint32_t>(flats->rects.size()) - firstFlat};
            // Passing the size makes ImGui copy the struct into the draw list, so the local may go
            // out of scope before the callback runs.
            drawList->AddCallback(flats->draw, &draw, sizeof draw);
            // The callback may bind its own pipeline, so ImGui's backend is told to set its state
            // up again before it draws the text.
            drawList->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
        }
        // May be negative in a narrow tile; the fitting functions then return an empty string.
        const float textWidth = textRight - textX;
        std::string fitted;
        const std::string_view pattern =
            i < style.templates.size() ? std::string_view(style.templates[i]) : std::string_view();
        // An alarm overrides the template, so a template cannot hide it.
        if (alarm.empty() && !pattern.empty()) {
            CaptionFields fields;
            fields.slot = i;
            fields.status = status;
            fields.label = label;
            fields.sourceInfo = sourceInfo;
            fields.width = feeds[i]->v210Width();
            fields.height = feeds[i]->v210Height();
            fields.rate = feeds[i]->hasFrameRate() ? feeds[i]->frameRate() : 0.0;
            if (i < style.latencies.size()) {
                fields.latency = style.latencies[i];
            }
            // A template that places the timecode gets the suffix there, so it is not appended a
            // second time at the end.
            const bool placesTimecode = pattern.find("{timecode}") != std::string_view::npos;
            if (placesTimecode && i < style.suffixes.size()) {
                fields.timecode = style.suffixes[i];
            }
            fitted = fitCaptionText(expandCaptionTemplate(pattern, fields) + (placesTimecode ? "" : suffix),
                                    textWidth, measure);
        } else if (alarm.empty()) {
            fitted = fitCaptionText(tileLabelText(i, status, sourceInfo, label) + suffix, textWidth, measure);
        } else {
            // The suffix joins the alarm's side of the caption, so the name is shortened before
            // either of them.
            fitted = fitAlarmCaption(i, std::string(alarm) + suffix, !label.empty() ? label : std::string_view(sourceInfo),
                                     textWidth, measure);
        }
        const uint32_t textColor = alarm.empty() ? tileLabelColor(status) : AlarmColor;
        // AddText turns the string into vertices at once, so fitted need not outlive this
        // iteration.
        drawList->AddText(font, fontSize, ImVec2(textX, placement.textY), textColor, fitted.c_str());
        drawList->PopClipRect();
    }
}
