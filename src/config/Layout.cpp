// Layout: the presets, the soundness rules and the JSON form of a layout.
#include "config/Layout.h"

#include <initializer_list>

using namespace config::detail;

namespace {

// Makes layouts from a grid size, a preset name or a JSON object, and writes one back as JSON
// text. layoutFromJson reads the fields and hands the result to layoutError, which holds the rules
// for bounds and overlap; gridLayout and layoutFromPreset do not call it, so checking a grid size
// is up to the caller. layoutFromPreset and layoutFromJson assign the caller's layout only once
// the new one is complete, so a failure leaves it as it was.
struct Preset {
    std::string_view name;
    uint32_t cols, rows;
    // An entry such as {2, 0} takes the rest from LayoutTile's defaults: one cell at column 2, row
    // 0, not an inset. layoutFromPreset copies the list into a fixed array, so a preset must keep
    // to MaxFeedCount tiles.
    std::initializer_list<LayoutTile> tiles;
};

// The big tiles first, so slot 1 is the programme (and 2 the preview in "2+8"); the small ones in
// reading order after them.
const Preset Presets[] = {
    {"1+5", 3, 3, {{0, 0, 2, 2}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}},
    {"1+7", 4, 4, {{0, 0, 3, 3}, {3, 0}, {3, 1}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}}},
    {"2+8", 4, 4, {{0, 0, 2, 2}, {2, 0, 2, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}}},
    {"1+12", 4, 4, {{1, 1, 2, 2}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {3, 1}, {0, 2}, {3, 2}, {0, 3}, {1, 3},
                    {2, 3}, {3, 3}}},
    {"3+4", 4, 4, {{0, 0, 2, 2}, {2, 0, 2, 2}, {0, 2, 2, 2}, {2, 2}, {3, 2}, {2, 3}, {3, 3}}},
    {"pip", 4, 4, {{0, 0, 4, 4}, {3, 0, 1, 1, true}}},
};

// Kept by hand beside Presets: a new preset needs its name in both, as layoutFromPreset searches
// Presets while the name lists come from here. "grid" has no entry there because its size comes
// from the caller.
constexpr std::string_view PresetNames[] = {"grid", "1+5", "1+7", "2+8", "1+12", "3+4", "pip"};

// Spans are half open, so tiles that share an edge do not overlap: {0, 0, 2, 2} and {2, 0} fail at
// 2 < 0 + 2. The sums cannot wrap for tiles inside the canvas, which layoutError makes sure of
// before it calls this.
bool overlaps(const LayoutTile& a, const LayoutTile& b) {
    return a.col < b.col + b.cols && b.col < a.col + a.cols && a.row < b.row + b.rows && b.row < a.row + a.rows;
}

std::string tileName(size_t index) {
    return "layout tile " + std::to_string(index + 1);
}

// A whole number field of a tile; absent gives fallback.
bool tileNumber(const Object& tile, const char* key, uint32_t fallback, uint32_t& out) {
    const JsonValue* value = objectField(tile, key);
    if (value == nullptr) {
        out = fallback;
        return true;
    }
    return jsonUint32(value, out);
}

} // namespace

Layout gridLayout(uint32_t cols, uint32_t rows) {
    Layout layout;
    layout.cols = cols;
    layout.rows = rows;
    for (uint32_t row = 0; row < rows; ++row) {
        // The count limit keeps the writes inside the array: 10 x 10 fills 64 tiles and drops the
        // rest, while cols and rows still say 10. A zero side gives no tiles, which layoutError
        // refuses.
        for (uint32_t col = 0; col < cols && layout.count < MaxFeedCount; ++col) {
            layout.tiles[layout.count++] = LayoutTile{col, row, 1, 1, false};
        }
    }
    return layout;
}

std::span<const std::string_view> layoutPresetNames() {
    return PresetNames;
}

std::string layoutPresetList() {
    std::string list;
    for (std::string_view name : PresetNames) {
        list += (list.empty() ? "" : ", ") + std::string(name);
    }
    return list;
}

bool layoutFromPreset(std::string_view name, uint32_t gridCols, uint32_t gridRows, Layout& layout) {
    if (name == "grid") {
        layout = gridLayout(gridCols, gridRows);
        return true;
    }
    for (const Preset& preset : Presets) {
        if (preset.name == name) {
            Layout made;
            made.cols = preset.cols;
            made.rows = preset.rows;
            for (const LayoutTile& tile : preset.tiles) {
                made.tiles[made.count++] = tile;
            }
            layout = made;
            return true;
        }
    }
    return false;
}

std::string layoutError(const Layout& layout) {
    if (layout.cols < 1 || layout.rows < 1 || layout.cols > MaxLayoutSide || layout.rows > MaxLayoutSide) {
        return "layout cols and rows must be 1-" + std::to_string(MaxLayoutSide);
    }
    if (layout.count == 0) {
        return "layout has no tiles";
    }
    if (layout.count > MaxFeedCount) {
        return "layout has more than " + std::to_string(MaxFeedCount) + " tiles";
    }
    for (size_t i = 0; i < layout.count; ++i) {
        const LayoutTile& tile = layout.tiles[i];
        if (tile.cols == 0 || tile.rows == 0) {
            return tileName(i) + " has zero size";
        }
        // Compared by subtraction, because tile.col + tile.cols could wrap for large numbers from
        // a file. The first two tests keep the differences above zero. On 3 columns, a tile at
        // column 2 may span 3 - 2 = 1.
        if (tile.col >= layout.cols || tile.row >= layout.rows || tile.cols > layout.cols - tile.col ||
            tile.rows > layout.rows - tile.row) {
            return tileName(i) + " lies outside the " + std::to_string(layout.cols) + "x" +
                   std::to_string(layout.rows) + " canvas";
        }
        // Looking only at earlier tiles sees each pair once, with both already known to lie in the
        // canvas.
        for (size_t j = 0; j < i; ++j) {
            if (!overlaps(tile, layout.tiles[j])) {
                continue;
            }
            // Drawn in slot order, an inset shows only over the tiles before it.
            if (layout.tiles[j].inset && !tile.inset) {
                return tileName(i) + " lies under inset tile " + std::to_string(j + 1) + " (an inset comes after the tiles it covers)";
            }
            // What may pass is an inset over a plain tile; two plain tiles or two insets may not
            // share a cell.
            if (!tile.inset || layout.tiles[j].inset) {
                return tileName(i) + " overlaps tile " + std::to_string(j + 1);
            }
        }
    }
    return {};
}

bool layoutFromJson(const JsonValue& value, Layout& layout, std::string& error) {
    const Object* root = std::get_if<Object>(&value.value);
    if (root == nullptr) {
        error = "layout must be a preset name (" + layoutPresetList() + ") or an object";
        return false;
    }
    Layout made;
    const Array* tiles = jsonArray(objectField(*root, "tiles"));
    if (!jsonUint32(objectField(*root, "cols"), made.cols) || !jsonUint32(objectField(*root, "rows"), made.rows) ||
        tiles == nullptr) {
        error = "layout needs cols, rows and a tiles array";
        return false;
    }
    // Must come before the loop, which writes into an array of MaxFeedCount tiles; the count check
    // in layoutError would be too late.
    if (tiles->size() > MaxFeedCount) {
        error = "layout has more than " + std::to_string(MaxFeedCount) + " tiles";
        return false;
    }
    for (size_t i = 0; i < tiles->size(); ++i) {
        const Object* entry = std::get_if<Object>(&(*tiles)[i].value);
        LayoutTile tile;
        bool inset = false;
        const JsonValue* insetValue = entry != nullptr ? objectField(*entry, "inset") : nullptr;
        // The null test on entry must stay first, since the calls after it dereference entry. col
        // and row are required, as jsonUint32 refuses an absent field, whereas tileNumber turns
        // absent cols or rows into 1.
        if (entry == nullptr || !jsonUint32(objectField(*entry, "col"), tile.col) ||
            !jsonUint32(objectField(*entry, "row"), tile.row) || !tileNumber(*entry, "cols", 1, tile.cols) ||
            !tileNumber(*entry, "rows", 1, tile.rows) || (insetValue != nullptr && !jsonBool(insetValue, inset))) {
            error = tileName(i) + " must be an object of whole numbers col, row, cols, rows (and inset true or false)";
            return false;
        }
        tile.inset = inset;
        made.tiles[made.count++] = tile;
    }
    error = layoutError(made);
    if (!error.empty()) {
        return false;
    }
    layout = made;
    return true;
}

std::string layoutJsonText(const Layout& layout) {
    std::string text = "{\"cols\": " + std::to_string(layout.cols) + ", \"rows\": " + std::to_string(layout.rows) +
                       ", \"tiles\": [";
    for (size_t i = 0; i < layout.count; ++i) {
        const LayoutTile& tile = layout.tiles[i];
        text += i == 0 ? "" : ", ";
        text += "{\"col\": " + std::to_string(tile.col) + ", \"row\": " + std::to_string(tile.row) +
                ", \"cols\": " + std::to_string(tile.cols) + ", \"rows\": " + std::to_string(tile.rows);
        // Written only when true, as layoutFromJson reads an absent inset as false.
        text += tile.inset ? ", \"inset\": true}" : "}";
    }
    return text + "]}";
}
