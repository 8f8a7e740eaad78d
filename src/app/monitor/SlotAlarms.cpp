/*
 * Gathers one slot's feed state and sound levels into an AlarmInput, lets the monitor judge it,
 * and keeps a caption of the active alarm. The monitor is updated before the caption, which is
 * made from the monitor's new state. The event log functions work on a pointer the caller owns,
 * where null means there is no log.
 */
#include "app/monitor/SlotAlarms.h"

#include "app/monitor/EventLog.h"
#include "app/perf/PerfLog.h"
#include "config/AppConfig.h"
#include "feeds/IVideoFeed.h"

#include <iostream>

AlarmEvents SlotAlarms::update(const IVideoFeed& feed, uint64_t nowMs, const AudioLevels& audio) {
    AlarmInput input;
    input.nowMs = nowMs;
    input.liveFlow = !feed.flowId().empty();
    input.live = feed.status() == FeedRuntimeStatus::Live;
    const std::string lossReason = input.liveFlow ? feed.lossReason() : std::string();
    input.lossReason = lossReason;
    const uint64_t version = feed.frameVersion();
    // The first call compares with 0, so a feed still at version 0 has no new grain. On a repeated
    // frame neither the probe nor the lost packets are read again.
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
    if (input.newGrain) {
        input.lostPackets = feed.grainLostPackets();
    }
    input.audioWatched = audio.state != AudioState::None;
    input.audioLive = audio.state == AudioState::Live;
    input.audioSilentMs = audio.silentMs;
    input.audioClips = audio.clips;
    const AlarmEvents events = mMonitor.update(input);
    updateCaption(nowMs);
    return events;
}

AlarmEvents SlotAlarms::stop(uint64_t nowMs, std::string_view reason) {
    mCaption.clear();
    return mMonitor.stop(nowMs, reason);
}

void SlotAlarms::updateCaption(uint64_t nowMs) {
    const std::optional<ActiveAlarm> active = mMonitor.activeAlarm(nowMs);
    if (!active) {
        mCaption.clear();
        return;
    }
    const uint64_t seconds = active->durationMs / 1000;
    // Clearing the caption leaves the four remembered values in place, so the empty test is
    // needed: without it the same alarm raised again could match them and show nothing. Seconds
    // are whole, so 12000 to 12999 ms all keep the "12s" text.
    if (!mCaption.empty() && active->alarm == mCaptionAlarm && seconds == mCaptionSeconds &&
        active->packets == mCaptionPackets && active->reason == mCaptionReason) {
        return;
    }
    mCaptionAlarm = active->alarm;
    mCaptionSeconds = seconds;
    mCaptionPackets = active->packets;
    mCaptionReason.assign(active->reason);
    mCaption = alarmCaption(*active);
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
    // Closing comes before the counts are read, so that what it still writes is in the summary.
    log->close();
    writeLogLine(formatEventLogSummary(log->written(), log->dropped()));
    log.reset();
}
