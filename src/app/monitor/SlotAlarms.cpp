#include "app/monitor/SlotAlarms.h"

#include "app/monitor/EventLog.h"
#include "app/perf/PerfLog.h"
#include "app/wall/SlotTable.h"
#include "config/AppConfig.h"
#include "feeds/IVideoFeed.h"

#include <chrono>
#include <iostream>

namespace {

int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

AlarmEvents SlotAlarms::update(const IVideoFeed& feed, uint64_t nowMs) {
    AlarmInput input;
    input.nowMs = nowMs;
    input.liveFlow = !feed.flowId().empty();
    input.live = feed.status() == FeedRuntimeStatus::Live;
    const std::string lossReason = input.liveFlow ? feed.lossReason() : std::string();
    input.lossReason = lossReason;
    const uint64_t version = feed.frameVersion();
    input.newGrain = version != mLastVersion;
    mLastVersion = version;
    if (feed.hasFrameRate() && feed.frameRate() > 0.0) {
        input.grainPeriodMs = 1000.0 / feed.frameRate();
    }
    PictureProbe probe;
    if (input.newGrain && feed.pictureProbe(probe) && probe.valid) {
        input.probed = true;
        input.signature = probe.signature;
        input.black = probe.black;
    }
    const AlarmEvents events = mMonitor.update(input);
    updateCaption(nowMs);
    return events;
}

void SlotAlarms::updateCaption(uint64_t nowMs) {
    const std::optional<ActiveAlarm> active = mMonitor.activeAlarm(nowMs);
    if (!active) {
        mCaption.clear();
        return;
    }
    const uint64_t seconds = active->durationMs / 1000;
    if (!mCaption.empty() && active->alarm == mCaptionAlarm && seconds == mCaptionSeconds &&
        active->reason == mCaptionReason) {
        return;
    }
    mCaptionAlarm = active->alarm;
    mCaptionSeconds = seconds;
    mCaptionReason.assign(active->reason);
    mCaption = alarmCaption(*active);
}

void watchSlotAlarms(SlotTable& slots, uint64_t nowMs, EventLog* log) {
    int64_t wallMs = 0;
    bool haveWallMs = false;
    for (uint32_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        const AlarmEvents events = slot.alarms().update(slot.feed(), nowMs);
        if (log == nullptr || events.count == 0) {
            continue;
        }
        if (!haveWallMs) {
            wallMs = wallClockMs();
            haveWallMs = true;
        }
        const std::string flowId = slot.feed().flowId();
        for (const AlarmEvent& event : events) {
            log->push(formatAlarmEventLine({wallMs, i + 1, flowId, event}));
        }
    }
}

bool openEventLog(const AppConfig& config, std::unique_ptr<EventLog>& log) {
    log.reset();
    if (!config.eventsPath) {
        return true;
    }
    std::string error;
    log = EventLog::open(*config.eventsPath, error);
    if (!log) {
        std::cerr << error << std::endl;
        return false;
    }
    return true;
}

void closeEventLog(std::unique_ptr<EventLog>& log) {
    if (!log) {
        return;
    }
    log->close();
    writeLogLine(formatEventLogSummary(log->written(), log->dropped()));
    log.reset();
}
