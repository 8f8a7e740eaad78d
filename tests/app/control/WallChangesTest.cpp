// What the operator's input changes in the wall, decided without a slot, a window or a file: the
// list the loop applies in order, the wall the operator's side keeps afterwards, and the log lines.
#include "app/control/WallChanges.h"

#include "app/wall/LayoutFile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Kind = WallChange::Kind;

// One flow id serves all tests; where flows must be told apart, the label or the domain does it.
const char* const FlowId = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";

// A feed that is plainly not the default one, so a slot that kept its feed can be told from a
// newly added slot, which gets a default FeedConfig.
FeedConfig bars(const std::string& label = {}) {
    FeedConfig feed;
    feed.kind = FeedKind::SmpteBars;
    feed.label = label;
    return feed;
}

// Keeps the rule the tests rely on: one feed per tile and a layout that matches cols and rows. The
// cast comes before the multiplication so that the product is formed in size_t.
WallPlan wall(uint32_t cols, uint32_t rows) {
    WallPlan plan;
    plan.cols = cols;
    plan.rows = rows;
    plan.feeds.assign(static_cast<size_t>(cols) * rows, bars());
    plan.layout = gridLayout(cols, rows);
    return plan;
}

// Fills in the browser's choice and leaves the rest of the request at its defaults, so nothing is
// saved and no preset is asked for. The slot counts from 0.
OperatorAsk assign(uint32_t slot, const std::string& domain, const std::string& flowId) {
    OperatorAsk ask;
    ask.choice.action = BrowserChoice::Action::AssignFlow;
    ask.choice.slot = slot;
    ask.choice.domain = domain;
    ask.choice.flowId = flowId;
    return ask;
}

// Asks for a grid by size alone. Tests that also want a save set that on the returned request.
OperatorAsk grid(uint32_t cols, uint32_t rows) {
    OperatorAsk ask;
    ask.choice.action = BrowserChoice::Action::SetGrid;
    ask.choice.gridCols = cols;
    ask.choice.gridRows = rows;
    return ask;
}

// Keeps the order, because the loop applies the changes in that order and the tests compare whole
// sequences.
std::vector<Kind> kinds(const WallChanges& changes) {
    std::vector<Kind> out;
    for (const WallChange& change : changes) {
        out.push_back(change.kind);
    }
    return out;
}

} // namespace

TEST(WallChanges, AFlowChosenForATileReplacesThatTileOnlyAndClosesTheBrowser) {
    WallPlan plan = wall(2, 1);
    plan.feeds[1] = bars("CAM 2");
    // Gives the tile both a label and an alarm switch: the label belongs to the source and has to
    // go, the switch belongs to the slot and has to stay.
    plan.feeds[1].alarms.stalled = false;
    OperatorState state;
    state.browserOpen = true;

    // A control character in a name must not reach the log line as such.
    const WallChanges changes = decideWallChanges(assign(1, "/dev/shm/a\nb", FlowId), 2, plan, state);
    ASSERT_EQ(kinds(changes), std::vector<Kind>{Kind::AssignFeed});
    const WallChange& change = changes[0];
    EXPECT_EQ(change.slot, 1u);
    EXPECT_EQ(change.feed.kind, FeedKind::MxlSdk);
    EXPECT_EQ(change.feed.mxlFlowId, FlowId);
    EXPECT_EQ(change.feed.label, "") << "the label named the source being replaced";
    EXPECT_EQ(change.feed.alarms.stalled, std::optional<bool>(false)) << "the slot's alarm switches stay";
    EXPECT_EQ(plan.feeds[1].mxlFlowId, FlowId);
    EXPECT_EQ(plan.feeds[0].kind, FeedKind::SmpteBars);
    EXPECT_FALSE(state.browserOpen);
    // Slots are counted from 0 inside and from 1 in the log, so slot 1 is written as slot=2. The
    // newline in the domain comes out as a question mark.
    EXPECT_EQ(wallChangeLogLine(change),
              std::string("WALL slot=2 feed=mxlsdk domain=/dev/shm/a?b flowId=") + FlowId);

    // The table can be shorter than the plan for a moment; a tile that is not there is left alone.
    WallPlan before = plan;
    // With a slot count of 1, slot 1 does not exist yet although the plan has two feeds. The
    // request is dropped whole: no change is listed and the plan keeps the earlier domain.
    EXPECT_TRUE(decideWallChanges(assign(1, "/dev/shm/x", FlowId), 1, plan, state).empty());
    EXPECT_EQ(plan.feeds[1].mxlDomain, before.feeds[1].mxlDomain);
}

TEST(WallChanges, AGridChangeAddsOrRemovesTheLastTilesAndEndsAFullScreenTileThatGoes) {
    struct Case {
        uint32_t fromCols, fromRows, toCols, toRows;
        std::optional<uint32_t> fullScreen, selected;
        std::vector<Kind> expected;
        std::vector<uint32_t> slots; // of the adds and removes, in order
        uint32_t selectedAfter;
        std::optional<uint32_t> fullScreenAfter;
    };
    const std::vector<Case> cases = {
        // 3x3 to 2x1: the last seven tiles go from the back, a full-screen tile among them ends,
        // and the selection moves to the last tile left.
        {3, 3, 2, 1, 6, 8,
         {Kind::RemoveSlot, Kind::RemoveSlot, Kind::RemoveSlot, Kind::RemoveSlot, Kind::RemoveSlot,
          Kind::RemoveSlot, Kind::RemoveSlot, Kind::SetLayout, Kind::FullScreen},
         {8, 7, 6, 5, 4, 3, 2}, 1, std::nullopt},
        // 1x1 to 2x2 with the one tile full-screen: three tiles join, the full-screen view stays.
        {1, 1, 2, 2, 0, 0, {Kind::AddSlot, Kind::AddSlot, Kind::AddSlot, Kind::SetLayout}, {1, 2, 3}, 0, 0},
        // 2x2 to 4x1: the same count of tiles, only the grid changes.
        {2, 2, 4, 1, std::nullopt, 3, {Kind::SetLayout}, {}, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fromCols << "x" << c.fromRows << " -> " << c.toCols << "x" << c.toRows);
        WallPlan plan = wall(c.fromCols, c.fromRows);
        // The plan holds what the loop shows and the state what the operator wants. Both start
        // equal, since a difference would add a FullScreen change of its own to the expected list.
        plan.fullScreenSlot = c.fullScreen;
        OperatorState state;
        state.fullScreenSlot = c.fullScreen;
        // A case without a selection starts at the first tile.
        state.selected = c.selected.value_or(0);
        const uint32_t slotCount = c.fromCols * c.fromRows;

        const WallChanges changes = decideWallChanges(grid(c.toCols, c.toRows), slotCount, plan, state);
        EXPECT_EQ(kinds(changes), c.expected);
        std::vector<uint32_t> slots;
        for (const WallChange& change : changes) {
            // Only adds and removes are collected here. Adds must run upwards and removes
            // downwards, so that the slot numbers still to be handled stay valid while the list is
            // applied.
            if (change.kind == Kind::AddSlot || change.kind == Kind::RemoveSlot) {
                slots.push_back(change.slot);
            }
            if (change.kind == Kind::AddSlot) {
                EXPECT_EQ(change.feed.kind, FeedKind::NoSignal) << "a new tile shows no signal";
            }
            if (change.kind == Kind::SetLayout) {
                EXPECT_EQ(wallChangeLogLine(change),
                          "WALL grid=" + std::to_string(c.toCols) + "x" + std::to_string(c.toRows));
            }
        }
        EXPECT_EQ(slots, c.slots);
        EXPECT_EQ(plan.cols, c.toCols);
        EXPECT_EQ(plan.rows, c.toRows);
        EXPECT_EQ(plan.feeds.size(), size_t{c.toCols} * c.toRows);
        EXPECT_EQ(state.selected, c.selectedAfter);
        EXPECT_EQ(state.fullScreenSlot, c.fullScreenAfter);
        EXPECT_EQ(plan.fullScreenSlot, c.fullScreenAfter) << "what the loop shows follows the operator";
    }
}

TEST(WallChanges, SlotsASmallerGridLeavesOutComeBackWhenItGrowsUntilTheLayoutIsSaved) {
    WallPlan plan = wall(3, 3);
    for (uint32_t i = 0; i < 9; ++i) {
        // Every slot gets the same flow but its own label, so a feed that came back in the wrong
        // slot would show.
        plan.feeds[i] = feedForFlow({}, "/dev/shm/d", FlowId);
        plan.feeds[i].label = "CAM " + std::to_string(i + 1);
    }
    const std::vector<FeedConfig> nine = plan.feeds;
    OperatorState state;
    // The list of changes is ignored here; what counts is what the plan and the state remember.
    // The slot count passed to each call is the size the previous one left: 9, then 4, then 2.
    decideWallChanges(grid(2, 2), 9, plan, state);
    ASSERT_EQ(plan.feeds.size(), 4u);
    decideWallChanges(grid(2, 1), 4, plan, state);

    // Growing from 2 tiles to 9 adds seven slots. Slots 3 and 4 were left out by the second shrink
    // and 5 to 9 by the first, so feeds put aside at different times have to come back together.
    const WallChanges changes = decideWallChanges(grid(3, 3), 2, plan, state);
    EXPECT_EQ(plan.feeds, nine) << "3x3 -> 2x2 -> 2x1 -> 3x3 shows what 3x3 showed";
    std::vector<std::string> added;
    for (const WallChange& change : changes) {
        if (change.kind == Kind::AddSlot) {
            added.push_back(std::to_string(change.slot + 1) + " " + change.feed.label);
        }
    }
    EXPECT_EQ(added, (std::vector<std::string>{"3 CAM 3", "4 CAM 4", "5 CAM 5", "6 CAM 6", "7 CAM 7", "8 CAM 8",
                                               "9 CAM 9"}));

    // Saved while smaller, the smaller wall is the one kept.
    OperatorAsk ask = grid(2, 2);
    // Shrinking and saving in one request: slots 5 to 9 are left out first and then forgotten by
    // the save.
    ask.saveLayout = true;
    decideWallChanges(ask, 9, plan, state);
    decideWallChanges(grid(3, 3), 4, plan, state);
    // The fourth slot was part of the saved 2x2 wall and keeps its feed, while the fifth comes
    // back as a new tile.
    EXPECT_EQ(plan.feeds[3], nine[3]);
    EXPECT_EQ(plan.feeds[4], FeedConfig{});
}

TEST(WallChanges, AFullScreenToggleIsPassedOnOnceAndNothingAskedChangesNothing) {
    WallPlan plan = wall(2, 2);
    OperatorState state;
    EXPECT_TRUE(decideWallChanges({}, 4, plan, state).empty());

    // The state is set directly, with no request, because the change is found by comparing it with
    // the plan. The call then brings the plan into line, which is why the same call again gives
    // nothing.
    state.fullScreenSlot = 2; // Enter on the third tile
    WallChanges changes = decideWallChanges({}, 4, plan, state);
    ASSERT_EQ(kinds(changes), std::vector<Kind>{Kind::FullScreen});
    EXPECT_EQ(changes[0].fullScreenSlot, std::optional<uint32_t>(2));
    EXPECT_EQ(wallChangeLogLine(changes[0]), "");
    EXPECT_TRUE(decideWallChanges({}, 4, plan, state).empty()) << "already shown";

    state.fullScreenSlot.reset(); // and back to the grid
    changes = decideWallChanges({}, 4, plan, state);
    ASSERT_EQ(kinds(changes), std::vector<Kind>{Kind::FullScreen});
    EXPECT_EQ(changes[0].fullScreenSlot, std::nullopt);
}

TEST(WallChanges, ASaveComesLastAndWritesTheWallAfterTheOtherChanges) {
    WallPlan plan = wall(1, 1);
    OperatorState state;
    OperatorAsk ask = grid(2, 1);
    // The slot count passed below is 1, the wall before the change, yet the saved text must
    // describe two tiles. The text is made after the plan was changed, so it holds the new tile as
    // a default feed.
    ask.saveLayout = true;
    ask.layoutPath = "/tmp/layout.json";

    const WallChanges changes = decideWallChanges(ask, 1, plan, state);
    ASSERT_EQ(kinds(changes), (std::vector<Kind>{Kind::AddSlot, Kind::SetLayout, Kind::SaveLayout}));
    EXPECT_EQ(changes.back().path, "/tmp/layout.json");
    EXPECT_EQ(changes.back().text, layoutJson(2, 1, {bars(), FeedConfig{}}));

    // With the settings the wall was started with, those go into the file as well.
    AppConfig started;
    started.fpsCap = 25;
    started.tsl = ListenAddress{"127.0.0.1", 8901};
    OperatorAsk save;
    save.saveLayout = true;
    // A plain pointer to the settings, which therefore have to outlive the call. Without it the
    // file holds the layout and feeds alone.
    save.settings = &started;
    const WallChanges saved = decideWallChanges(save, 2, plan, state);
    // The wall is already 2x1 and nothing else is asked, so the save stands alone.
    ASSERT_EQ(kinds(saved), std::vector<Kind>{Kind::SaveLayout});
    EXPECT_EQ(saved[0].text, layoutJson(started, 2, 1, {bars(), FeedConfig{}}));
    EXPECT_NE(saved[0].text.find("\"tsl\": \"127.0.0.1:8901\""), std::string::npos) << saved[0].text;
    EXPECT_EQ(wallChangeLogLine(changes.back()), "") << "the loop logs the outcome of the write";
}

TEST(WallChanges, APresetKeepsTheFeedsItHasRoomForAndLogsItsName) {
    WallPlan plan = wall(2, 2);
    plan.feeds[3] = bars("four");
    OperatorState state;
    state.selected = 3;
    state.fullScreenSlot = 3;
    plan.fullScreenSlot = 3;
    OperatorAsk ask;
    // Presets count from 0 while keys count from 1, hence 6 for key 7.
    ask.preset = 6; // key 7: pip, two tiles
    WallChanges changes = decideWallChanges(ask, 4, plan, state);
    // Four tiles become two, so slots 3 and 2 go. Tile 3 was selected and full-screen: the
    // selection moves to the last tile left, 1, and the full-screen view ends.
    ASSERT_EQ(kinds(changes), (std::vector<Kind>{Kind::RemoveSlot, Kind::RemoveSlot, Kind::SetLayout, Kind::FullScreen}));
    EXPECT_EQ(changes[2].layoutName, "pip");
    EXPECT_EQ(wallChangeLogLine(changes[2]), "WALL layout=pip tiles=2");
    EXPECT_EQ(plan.feeds, (std::vector<FeedConfig>{bars(), bars()}));
    EXPECT_EQ(state.selected, 1u);
    EXPECT_EQ(state.fullScreenSlot, std::nullopt);
    EXPECT_TRUE(decideWallChanges(ask, 2, plan, state).empty()) << "pip again changes nothing";

    ask.preset = 0; // key 1: back to the 2x2 grid, the two slots pip left out as they were
    ask.saveLayout = true;
    changes = decideWallChanges(ask, 2, plan, state);
    ASSERT_EQ(kinds(changes), (std::vector<Kind>{Kind::AddSlot, Kind::AddSlot, Kind::SetLayout, Kind::SaveLayout}));
    // The second add is slot 3, whose label proves that the feed was kept aside and not made anew.
    EXPECT_EQ(changes[1].feed, bars("four"));
    EXPECT_EQ(wallChangeLogLine(changes[2]), "WALL grid=2x2");
    EXPECT_EQ(changes[2].layout, gridLayout(2, 2));
    EXPECT_EQ(changes.back().text, layoutJson(2, 2, {bars(), bars(), bars(), bars("four")}));

    // Clears the save and the earlier preset, which would otherwise be asked for again.
    ask = {};
    ask.preset = 9; // no tenth preset
    EXPECT_TRUE(decideWallChanges(ask, 4, plan, state).empty());
    ask = {};
    ask.choice.action = BrowserChoice::Action::SetLayout; // the browser's layout buttons
    ask.choice.layoutName = "1+5";
    changes = decideWallChanges(ask, 4, plan, state);
    // From four tiles to six: two are added, and a layout picked by name gives the same kind of
    // change as a grid.
    ASSERT_EQ(kinds(changes), (std::vector<Kind>{Kind::AddSlot, Kind::AddSlot, Kind::SetLayout}));
    EXPECT_EQ(plan.layoutName, "1+5");
    EXPECT_EQ(plan.feeds.size(), 6u);
}
