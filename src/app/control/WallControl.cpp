/*
 * Holds the operator's side of the wall and draws what lies over the pictures. Layout, feed and
 * save requests are only noted as they come; takeChanges hands them to decideWallChanges, which
 * moves the plan and the operator's state on, and the caller applies the returned list to the real
 * slots. drawOverlay draws from that plan, and a choice made in the flow panel during a frame
 * waits for the next takeChanges. handleEvent in turn relies on what the last drawOverlay noted
 * about the mouse.
 */
#include "app/control/WallControl.h"

#include "app/perf/Latency.h"
#include "app/perf/PerfLog.h"
#include "app/render/ClockFace.h"
#include "app/render/PictureMarks.h"
#include "app/render/TileLabels.h"
#include "app/render/TileMeters.h"
#include "app/wall/LayoutFile.h"
#include "app/wall/SlotTable.h"

#include <imgui.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

constexpr uint32_t SelectionColor = IM_COL32(0, 200, 255, 255);
constexpr float SelectionThickness = 3.0f;

}  // namespace

// config is kept by reference and read again while drawing and saving, so it has to outlive this
// object.
WallControl::WallControl(const AppConfig& config)
    : m_config(config), m_plan(wallPlanFor(config)) {
    refreshLabels();
    m_captionFont = addCaptionFont();
    // With flows to list, the catalog scans from the start, so the panel opens on a full list.
    if (std::vector<std::string> domains = catalogDomains(config); !domains.empty()) {
        m_catalog = std::make_unique<FlowCatalog>(std::move(domains));
    }
    if (config.tsl) {
        std::string error;
        m_tsl = TslReceiver::open(*config.tsl, error, config.tslFrom);
        // The error text travels in the exception, so a wall configured for tally does not start
        // without its receiver.
        if (!m_tsl) {
            throw std::runtime_error("TSL: " + error);
        }
        writeLogLine("TSL listening addr=" + config.tsl->host + " port=" + std::to_string(m_tsl->port()) +
                     " screen=" + std::to_string(config.tslScreen));
    }
}

WallControl::~WallControl() = default;

OperatorRequest WallControl::handleEvent(const SDL_Event& event, float width, float height) {
    // Pointer motion events are switched off, so the panel learns where a click happened from the
    // click itself, ahead of the button.
    if (event.type == SDL_EVENT_MOUSE_BUTTON_DOWN || event.type == SDL_EVENT_MOUSE_BUTTON_UP) {
        ImGui::GetIO().AddMousePosEvent(event.button.x, event.button.y);
    }
    const std::optional<OperatorEvent> input = operatorEvent(event);
    if (!input) {
        return OperatorRequest::None;
    }
    // While the panel is open its keys are its own from the first event on, not only once ImGui
    // has seen it take the focus.
    const OperatorContext context{m_plan.layout, static_cast<uint32_t>(m_plan.feeds.size()), width, height,
                                  m_state.browserOpen, m_state.browserOpen && m_panelHasMouse};
    // m_panelHasMouse dates from the last drawOverlay and counts only while the panel is open, so
    // an old value cannot take clicks from the wall after the panel closes.
    const OperatorRequest request = applyOperatorEvent(m_state, *input, context);
    switch (request) {
    case OperatorRequest::SaveLayout:
        m_saveRequested = true;
        return OperatorRequest::None;
    case OperatorRequest::ChoosePreset:
        m_preset = input->digit - 1;
        return OperatorRequest::None;
    case OperatorRequest::ToggleHelp:
        m_helpShown = !m_helpShown;
        return OperatorRequest::None;
    case OperatorRequest::None:
    case OperatorRequest::Quit:
    case OperatorRequest::ToggleWindowFullScreen:
        break;
    }
    return request;
}

void WallControl::pollTally() {
    if (m_tsl) {
        m_tsl->poll(m_tally, m_config.tslScreen);
    }
}

WallChanges WallControl::takeChanges(uint32_t slotCount) {
    OperatorAsk ask;
    // Each exchange leaves the member empty, so a request is acted on once, even when it leads to
    // no change.
    ask.choice = std::exchange(m_choice, BrowserChoice{});
    ask.preset = std::exchange(m_preset, std::nullopt);
    ask.asks = std::exchange(m_asks, {});
    ask.saveLayout = std::exchange(m_saveRequested, false);
    if (ask.saveLayout) {
        ask.layoutPath = layoutPath(m_config);
        ask.settings = &m_config;
    }
    // m_plan and m_state are moved on here, before the caller has touched a slot, so the returned
    // list has to be applied in full.
    WallChanges changes = decideWallChanges(ask, slotCount, m_plan, m_state);
    if (!changes.empty()) {
        refreshLabels();
    }
    return changes;
}

std::shared_ptr<const CatalogSnapshot> WallControl::catalog() {
    if (!m_catalog) {
        m_catalog = std::make_unique<FlowCatalog>(catalogDomains(m_config));
    }
    return m_catalog->snapshot();
}

void WallControl::refreshLabels() {
    m_labels.resize(m_plan.feeds.size());
    for (size_t i = 0; i < m_plan.feeds.size(); ++i) {
        m_labels[i] = m_plan.feeds[i].label;
    }
}

void WallControl::drawPictureExtras(SlotTable& slots, float width, float height) {
    const WallView wall = view();
    const uint32_t count = std::min<uint32_t>(slots.size(), static_cast<uint32_t>(m_plan.feeds.size()));
    m_timecodes.resize(slots.size());
    int64_t now = 0;
    for (uint32_t i = 0; i < count; ++i) {
        m_timecodes[i].clear();
        const LabelRect tile = wallTileRect(i, wall, width, height);
        // Skips a tile with no area; written as a negated test, it also skips one with NaN
        // coordinates. Its timecode has just been emptied.
        if (!(tile.x1 > tile.x0) || !(tile.y1 > tile.y0)) {
            continue;
        }
        const FeedConfig& feed = m_plan.feeds[i];
        // What the caption band leaves of the tile, as drawTileLabels will place it.
        const CaptionPosition position = wall.captions[i];
        const TileLabelPlacement caption =
            placeTileLabel(tile, captionFontSize(tile.x1 - tile.x0, tile.y1 - tile.y0), position);
        // The tile less the caption band: with a tile from y 0 to 400 and a band from 370 to 400
        // at the bottom, this runs from 0 to 370.
        const LabelRect clear = position == CaptionPosition::Above
                                    ? LabelRect{tile.x0, caption.band.y1, tile.x1, tile.y1}
                                    : LabelRect{tile.x0, tile.y0, tile.x1, caption.band.y0};
        if (feed.kind == FeedKind::Clock) {
            // The time is read at the first clock tile and reused, so the faces in a frame show
            // the same instant; 0 means not read yet.
            now = now != 0 ? now : wallClockNs();
            const LabelRect area = clear;
            drawClockFace(clockFace(area, civilTime(now, feed.utc), feed.utc), area, m_captionFont);
            continue;
        }
        const IVideoFeed& source = slots[i].feed();
        // A slot's own value wins even when it is 0, which turns markers off for that slot on a
        // wall that has them on.
        if (const uint32_t bits = feed.markers.value_or(m_config.markers); bits != 0) {
            const LabelRect picture = letterboxRect(pictureArea(tile, position), source.srcAspectRatio());
            // Markers are laid out on the whole letterboxed picture and then cut to the part the
            // caption leaves free.
            const LabelRect clip{picture.x0, std::max(picture.y0, clear.y0), picture.x1, std::min(picture.y1, clear.y1)};
            drawPictureMarkers(pictureMarkers(picture, bits), clip);
        }
        if (feed.timecode.value_or(m_config.timecode) && source.hasGrainIndex() && source.hasFrameRate()) {
            m_timecodes[i] = grainTimecode(source.grainIndex(), source.frameRate());
        }
    }
}

void WallControl::drawOverlay(SlotTable& slots) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Goes first: it fills m_timecodes, which the caption style takes below, and its drawing has
    // to lie under the captions.
    drawPictureExtras(slots, display.x, display.y);
    CaptionStyle style{m_captionFont,          true, m_labels, &m_tally, m_state.fullScreenSlot,
                       slots.alarmCaptions(), slots.lostSlots(), m_captionRects};
    style.suffixes = m_timecodes;
    m_captionTemplates.resize(m_plan.feeds.size());
    for (size_t i = 0; i < m_plan.feeds.size(); ++i) {
        m_captionTemplates[i] = m_plan.feeds[i].caption.value_or(m_config.caption);
    }
    style.templates = m_captionTemplates;
    m_latencies.resize(slots.size());
    uint64_t now = 0;
    for (uint32_t i = 0; i < slots.size(); ++i) {
        m_latencies[i].clear();
        // Latency is worked out only for slots whose template names it, with one clock reading
        // shared by the frame.
        if (i < m_captionTemplates.size() && m_captionTemplates[i].find("{latency}") != std::string::npos) {
            now = now != 0 ? now : latencyClockNs();
            m_latencies[i] = latencyCaptionText(slots[i].recentLatencyMs(now));
        }
    }
    style.latencies = m_latencies;
    const std::array<CaptionPosition, MaxFeedCount> positions = captionPositions(m_config, m_plan.feeds);
    style.positions = positions;
    drawTileLabels(slots.feeds(), m_plan.layout, style);
    MeterStyle meters{m_captionFont, m_config.loudness, m_state.fullScreenSlot, m_captionRects};
    meters.positions = positions;
    drawTileMeters(slots.audioLevels(), m_plan.layout, meters);

    if (m_state.selectionShown && !m_state.fullScreenSlot && m_state.selected < slots.size()) {
        const LabelRect tile = wallTileRect(m_state.selected, view(), display.x, display.y);
        // The stroke lies around its path, so an inset of half the thickness, 1.5 pixels, keeps
        // the mark off the neighbouring tiles.
        const float half = SelectionThickness / 2.0f;
        ImGui::GetBackgroundDrawList()->AddRect(ImVec2(tile.x0 + half, tile.y0 + half),
                                                ImVec2(tile.x1 - half, tile.y1 - half), SelectionColor, 0.0f, 0,
                                                SelectionThickness);
    }
    if (m_state.browserOpen) {
        if (!m_catalog) {
            m_catalog = std::make_unique<FlowCatalog>(catalogDomains(m_config));
        }
        // The member keeps the snapshot alive while the panel reads it through a raw pointer, even
        // if the scan publishes a newer one.
        m_snapshot = m_catalog->snapshot();
        const FlowBrowserView browser{m_snapshot.get(), m_plan.cols, m_plan.rows, m_plan.layoutName, m_state.selected,
                                      m_plan.feeds};
        const BrowserChoice choice = drawFlowBrowser(browser);
        // An empty choice is not stored, or a later frame could wipe one still waiting for
        // takeChanges.
        if (choice.action != BrowserChoice::Action::None) {
            m_choice = choice;
        }
    }
    if (m_helpShown) {
        drawKeyHelp();
    }
    // Kept for the next handleEvent, which runs before ImGui has seen the new event.
    m_panelHasMouse = ImGui::GetIO().WantCaptureMouse;
}

void WallControl::drawKeyHelp() {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowBgAlpha(1.0f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_NoNav;
    if (ImGui::Begin("Keys", nullptr, flags) && ImGui::BeginTable("##keys", 2)) {
        for (const OperatorKeyHelp& key : operatorKeyHelp()) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(key.keys);
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(key.does);
        }
        ImGui::EndTable();
    }
    // Begin needs its End even when it returns false, while EndTable belongs only to a BeginTable
    // that returned true.
    ImGui::End();
}

void WallControl::writeExitLines() const {
    if (m_tsl) {
        // Without tslFrom the refused count is passed as nullopt, which stays distinct from a
        // configured filter that refused 0 packets.
        writeLogLine(formatTslSummary(m_tsl->packetsReceived(), m_tsl->malformedPackets(), m_tsl->droppedPackets(),
                                      m_config.tslFrom.empty() ? std::nullopt
                                                               : std::optional<uint64_t>(m_tsl->refusedPackets())));
    }
}
