#include "app/FrameLoop.h"

#include "app/control/WallControl.h"
#include "app/monitor/EventLog.h"
#include "app/remote/RemoteControl.h"
#include "app/render/FrameConfig.h"
#include "app/render/Overlay.h"
#include "app/render/TileLabels.h"
#include "app/wall/LayoutFile.h"
#include "feeds/DomainTrust.h"
#include "feeds/FeedCreate.h"
#include "feeds/GrainBudget.h"
#include "gpu/HostImage.h"
#include "v210/V210ComputeDecoder.h"

#include <imgui_impl_sdl3.h>

#include <atomic>
#include <iostream>
#include <string>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

std::atomic<bool> g_running{true};

constexpr uint32_t FeedWidth = 512;
constexpr uint32_t FeedHeight = 288;

void signalHandler(int) {
    g_running.store(false);
}

void saveLayoutFile(const std::string& path, const std::string& text) {
    std::string error;
    if (writeFileAtomically(path, text, error)) {
        writeLogLine("LAYOUT saved path=" + sanitizeCaptionText(path));
    } else {
        std::cerr << "LAYOUT not saved path=" << sanitizeCaptionText(path) << ": " << sanitizeCaptionText(error)
                  << std::endl;
    }
}

}  // namespace

int runViewer(const AppConfig& config) {
    std::unique_ptr<EventLog> events;
    if (!openEventLog(config, events)) {
        return 1;
    }
    std::unique_ptr<RemoteControl> remote;
    if (!RemoteControl::open(config, remote)) {
        return 1;
    }
    Renderer renderer(config);
    const VulkanContext& ctx = renderer.context();
    V210ComputeDecoder decoder;
    VkPhysicalDeviceProperties device{};
    vkGetPhysicalDeviceProperties(ctx.physicalDevice(), &device);
    const bool hostImport =
        ctx.hostMemoryImport() && importGrainMemory(std::getenv("GRIDLUME_HOST_IMPORT"), device.deviceType);
    // The workers go after the slots, whose jobs they may still be running. They decode grains on
    // the CPU path and copy them into the decoder input on the GPU path.
    // As many as the largest wall needs; those a smaller wall does not are left asleep.
    DecodePool pool(decodeWorkerCount(allowedCpuCount(), MaxFeedCount));
    SlotGpuContext gpu{ctx.device(), ctx.physicalDevice(), ctx.commandPool(), ctx.graphicsQueue(),
                       renderer.pipeline().descriptorSetLayout(), &decoder, FeedWidth, FeedHeight};
    gpu.pool = decodeOnCpu(config.decode, device.deviceType) ? &pool : nullptr;
    // Before the first flow opens and reserves its slot's memory for this path.
    GrainBudget::instance().setSlotGrainBuffers(gpu.pool != nullptr ? 0 : 2);
    gpu.copyPool = &pool;
    gpu.hostImport = hostImport;
    gpu.scaler = config.scaler == ScalerConfig::Point ? V210Scaler::Point : V210Scaler::Area;
    gpu.decodedImageFormat = decodedImageFormatFor(renderer.imageFormat());
    SlotTable slots = openSlots(config, gpu);
    pool.setActiveWorkers(decodeWorkerCount(allowedCpuCount(), slots.size()));
    // Slots go before the decoder and the renderer, and only once the GPU is done with them.
    struct IdleBeforeRelease {
        const Renderer& renderer;
        ~IdleBeforeRelease() { renderer.waitIdle(); }
    } idleBeforeRelease{renderer};
    decoder.init(ctx.device(), FeedWidth, FeedHeight, hostImport);
    renderer.startFrames(config.verbose);
    if (config.verbose) {
        writeLogLine(formatLatencySourceLine(presentTimeSourceName(renderer.presentTimeSource()),
                                             ctx.offersPresentWait(), ctx.offersDisplayTiming()));
    }
    WallControl wall(config);
    // GRIDLUME_FLAT_CAPTIONS=off leaves the caption bands to ImGui's own pipeline, to compare.
    if (const char* flat = std::getenv("GRIDLUME_FLAT_CAPTIONS"); flat == nullptr || std::string(flat) != "off") {
        wall.setCaptionRects(&renderer.captionRects());
    }

    FrameLoop loop(config, renderer, slots, wall, gpu, events.get(), remote.get());
    std::signal(SIGINT, signalHandler);
    std::signal(SIGTERM, signalHandler);
    loop.run();
    stopSlotAlarms(slots, std::nullopt, SDL_GetTicks(), ViewerStopped, events.get());
    wall.writeExitLines();
    closeEventLog(events);
    return 0;
}

FrameLoop::FrameLoop(const AppConfig& config, Renderer& renderer, SlotTable& slots, WallControl& wall,
                     const SlotGpuContext& gpu, EventLog* events, RemoteControl* remote)
    : m_config(config), m_renderer(renderer), m_slots(slots), m_wall(wall), m_gpu(gpu), m_events(events),
      m_remote(remote),
      m_view{config.layout, std::nullopt, captionPositions(config, config.feeds)},
      m_pacer(makeFramePacer(config.fpsCap, SDL_GetTicksNS())),
      m_perfFrequency(SDL_GetPerformanceFrequency()),
      m_schedule(makeUploadSchedule(slots.size(), SDL_GetPerformanceCounter())), m_uploadInputs(slots.size()),
      m_perf(makePerfLog(config.logPerf, m_perfFrequency, SDL_GetPerformanceCounter(), slots.size())),
      m_fps(makeFpsCounter(SDL_GetTicks())), m_previousThreadCpuSamples(collectThreadCpuSamples()),
      m_feedLogInfo(slots.size()), m_decodeSizes(slots.size()),
      m_audio(config.ppm == PpmConfig::TypeI ? PpmType::TypeI : PpmType::TypeIIa, config.loudness,
              [](const std::string& domain) {
                  // The sound of a domain whose pictures are refused is refused with them.
                  const DomainOwner owner = DomainTrust::instance().judge(domain);
                  return !owner.exists || owner.trusted;
              }) {
    for (uint32_t i = 0; i < slots.size(); ++i) {
        m_uploadInputs[i] = describeUploadSlot(slots[i].feed());
        slots[i].alarms() = SlotAlarms(alarmSettingsForSlot(config, i));
    }
}

void FrameLoop::run() {
    while (g_running.load()) {
        beginPerfFrame(m_perf, SDL_GetPerformanceCounter());
        handleEvents();
        if (m_framebufferResized) {
            m_renderer.recreateSwapchain(m_config.verbose);
            m_framebufferResized = false;
            continue;
        }
        m_wall.pollTally();
        applyWallChanges(m_wall.takeChanges(m_slots.size()));
        if (m_remote != nullptr) {
            m_remote->serve(m_slots, m_wall, m_fpsNow);
        }
        pollFeeds();
        timed(PerfSection::FenceWait, [&] { m_renderer.waitForFrame(); });
        pollFeedsAfterFence();
        ++m_frameCounter;
        countFrameRate();
        const UploadPlan& plan = stageUploads();
        timed(PerfSection::Layout, [&] { m_renderer.updateTileGeometry(m_slots, m_view); });
        ImDrawData* overlay = nullptr;
        timed(PerfSection::Overlay, [&] {
            beginOverlay();
            m_wall.drawOverlay(m_slots);
            overlay = endOverlay();
        });
        timed(PerfSection::UploadRecord, [&] {
            collectStagedGrains(plan);
            recordUploads(plan);
        });
        const uint64_t acquireStart = SDL_GetPerformanceCounter();
        const bool acquired = m_renderer.beginFrame();
        addPerfSection(m_perf, PerfSection::Acquire, acquireStart, SDL_GetPerformanceCounter());
        notePresentTimes();
        if (!acquired) {
            // The frame is abandoned and the next one rebuilds the swapchain.
            for (uint32_t i = 0; i < m_slots.size(); ++i) {
                m_slots[i].abandonFrame();
            }
            m_framebufferResized = true;
            continue;
        }
        drawAndPresent(overlay);
        noteLatencyAfterPresent();
        checkGrainsReadOnGpu();
        capFrameRate();
        accountFrame();
    }
}

void FrameLoop::applyWallChanges(const WallChanges& changes) {
    for (const WallChange& change : changes) {
        switch (change.kind) {
        case WallChange::Kind::AssignFeed:
            replaceSlot(change.slot, makeSlot(change.feed, change.slot));
            noteCaptionPosition(change.slot, change.feed);
            break;
        case WallChange::Kind::AddSlot:
            addSlot(makeSlot(change.feed, change.slot));
            noteCaptionPosition(change.slot, change.feed);
            break;
        case WallChange::Kind::RemoveSlot:
            removeSlot(change.slot);
            break;
        case WallChange::Kind::SetLayout:
            m_view.layout = change.layout;
            break;
        case WallChange::Kind::FullScreen:
            m_view.fullScreenSlot = change.fullScreenSlot;
            break;
        case WallChange::Kind::SaveLayout:
            saveLayoutFile(change.path, change.text);
            break;
        }
        if (const std::string line = wallChangeLogLine(change); !line.empty()) {
            writeLogLine(line);
        }
    }
    if (m_remote != nullptr && !changes.empty()) {
        m_remote->noteChanges(changes, m_slots, m_wall);
    }
}

void FrameLoop::noteCaptionPosition(uint32_t slot, const FeedConfig& feed) {
    if (slot < m_view.captions.size()) {
        m_view.captions[slot] = feed.captionPosition.value_or(m_config.captionPosition);
    }
}

Slot FrameLoop::makeSlot(const FeedConfig& feed, uint32_t index) const {
    Slot slot(createFeed(feed, index, m_gpu.width, m_gpu.height, m_config.verbose), m_gpu);
    slot.audioSource() = audioSourceFor(feed, slot.hasFeed() ? &slot.feed() : nullptr);
    return slot;
}

void FrameLoop::replaceSlot(uint32_t index, Slot slot) {
    stopSlotAlarms(m_slots, index, SDL_GetTicks(), SlotReassigned, m_events,
                   m_remote != nullptr ? m_remote->eventLines() : nullptr);
    m_renderer.waitForFrame();
    m_renderer.forgetTileImages();
    m_slots.replace(index, std::move(slot));
    resetUploadSlot(m_schedule, index);
    m_uploadInputs[index] = describeUploadSlot(m_slots[index].feed());
    m_perf.feedPerfStats[index] = FeedPerfStats{};
    m_decodeSizes[index] = DecodeSizeState{};
    m_slots[index].alarms() = SlotAlarms(alarmSettingsForSlot(m_config, index));
}

void FrameLoop::addSlot(Slot slot) {
    if (m_slots.size() >= MaxFeedCount) {
        throw std::out_of_range("The grid has no free tile");
    }
    m_renderer.waitForFrame();
    m_renderer.forgetTileImages();
    const uint32_t index = m_slots.size();
    m_slots.add(std::move(slot));
    insertUploadSlot(m_schedule, index);
    m_uploadInputs.push_back(describeUploadSlot(m_slots[index].feed()));
    m_slots[index].alarms() = SlotAlarms(alarmSettingsForSlot(m_config, index));
    m_perf.feedPerfStats.emplace_back();
    m_feedLogInfo.emplace_back();
    m_decodeSizes.emplace_back();
    fitDecodeWorkers();
}

void FrameLoop::fitDecodeWorkers() {
    if (m_gpu.copyPool != nullptr) {
        m_gpu.copyPool->setActiveWorkers(decodeWorkerCount(allowedCpuCount(), m_slots.size()));
    }
}

void FrameLoop::removeSlot(uint32_t index) {
    stopSlotAlarms(m_slots, index, SDL_GetTicks(), SlotRemoved, m_events,
                   m_remote != nullptr ? m_remote->eventLines() : nullptr);
    m_renderer.waitForFrame();
    m_renderer.forgetTileImages();
    m_slots.remove(index);
    eraseUploadSlot(m_schedule, index);
    m_uploadInputs.erase(m_uploadInputs.begin() + index);
    m_perf.feedPerfStats.erase(m_perf.feedPerfStats.begin() + index);
    m_feedLogInfo.erase(m_feedLogInfo.begin() + index);
    m_decodeSizes.erase(m_decodeSizes.begin() + index);
    fitDecodeWorkers();
}

void FrameLoop::handleEvents() {
    const uint64_t eventStart = SDL_GetPerformanceCounter();
    SDL_PumpEvents();
    uint64_t batchStart = SDL_GetPerformanceCounter();
    addPerfSection(m_perf, PerfSection::EventPump, eventStart, batchStart);
    for (;;) {
        const int count = SDL_PeepEvents(m_eventBatch, EventBatchSize, SDL_GETEVENT, SDL_EVENT_FIRST, SDL_EVENT_LAST);
        const uint64_t batchEnd = SDL_GetPerformanceCounter();
        addEventBatch(m_perf, batchStart, batchEnd, count, count > 0 ? m_eventBatch[0].type : 0);
        if (count <= 0) {
            break;
        }
        for (int e = 0; e < count; ++e) {
            const SDL_Event& event = m_eventBatch[e];
            if (m_config.logPerf) {
                recordEventStats(m_perf.framePerf, event.type);
            }
            const uint64_t processStart = SDL_GetPerformanceCounter();
            const VkExtent2D extent = m_renderer.extent();
            const OperatorRequest request =
                m_wall.handleEvent(event, static_cast<float>(extent.width), static_cast<float>(extent.height));
            if (request == OperatorRequest::Quit) {
                g_running.store(false);
            } else if (request == OperatorRequest::ToggleWindowFullScreen) {
                SDL_Window* window = m_renderer.window();
                SDL_SetWindowFullscreen(window, (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) == 0);
            }
            if (!operatorOnlyEvent(event)) {
                ImGui_ImplSDL3_ProcessEvent(&event);
            }
            switch (event.type) {
            case SDL_EVENT_QUIT:
                g_running.store(false);
                break;
            case SDL_EVENT_WINDOW_RESIZED:
            case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
                m_framebufferResized = true;
                break;
            default:
                break;
            }
            addEventProcess(m_perf, processStart, SDL_GetPerformanceCounter(), event.type);
        }
        batchStart = SDL_GetPerformanceCounter();
    }
    addPerfSection(m_perf, PerfSection::Event, eventStart, SDL_GetPerformanceCounter());
}

// Before the fence: reading feeds overlaps the GPU's previous frame and touches only feed memory.
void FrameLoop::pollFeeds() {
    beginUploadFrame(m_schedule, SDL_GetPerformanceCounter(), m_perfFrequency, m_config, m_uploadInputs);
    checkGrainsReadOnGpu();
    for (uint32_t i = 0; i < m_slots.size(); ++i) {
        const Slot& slot = m_slots[i];
        // A slot whose decode is still running keeps its picture and is polled once it is over;
        // one whose dispatch read its grain in the ring is polled after the fence.
        if (!slot.decodeRunning() && !slot.readsRingOnGpu()) {
            pollFeed(i);
        }
    }
}

// The slots whose last grain the GPU read in place: now that it is done, the grain is checked and
// the feed may move on.
void FrameLoop::pollFeedsAfterFence() {
    for (uint32_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].readsRingOnGpu()) {
            pollFeed(i);
        }
    }
    pollSlotAudio(m_slots, m_audio);
    watchSlotAlarms(m_slots, SDL_GetTicks(), m_events, m_remote != nullptr ? m_remote->eventLines() : nullptr);
}

// A grain read in the ring lives there only until its publisher comes round to its slot again (three
// grains on in a short ring), so it is checked as soon as the frame that read it has completed,
// not only at the next poll.
void FrameLoop::checkGrainsReadOnGpu() {
    bool reading = false;
    for (uint32_t i = 0; i < m_slots.size() && !reading; ++i) {
        reading = m_slots[i].readsRingOnGpu();
    }
    if (!reading || !m_renderer.frameDone()) {
        return;
    }
    for (uint32_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].readsRingOnGpu()) {
            collectGrain(i);
        }
    }
}

void FrameLoop::collectGrain(uint32_t i) {
    if (const std::optional<GrainRead> read = m_slots[i].collectGrain()) {
        GrainCounts& counts = m_slots[i].grainCounts();
        if (*read == GrainRead::Whole) {
            ++counts.shown;
        } else if (*read == GrainRead::Torn) {
            ++counts.torn;
            recordTornGrain(m_perf, i);
        } else if (*read == GrainRead::Faulted) {
            m_slots[i].feed().grainFaulted();
        }
    }
}

void FrameLoop::pollFeed(uint32_t i) {
    Slot& slot = m_slots[i];
    IVideoFeed& feed = slot.feed();
    const uint64_t pollStart = SDL_GetPerformanceCounter();
    // The last grain's read is over before the feed may move on (or let its memory go).
    collectGrain(i);
    const VideoFrame& frame = feed.getFrame(m_frameCounter);
    const bool uploadNeeded = notePolledFrame(m_schedule, i, frame, feed.frameVersion());
    if (feed.hasGrainIndex()) {
        slot.grainCounts().notePolled(feed.grainIndex(), feed.grainLostPackets());
    }
    const uint64_t pollEnd = SDL_GetPerformanceCounter();
    m_uploadInputs[i] = describeUploadSlot(feed);
    if (m_config.logPerf) {
        const bool hasGrain = feed.hasGrainIndex();
        recordFeedPoll(m_perf, i, pollStart, pollEnd, uploadNeeded, hasGrain,
                       hasGrain ? feed.grainIndex() : 0);
    }
}

// After the fence: this frame's uploads, copied into mapped staging or decoder input memory. A
// slot's decode resources are made (or, after a geometry change, rebuilt) here, when no submitted
// work still uses the old ones.
const UploadPlan& FrameLoop::stageUploads() {
    const UploadPlan& plan = selectUploads(m_schedule, m_uploadInputs, m_frameCounter, m_config);
    for (const DeferredUpload& held : plan.deferred) {
        recordDeferredUpload(m_perf, held.slot);
    }
    for (const StagedUpload& staged : plan.staged) {
        const uint32_t i = staged.slot;
        Slot& slot = m_slots[i];
        const uint64_t copyStart = SDL_GetPerformanceCounter();
        uint64_t copyBytes = VkDeviceSize{FeedWidth} * FeedHeight * 4;
        if (staged.v210) {
            const V210Geometry& geometry = m_schedule.v210Geometry[i];
            // Decoded at the size the tile shows it, once a new size has settled.
            // A slot hidden behind a full-screen one keeps the size it has.
            const VkExtent2D extent = m_renderer.extent();
            const WallView& view = m_view;
            const bool fullScreen = view.fullScreenSlot.has_value();
            PixelSize wanted = slot.decodeSize();
            if (!fullScreen || *view.fullScreenSlot == i) {
                const LabelRect tile = pictureArea(
                    wallTileRect(i, view, static_cast<float>(extent.width), static_cast<float>(extent.height)),
                    i < view.captions.size() ? view.captions[i] : CaptionPosition::Over);
                wanted = pictureSizeInTile(double(tile.x1) - tile.x0, double(tile.y1) - tile.y0, geometry.width,
                                           geometry.height, slot.feed().srcAspectRatio());
            }
            DecodeResourceAction action = staged.decodeResources;
            PixelSize size = wanted;
            if (action == DecodeResourceAction::None) {
                const std::optional<PixelSize> settled =
                    settleDecodeSize(m_decodeSizes[i], slot.decodeSize(), wanted, SDL_GetTicks());
                if (settled) {
                    action = DecodeResourceAction::Recreate;
                    size = *settled;
                }
            }
            if (action != DecodeResourceAction::None) {
                slot.prepareDecode(action, geometry, size);
                m_decodeSizes[i].wanted = slot.decodeSize();
                if (staged.decodeResources != DecodeResourceAction::None) {
                    writeLogLine(formatV210DecodeEnabledLine(i, geometry, slot.decodesOnCpu()));
                }
                if (m_config.verbose) {
                    writeLogLine(formatDecodeSizeLine(i, slot.decodeSize()));
                }
            }
            copyBytes = staged.copyBytes;
            slot.stageGrain(copyBytes);
            if (const std::optional<GrainInput> input = slot.takeInputChange(); input && m_config.verbose) {
                writeLogLine(formatGrainInputLine(i, *input));
            }
        } else {
            slot.stageFrame(*m_schedule.pendingFrames[i]);
        }
        recordStagedUpload(m_perf, i, copyStart, SDL_GetPerformanceCounter(), copyBytes, staged.v210);
    }
    return plan;
}

// A grain staged this frame is shown by this frame: its decode had the layout and the overlay to
// run on the pool, and what is left of it is waited for here instead of leaving the grain to the
// next frame, a whole frame period later. A grain the GPU reads in its ring is checked after the
// fence as before.
void FrameLoop::collectStagedGrains(const UploadPlan& plan) {
    for (const StagedUpload& staged : plan.staged) {
        if (staged.v210 && !m_slots[staged.slot].readsRingOnGpu()) {
            collectGrain(staged.slot);
        }
    }
}

void FrameLoop::recordUploads(const UploadPlan& plan) {
    const VkCommandBuffer cmd = m_renderer.beginUploads();
    // A grain's dispatch is recorded in the first frame after its copy was found whole, which need
    // not be the frame that staged it.
    for (uint32_t i = 0; i < m_slots.size(); ++i) {
        m_slots[i].recordDecode(cmd);
    }
    for (const UploadRecording& recording : plan.recordings) {
        m_renderer.pictureChanged(recording.slot);
        if (!recording.decode) {
            m_slots[recording.slot].recordTextureUpload(cmd);
        }
    }
    m_renderer.endUploads();
}

// The grains this frame shows first; their latency is taken once its present time is known.
void FrameLoop::noteLatencyAfterPresent() {
    const uint64_t presentId = m_renderer.lastPresentId();
    for (uint32_t i = 0; i < m_slots.size(); ++i) {
        noteFrameShows(m_slots[i].latency(), m_slots[i].shownCommitTime(), presentId);
    }
}

// Always, for the captions' {latency}; the perf period's samples with --perf only.
void FrameLoop::notePresentTimes() {
    for (const PresentTime& present : m_renderer.presentTimes()) {
        for (uint32_t i = 0; i < m_slots.size(); ++i) {
            notePresented(m_slots[i].latency(), present.presentId, present.realtimeNs, m_config.logPerf);
        }
    }
}

void FrameLoop::drawAndPresent(ImDrawData* overlay) {
    timed(PerfSection::DrawRecord, [&] { m_renderer.recordFrame(m_slots, overlay); });
    timed(PerfSection::SubmitPresent, [&] {
        if (!m_renderer.endFrame()) {
            m_framebufferResized = true;
        }
    });
}

// Sleeps to the frame's deadline, so the loop yields the processor between frames; the sleep is
// told in nanoseconds, so the period is the cap's own and not a whole number of milliseconds.
void FrameLoop::capFrameRate() {
    const uint64_t delayNs = paceFrame(m_pacer, SDL_GetTicksNS());
    if (delayNs > 0) {
        const uint64_t delayStart = SDL_GetPerformanceCounter();
        SDL_DelayNS(delayNs);
        addPerfSection(m_perf, PerfSection::IdleDelay, delayStart, SDL_GetPerformanceCounter());
    }
}

// Counts every frame that passed the fence, also one abandoned later at the acquire.
void FrameLoop::countFrameRate() {
    if (!m_config.logFps && m_remote == nullptr) {
        return;
    }
    if (const std::optional<double> rate = countFpsFrame(m_fps, SDL_GetTicks())) {
        m_fpsNow = *rate;
        if (m_config.logFps) {
            writeLogLine(formatFpsLine(*rate));
        }
    }
}

// Written after the cap delay, so their own cost is in no frame's measurement.
void FrameLoop::accountFrame() {
    const uint64_t now = SDL_GetPerformanceCounter();
    const PerfFrameEnd end = finishPerfFrame(m_perf, now);
    if (end.spike) {
        writeLogLine(formatSpikeLine(m_perf.framePerf, end.currentFrameTicks, m_perf.invMs));
    }
    if (!end.periodDue) {
        return;
    }
    for (uint32_t i = 0; i < m_slots.size(); ++i) {
        const IVideoFeed& feed = m_slots[i].feed();
        m_feedLogInfo[i].statusName = feedRuntimeStatusName(feed.status());
        m_feedLogInfo[i].hasFrameRate = feed.hasFrameRate();
        m_feedLogInfo[i].frameRate = m_feedLogInfo[i].hasFrameRate ? feed.frameRate() : 0.0;
    }
    writeLogLine(formatPerfLine(m_perf.perfStats, m_perf.invMs));
    writeLogLine(formatFeedPerfLine(m_perf.feedPerfStats, m_feedLogInfo));
    writeLogLine(formatJitterLine(m_perf.feedPerfStats, m_feedLogInfo, m_perf.invMs));
    ThreadCpuSamples currentThreadCpuSamples = collectThreadCpuSamples();
    printThreadCpuPerf(m_previousThreadCpuSamples, currentThreadCpuSamples, end.elapsedSeconds);
    m_previousThreadCpuSamples = std::move(currentThreadCpuSamples);
    // After the block every period has, and only in a period that had torn grains.
    if (const std::string torn = formatTornLine(m_perf.feedPerfStats); !torn.empty()) {
        writeLogLine(torn);
    }
    for (uint32_t i = 0; i < m_slots.size(); ++i) {
        if (const std::optional<std::string> line = takeLatencyLine(i, m_slots[i].latency())) {
            writeLogLine(*line);
        }
    }
    resetPerfPeriod(m_perf, now);
}
