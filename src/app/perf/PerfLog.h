// PerfLog: the frame-rate line and the "--perf" timing records, counters and log lines.
//
// The loop reads the performance counter at every section boundary (that read is all timing costs
// without "--perf") and hands the tick values in; every record* / add* call returns at once unless
// logPerf is set, and nothing is formatted unless a line is due. The format* functions are pure:
// records in, the exact text of one line out (no newline).
//
// Per complete frame, in loop order:
//   beginPerfFrame         top of the iteration
//   addPerfSection         each timed section (events, pump, fence, layout, overlay, ...)
//   addEventBatch / addEventProcess, recordEventStats (logPerf only)   inside the event stage
//   recordFeedPoll         per slot, around getFrame and the version comparison
//   recordDeferredUpload, recordStagedUpload   per slot the upload selection held or staged
//   finishPerfFrame        after the cap delay; then the SPIKE line and, when the period is due,
//                          PERF, FEEDPERF, JITTER, THREADCPU and resetPerfPeriod
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr double SpikeThresholdMs = 25.0;

// Sums over the current logging period, in counter ticks.
struct PerfStats {
    uint64_t frames = 0;
    uint64_t feedReadTicks = 0;
    uint64_t uploadDecodeTicks = 0; // stage copies plus upload recording
    uint64_t stageCopyTicks = 0;
    uint64_t uploadRecordTicks = 0;
    uint64_t submitPresentTicks = 0; // fence wait plus submit and present
    uint64_t idleDelayTicks = 0;
    uint64_t frameTicks = 0;
    bool operator==(const PerfStats&) const = default;
};

// One frame's breakdown, in counter ticks.
struct FramePerfStats {
    uint64_t eventTicks = 0;
    uint64_t eventPumpTicks = 0;
    uint64_t eventPollTicks = 0;    // batch calls that returned events
    uint64_t eventProcessTicks = 0;
    uint64_t emptyPollTicks = 0;    // the final batch call that returned nothing
    uint64_t maxEventPollTicks = 0;
    uint64_t maxEventProcessTicks = 0;
    uint64_t fenceWaitTicks = 0;
    uint64_t feedReadTicks = 0;
    uint64_t stageCopyTicks = 0;
    uint64_t maxStageCopyTicks = 0;
    uint64_t maxStageCopyBytes = 0;
    uint32_t maxStageCopyFeed = 0; // slot index + 1; 0: no copy
    uint32_t stageCopies = 0;
    uint32_t v210StageCopies = 0;
    uint64_t uploadRecordTicks = 0;
    uint64_t layoutTicks = 0;
    uint64_t imguiTicks = 0;
    uint64_t drawRecordTicks = 0;
    uint64_t acquireTicks = 0;
    uint64_t submitPresentTicks = 0; // fence wait plus submit and present
    uint64_t idleDelayTicks = 0;
    uint32_t events = 0;
    uint32_t windowEvents = 0;
    uint32_t resizeEvents = 0; // also counted in windowEvents
    uint32_t mouseMotionEvents = 0;
    uint32_t mouseButtonEvents = 0;
    uint32_t mouseWheelEvents = 0;
    uint32_t keyboardEvents = 0;
    uint32_t textEvents = 0;
    uint32_t quitEvents = 0;
    uint32_t otherEvents = 0;
    uint32_t maxPollEventType = 0;    // SDL type of the first event of the longest batch
    uint32_t maxProcessEventType = 0; // SDL type of the event with the longest handling
    bool operator==(const FramePerfStats&) const = default;
};

// One slot's upload statistics over the current period.
struct FeedPerfStats {
    uint64_t updates = 0;         // polls that found a version not yet uploaded
    uint64_t uploads = 0;
    uint64_t deferredUploads = 0; // held by pacing or budget
    uint64_t repeats = 0;         // polls that found the uploaded version again
    uint64_t skippedGrains = 0;   // source grains no poll saw, and torn ones
    uint64_t tornGrains = 0;      // read while their publisher rewrote them, so never shown
    uint64_t lastGrain = 0;
    uint64_t lastUploadTicks = 0; // 0: no upload yet this period
    uint64_t uploadIntervalTicks = 0;
    uint64_t minUploadIntervalTicks = UINT64_MAX;
    uint64_t maxUploadIntervalTicks = 0;
    uint64_t uploadIntervals = 0;
    bool hasLastGrain = false;
    bool operator==(const FeedPerfStats&) const = default;
};

// What the FEEDPERF and JITTER lines show of a slot's feed besides its counters.
struct FeedLogInfo {
    std::string_view statusName; // the caption's state keyword, e.g. "nosignal"
    bool hasFrameRate = false;
    double frameRate = 0.0;
};

// ---- Frame-rate line (logFps, independent of logPerf) ----
struct FpsCounter {
    uint32_t framesSinceLastLog = 0;
    uint64_t lastFpsLogTicks = 0; // SDL_GetTicks milliseconds
};
FpsCounter makeFpsCounter(uint64_t nowMs);
// Counts one frame that passed the fence wait; the rate to print once a second or more has passed.
std::optional<double> countFpsFrame(FpsCounter& counter, uint64_t nowMs);
std::string formatFpsLine(double fps); // "FPS: 59.9401"

// ---- Timing records ----
struct PerfLog {
    bool logPerf = false;
    uint64_t perfFrequency = 1; // counter ticks per second
    double invMs = 0.0;         // milliseconds per tick
    PerfStats perfStats;
    FramePerfStats framePerf;
    std::vector<FeedPerfStats> feedPerfStats; // index = slot
    uint64_t lastPerfLogTicks = 0;
    uint64_t perfFrameStartTicks = 0;
};

// The sections whose time goes to fixed fields; the feed poll and the stage copies have their own calls.
enum class PerfSection : uint8_t {
    Event,         // the whole event stage
    EventPump,     // SDL_PumpEvents
    FenceWait,     // also part of the submit-and-present time
    Layout,        // tile geometry and vertex copy
    Overlay,       // the ImGui frame
    UploadRecord,  // reset to end of the upload command buffer
    Acquire,
    DrawRecord,
    SubmitPresent, // submission to the handled present result
    IdleDelay,     // the cap delay
};

PerfLog makePerfLog(bool logPerf, uint64_t perfFrequency, uint64_t nowTicks, uint32_t feedCount);
void beginPerfFrame(PerfLog& log, uint64_t nowTicks);
void addPerfSection(PerfLog& log, PerfSection section, uint64_t startTicks, uint64_t endTicks);
// One SDL_PeepEvents call; eventCount <= 0 is the empty call that ends the drain.
void addEventBatch(PerfLog& log, uint64_t startTicks, uint64_t endTicks, int eventCount, uint32_t firstEventType);
// The handling of one event, from after recordEventStats to after the loop's own reaction.
void addEventProcess(PerfLog& log, uint64_t startTicks, uint64_t endTicks, uint32_t eventType);
// Counts one event by its SDL type; the caller calls it only with logPerf.
void recordEventStats(FramePerfStats& framePerf, uint32_t eventType);
// One slot's poll: getFrame to the version comparison, and what the comparison found.
void recordFeedPoll(PerfLog& log, uint32_t slot, uint64_t startTicks, uint64_t endTicks, bool uploadNeeded,
                    bool hasGrainIndex, uint64_t grainIndex);
void recordDeferredUpload(PerfLog& log, uint32_t slot);
// A grain of slot was torn while read: counted as skipped, and as torn.
void recordTornGrain(PerfLog& log, uint32_t slot);
// One staged upload: the copy (with any first-use resource creation) from startTicks to endTicks,
// which also stamps the upload for the slot's interval statistics.
void recordStagedUpload(PerfLog& log, uint32_t slot, uint64_t startTicks, uint64_t endTicks, uint64_t copyBytes,
                        bool v210);

struct PerfFrameEnd {
    uint64_t currentFrameTicks = 0;
    bool spike = false;         // print formatSpikeLine
    bool periodDue = false;     // print the periodic block, then resetPerfPeriod
    double elapsedSeconds = 0.0; // the period's length, for the THREADCPU line
};
// Per-frame accounting of a complete iteration; nowTicks is read after the cap delay.
PerfFrameEnd finishPerfFrame(PerfLog& log, uint64_t nowTicks);
void resetPerfPeriod(PerfLog& log, uint64_t nowTicks);

// ---- Lines ----
bool isSpikeFrame(uint64_t frameTicks, double invMs); // strictly longer than 25 ms
uint64_t spikeOtherTicks(const FramePerfStats& framePerf, uint64_t frameTicks); // time no section claimed
std::string formatSpikeLine(const FramePerfStats& framePerf, uint64_t frameTicks, double invMs);
std::string formatPerfLine(const PerfStats& stats, double invMs); // stats.frames must not be 0
std::string formatFeedPerfLine(std::span<const FeedPerfStats> feeds, std::span<const FeedLogInfo> info);
// "TORN feed=3 grains=2 feed=7 grains=1" for the slots with torn grains this period; empty when none.
std::string formatTornLine(std::span<const FeedPerfStats> feeds);
std::string formatJitterLine(std::span<const FeedPerfStats> feeds, std::span<const FeedLogInfo> info, double invMs);

// Writes one line and its newline to standard output and flushes.
void writeLogLine(std::string_view line);
