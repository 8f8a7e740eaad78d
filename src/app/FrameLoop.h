// FrameLoop: the viewer's frame cycle. Each iteration runs the same named stages in order —
// events, feed poll, fence, upload staging, tile layout, overlay, upload recording, acquire, draw,
// submit and present, frame-rate cap, accounting — until the window closes, Escape is pressed or
// SIGINT/SIGTERM arrives. One thread runs it all, with exactly one frame in flight on the GPU; only
// the reads of live grains (decodes and copies) run on the decode pool's workers.
#pragma once

#include "app/control/WallChanges.h"
#include "app/perf/PerfLog.h"
#include "app/perf/ThreadCpu.h"
#include "app/render/FrameConfig.h"
#include "app/render/Renderer.h"
#include "app/wall/SlotTable.h"
#include "app/wall/UploadSchedule.h"
#include "app/wall/WallLayout.h"
#include "config/AppConfig.h"

#include <SDL3/SDL.h>

#include <cstdint>
#include <vector>

class EventLog;
class RemoteControl;

// Opens the window, the device and the configured slots, runs the frame cycle and shuts down in
// order. Returns the exit status; a raised error ends the run with it.
int runViewer(const AppConfig& config);

class WallControl;

class FrameLoop {
public:
    // gpu: what new slots are made with. events: where the slots' alarms are logged, or null.
    // remote: the remote control the loop answers between frames, or null.
    FrameLoop(const AppConfig& config, Renderer& renderer, SlotTable& slots, WallControl& wall,
              const SlotGpuContext& gpu, EventLog* events = nullptr, RemoteControl* remote = nullptr);
    void run();

private:
    static constexpr int EventBatchSize = 64;

    // Between frames: carries out the operator's changes in order, then writes each one's log line.
    void applyWallChanges(const WallChanges& changes);
    Slot makeSlot(const FeedConfig& feed, uint32_t index) const;
    void noteCaptionPosition(uint32_t slot, const FeedConfig& feed); // into m_view, for the tile quads
    // Put slot in tile index, add one as the last tile (up to the largest grid's tile count), or
    // remove one. Each waits for the frame in flight first, so the GPU is done with the slot that
    // goes; the other slots keep their resources and their upload bookkeeping. Indices outside the
    // table throw std::out_of_range and change nothing.
    void replaceSlot(uint32_t index, Slot slot);
    void addSlot(Slot slot);
    void removeSlot(uint32_t index);
    // The decode workers that take bands, for the wall's tile count.
    void fitDecodeWorkers();

    void handleEvents();
    void pollFeeds();
    void pollFeedsAfterFence();
    void pollFeed(uint32_t index);
    void checkGrainsReadOnGpu();
    void collectGrain(uint32_t index);
    const UploadPlan& stageUploads();
    void collectStagedGrains(const UploadPlan& plan);
    void recordUploads(const UploadPlan& plan);
    void drawAndPresent(ImDrawData* overlay);
    void capFrameRate();
    void countFrameRate();
    void accountFrame();
    void noteLatencyAfterPresent();
    void notePresentTimes();
    // Without "--perf" a section costs its two counter reads and nothing else.
    template <typename Stage> void timed(PerfSection section, Stage&& stage) {
        const uint64_t start = SDL_GetPerformanceCounter();
        stage();
        addPerfSection(m_perf, section, start, SDL_GetPerformanceCounter());
    }

    const AppConfig& m_config;
    Renderer& m_renderer;
    SlotTable& m_slots;
    WallControl& m_wall;
    SlotGpuContext m_gpu;
    EventLog* m_events;
    RemoteControl* m_remote;
    double m_fpsNow = 0.0; // the last second's frame rate
    WallView m_view; // the layout and full-screen slot being drawn, as the wall changes left them
    FramePacer m_pacer;
    const uint64_t m_perfFrequency;
    UploadSchedule m_schedule;
    std::vector<UploadSlotInput> m_uploadInputs; // what each feed last told the scheduler
    uint32_t m_frameCounter = 0;
    PerfLog m_perf;
    FpsCounter m_fps;
    ThreadCpuSamples m_previousThreadCpuSamples;
    std::vector<FeedLogInfo> m_feedLogInfo; // refilled for each FEEDPERF and JITTER line
    std::vector<DecodeSizeState> m_decodeSizes; // per slot: the decode size a resize is settling to
    bool m_framebufferResized = false;
    SDL_Event m_eventBatch[EventBatchSize]{};
    // The meters' thread: it reads every slot's sound; the loop only hands it sources and copies levels.
    AudioMonitor m_audio;
};
