/*
 * Turns the state of a feed, update by update, into alarms raised and cleared, and words them for
 * captions and log lines. Tracks remember which alarms stand, while condition flags and start
 * times measure the holds before them. update first decides whether the flow is lost, then whether
 * it has stalled, then judges the picture, packet loss and sound, so a lost flow ends the alarms
 * that need a working one. raise and clear add an event only when a Track changes, which lets
 * update call them on each pass. Times come from the caller in milliseconds.
 */
#include "app/monitor/Alarms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// A start later than now gives 0 instead of a huge unsigned number.
uint64_t since(uint64_t nowMs, uint64_t startMs) {
    return nowMs >= startMs ? nowMs - startMs : 0;
}

bool switchOn(const std::optional<bool>& slot, const std::optional<bool>& all) {
    // The slot's switch wins, then the wall's; with neither set the alarm is on.
    return slot.value_or(all.value_or(true));
}

} // namespace

const char* alarmName(AlarmKind alarm) {
    switch (alarm) {
    case AlarmKind::Lost: return "lost";
    case AlarmKind::Stalled: return "stalled";
    case AlarmKind::Frozen: return "frozen";
    case AlarmKind::Black: return "black";
    case AlarmKind::PacketLoss: return "packetloss";
    case AlarmKind::Silence: return "silence";
    case AlarmKind::Clip: return "clip";
    case AlarmKind::AudioLost: return "audiolost";
    }
    return "lost";
}

const char* alarmCaptionWord(AlarmKind alarm) {
    switch (alarm) {
    case AlarmKind::Lost: return "LOST";
    case AlarmKind::Stalled: return "STALLED";
    case AlarmKind::Frozen: return "FROZEN";
    case AlarmKind::Black: return "BLACK";
    case AlarmKind::PacketLoss: return "PACKET LOSS";
    case AlarmKind::Silence: return "SILENCE";
    case AlarmKind::Clip: return "CLIP";
    case AlarmKind::AudioLost: return "AUDIO LOST";
    }
    return "LOST";
}

AlarmSettings alarmSettingsForSlot(const AppConfig& config, uint32_t slot) {
    AlarmSettings settings;
    settings.lostHoldMs = config.lostHoldMs;
    settings.stallHoldMs = config.stallHoldMs;
    settings.freezeHoldMs = config.freezeHoldMs;
    settings.blackHoldMs = config.blackHoldMs;
    settings.lossHoldMs = config.lossHoldMs;
    settings.silenceHoldMs = config.silenceHoldMs;
    const AlarmSwitches none;
    const AlarmSwitches& own = slot < config.feeds.size() ? config.feeds[slot].alarms : none;
    const AlarmSwitches& all = config.alarms;
    settings.enabled[static_cast<size_t>(AlarmKind::Lost)] = switchOn(own.lost, all.lost);
    settings.enabled[static_cast<size_t>(AlarmKind::Stalled)] = switchOn(own.stalled, all.stalled);
    settings.enabled[static_cast<size_t>(AlarmKind::Frozen)] = switchOn(own.frozen, all.frozen);
    settings.enabled[static_cast<size_t>(AlarmKind::Black)] = switchOn(own.black, all.black);
    settings.enabled[static_cast<size_t>(AlarmKind::PacketLoss)] = switchOn(own.packetloss, all.packetloss);
    settings.enabled[static_cast<size_t>(AlarmKind::Silence)] = switchOn(own.silence, all.silence);
    settings.enabled[static_cast<size_t>(AlarmKind::Clip)] = switchOn(own.clip, all.clip);
    settings.enabled[static_cast<size_t>(AlarmKind::AudioLost)] = switchOn(own.audiolost, all.audiolost);
    return settings;
}

uint64_t stallHoldMs(const AlarmSettings& settings, double grainPeriodMs) {
    if (settings.stallHoldMs) {
        return *settings.stallHoldMs;
    }
    // Zero, negative, NaN and infinite periods get the minimum, since none of them can be scaled
    // into a hold.
    if (!(grainPeriodMs > 0.0) || !std::isfinite(grainPeriodMs)) {
        return MinStallHoldMs;
    }
    // A flow slower than one grain in 2.4 hours still gets a hold that fits the configurable range.
    const double hold = std::ceil(std::min(grainPeriodMs * StallHoldGrains, double(MaxAlarmHoldMs)));
    return std::max<uint64_t>(MinStallHoldMs, static_cast<uint64_t>(hold));
}

void AlarmMonitor::raise(AlarmKind alarm, uint64_t sinceMs, uint64_t nowMs, AlarmEvents& events) {
    Track& track = mTracks[index(alarm)];
    // Callers repeat this while the condition lasts; only the first call makes an event, and a
    // switched-off alarm gets none.
    if (track.raised || !mSettings.enabled[index(alarm)]) {
        return;
    }
    track.raised = true;
    // The start is that of the condition, not of this call, so durations include the hold: a start
    // of 5000 and a now of 15000 give 10000.
    track.sinceMs = sinceMs;
    // The reason is a view into mReason, so it holds only until that string changes or the monitor
    // goes.
    events.items[events.count++] = {alarm, AlarmState::Raised, since(nowMs, sinceMs),
                                    alarm == AlarmKind::Lost ? std::string_view(mReason) : std::string_view(),
                                    alarm == AlarmKind::PacketLoss ? mLossPackets : 0};
}

void AlarmMonitor::clear(AlarmKind alarm, uint64_t nowMs, AlarmEvents& events) {
    Track& track = mTracks[index(alarm)];
    if (!track.raised) {
        return;
    }
    track.raised = false;
    events.items[events.count++] = {alarm, AlarmState::Cleared, since(nowMs, track.sinceMs),
                                    alarm == AlarmKind::Lost ? std::string_view(mReason) : std::string_view(),
                                    alarm == AlarmKind::PacketLoss ? mLossPackets : 0};
}

AlarmEvents AlarmMonitor::stop(uint64_t nowMs, std::string_view reason) {
    AlarmEvents events;
    clearAll(nowMs, events);
    // Each clear carries the caller's reason in place of the one clear filled in; it is a view, so
    // its text has to outlive the events.
    for (size_t i = 0; i < events.count; ++i) {
        events.items[i].reason = reason;
    }
    mLostCondition = mLive = mHaveSignature = mBlackCondition = mLossCondition = false;
    return events;
}

void AlarmMonitor::clearAll(uint64_t nowMs, AlarmEvents& events) {
    for (AlarmKind alarm :
         {AlarmKind::Lost, AlarmKind::Stalled, AlarmKind::Frozen, AlarmKind::Black, AlarmKind::PacketLoss}) {
        clear(alarm, nowMs, events);
    }
    clearAudio(nowMs, events);
}

void AlarmMonitor::clearAudio(uint64_t nowMs, AlarmEvents& events) {
    clear(AlarmKind::AudioLost, nowMs, events);
    clear(AlarmKind::Silence, nowMs, events);
    // A clip episode ends at its last clip, not now, so the quiet after it does not count in the
    // duration.
    clear(AlarmKind::Clip, mClipCondition ? mLastClipMs : nowMs, events);
    mAudioLostCondition = mClipCondition = false;
}

void AlarmMonitor::updateAudio(const AlarmInput& input, AlarmEvents& events) {
    const uint64_t now = input.nowMs;
    // The count is taken over before any return, so a rise while the sound is not watched or not
    // live is not reported later as a clip.
    const uint64_t clips = mClips;
    mClips = input.audioClips;
    if (!input.audioWatched || !input.audioLive) {
        clear(AlarmKind::Silence, now, events);
        clear(AlarmKind::Clip, mClipCondition ? mLastClipMs : now, events);
        mClipCondition = false;
        // Unwatched sound has no alarm at all; sound that is watched but missing goes on to the
        // audio-lost hold, which uses lostHoldMs.
        if (!input.audioWatched) {
            clear(AlarmKind::AudioLost, now, events);
            mAudioLostCondition = false;
            return;
        }
        if (!mAudioLostCondition) {
            mAudioLostCondition = true;
            mAudioLostSinceMs = now;
        }
        if (since(now, mAudioLostSinceMs) >= mSettings.lostHoldMs) {
            raise(AlarmKind::AudioLost, mAudioLostSinceMs, now, events);
        }
        return;
    }
    clear(AlarmKind::AudioLost, now, events);
    mAudioLostCondition = false;

    // Between 0 and the hold nothing happens, so a raised alarm stands until the silence reads 0.
    // The test above 0 keeps a hold of 0 from raising on audible sound.
    if (input.audioSilentMs > 0 && input.audioSilentMs >= mSettings.silenceHoldMs) {
        // Silence comes as a length, so its start is worked back: 12000 ms at a now of 50000 gives
        // 38000, and min stops it going below 0.
        raise(AlarmKind::Silence, now - std::min(now, input.audioSilentMs), now, events);
    } else if (input.audioSilentMs == 0) {
        clear(AlarmKind::Silence, now, events);
    }

    // The count starts over with a new source; only a rise is a clip.
    if (input.audioClips > clips) {
        // The first rise starts an episode and later ones extend it, until ClipQuietMs passes
        // without one. A fall from 7 to 0 is no clip, but a 1 after that is.
        if (!mClipCondition) {
            mClipCondition = true;
            mClipSinceMs = now;
        }
        mLastClipMs = now;
        raise(AlarmKind::Clip, mClipSinceMs, now, events);
    } else if (mClipCondition && since(now, mLastClipMs) >= ClipQuietMs) {
        clear(AlarmKind::Clip, mLastClipMs, events);
        mClipCondition = false;
    }
}

AlarmEvents AlarmMonitor::update(const AlarmInput& input) {
    AlarmEvents events;
    const uint64_t now = input.nowMs;
    if (!input.liveFlow) {
        clearAll(now, events);
        mLostCondition = mLive = mHaveSignature = mBlackCondition = mLossCondition = false;
        return events;
    }

    // A feed may still hold its last grain (and say Live) once it knows its writer is gone.
    if (!input.live || !input.lossReason.empty()) {
        // Nothing about the picture can be judged without a flow: what was raised about it ends here.
        clear(AlarmKind::Frozen, now, events);
        clear(AlarmKind::Black, now, events);
        clear(AlarmKind::PacketLoss, now, events);
        clearAudio(now, events);
        mHaveSignature = mBlackCondition = mLossCondition = false;
        if (input.lossReason != mReason) {
            mReason.assign(input.lossReason); // only when it changes, so not every frame
        }
        if (!mLostCondition) {
            mLostCondition = true;
            mLostSinceMs = now;
        }
        // Lost replaces Stalled: the lesser alarm is cleared in the same call, and mLive goes
        // false so that it cannot return while the flow is away.
        if (since(now, mLostSinceMs) >= mSettings.lostHoldMs) {
            clear(AlarmKind::Stalled, now, events);
            mLive = false;
            raise(AlarmKind::Lost, mLostSinceMs, now, events);
        } else if (mLive && since(now, mLastGrainMs) > stallHoldMs(mSettings, input.grainPeriodMs)) {
            // A source killed outright leaves its flow behind, stale: its grains stopped all the same,
            // and the tile must not look healthy for the whole of the lost hold.
            raise(AlarmKind::Stalled, mLastGrainMs, now, events);
        }
        return events;
    }

    clear(AlarmKind::Lost, now, events);
    mLostCondition = false;
    // After the lost hold has run out mLive is false, so the stall clock starts at the return and
    // not at the old last grain. A shorter gap that ends without a new grain leaves the stall
    // clock running.
    if (!mLive || input.newGrain) {
        mLive = true;
        mLastGrainMs = now;
    }

    if (since(now, mLastGrainMs) > stallHoldMs(mSettings, input.grainPeriodMs)) {
        // No grains, so nothing is arriving frozen; the watch starts over when they come back.
        clear(AlarmKind::Frozen, now, events);
        mHaveSignature = false;
        raise(AlarmKind::Stalled, mLastGrainMs, now, events);
    } else {
        clear(AlarmKind::Stalled, now, events);
    }

    // Only a new, probed grain says anything about the picture; otherwise the signature and the
    // black state stand as they were.
    if (input.newGrain && input.probed) {
        // A black picture need not change either, so it is kept out of Frozen and left to the
        // Black alarm.
        if (!mHaveSignature || input.signature != mSignature || input.black) {
            clear(AlarmKind::Frozen, now, events);
        }
        if (!mHaveSignature || input.signature != mSignature) {
            mHaveSignature = true;
            mSignature = input.signature;
            mLastChangeMs = now;
        } else if (!input.black && since(now, mLastChangeMs) >= mSettings.freezeHoldMs) {
            // With a hold of 10000 and the last change at 5000, the first matching grain at 15000
            // or later raises Frozen, dated from 5000.
            raise(AlarmKind::Frozen, mLastChangeMs, now, events);
        }
        if (!input.black) {
            clear(AlarmKind::Black, now, events);
            mBlackCondition = false;
        } else if (!mBlackCondition) {
            mBlackCondition = true;
            mBlackSinceMs = now;
        }
    }
    // The picture on screen stays black through a stall, so the black alarm does too.
    if (mBlackCondition && since(now, mBlackSinceMs) >= mSettings.blackHoldMs) {
        raise(AlarmKind::Black, mBlackSinceMs, now, events);
    }

    updatePacketLoss(input, events);
    updateAudio(input, events);
    return events;
}

void AlarmMonitor::updatePacketLoss(const AlarmInput& input, AlarmEvents& events) {
    const uint64_t now = input.nowMs;
    // Lost packets are added up over the episode, so an update without a new grain must not count
    // the same loss twice.
    if (input.newGrain && input.lostPackets > 0) {
        if (!mLossCondition) {
            mLossCondition = true;
            mLossSinceMs = now;
            mLossPackets = 0;
        }
        mLastLossMs = now;
        mLossPackets += input.lostPackets;
    }
    if (!mLossCondition) {
        return;
    }
    if (since(now, mLastLossMs) >= PacketLossQuietMs) {
        // The clear reports the whole episode: how long it lasted, up to its last lossy grain.
        clear(AlarmKind::PacketLoss, mLastLossMs, events);
        mLossCondition = false;
        return;
    }
    // The hold counts the loss itself, from its first lossy grain to its latest, not the quiet after it.
    if (since(mLastLossMs, mLossSinceMs) >= mSettings.lossHoldMs) {
        // With a hold of 2000, lossy grains at 1000 and 2500 in one episode are not enough;
        // another at 3000 raises the alarm. A single lossy grain spans 0 and raises only with a
        // hold of 0.
        raise(AlarmKind::PacketLoss, mLossSinceMs, now, events);
    }
}

std::optional<ActiveAlarm> AlarmMonitor::activeAlarm(uint64_t nowMs) const {
    // The order is the rank: the first alarm found raised is the one returned, so with Black and
    // Silence both raised it is Black. It differs from the order in which clearAll ends them.
    for (AlarmKind alarm : {AlarmKind::Lost, AlarmKind::Stalled, AlarmKind::Black, AlarmKind::AudioLost,
                            AlarmKind::Silence, AlarmKind::Frozen, AlarmKind::PacketLoss, AlarmKind::Clip}) {
        const Track& track = mTracks[index(alarm)];
        if (track.raised) {
            return ActiveAlarm{alarm, since(nowMs, track.sinceMs),
                               alarm == AlarmKind::Lost ? std::string_view(mReason) : std::string_view(),
                               alarm == AlarmKind::PacketLoss ? mLossPackets : 0};
        }
    }
    return std::nullopt;
}

std::string formatAlarmDuration(uint64_t durationMs) {
    const uint64_t seconds = durationMs / 1000;
    char text[32];
    // Whole units are cut, not rounded: 59999 gives 59s, 65000 gives 1m05s and 3725000 gives
    // 1h02m, where the seconds are dropped.
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(seconds));
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%llum%02llus", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%lluh%02llum", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60));
    }
    return text;
}

std::string alarmCaption(const ActiveAlarm& alarm) {
    std::string caption = alarmCaptionWord(alarm.alarm);
    if (alarm.alarm == AlarmKind::Lost) {
        caption += ' ' + formatAlarmDuration(alarm.durationMs);
        if (!alarm.reason.empty()) {
            caption += " (";
            caption += alarm.reason;
            caption += ')';
        }
        return caption;
    }
    if (alarm.alarm == AlarmKind::PacketLoss) {
        // Reads like PACKET LOSS 7 in 4s: the packets counted in the episode and the time since it
        // began.
        return caption + ' ' + std::to_string(alarm.packets) + " in " + formatAlarmDuration(alarm.durationMs);
    }
    return caption + ' ' + formatAlarmDuration(alarm.durationMs);
}

std::string formatIsoTimeMs(int64_t unixMs) {
    // Floor division, so a time before 1970 still gets milliseconds from 0 to 999.
    int64_t seconds = unixMs / 1000;
    // Division truncates toward zero, so -1 first gives second 0 and -1 ms; the correction makes
    // that second -1 and 999 ms, written as 1969-12-31T23:59:59.999Z.
    int64_t millis = unixMs % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // gmtime_r returns null when the year does not fit, and a fixed valid time keeps the log line
    // well formed.
    if (::gmtime_r(&time, &utc) == nullptr) {
        return "1970-01-01T00:00:00.000Z";
    }
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

std::string formatAlarmEventLine(const AlarmLogEntry& entry) {
    const AlarmEvent& event = entry.event;
    // Read by tools that hold to strict JSON: no control byte goes raw.
    std::string line = "{\"time\":\"" + formatIsoTimeMs(entry.unixMs) + "\",\"slot\":" + std::to_string(entry.slot) +
                       ",\"flowId\":";
    appendJsonString(line, entry.flowId, JsonControlBytes::Unicode);
    line += ",\"alarm\":\"" + std::string(alarmName(event.alarm)) + "\",\"state\":\"" +
            (event.state == AlarmState::Raised ? "raised" : "cleared") + "\"";
    if (!event.reason.empty()) {
        line += ",\"reason\":";
        appendJsonString(line, event.reason, JsonControlBytes::Unicode);
    }
    if (event.alarm == AlarmKind::PacketLoss) {
        line += ",\"packets\":" + std::to_string(event.packets);
    }
    // Only a clear has a finished length, so a raised line leaves durationMs out.
    if (event.state == AlarmState::Cleared) {
        line += ",\"durationMs\":" + std::to_string(event.durationMs);
    }
    line += '}';
    return line;
}
