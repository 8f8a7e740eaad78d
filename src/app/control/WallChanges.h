// WallChanges: what the operator's input does to the running wall, decided as a plain list of
// changes — put a feed in a tile, add or remove a tile, set the layout (the grid among them), show
// one tile full-screen or the wall again, save the layout — that the frame loop carries out between frames. Deciding needs
// no slot, feed, window or file, so every decision is a unit-testable function of the wall as the
// operator's side knows it.
#pragma once

#include "app/control/FlowBrowser.h"
#include "app/control/OperatorInput.h"
#include "config/AppConfig.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct WallChange {
    enum class Kind : uint32_t { AssignFeed, AddSlot, RemoveSlot, SetLayout, FullScreen, SaveLayout };
    Kind kind = Kind::AssignFeed;
    uint32_t slot = 0;                      // AssignFeed, AddSlot, RemoveSlot: the tile
    FeedConfig feed;                        // AssignFeed, AddSlot: what the tile shows from now on
    Layout layout;                          // SetLayout: the tiles from now on,
    std::string layoutName;                 // the preset's name (empty: none),
    uint32_t cols = 0, rows = 0;            // and the grid's size (the layout itself when "grid")
    std::optional<uint32_t> fullScreenSlot; // FullScreen: the slot filling the window; none: the grid
    std::string path, text;                 // SaveLayout: the file and what goes in it
};
using WallChanges = std::vector<WallChange>; // in the order they are applied

// What the wall shows, as the operator's side keeps it: the layout, the grid's size (key 1's
// layout), each slot's feed and the slot filling the window.
struct WallPlan {
    uint32_t cols = 1;
    uint32_t rows = 1;
    std::vector<FeedConfig> feeds;
    std::optional<uint32_t> fullScreenSlot;
    Layout layout = gridLayout(1, 1);
    std::string layoutName = "grid";
    // The slots a layout with fewer tiles left out, from slot feeds.size() on: they come back as
    // they were when a layout has room for them again, until a save makes the smaller wall the one
    // kept.
    std::vector<FeedConfig> offGrid;
};
// The plan of a wall starting from config.
WallPlan wallPlanFor(const AppConfig& config);

// A change asked for from outside the window (the remote control): a feed for a slot, a grid, or a
// layout (a preset by name, or a layout of its own).
struct WallAsk {
    enum class Kind : uint32_t { AssignFeed, SetGrid, SetLayout };
    Kind kind = Kind::AssignFeed;
    uint32_t slot = 0; // AssignFeed
    FeedConfig feed;   // AssignFeed: the slot's whole feed, label included
    uint32_t cols = 0, rows = 0; // SetGrid
    std::string layoutName;      // SetLayout: a preset's name; empty: layout below
    Layout layout;               // SetLayout without a name
};

// What the operator asked for since the last frame.
struct OperatorAsk {
    BrowserChoice choice;   // the browser panel's choice, if it made one
    std::optional<uint32_t> preset; // a key 1-9: the preset of that index (layoutPresetNames)
    std::vector<WallAsk> asks; // then these, in order
    bool saveLayout = false;
    std::string layoutPath; // where the layout goes when saved
    const AppConfig* settings = nullptr; // the wall's start-up configuration, saved with the layout
};

// The changes that ask makes to a wall of slotCount slots showing plan, with the operator's state
// as the input left it. plan becomes the wall after the changes; state's selection, full-screen
// slot and browser follow them (a flow chosen closes the browser, a smaller grid moves the
// selection and ends a full-screen view of a slot that goes). A flow for a slot that does not exist
// changes nothing. A save comes last, so it writes the wall after the other changes, with every
// setting of ask.settings (the configuration the wall was started with) but the layout, the grid and the feeds.
WallChanges decideWallChanges(const OperatorAsk& ask, uint32_t slotCount, WallPlan& plan, OperatorState& state);
// The changes that put layout (named name, a preset or empty) on a wall of slotCount slots, appended
// to changes: slot i keeps its feed where the new layout has a tile i, the tiles beyond go (the
// last first) and their feeds wait in plan.offGrid, new tiles show the feed waiting for them or no
// signal, then the SetLayout itself. Nothing when the wall shows that
// layout already. The selection and full-screen slot follow as for a smaller grid.
void decideLayoutChange(const Layout& layout, const std::string& name, uint32_t slotCount, WallPlan& plan,
                        OperatorState& state, WallChanges& changes);

// The log line a change gives once applied ("WALL slot=2 feed=mxl ...", "WALL grid=3x3",
// "WALL layout=1+5 tiles=6"); empty
// for a change that logs nothing itself.
std::string wallChangeLogLine(const WallChange& change);
