// WallChanges: what the operator's input does to the running wall, decided as a plain list of
// changes — put a feed in a tile, add or remove a tile, set the grid, show one tile full-screen or
// the grid again, save the layout — that the frame loop carries out between frames. Deciding needs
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
    enum class Kind : uint32_t { AssignFeed, AddSlot, RemoveSlot, SetGrid, FullScreen, SaveLayout };
    Kind kind = Kind::AssignFeed;
    uint32_t slot = 0;                      // AssignFeed, AddSlot, RemoveSlot: the tile
    FeedConfig feed;                        // AssignFeed, AddSlot: what the tile shows from now on
    uint32_t cols = 0, rows = 0;            // SetGrid
    std::optional<uint32_t> fullScreenSlot; // FullScreen: the slot filling the window; none: the grid
    std::string path, text;                 // SaveLayout: the file and what goes in it
};
using WallChanges = std::vector<WallChange>; // in the order they are applied

// What the wall shows, as the operator's side keeps it: the grid, each slot's feed and the slot
// filling the window.
struct WallPlan {
    uint32_t cols = 1;
    uint32_t rows = 1;
    std::vector<FeedConfig> feeds;
    std::optional<uint32_t> fullScreenSlot;
    // The slots a smaller grid left out, from slot feeds.size() on: they come back as they were when
    // the grid grows again, until a save makes the smaller wall the one kept.
    std::vector<FeedConfig> offGrid;
};

// A change asked for from outside the window (the remote control): a feed for a slot, or a grid.
struct WallAsk {
    enum class Kind : uint32_t { AssignFeed, SetGrid };
    Kind kind = Kind::AssignFeed;
    uint32_t slot = 0; // AssignFeed
    FeedConfig feed;   // AssignFeed: the slot's whole feed, label included
    uint32_t cols = 0, rows = 0; // SetGrid
};

// What the operator asked for since the last frame.
struct OperatorAsk {
    BrowserChoice choice;   // the browser panel's choice, if it made one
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
// setting of ask.settings (the configuration the wall was started with) but the grid and the feeds.
WallChanges decideWallChanges(const OperatorAsk& ask, uint32_t slotCount, WallPlan& plan, OperatorState& state);

// The log line a change gives once applied ("WALL slot=2 feed=mxl ...", "WALL grid=3x3"); empty
// for a change that logs nothing itself.
std::string wallChangeLogLine(const WallChange& change);
