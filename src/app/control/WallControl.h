// WallControl: the operator's hold on the running wall. It owns what the wall shows as configuration
// (grid, each slot's feed and label), the operator's selection and full-screen tile, the flow browser
// with its catalog, and the TSL tally table with its receiver. The frame loop hands it every event,
// takes from it between frames the wall changes the operator asked for (WallChanges.h) and carries
// them out itself, and has it draw the captions, the selection mark and the browser panel.
// Everything runs on the loop thread; the catalog's scan has its own.
#pragma once

#include "app/control/FlowBrowser.h"
#include "app/control/OperatorInput.h"
#include "app/control/Tsl.h"
#include "app/control/WallChanges.h"
#include "app/render/TileLabels.h"
#include "config/AppConfig.h"
#include "feeds/FlowCatalog.h"

#include <SDL3/SDL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class SlotTable;
struct ImFont;

class WallControl {
public:
    // After Renderer::startFrames (the caption font joins ImGui's atlas). Opens the TSL receiver when
    // one is configured; a failure to listen throws std::runtime_error with the reason.
    explicit WallControl(const AppConfig& config);
    ~WallControl();
    WallControl(const WallControl&) = delete;
    WallControl& operator=(const WallControl&) = delete;

    // One window event, before ImGui sees it; width x height is the window's size in pixels. Returns
    // what only the loop can do (Quit, ToggleWindowFullScreen), else None.
    OperatorRequest handleEvent(const SDL_Event& event, float width, float height);
    // Between frames, before the feed poll: drains the TSL socket.
    void pollTally();
    // Between frames, after the events: what the operator's input changes in a wall of slotCount
    // slots, for the loop to apply in order; from then on this side takes them as done.
    WallChanges takeChanges(uint32_t slotCount);
    // A change from the remote control, carried out with the operator's at the next takeChanges;
    // a save asked for remotely likewise.
    void ask(WallAsk ask) { m_asks.push_back(std::move(ask)); }
    void askSave() { m_saveRequested = true; }
    // The wall as the operator's side plans it, and the switcher's tally per slot.
    const WallPlan& plan() const { return m_plan; }
    const TallyTable& tally() const { return m_tally; }
    // The flows the browser lists; null before the catalog's first scan. Starts the catalog if it
    // had not started.
    std::shared_ptr<const CatalogSnapshot> catalog();
    WallView view() const {
        WallView wall = operatorWallView(m_state, m_plan.layout);
        wall.captions = captionPositions(m_config, m_plan.feeds);
        return wall;
    }
    // Between ImGui::NewFrame() and ImGui::Render().
    void drawOverlay(SlotTable& slots);
    // Where the captions' flat rectangles go from now on (null: ImGui draws them).
    void setCaptionRects(CaptionRects* rects) { m_captionRects = rects; }
    // The run's closing line for the TSL receiver, when there is one.
    void writeExitLines() const;

    const OperatorState& state() const { return m_state; }

private:
    void refreshLabels();
    // The clock faces and the markers of every shown tile, under the captions; the timecodes for them.
    void drawPictureExtras(SlotTable& slots, float width, float height);
    void drawKeyHelp();

    const AppConfig& m_config;
    WallPlan m_plan;                   // what the wall shows, as a layout file would say it
    std::vector<std::string> m_labels; // each slot's configured label, for the captions
    std::vector<std::string> m_timecodes; // each slot's caption timecode this frame (empty: none)
    std::vector<std::string> m_captionTemplates; // each slot's caption template (empty: the plain caption)
    std::vector<std::string> m_latencies; // each slot's {latency} this frame (empty: none)
    OperatorState m_state;
    bool m_panelHasMouse = false;
    bool m_saveRequested = false;
    std::optional<uint32_t> m_preset;             // a key 1-9's preset, applied next frame
    bool m_helpShown = false;
    BrowserChoice m_choice;                       // the panel's last choice, applied next frame
    std::vector<WallAsk> m_asks;                  // the remote control's, applied next frame
    std::unique_ptr<FlowCatalog> m_catalog;       // at start with domains to list, else when the panel opens
    std::shared_ptr<const CatalogSnapshot> m_snapshot;
    TallyTable m_tally{};
    std::unique_ptr<TslReceiver> m_tsl;
    ImFont* m_captionFont = nullptr;
    CaptionRects* m_captionRects = nullptr;
};
