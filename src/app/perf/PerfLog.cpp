// PerfLog: accumulation of the timing records and the text of the FPS and "--perf" lines.
#include "app/perf/PerfLog.h"

#include <SDL3/SDL_events.h>

#include <algorithm>
#include <iostream>
#include <sstream>

namespace {

constexpr double BytesToMiB = 1.0 / (1024.0 * 1024.0);

// An end before its start counts as 0 instead of wrapping to a huge unsigned time that would spoil
// sums and maxima.
uint64_t elapsed(uint64_t startTicks, uint64_t endTicks)
{
    return endTicks >= startTicks ? endTicks - startTicks : 0;
}

} // namespace

FpsCounter makeFpsCounter(uint64_t nowMs)
{
    FpsCounter counter;
    // The first period is measured from here; starting from 0 would make the first frame look like
    // the end of a very long one.
    counter.lastFpsLogTicks = nowMs;
    return counter;
}

std::optional<double> countFpsFrame(FpsCounter& counter, uint64_t nowMs)
{
    ++counter.framesSinceLastLog;
    const uint64_t elapsedMs = elapsed(counter.lastFpsLogTicks, nowMs);
    if (elapsedMs < 1000) {
        return std::nullopt;
    }
    // Divides by the time that really passed, since a period ends on the first frame at or after
    // 1000 ms: 61 frames in 1016 ms give about 60.04, not 61.
    const double fps = counter.framesSinceLastLog * 1000.0 / static_cast<double>(elapsedMs);
    counter.framesSinceLastLog = 0;
    counter.lastFpsLogTicks = nowMs;
    return fps;
}

std::string formatFpsLine(double fps)
{
    std::ostringstream out;
    out << "FPS: " << fps;
    return out.str();
}

PerfLog makePerfLog(bool logPerf, uint64_t perfFrequency, uint64_t nowTicks, uint32_t feedCount)
{
    PerfLog log;
    log.logPerf = logPerf;
    // A frequency of 0 is replaced by 1, which keeps the division below defined. invMs is then
    // milliseconds per tick: 1000000000 ticks per second give 0.000001.
    log.perfFrequency = perfFrequency > 0 ? perfFrequency : 1;
    log.invMs = 1000.0 / static_cast<double>(log.perfFrequency);
    // The recording functions index this vector by slot without a bounds check, so each slot they
    // are given must be below feedCount.
    log.feedPerfStats.assign(feedCount, FeedPerfStats{});
    log.lastPerfLogTicks = nowTicks;
    log.perfFrameStartTicks = nowTicks;
    return log;
}

// Call it before anything of the frame is timed: it empties framePerf, while the sums in perfStats
// run on until resetPerfPeriod.
void beginPerfFrame(PerfLog& log, uint64_t nowTicks)
{
    log.perfFrameStartTicks = nowTicks;
    if (log.logPerf) {
        log.framePerf = FramePerfStats{};
    }
}

// Adds one timed stretch to the current frame, and for some sections to the period as well.
// Sections that touch only the frame, such as Layout or Acquire, show up in the SPIKE line but not
// in the PERF averages. A section may be added several times in a frame, as the times are summed.
void addPerfSection(PerfLog& log, PerfSection section, uint64_t startTicks, uint64_t endTicks)
{
    if (!log.logPerf) {
        return;
    }
    const uint64_t ticks = elapsed(startTicks, endTicks);
    FramePerfStats& frame = log.framePerf;
    PerfStats& period = log.perfStats;
    switch (section) {
    case PerfSection::Event: frame.eventTicks += ticks; break;
    case PerfSection::EventPump: frame.eventPumpTicks += ticks; break;
    // The wait is kept alone and also as part of submit-and-present: a 3 ms wait and a 2 ms submit
    // give fence=3 and submitPresent=5.
    case PerfSection::FenceWait:
        period.submitPresentTicks += ticks;
        frame.fenceWaitTicks += ticks;
        frame.submitPresentTicks += ticks;
        break;
    case PerfSection::Layout: frame.layoutTicks += ticks; break;
    case PerfSection::Overlay: frame.imguiTicks += ticks; break;
    // The period's uploadDecode is the sum of this and the staging copies that recordStagedUpload
    // adds, so it must not be added to either of them again.
    case PerfSection::UploadRecord:
        period.uploadRecordTicks += ticks;
        period.uploadDecodeTicks += ticks;
        frame.uploadRecordTicks += ticks;
        break;
    case PerfSection::Acquire: frame.acquireTicks += ticks; break;
    case PerfSection::DrawRecord: frame.drawRecordTicks += ticks; break;
    case PerfSection::SubmitPresent:
        period.submitPresentTicks += ticks;
        frame.submitPresentTicks += ticks;
        break;
    case PerfSection::IdleDelay:
        period.idleDelayTicks += ticks;
        frame.idleDelayTicks += ticks;
        break;
    }
}

void addEventBatch(PerfLog& log, uint64_t startTicks, uint64_t endTicks, int eventCount, uint32_t firstEventType)
{
    if (!log.logPerf) {
        return;
    }
    const uint64_t ticks = elapsed(startTicks, endTicks);
    FramePerfStats& frame = log.framePerf;
    // A poll that returned nothing has no event type to blame, so its time is kept apart and
    // cannot become the slowest poll.
    if (eventCount <= 0) {
        frame.emptyPollTicks += ticks;
        return;
    }
    frame.eventPollTicks += ticks;
    // The type kept is that of the first event in the slowest batch; on a tie the earlier batch
    // stays.
    if (ticks > frame.maxEventPollTicks) {
        frame.maxEventPollTicks = ticks;
        frame.maxPollEventType = firstEventType;
    }
}

void addEventProcess(PerfLog& log, uint64_t startTicks, uint64_t endTicks, uint32_t eventType)
{
    if (!log.logPerf) {
        return;
    }
    const uint64_t ticks = elapsed(startTicks, endTicks);
    FramePerfStats& frame = log.framePerf;
    frame.eventProcessTicks += ticks;
    // The time and the type change together, so the SPIKE line names the event that took the
    // longest to handle.
    if (ticks > frame.maxEventProcessTicks) {
        frame.maxEventProcessTicks = ticks;
        frame.maxProcessEventType = eventType;
    }
}

// Gets only the frame's record and so cannot test logPerf as the other recorders do; whether to
// count is up to the caller.
void recordEventStats(FramePerfStats& framePerf, uint32_t eventType)
{
    ++framePerf.events;
    // Window events are a range of types and are handled before the switch. A resize counts both
    // as a window event and as a resize, and the return keeps window events out of otherEvents.
    if (eventType >= SDL_EVENT_WINDOW_FIRST && eventType <= SDL_EVENT_WINDOW_LAST) {
        ++framePerf.windowEvents;
        if (eventType == SDL_EVENT_WINDOW_RESIZED || eventType == SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED) {
            ++framePerf.resizeEvents;
        }
        return;
    }
    switch (eventType) {
    case SDL_EVENT_QUIT: ++framePerf.quitEvents; break;
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP: ++framePerf.keyboardEvents; break;
    case SDL_EVENT_TEXT_EDITING:
    case SDL_EVENT_TEXT_INPUT:
    case SDL_EVENT_TEXT_EDITING_CANDIDATES: ++framePerf.textEvents; break;
    case SDL_EVENT_MOUSE_MOTION: ++framePerf.mouseMotionEvents; break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP: ++framePerf.mouseButtonEvents; break;
    case SDL_EVENT_MOUSE_WHEEL: ++framePerf.mouseWheelEvents; break;
    default: ++framePerf.otherEvents; break;
    }
}

// Counts a poll as an update or a repeat, and finds skipped grains from gaps in the index. The
// read time is added either way, since a poll that brings nothing new costs time too.
void recordFeedPoll(PerfLog& log, uint32_t slot, uint64_t startTicks, uint64_t endTicks, bool uploadNeeded,
                    bool hasGrainIndex, uint64_t grainIndex)
{
    if (!log.logPerf) {
        return;
    }
    FeedPerfStats& feed = log.feedPerfStats[slot];
    if (uploadNeeded) {
        ++feed.updates;
        if (hasGrainIndex) {
            // Going from grain 10 to 13 adds 2, for 11 and 12. The same or a lower index adds
            // none, and the test also keeps the unsigned subtraction from wrapping. The first
            // grain after a reset has no predecessor to compare with.
            if (feed.hasLastGrain && grainIndex > feed.lastGrain + 1) {
                feed.skippedGrains += grainIndex - feed.lastGrain - 1;
            }
            feed.lastGrain = grainIndex;
            feed.hasLastGrain = true;
        }
    } else {
        ++feed.repeats;
    }
    const uint64_t ticks = elapsed(startTicks, endTicks);
    log.framePerf.feedReadTicks += ticks;
    log.perfStats.feedReadTicks += ticks;
}

void recordDeferredUpload(PerfLog& log, uint32_t slot)
{
    if (log.logPerf) {
        ++log.feedPerfStats[slot].deferredUploads;
    }
}

void recordTornGrain(PerfLog& log, uint32_t slot)
{
    if (log.logPerf) {
        // A torn grain is also a skipped one, so skip= in the FEEDPERF line includes the grains
        // the TORN line reports.
        ++log.feedPerfStats[slot].skippedGrains;
        ++log.feedPerfStats[slot].tornGrains;
    }
}

// Records one staging copy three ways: its time in the frame and the period, the slowest copy of
// the frame, and the spacing of the slot's uploads for the JITTER line.
void recordStagedUpload(PerfLog& log, uint32_t slot, uint64_t startTicks, uint64_t endTicks, uint64_t copyBytes,
                        bool v210)
{
    if (!log.logPerf) {
        return;
    }
    const uint64_t ticks = elapsed(startTicks, endTicks);
    FramePerfStats& frame = log.framePerf;
    log.perfStats.stageCopyTicks += ticks;
    log.perfStats.uploadDecodeTicks += ticks;
    frame.stageCopyTicks += ticks;
    ++frame.stageCopies;
    if (v210) {
        ++frame.v210StageCopies;
    }
    if (ticks > frame.maxStageCopyTicks) {
        frame.maxStageCopyTicks = ticks;
        // Stored counting from 1, because formatSpikeLine prints it as it is and the other lines
        // also number feeds from f1.
        frame.maxStageCopyFeed = slot + 1;
        frame.maxStageCopyBytes = copyBytes;
    }

    FeedPerfStats& feed = log.feedPerfStats[slot];
    ++feed.uploads;
    const uint64_t uploadTicks = endTicks;
    // Zero means there is no earlier upload to measure from, so n uploads give n - 1 intervals.
    // Uploads ending at ticks 100, 116 and 140 give 16 and 24: sum 40, min 16, max 24. Each is
    // measured from copy end to copy end.
    if (feed.lastUploadTicks != 0) {
        const uint64_t interval = elapsed(feed.lastUploadTicks, uploadTicks);
        feed.uploadIntervalTicks += interval;
        feed.minUploadIntervalTicks = std::min(feed.minUploadIntervalTicks, interval);
        feed.maxUploadIntervalTicks = std::max(feed.maxUploadIntervalTicks, interval);
        ++feed.uploadIntervals;
    }
    feed.lastUploadTicks = uploadTicks;
}

// Closes the frame that beginPerfFrame opened and tells the caller what to print. It does not
// start a new period: periodDue comes back on each later frame until resetPerfPeriod is called, so
// the lines must be formatted before that call wipes their figures.
PerfFrameEnd finishPerfFrame(PerfLog& log, uint64_t nowTicks)
{
    PerfFrameEnd end;
    if (!log.logPerf) {
        return end;
    }
    ++log.perfStats.frames;
    end.currentFrameTicks = elapsed(log.perfFrameStartTicks, nowTicks);
    log.perfStats.frameTicks += end.currentFrameTicks;
    end.spike = isSpikeFrame(end.currentFrameTicks, log.invMs);

    const uint64_t elapsedTicks = elapsed(log.lastPerfLogTicks, nowTicks);
    // perfFrequency is ticks per second, so a period lasts at least one second. The current frame
    // has already been added and belongs to the period it ends.
    if (elapsedTicks >= log.perfFrequency) {
        end.periodDue = true;
        end.elapsedSeconds = static_cast<double>(elapsedTicks) / static_cast<double>(log.perfFrequency);
    }
    return end;
}

void resetPerfPeriod(PerfLog& log, uint64_t nowTicks)
{
    log.perfStats = PerfStats{};
    // The entries are reset in place, so there is still one for each feed. The last grain and last
    // upload time go too, and gaps and intervals are measured afresh within each period.
    std::fill(log.feedPerfStats.begin(), log.feedPerfStats.end(), FeedPerfStats{});
    log.lastPerfLogTicks = nowTicks;
}

bool isSpikeFrame(uint64_t frameTicks, double invMs)
{
    // A frame of exactly the threshold is no spike.
    return static_cast<double>(frameTicks) * invMs > SpikeThresholdMs;
}

// The part of the frame that no section explains. Event handling enters the sum through eventTicks
// alone; the pump, poll and process times are printed as detail and not added here.
uint64_t spikeOtherTicks(const FramePerfStats& f, uint64_t frameTicks)
{
    // The fence wait is counted alone and again inside the submit-and-present time.
    const uint64_t accounted = f.eventTicks + f.fenceWaitTicks + f.feedReadTicks + f.stageCopyTicks
        + f.uploadRecordTicks + f.layoutTicks + f.imguiTicks + f.drawRecordTicks + f.acquireTicks
        + f.submitPresentTicks + f.idleDelayTicks;
    // As sections can overlap, their sum may exceed the frame: 22 ticks accounted in a frame of 20
    // give 0, not a wrapped value.
    return frameTicks > accounted ? frameTicks - accounted : 0;
}

// All times are totals of this one frame, not averages, and use the same invMs as the spike test.
// Formatting needs the frame's record intact, so it must come before the next beginPerfFrame.
std::string formatSpikeLine(const FramePerfStats& f, uint64_t frameTicks, double invMs)
{
    auto ms = [invMs](uint64_t ticks) { return static_cast<double>(ticks) * invMs; };
    std::ostringstream out;
    out << "SPIKE frame=" << ms(frameTicks) << "ms event=" << ms(f.eventTicks) << "ms events=" << f.events
        << " pump=" << ms(f.eventPumpTicks) << "ms peep=" << ms(f.eventPollTicks)
        << "ms process=" << ms(f.eventProcessTicks) << "ms emptyPoll=" << ms(f.emptyPollTicks)
        << "ms maxPoll=" << ms(f.maxEventPollTicks) << "ms/type=" << f.maxPollEventType
        << " maxProcess=" << ms(f.maxEventProcessTicks) << "ms/type=" << f.maxProcessEventType
        << " win=" << f.windowEvents << " resize=" << f.resizeEvents << " motion=" << f.mouseMotionEvents
        << " button=" << f.mouseButtonEvents << " wheel=" << f.mouseWheelEvents << " key=" << f.keyboardEvents
        << " text=" << f.textEvents << " quit=" << f.quitEvents << " otherEvents=" << f.otherEvents
        << " fence=" << ms(f.fenceWaitTicks) << "ms feedRead=" << ms(f.feedReadTicks)
        << "ms stageCopy=" << ms(f.stageCopyTicks) << "ms stageCopies=" << f.stageCopies
        << " v210Copies=" << f.v210StageCopies << " maxCopy=f" << f.maxStageCopyFeed << ":"
        << ms(f.maxStageCopyTicks) << "ms/" << static_cast<double>(f.maxStageCopyBytes) * BytesToMiB << "MiB"
        << " uploadRecord=" << ms(f.uploadRecordTicks) << "ms layout=" << ms(f.layoutTicks)
        << "ms imgui=" << ms(f.imguiTicks) << "ms drawRecord=" << ms(f.drawRecordTicks)
        << "ms acquire=" << ms(f.acquireTicks) << "ms submitPresent=" << ms(f.submitPresentTicks)
        << "ms idleDelay=" << ms(f.idleDelayTicks) << "ms other=" << ms(spikeOtherTicks(f, frameTicks)) << "ms";
    return out.str();
}

std::string formatPerfLine(const PerfStats& s, double invMs)
{
    const double frames = static_cast<double>(s.frames);
    // Turns a period's total into milliseconds per frame: 120 ms over 60 frames prints as 2. A
    // period without frames prints 0 instead of dividing by zero.
    auto avg = [&](uint64_t ticks) { return frames > 0.0 ? static_cast<double>(ticks) * invMs / frames : 0.0; };
    std::ostringstream out;
    out << "PERF frames=" << s.frames << " feedRead=" << avg(s.feedReadTicks)
        << "ms uploadDecode=" << avg(s.uploadDecodeTicks) << "ms stageCopy=" << avg(s.stageCopyTicks)
        << "ms uploadRecord=" << avg(s.uploadRecordTicks) << "ms submitPresent=" << avg(s.submitPresentTicks)
        << "ms idleDelay=" << avg(s.idleDelayTicks) << "ms frame=" << avg(s.frameTicks) << "ms";
    return out.str();
}

std::string formatFeedPerfLine(std::span<const FeedPerfStats> feeds, std::span<const FeedLogInfo> info)
{
    std::ostringstream out;
    out << "FEEDPERF";
    for (size_t i = 0; i < feeds.size(); ++i) {
        const FeedPerfStats& f = feeds[i];
        // The two spans are matched by index; when info is the shorter one, the remaining feeds
        // get an empty status.
        const std::string_view status = i < info.size() ? info[i].statusName : std::string_view{};
        out << " f" << (i + 1) << ":status=" << status << ":upd=" << f.updates << ",upl=" << f.uploads
            << ",def=" << f.deferredUploads << ",rep=" << f.repeats;
        // A feed that gave no grain index in this period has no meaningful skip count or last
        // grain, so both are left out.
        if (f.hasLastGrain) {
            out << ",skip=" << f.skippedGrains << ",grain=" << f.lastGrain;
        }
    }
    return out.str();
}

std::string formatTornLine(std::span<const FeedPerfStats> feeds)
{
    std::ostringstream out;
    for (size_t i = 0; i < feeds.size(); ++i) {
        if (feeds[i].tornGrains > 0) {
            // The word is written only while the stream is still empty, that is, before the first
            // torn feed. If only the second feed has 3 torn grains the line is "TORN feed=2
            // grains=3"; with none the result is an empty string.
            out << (out.tellp() == 0 ? "TORN" : "") << " feed=" << (i + 1) << " grains=" << feeds[i].tornGrains;
        }
    }
    return out.str();
}

std::string formatJitterLine(std::span<const FeedPerfStats> feeds, std::span<const FeedLogInfo> info, double invMs)
{
    std::ostringstream out;
    out << "JITTER";
    for (size_t i = 0; i < feeds.size(); ++i) {
        const FeedPerfStats& f = feeds[i];
        out << " f" << (i + 1) << ":upl=" << f.uploads;
        // One upload alone makes no interval; the test avoids dividing by zero and printing a
        // minimum and maximum that were never measured.
        if (f.uploadIntervals > 0) {
            out << ",avg=" << static_cast<double>(f.uploadIntervalTicks) * invMs / static_cast<double>(f.uploadIntervals)
                << "ms,min=" << static_cast<double>(f.minUploadIntervalTicks) * invMs
                << "ms,max=" << static_cast<double>(f.maxUploadIntervalTicks) * invMs << "ms";
        }
        // The expected spacing to hold the measured one against: 50 frames per second give
        // exp=20ms. An unknown or zero rate prints none.
        if (i < info.size() && info[i].hasFrameRate && info[i].frameRate > 0.0) {
            out << ",exp=" << 1000.0 / info[i].frameRate << "ms";
        }
    }
    return out.str();
}

void writeLogLine(std::string_view line)
{
    // Flushed after each line, so that a reader of a pipe or a file sees it at once and not when a
    // buffer fills.
    std::cout << line << '\n' << std::flush;
}
