// FlowBrowser: one ImGui window around the choice functions.
#include "app/control/FlowBrowser.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <iomanip>

namespace {

// The bounds check comes first, so a slot past the end of feeds shows nothing and is never
// indexed. Domain and id must both match: the same id in another domain counts as a different
// flow.
bool showsFlow(std::span<const FeedConfig> feeds, uint32_t slot, const CatalogFlow& flow) {
    return slot < feeds.size() && feeds[slot].kind == FeedKind::MxlSdk && feeds[slot].mxlDomain == flow.domain &&
           feeds[slot].mxlFlowId == flow.id;
}

constexpr ImVec4 StaleColour{0.65f, 0.65f, 0.65f, 1.0f};
constexpr ImVec4 LiveColour{0.35f, 0.85f, 0.35f, 1.0f};
constexpr ImVec4 ProblemColour{0.95f, 0.6f, 0.2f, 1.0f};

// Draws one line of buttons per row count, labelled columns first, so "3x2" is three columns by
// two rows. The label is also the button's ImGui id, so it has to differ for each size. A click
// passes through gridChoice, which turns the current size into no action.
BrowserChoice drawGridButtons(const FlowBrowserView& view) {
    BrowserChoice choice;
    ImGui::TextUnformatted("Grid");
    for (uint32_t rows = 1; rows <= BrowserMaxGridSide; ++rows) {
        for (uint32_t cols = 1; cols <= BrowserMaxGridSide; ++cols) {
            char label[8];
            std::snprintf(label, sizeof label, "%ux%u", cols, rows);
            if (cols > 1) ImGui::SameLine();
            // Held in a constant so that the push and the pop of the highlight colour test the
            // same value; an unmatched push would leak into later widgets.
            const bool current = view.layoutName == "grid" && cols == view.gridCols && rows == view.gridRows;
            if (current) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
            if (ImGui::Button(label)) {
                choice = gridChoice(cols, rows, view.gridCols, view.gridRows);
            }
            if (current) ImGui::PopStyleColor();
        }
    }
    return choice;
}

BrowserChoice drawLayoutButtons(const FlowBrowserView& view) {
    BrowserChoice choice;
    ImGui::TextUnformatted("Layout (keys 1-9)");
    bool first = true;
    for (std::string_view name : layoutPresetNames()) {
        if (!first) ImGui::SameLine();
        first = false;
        const bool current = name == view.layoutName;
        if (current) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        // ImGui wants a null-terminated label, which a string_view does not promise, hence the
        // copy.
        const std::string label(name);
        if (ImGui::Button(label.c_str())) {
            choice = layoutChoice(name, view.layoutName);
        }
        if (current) ImGui::PopStyleColor();
    }
    return choice;
}

// focusFirst: the first row takes the keyboard focus (the first time the list has rows since the
// panel opened).
BrowserChoice drawFlowTable(const FlowBrowserView& view, bool focusFirst) {
    BrowserChoice choice;
    const CatalogSnapshot& catalog = *view.catalog;
    // Whose a domain is says whose pictures it holds, so its owner is always shown.
    for (const CatalogDomain& domain : catalog.domains) {
        // Without an owner all three pieces are empty strings, so the same format strings print
        // just the path.
        const bool named = !domain.owner.empty();
        const char* const open = named ? " (owner " : "";
        const char* const owner = named ? domain.owner.c_str() : "";
        const char* const close = named ? ")" : "";
        // A domain that could not be listed shows its state, and the unreadable count is looked at
        // only for listed ones.
        if (domain.state != DomainState::Listed) {
            ImGui::TextColored(ProblemColour, "%s: %s%s%s%s", domain.path.c_str(), domainStateName(domain.state), open,
                               owner, close);
        } else if (domain.unreadableFlows > 0) {
            ImGui::TextColored(ProblemColour, "%s%s%s%s: %u unreadable flow files", domain.path.c_str(), open, owner,
                               close, domain.unreadableFlows);
        } else {
            ImGui::TextDisabled("%s%s%s%s", domain.path.c_str(), open, owner, close);
        }
    }
    // The domain lines are already drawn by now, so a domain with a problem stays visible even
    // when there are no flows.
    if (catalog.flows.empty()) {
        ImGui::TextUnformatted("No flows found");
        return choice;
    }
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV |
                                      ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit;
    // EndTable may only be called when BeginTable returned true, so this path leaves without it.
    if (!ImGui::BeginTable("flows", 5, flags)) return choice;
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Id");
    ImGui::TableSetupColumn("Size");
    ImGui::TableSetupColumn("Rate");
    ImGui::TableSetupColumn("State");
    ImGui::TableHeadersRow();
    // Points at the domain string of the last heading, inside the snapshot. With several domains a
    // heading row appears whenever the domain changes: flows from A, A, B get headings before the
    // first and third. Flows of one domain must be adjacent for it to have a single heading.
    const std::string* lastDomain = nullptr;
    for (size_t row = 0; row < catalog.flows.size(); ++row) {
        const CatalogFlow& flow = catalog.flows[row];
        if (catalog.domains.size() > 1 && (lastDomain == nullptr || *lastDomain != flow.domain)) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::TextDisabled("%s", flow.domain.c_str());
            lastDomain = &flow.domain;
        }
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        // Every row uses the label "##flow", so the row index on the id stack is what keeps their
        // ids apart.
        ImGui::PushID(static_cast<int>(row));
        if (focusFirst && row == 0) {
            // Shown as well as focused, so that Enter takes it without an arrow key first.
            ImGui::SetKeyboardFocusHere();
            ImGui::SetNavCursorVisible(true);
        }
        // The name is the publisher's text: as a widget's label ImGui would read "##" in it as the
        // start of an id and hide the rest, so the row's id is our own and the name is drawn as text.
        if (ImGui::Selectable("##flow", showsFlow(view.feeds, view.selectedSlot, flow),
                              ImGuiSelectableFlags_SpanAllColumns)) {
            choice = flowChoice(flow, view.selectedSlot, view.feeds);
        }
        ImGui::PopID();
        // Brings the name back onto the line of the selectable, whose own label shows nothing;
        // otherwise the text would start a line lower in the cell.
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::TextUnformatted(flow.name.empty() ? "(unnamed)" : flow.name.c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(flow.id.c_str());
        ImGui::TableNextColumn();
        ImGui::Text("%ux%u", flow.width, flow.height);
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(flowRateText(flow.rateNumerator, flow.rateDenominator).c_str());
        ImGui::TableNextColumn();
        ImGui::TextColored(flow.live ? LiveColour : StaleColour, flow.live ? "live" : "stale");
    }
    ImGui::EndTable();
    return choice;
}

} // namespace

// Call once per ImGui frame while the panel is open. It changes nothing in the view: a click comes
// back as a choice for the caller to carry out, at most one per call, with a flow winning over a
// layout and a layout over a grid size.
BrowserChoice drawFlowBrowser(const FlowBrowserView& view) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The 0.5 pivot centres the window, so 1920x1080 gives 1152x648 around 960,540. Applied only
    // on appearing, which leaves the user free to move and resize it afterwards.
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(display.x * 0.6f, display.y * 0.6f), ImGuiCond_Appearing);
    // Opaque: the wall behind must not show through its rows and buttons.
    ImGui::SetNextWindowBgAlpha(1.0f);
    BrowserChoice choice;
    if (!ImGui::Begin("Flows", nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        // ImGui requires End after every Begin, also when Begin returns false.
        ImGui::End();
        return choice;
    }
    const bool appearing = ImGui::IsWindowAppearing();
    // Whether the list has shown rows since the panel opened: until it has, the first flow it shows
    // takes the focus, also when the scan ends or the first flow appears after the opening.
    ImGuiStorage& state = *ImGui::GetStateStorage();
    const ImGuiID listedKey = ImGui::GetID("##listed");
    if (appearing) {
        ImGui::SetWindowFocus();
        // The storage belongs to the window and outlives its closing, so the flag is cleared on
        // each opening to let the first row take the focus again.
        state.SetBool(listedKey, false);
    }
    ImGui::Text("Assign to tile %u of %zu", view.selectedSlot + 1, view.feeds.size());
    BrowserChoice grid = drawGridButtons(view);
    if (const BrowserChoice layout = drawLayoutButtons(view); layout.action != BrowserChoice::Action::None) {
        grid = layout;
    }
    ImGui::Separator();
    // Generation 0 is treated as no scan result yet, which keeps it apart from a scan that found
    // nothing. The listed flag stays false here, so the focus is still to be given.
    if (view.catalog == nullptr || view.catalog->generation == 0) {
        ImGui::TextUnformatted("Looking for flows...");
    } else {
        choice = drawFlowTable(view, !state.GetBool(listedKey));
        // Set after drawing, so exactly the first table with flows is drawn with focusFirst;
        // repeating it each frame would pull the focus back from the arrow keys.
        if (!view.catalog->flows.empty()) state.SetBool(listedKey, true);
    }
    ImGui::End();
    return choice.action != BrowserChoice::Action::None ? choice : grid;
}

// Gives no action when the slot already shows the flow, so choosing it again does not reassign it.
// A slot past the end of feeds but below MaxFeedCount is accepted: with four feeds, slot 4 passes
// if the limit is higher.
BrowserChoice flowChoice(const CatalogFlow& flow, uint32_t slot, std::span<const FeedConfig> feeds) {
    BrowserChoice choice;
    if (slot >= MaxFeedCount || showsFlow(feeds, slot, flow)) return choice;
    choice.action = BrowserChoice::Action::AssignFlow;
    choice.slot = slot;
    choice.domain = flow.domain;
    choice.flowId = flow.id;
    return choice;
}

BrowserChoice gridChoice(uint32_t cols, uint32_t rows, uint32_t currentCols, uint32_t currentRows) {
    BrowserChoice choice;
    if (cols < 1 || rows < 1 || cols > BrowserMaxGridSide || rows > BrowserMaxGridSide ||
        (cols == currentCols && rows == currentRows)) {
        return choice;
    }
    choice.action = BrowserChoice::Action::SetGrid;
    choice.gridCols = cols;
    choice.gridRows = rows;
    return choice;
}

// Only names in the preset list are accepted; the current layout or an unknown name gives no
// action.
BrowserChoice layoutChoice(std::string_view name, std::string_view currentName) {
    BrowserChoice choice;
    const auto names = layoutPresetNames();
    if (name == currentName || std::find(names.begin(), names.end(), name) == names.end()) {
        return choice;
    }
    choice.action = BrowserChoice::Action::SetLayout;
    choice.layoutName = name;
    return choice;
}

// Starts from a default config and carries over only the alarms, so no other setting of the tile's
// previous source survives the switch.
FeedConfig feedForFlow(const FeedConfig& current, const std::string& domain, const std::string& flowId) {
    FeedConfig feed;
    feed.kind = FeedKind::MxlSdk;
    feed.mxlDomain = domain;
    feed.mxlFlowId = flowId;
    feed.alarms = current.alarms;
    return feed;
}

// The resize works on a whole AppConfig, so the list is moved into a temporary one and out again.
// Its other fields keep their defaults.
std::vector<FeedConfig> feedsForGrid(std::vector<FeedConfig> feeds, uint32_t cols, uint32_t rows) {
    AppConfig grid;
    grid.gridCols = cols;
    grid.gridRows = rows;
    grid.feeds = std::move(feeds);
    config::detail::resizeFeedsForGrid(grid);
    return std::move(grid.feeds);
}

// Keeps the selection inside the new grid: slot 5 stays in a 3x2 grid and becomes 3 in a 2x2 one.
// The zero test is needed because count - 1 would wrap to the largest value and clamp nothing.
uint32_t selectedSlotForGrid(uint32_t selected, uint32_t cols, uint32_t rows) {
    const uint32_t count = cols * rows;
    return count == 0 ? 0 : std::min(selected, count - 1);
}

// 50/1 gives "50p" and 60000/1001 gives "59.94p". The fraction is not reduced, so 50/2 reads
// "25.00p". Zero or negative parts give "?", which also rules out dividing by zero.
std::string flowRateText(int64_t numerator, int64_t denominator) {
    if (numerator <= 0 || denominator <= 0) return "?";
    std::ostringstream text;
    if (denominator == 1) {
        text << numerator;
    } else {
        text << std::fixed << std::setprecision(2) << double(numerator) / double(denominator);
    }
    text << 'p';
    return text.str();
}
