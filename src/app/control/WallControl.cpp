#include "app/control/WallControl.h"

#include "app/FrameLoop.h"
#include "app/wall/LayoutFile.h"
#include "app/perf/PerfLog.h"
#include "app/wall/SlotTable.h"
#include "app/render/TileLabels.h"
#include "feeds/FeedCreate.h"

#include <imgui.h>

#include <iostream>
#include <stdexcept>
#include <utility>

namespace {

constexpr uint32_t SelectionColor = IM_COL32(0, 200, 255, 255);
constexpr float SelectionThickness = 3.0f;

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

}  // namespace

WallControl::WallControl(const AppConfig& config, const SlotGpuContext& gpu)
    : m_config(config), m_gpu(gpu), m_cols(config.gridCols), m_rows(config.gridRows), m_feeds(config.feeds) {
    refreshLabels();
    m_captionFont = addCaptionFont();
    // With flows to list, the catalog scans from the start, so the panel opens on a full list.
    if (std::vector<std::string> domains = catalogDomains(config); !domains.empty()) {
        m_catalog = std::make_unique<FlowCatalog>(std::move(domains));
    }
    if (config.tsl) {
        std::string error;
        m_tsl = TslReceiver::open(*config.tsl, error);
        if (!m_tsl) {
            throw std::runtime_error("TSL: " + error);
        }
        writeLogLine("TSL listening addr=" + config.tsl->host + " port=" + std::to_string(m_tsl->port()) +
                     " screen=" + std::to_string(config.tslScreen));
    }
}

WallControl::~WallControl() = default;

void WallControl::handleEvent(const SDL_Event& event, float width, float height) {
    // Pointer motion events are switched off, so the panel learns where a click happened from the
    // click itself, ahead of the button.
    if (event.type == SDL_EVENT_MOUSE_BUTTON_DOWN || event.type == SDL_EVENT_MOUSE_BUTTON_UP) {
        ImGui::GetIO().AddMousePosEvent(event.button.x, event.button.y);
    }
    const std::optional<OperatorEvent> input = operatorEvent(event);
    if (!input) {
        return;
    }
    // While the panel is open its keys are its own from the first event on, not only once ImGui
    // has seen it take the focus.
    const OperatorContext context{m_cols, m_rows, static_cast<uint32_t>(m_feeds.size()), width, height,
                                  m_state.browserOpen, m_state.browserOpen && m_panelHasMouse};
    if (applyOperatorEvent(m_state, *input, context) == OperatorRequest::SaveLayout) {
        m_saveRequested = true;
    }
}

void WallControl::applyChanges(FrameLoop& loop, const SlotTable& slots) {
    if (m_tsl) {
        m_tsl->poll(m_tally, m_config.tslScreen);
    }
    if (m_choice.action != BrowserChoice::Action::None) {
        applyChoice(loop, slots);
        m_choice = BrowserChoice{};
    }
    if (m_saveRequested) {
        m_saveRequested = false;
        saveLayout();
    }
}

Slot WallControl::makeSlot(uint32_t index) const {
    return Slot(createFeed(m_feeds[index], index, m_gpu.width, m_gpu.height, m_config.verbose), m_gpu);
}

void WallControl::applyChoice(FrameLoop& loop, const SlotTable& slots) {
    if (m_choice.action == BrowserChoice::Action::AssignFlow) {
        const uint32_t slot = m_choice.slot;
        if (slot >= slots.size()) {
            return;
        }
        m_feeds[slot] = feedForFlow(m_feeds[slot], m_choice.domain, m_choice.flowId);
        loop.replaceSlot(slot, makeSlot(slot));
        // The panel has done its job; the operator sees the tile change.
        m_state.browserOpen = false;
        writeLogLine("WALL slot=" + std::to_string(slot + 1) + " " + feedDescription(m_feeds[slot]));
    } else if (m_choice.action == BrowserChoice::Action::SetGrid) {
        const uint32_t cols = m_choice.gridCols;
        const uint32_t rows = m_choice.gridRows;
        m_feeds = feedsForGrid(std::move(m_feeds), cols, rows);
        while (slots.size() > m_feeds.size()) {
            loop.removeSlot(slots.size() - 1);
        }
        while (slots.size() < m_feeds.size()) {
            loop.addSlot(makeSlot(slots.size()));
        }
        m_cols = cols;
        m_rows = rows;
        m_state.selected = selectedSlotForGrid(m_state.selected, cols, rows);
        if (m_state.fullScreenSlot && *m_state.fullScreenSlot >= m_feeds.size()) {
            m_state.fullScreenSlot.reset();
        }
        writeLogLine("WALL grid=" + std::to_string(cols) + "x" + std::to_string(rows));
    }
    refreshLabels();
}

void WallControl::saveLayout() const {
    const std::string path = layoutPath(m_config);
    std::string error;
    if (writeFileAtomically(path, layoutJson(m_cols, m_rows, m_feeds), error)) {
        writeLogLine("LAYOUT saved path=" + sanitizeCaptionText(path));
    } else {
        std::cerr << "LAYOUT not saved path=" << sanitizeCaptionText(path) << ": " << sanitizeCaptionText(error)
                  << std::endl;
    }
}

void WallControl::refreshLabels() {
    m_labels.resize(m_feeds.size());
    for (size_t i = 0; i < m_feeds.size(); ++i) {
        m_labels[i] = m_feeds[i].label;
    }
}

void WallControl::drawOverlay(SlotTable& slots) {
    const CaptionStyle style{m_captionFont, true, m_labels, &m_tally, m_state.fullScreenSlot, slots.alarmCaptions(),
                             m_captionRects};
    drawTileLabels(slots.feeds(), m_cols, m_rows, style);

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (m_state.selectionShown && !m_state.fullScreenSlot && m_state.selected < slots.size()) {
        const LabelRect tile = wallTileRect(m_state.selected, view(), display.x, display.y);
        const float half = SelectionThickness / 2.0f;
        ImGui::GetForegroundDrawList()->AddRect(ImVec2(tile.x0 + half, tile.y0 + half),
                                                ImVec2(tile.x1 - half, tile.y1 - half), SelectionColor, 0.0f, 0,
                                                SelectionThickness);
    }
    if (m_state.browserOpen) {
        if (!m_catalog) {
            m_catalog = std::make_unique<FlowCatalog>(catalogDomains(m_config));
        }
        m_snapshot = m_catalog->snapshot();
        const FlowBrowserView browser{m_snapshot.get(), m_cols, m_rows, m_state.selected, m_feeds};
        const BrowserChoice choice = drawFlowBrowser(browser);
        if (choice.action != BrowserChoice::Action::None) {
            m_choice = choice;
        }
    }
    m_panelHasMouse = ImGui::GetIO().WantCaptureMouse;
}

void WallControl::writeExitLines() const {
    if (m_tsl) {
        writeLogLine("TSL packets=" + std::to_string(m_tsl->packetsReceived()) +
                     " malformed=" + std::to_string(m_tsl->malformedPackets()));
    }
}
