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

void decideChoice(const BrowserChoice& choice, uint32_t slotCount, WallPlan& plan, OperatorState& state,
                  WallChanges& changes) {
    if (choice.action == BrowserChoice::Action::AssignFlow) {
        const uint32_t slot = choice.slot;
        if (slot >= slotCount || slot >= plan.feeds.size()) {
            return;
        }
        plan.feeds[slot] = feedForFlow(plan.feeds[slot], choice.domain, choice.flowId);
        changes.push_back(slotChange(WallChange::Kind::AssignFeed, slot, plan.feeds[slot]));
        // The panel has done its job; the operator sees the tile change.
        state.browserOpen = false;
    } else if (choice.action == BrowserChoice::Action::SetGrid) {
        const uint32_t cols = choice.gridCols;
        const uint32_t rows = choice.gridRows;
        // Every slot the wall has had, shown or left out: a grid that shrinks and grows back shows
        // what it showed before.
        std::vector<FeedConfig> all = std::move(plan.feeds);
        all.insert(all.end(), std::make_move_iterator(plan.offGrid.begin()),
                   std::make_move_iterator(plan.offGrid.end()));
        const size_t shown = std::min<size_t>(all.size(), size_t{cols} * rows);
        plan.offGrid.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(shown)),
                            std::make_move_iterator(all.end()));
        all.resize(shown);
        plan.feeds = feedsForGrid(std::move(all), cols, rows);
        const auto wanted = static_cast<uint32_t>(plan.feeds.size());
        // The last tiles go first, so every index names a slot that is still there.
        for (uint32_t count = slotCount; count > wanted; --count) {
            changes.push_back(slotChange(WallChange::Kind::RemoveSlot, count - 1));
        }
        for (uint32_t index = slotCount; index < wanted; ++index) {
            changes.push_back(slotChange(WallChange::Kind::AddSlot, index, plan.feeds[index]));
        }
        plan.cols = cols;
        plan.rows = rows;
        WallChange grid;
        grid.kind = WallChange::Kind::SetGrid;
        grid.cols = cols;
        grid.rows = rows;
        changes.push_back(std::move(grid));
        state.selected = selectedSlotForGrid(state.selected, cols, rows);
        if (state.fullScreenSlot && *state.fullScreenSlot >= plan.feeds.size()) {
            state.fullScreenSlot.reset();
        }
    }
}

}  // namespace

WallChanges decideWallChanges(const OperatorAsk& ask, uint32_t slotCount, WallPlan& plan, OperatorState& state) {
    WallChanges changes;
    decideChoice(ask.choice, slotCount, plan, state, changes);
    for (const WallAsk& wallAsk : ask.asks) {
        const auto count = static_cast<uint32_t>(plan.feeds.size());
        if (wallAsk.kind == WallAsk::Kind::AssignFeed) {
            if (wallAsk.slot < count) {
                plan.feeds[wallAsk.slot] = wallAsk.feed;
                changes.push_back(slotChange(WallChange::Kind::AssignFeed, wallAsk.slot, wallAsk.feed));
            }
        } else {
            BrowserChoice grid;
            grid.action = BrowserChoice::Action::SetGrid;
            grid.gridCols = wallAsk.cols;
            grid.gridRows = wallAsk.rows;
            decideChoice(grid, count, plan, state, changes);
        }
    }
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
        change.text = layoutJson(ask.settings != nullptr ? *ask.settings : AppConfig{}, plan.cols, plan.rows,
                                 plan.feeds);
        // The saved wall is the one kept: slots a smaller grid left out are forgotten.
        plan.offGrid.clear();
        changes.push_back(std::move(change));
    }
    return changes;
}

std::string wallChangeLogLine(const WallChange& change) {
    switch (change.kind) {
    case WallChange::Kind::AssignFeed:
        return "WALL slot=" + std::to_string(change.slot + 1) + " " + feedDescription(change.feed);
    case WallChange::Kind::SetGrid:
        return "WALL grid=" + std::to_string(change.cols) + "x" + std::to_string(change.rows);
    case WallChange::Kind::AddSlot:
    case WallChange::Kind::RemoveSlot:
    case WallChange::Kind::FullScreen:
    case WallChange::Kind::SaveLayout:
        break;
    }
    return {};
}
