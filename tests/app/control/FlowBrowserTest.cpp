// The flow browser: its decisions as plain functions (what a chosen row or grid yields, the slots and
// selection after a grid change, rate texts), and the panel driven by keys in a headless ImGui frame.
#include "app/control/FlowBrowser.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <ostream>
#include <vector>

// Shown by gtest when a choice differs.
void PrintTo(const BrowserChoice& c, std::ostream* out) {
    *out << "{action " << static_cast<uint32_t>(c.action) << " slot " << c.slot << " '" << c.domain << "' '"
         << c.flowId << "' grid " << c.gridCols << "x" << c.gridRows << "}";
}

namespace {

const char* const IdA = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
const char* const IdB = "0a7f3c22-9b1e-4d5a-8c6b-2e4f6a8b0c1d";

CatalogFlow flow(const std::string& domain, const std::string& id, const std::string& name, bool live = true) {
    return CatalogFlow{domain, id, name, 1920, 1080, 25, 1, live};
}

BrowserChoice assign(uint32_t slot, const std::string& domain, const std::string& id) {
    BrowserChoice c;
    c.action = BrowserChoice::Action::AssignFlow;
    c.slot = slot;
    c.domain = domain;
    c.flowId = id;
    return c;
}

BrowserChoice grid(uint32_t cols, uint32_t rows) {
    BrowserChoice c;
    c.action = BrowserChoice::Action::SetGrid;
    c.gridCols = cols;
    c.gridRows = rows;
    return c;
}

TEST(FlowBrowserChoice, RowsAssignToTheSelectedSlotUnlessItShowsThatFlowAlready) {
    const std::vector<FeedConfig> feeds = {{FeedKind::MxlSdk, "/dev/shm/a", IdA}, {FeedKind::SmpteBars, "", ""}};
    struct Case {
        CatalogFlow flow;
        uint32_t slot;
        BrowserChoice expected;
    };
    const std::vector<Case> cases = {
        {flow("/dev/shm/a", IdA, "A"), 0, {}},                                        // already there
        {flow("/dev/shm/b", IdA, "A elsewhere"), 0, assign(0, "/dev/shm/b", IdA)},    // same id, other domain
        {flow("/dev/shm/a", IdB, "B", false), 0, assign(0, "/dev/shm/a", IdB)},       // stale flows may be chosen
        {flow("/dev/shm/a", IdA, "A"), 1, assign(1, "/dev/shm/a", IdA)},
        {flow("/dev/shm/a", IdA, "A"), 15, assign(15, "/dev/shm/a", IdA)},            // beyond the feeds given
        {flow("/dev/shm/a", IdA, "A"), MaxFeedCount, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flowChoice(c.flow, c.slot, feeds), c.expected) << c.flow.name << " slot " << c.slot;
    }
}

TEST(FlowBrowserChoice, GridsFromOneByOneToFourByFour) {
    struct Case {
        uint32_t cols, rows;
        BrowserChoice expected;
    };
    const std::vector<Case> cases = {
        {1, 1, grid(1, 1)}, {4, 4, grid(4, 4)}, {3, 1, grid(3, 1)}, {2, 2, {}}, // 2x2 is the current grid
        {5, 1, {}},         {1, 5, {}},         {0, 3, {}},         {3, 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gridChoice(c.cols, c.rows, 2, 2), c.expected) << c.cols << "x" << c.rows;
    }
}

TEST(FlowBrowserChoice, AssignedFlowKeepsTheSlotsAlarmsButNotItsLabel) {
    FeedConfig current{FeedKind::SmpteBars, "/dev/shm/old", IdB, "CAM 1"};
    current.alarms.frozen = false;
    const FeedConfig feed = feedForFlow(current, "/dev/shm/a", IdA);
    EXPECT_EQ(feed.kind, FeedKind::MxlSdk);
    EXPECT_EQ(feed.mxlDomain, "/dev/shm/a");
    EXPECT_EQ(feed.mxlFlowId, IdA);
    EXPECT_EQ(feed.label, "");
    EXPECT_EQ(feed.alarms, current.alarms);
}

TEST(FlowBrowserChoice, GridChangeKeepsSlotsByIndexAndTheSelection) {
    std::vector<FeedConfig> feeds(4);
    feeds[1] = {FeedKind::MxlSdk, "/dev/shm/a", IdA, "one"};
    feeds[3] = {FeedKind::SmpteBars, "", ""};

    const std::vector<FeedConfig> grown = feedsForGrid(feeds, 3, 3);
    ASSERT_EQ(grown.size(), 9u);
    EXPECT_EQ(grown[1].mxlFlowId, IdA);
    EXPECT_EQ(grown[1].label, "one");
    EXPECT_EQ(grown[3].kind, FeedKind::SmpteBars);
    EXPECT_EQ(grown[8].kind, FeedKind::NoSignal);
    const std::vector<FeedConfig> shrunk = feedsForGrid(feeds, 1, 2);
    ASSERT_EQ(shrunk.size(), 2u);
    EXPECT_EQ(shrunk[1].mxlFlowId, IdA);

    EXPECT_EQ(selectedSlotForGrid(3, 2, 2), 3u);
    EXPECT_EQ(selectedSlotForGrid(3, 1, 2), 1u);
    EXPECT_EQ(selectedSlotForGrid(15, 4, 4), 15u);
    EXPECT_EQ(selectedSlotForGrid(5, 1, 1), 0u);
}

TEST(FlowBrowserChoice, RateTexts) {
    struct Case {
        int64_t n, d;
        const char* text;
    };
    const std::vector<Case> cases = {{25, 1, "25p"},   {30000, 1001, "29.97p"}, {60000, 1001, "59.94p"},
                                     {50, 2, "25.00p"}, {0, 1, "?"},            {25, 0, "?"},
                                     {-25, -1, "?"}};
    for (const Case& c : cases) {
        EXPECT_EQ(flowRateText(c.n, c.d), c.text) << c.n << "/" << c.d;
    }
}

// The panel in a headless ImGui context, driven by key events as the SDL backend would send them.
class FlowBrowserPanel : public testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        io.DisplaySize = ImVec2(1920, 1080);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        catalog.generation = 1;
        catalog.domains = {{"/dev/shm/a", DomainState::Listed, 0, "root"},
                           {"/dev/shm/gone", DomainState::Missing, 0, {}}};
        catalog.flows = {flow("/dev/shm/a", IdA, "Cam 1"), flow("/dev/shm/a", IdB, "Cam 2", false)};
        feeds.resize(4);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // One frame, with key pressed during it (and released on the next); returns the frame's choice.
    BrowserChoice frame(ImGuiKey key = ImGuiKey_None) {
        ImGuiIO& io = ImGui::GetIO();
        if (held != ImGuiKey_None) io.AddKeyEvent(held, false);
        if (key != ImGuiKey_None) io.AddKeyEvent(key, true);
        held = key;
        ImGui::NewFrame();
        FlowBrowserView view;
        view.catalog = &catalog;
        view.selectedSlot = 2;
        view.feeds = feeds;
        BrowserChoice choice = drawFlowBrowser(view);
        ImGui::Render();
        return choice;
    }

    // Choices of a run of frames, one key per frame with a quiet frame after each.
    std::vector<BrowserChoice> press(const std::vector<ImGuiKey>& keys) {
        std::vector<BrowserChoice> choices;
        for (ImGuiKey key : keys) {
            for (ImGuiKey k : {key, ImGuiKey_None}) {
                BrowserChoice c = frame(k);
                if (c.action != BrowserChoice::Action::None) choices.push_back(c);
            }
        }
        return choices;
    }

    CatalogSnapshot catalog;
    std::vector<FeedConfig> feeds;
    ImGuiKey held = ImGuiKey_None;
};

TEST_F(FlowBrowserPanel, OpensOnTheFirstFlowAndEnterAssignsTheHighlightedOne) {
    EXPECT_EQ(frame().action, BrowserChoice::Action::None) << "opening chooses nothing";
    EXPECT_EQ(press({ImGuiKey_Enter}), (std::vector<BrowserChoice>{assign(2, "/dev/shm/a", IdA)}))
        << "Enter alone takes the first flow";
    EXPECT_EQ(press({ImGuiKey_DownArrow, ImGuiKey_Enter}),
              (std::vector<BrowserChoice>{assign(2, "/dev/shm/a", IdB)}));
    EXPECT_EQ(press({ImGuiKey_UpArrow, ImGuiKey_Enter}), (std::vector<BrowserChoice>{assign(2, "/dev/shm/a", IdA)}));
}

// The mouse chooses a row by clicking it. The row is the one keyboard navigation moved to, found by
// sweeping the pointer down the panel until ImGui reports that row hovered.
TEST_F(FlowBrowserPanel, ClickingARowAssignsIt) {
    frame();
    EXPECT_TRUE(press({ImGuiKey_DownArrow}).empty()); // from the first flow to the second
    const ImGuiID target = ImGui::GetCurrentContext()->NavId;
    ASSERT_NE(target, 0u);
    ImGuiIO& io = ImGui::GetIO();
    bool found = false;
    for (float y = 0; y < io.DisplaySize.y && !found; y += 2) {
        io.AddMousePosEvent(io.DisplaySize.x * 0.5f, y);
        EXPECT_EQ(frame().action, BrowserChoice::Action::None) << "hovering chooses nothing";
        found = ImGui::GetCurrentContext()->HoveredId == target;
    }
    ASSERT_TRUE(found);
    io.AddMouseButtonEvent(0, true);
    std::vector<BrowserChoice> choices{frame()};
    io.AddMouseButtonEvent(0, false);
    choices.push_back(frame());
    std::erase_if(choices, [](const BrowserChoice& c) { return c.action == BrowserChoice::Action::None; });
    EXPECT_EQ(choices, (std::vector<BrowserChoice>{assign(2, "/dev/shm/a", IdB)}));
}

// The panel can open before the first scan ends or before the first flow is published; the first
// row the list shows then takes the focus, so Enter assigns it as it would have on opening.
TEST_F(FlowBrowserPanel, AListThatArrivesAfterTheOpeningStillOpensOnTheFirstFlow) {
    const CatalogSnapshot full = catalog;
    CatalogSnapshot unscanned;
    CatalogSnapshot noFlows = full;
    noFlows.flows.clear();
    for (const CatalogSnapshot* before : {&unscanned, &noFlows}) {
        catalog = *before;
        frame();
        EXPECT_TRUE(press({ImGuiKey_Enter}).empty());
        catalog = full;
        frame();
        EXPECT_EQ(press({ImGuiKey_Enter}), (std::vector<BrowserChoice>{assign(2, "/dev/shm/a", IdA)}))
            << "generation " << before->generation;
        // Later frames leave the focus where the operator moved it.
        EXPECT_EQ(press({ImGuiKey_DownArrow, ImGuiKey_Enter}),
                  (std::vector<BrowserChoice>{assign(2, "/dev/shm/a", IdB)}));
        ImGui::DestroyContext();
        SetUp();
    }
}

// A publisher's "##" (or "###") is text like any other: the whole name is drawn. Every glyph drawn
// adds a quad, so a panel showing "A##B..." draws as many vertices as one showing "AxxB...".
TEST_F(FlowBrowserPanel, NamesAreDrawnWholeWhateverTheySay) {
    const auto vertices = [&](const std::string& name) {
        catalog.flows = {flow("/dev/shm/a", IdA, name)};
        for (int i = 0; i < 3; ++i) frame();
        return ImGui::GetDrawData()->TotalVtxCount;
    };
    for (const char* hiding : {"Cam##1 studio", "Cam###1 studio"}) {
        std::string plain = hiding;
        std::replace(plain.begin(), plain.end(), '#', 'x');
        EXPECT_EQ(vertices(hiding), vertices(plain)) << hiding;
    }
}

// Without flows the arrows reach the grid buttons; the current grid's button changes nothing.
TEST_F(FlowBrowserPanel, TheGridIsReachableByKeysAndDrawsWithoutACatalog) {
    catalog.flows.clear();
    const std::vector<BrowserChoice> choices = press(
        {ImGuiKey_Enter, ImGuiKey_DownArrow, ImGuiKey_Enter, ImGuiKey_RightArrow, ImGuiKey_Enter, ImGuiKey_RightArrow,
         ImGuiKey_Enter});
    ASSERT_FALSE(choices.empty());
    for (const BrowserChoice& c : choices) {
        EXPECT_EQ(c.action, BrowserChoice::Action::SetGrid);
        EXPECT_FALSE(c.gridCols == 2 && c.gridRows == 2) << "the current grid";
    }
    ImGui::NewFrame();
    EXPECT_EQ(drawFlowBrowser(FlowBrowserView{}).action, BrowserChoice::Action::None);
    ImGui::Render();
}

} // namespace
