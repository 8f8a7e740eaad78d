/*
 * Turns the panel's choice, a preset key and the remote asks into one ordered list of wall
 * changes, moving the plan and the operator's state on in the same pass. Full screen and the save
 * come after them, so a later step sees what the earlier ones left. Grids, presets and free
 * layouts meet in decideLayoutChange, which moves feeds between the shown slots and plan.offGrid.
 * The plan runs ahead of the real wall until the caller has applied the list in order.
 */
#include "app/control/WallChanges.h"

#include "app/render/TileLabels.h"
#include "app/wall/LayoutFile.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace {

std::string feedDescription(const FeedConfig& feed) {
    std::string text = "feed=" + std::string(feedKindName(feed.kind));
    if (!feed.mxlDomain.empty()) {
        text += " domain=" + sanitizeCaptionText(feed.mxlDomain);
    }
    if (!feed.mxlFlowId.empty()) {
        text += " flowId=" + sanitizeCaptionText(feed.mxlFlowId);
    }
    return text;
}

WallChange slotChange(WallChange::Kind kind, uint32_t slot, const FeedConfig& feed = {}) {
    WallChange change;
    change.kind = kind;
    change.slot = slot;
    change.feed = feed;
    return change;
}

// The wall's slots once changes are applied.
uint32_t slotsAfter(uint32_t slotCount, const WallChanges& changes) {
    for (const WallChange& change : changes) {
        // slotCount is the wall before the list is applied, so pending changes are counted in: 4
        // slots and two AddSlot changes give 6, and a later ask for slot 5 passes its check.
        slotCount += change.kind == WallChange::Kind::AddSlot ? 1 : 0;
        slotCount -= change.kind == WallChange::Kind::RemoveSlot ? 1 : 0;
    }
    return slotCount;
}

void decideChoice(const BrowserChoice& choice, uint32_t slotCount, WallPlan& plan, OperatorState& state,
                  WallChanges& changes) {
    if (choice.action == BrowserChoice::Action::AssignFlow) {
        const uint32_t slot = choice.slot;
        // Slots count from 0; one outside either the wall or the plan is dropped without a change.
        if (slot >= slotCount || slot >= plan.feeds.size()) {
            return;
        }
        plan.feeds[slot] = feedForFlow(plan.feeds[slot], choice.domain, choice.flowId);
        changes.push_back(slotChange(WallChange::Kind::AssignFeed, slot, plan.feeds[slot]));
        // The panel has done its job; the operator sees the tile change.
        state.browserOpen = false;
    } else if (choice.action == BrowserChoice::Action::SetGrid) {
        // The size is stored first, since decideLayoutChange copies cols and rows from the plan
        // into its SetLayout change and later presets are built from them.
        plan.cols = choice.gridCols;
        plan.rows = choice.gridRows;
        decideLayoutChange(gridLayout(plan.cols, plan.rows), "grid", slotCount, plan, state, changes);
    } else if (choice.action == BrowserChoice::Action::SetLayout) {
        Layout layout;
        if (layoutFromPreset(choice.layoutName, plan.cols, plan.rows, layout)) {
            decideLayoutChange(layout, choice.layoutName, slotCount, plan, state, changes);
        }
    }
}

}  // namespace

WallPlan wallPlanFor(const AppConfig& config) {
    WallPlan plan;
    plan.cols = config.gridCols;
    plan.rows = config.gridRows;
    plan.feeds = config.feeds;
    plan.layout = config.layout;
    plan.layoutName = config.layoutName;
    return plan;
}

void decideLayoutChange(const Layout& layout, const std::string& name, uint32_t slotCount, WallPlan& plan,
                        OperatorState& state, WallChanges& changes) {
    // The name counts too: the same tiles under another name still give a SetLayout change.
    if (layout == plan.layout && name == plan.layoutName) {
        return;
    }
    const uint32_t wanted = layout.count;
    // Every slot the wall has had, shown or left out: a layout with fewer tiles and then one with
    // room again shows what it showed before.
    std::vector<FeedConfig> all = std::move(plan.feeds);
    // Shown feeds come first and waiting ones after, which keeps slot order. Going from 6 slots to
    // 4 tiles leaves feeds 4 and 5 in offGrid and removes slot 5, then 4; a later layout of 9
    // brings both back at their old indexes and adds three default feeds behind them.
    all.insert(all.end(), std::make_move_iterator(plan.offGrid.begin()), std::make_move_iterator(plan.offGrid.end()));
    const size_t shown = std::min<size_t>(all.size(), wanted);
    plan.offGrid.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(shown)),
                        std::make_move_iterator(all.end()));
    all.resize(wanted);
    plan.feeds = std::move(all);
    // The last tiles go first, so every index names a slot that is still there.
    for (uint32_t count = slotCount; count > wanted; --count) {
        changes.push_back(slotChange(WallChange::Kind::RemoveSlot, count - 1));
    }
    for (uint32_t index = slotCount; index < wanted; ++index) {
        // The feed comes from the new plan, so plan.feeds has to be in place before this loop.
        changes.push_back(slotChange(WallChange::Kind::AddSlot, index, plan.feeds[index]));
    }
    plan.layout = layout;
    plan.layoutName = name;
    WallChange change;
    change.kind = WallChange::Kind::SetLayout;
    change.layout = layout;
    change.layoutName = name;
    change.cols = plan.cols;
    change.rows = plan.rows;
    changes.push_back(std::move(change));
    // The selection moves to the last tile left, for example from 5 to 3 with 4 tiles; the zero
    // case keeps wanted - 1 from wrapping round.
    state.selected = wanted == 0 ? 0 : std::min(state.selected, wanted - 1);
    // A full-screen view of a tile that goes is ended, not moved; decideWallChanges then sees the
    // difference from the plan and adds the FullScreen change.
    if (state.fullScreenSlot && *state.fullScreenSlot >= wanted) {
        state.fullScreenSlot.reset();
    }
}

WallChanges decideWallChanges(const OperatorAsk& ask, uint32_t slotCount, WallPlan& plan, OperatorState& state) {
    WallChanges changes;
    decideChoice(ask.choice, slotCount, plan, state, changes);
    const auto presets = layoutPresetNames();
    if (ask.preset && *ask.preset < presets.size()) {
        const std::string name(presets[*ask.preset]);
        Layout layout;
        if (layoutFromPreset(name, plan.cols, plan.rows, layout)) {
            decideLayoutChange(layout, name, slotsAfter(slotCount, changes), plan, state, changes);
        }
    }
    for (const WallAsk& wallAsk : ask.asks) {
        // Counted afresh for each ask, as an earlier one may have changed the number of slots.
        const uint32_t count = slotsAfter(slotCount, changes);
        switch (wallAsk.kind) {
        case WallAsk::Kind::AssignFeed:
            if (wallAsk.slot < count && wallAsk.slot < plan.feeds.size()) {
                plan.feeds[wallAsk.slot] = wallAsk.feed;
                changes.push_back(slotChange(WallChange::Kind::AssignFeed, wallAsk.slot, wallAsk.feed));
            }
            break;
        case WallAsk::Kind::SetGrid: {
            BrowserChoice grid;
            grid.action = BrowserChoice::Action::SetGrid;
            grid.gridCols = wallAsk.cols;
            grid.gridRows = wallAsk.rows;
            decideChoice(grid, count, plan, state, changes);
            break;
        }
        case WallAsk::Kind::SetLayout:
            if (wallAsk.layoutName.empty()) {
                decideLayoutChange(wallAsk.layout, "", count, plan, state, changes);
            } else {
                Layout layout;
                if (layoutFromPreset(wallAsk.layoutName, plan.cols, plan.rows, layout)) {
                    decideLayoutChange(layout, wallAsk.layoutName, count, plan, state, changes);
                }
            }
            break;
        }
    }
    // Compared after the layouts, so one change covers both the operator's own switch and a view
    // that a smaller layout ended.
    if (state.fullScreenSlot != plan.fullScreenSlot) {
        plan.fullScreenSlot = state.fullScreenSlot;
        WallChange change;
        change.kind = WallChange::Kind::FullScreen;
        change.fullScreenSlot = plan.fullScreenSlot;
        changes.push_back(std::move(change));
    }
    if (ask.saveLayout) {
        WallChange change;
        change.kind = WallChange::Kind::SaveLayout;
        change.path = ask.layoutPath;
        // Built from the plan after the steps above, so the text holds their result; without
        // settings a default AppConfig is used.
        change.text = layoutJson(ask.settings != nullptr ? *ask.settings : AppConfig{}, plan.cols, plan.rows,
                                 plan.feeds, plan.layoutName, plan.layout);
        // The saved wall is the one kept: slots a layout with fewer tiles left out are forgotten.
        plan.offGrid.clear();
        changes.push_back(std::move(change));
    }
    return changes;
}

std::string wallChangeLogLine(const WallChange& change) {
    switch (change.kind) {
    case WallChange::Kind::AssignFeed:
        // Slots are numbered from 0 here and from 1 in the log, so slot 1 reads slot=2.
        return "WALL slot=" + std::to_string(change.slot + 1) + " " + feedDescription(change.feed);
    case WallChange::Kind::SetLayout:
        if (change.layoutName == "grid") {
            return "WALL grid=" + std::to_string(change.cols) + "x" + std::to_string(change.rows);
        }
        return "WALL layout=" + (change.layoutName.empty() ? std::string("custom") : change.layoutName) +
               " tiles=" + std::to_string(change.layout.count);
    case WallChange::Kind::AddSlot:
    case WallChange::Kind::RemoveSlot:
    case WallChange::Kind::FullScreen:
    case WallChange::Kind::SaveLayout:
        break;
    }
    return {};
}
