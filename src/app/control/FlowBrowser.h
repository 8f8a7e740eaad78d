// FlowBrowser: the operator's panel for changing the wall while it runs — the flows of the catalog
// snapshot (name, id, size, rate, live or stale), the grid (1x1 to 4x4), the preset layouts and the tile that a chosen
// flow goes to. Drawing returns what the operator chose as a value; the frame loop applies it between
// frames, so nothing here touches a slot, a feed or the GPU. Keyboard (arrows, Enter) and mouse.
#pragma once

#include "config/AppConfig.h"
#include "feeds/FlowCatalog.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr uint32_t BrowserMaxGridSide = 4; // the panel offers 1x1 to 4x4

struct BrowserChoice {
    enum class Action : uint32_t { None, AssignFlow, SetGrid, SetLayout };
    Action action = Action::None;
    uint32_t slot = 0;                   // AssignFlow: the slot to change
    std::string domain;                  // AssignFlow
    std::string flowId;                  // AssignFlow
    uint32_t gridCols = 0, gridRows = 0; // SetGrid
    std::string layoutName;              // SetLayout: a preset
    bool operator==(const BrowserChoice&) const = default;
};

struct FlowBrowserView {
    const CatalogSnapshot* catalog = nullptr; // null: no scan has finished yet
    uint32_t gridCols = DefaultGridCols;
    uint32_t gridRows = DefaultGridRows;
    std::string_view layoutName = "grid";     // the preset shown; empty: a layout of the file's own
    uint32_t selectedSlot = 0;
    std::span<const FeedConfig> feeds;        // what each slot shows, to mark the selected slot's flow
};

// Between ImGui::NewFrame() and ImGui::Render(); takes keyboard focus on the frame it appears.
BrowserChoice drawFlowBrowser(const FlowBrowserView& view);

// ---- Decisions, without ImGui ----
// Choosing row flow for slot: assign it, unless the slot already shows that very flow.
BrowserChoice flowChoice(const CatalogFlow& flow, uint32_t slot, std::span<const FeedConfig> feeds);
// Choosing grid cols x rows: change it, unless it is the grid already (or outside 1x1..4x4).
BrowserChoice gridChoice(uint32_t cols, uint32_t rows, uint32_t currentCols, uint32_t currentRows);
// Choosing a preset layout: change to it, unless it is the layout already (or no preset).
BrowserChoice layoutChoice(std::string_view name, std::string_view currentName);
// A slot's configuration once flowId of domain is assigned to it: its alarm switches stay, its label
// goes, since it named the source being replaced.
FeedConfig feedForFlow(const FeedConfig& current, const std::string& domain, const std::string& flowId);
// The slots after a grid change: slot i keeps its feed, new slots show no signal, the rest go.
std::vector<FeedConfig> feedsForGrid(std::vector<FeedConfig> feeds, uint32_t cols, uint32_t rows);
// The selected slot after a grid change: kept while it exists, else the last slot.
uint32_t selectedSlotForGrid(uint32_t selected, uint32_t cols, uint32_t rows);
// "25p", "29.97p"; "?" for a rate that is not positive.
std::string flowRateText(int64_t numerator, int64_t denominator);
