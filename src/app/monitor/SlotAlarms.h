// SlotAlarms: the alarm monitor of one slot, fed from the slot's feed once per frame after the poll,
// with the caption of the alarm its tile shows; and the loop's end of the event log, which turns
// every raise and clear into one line.
//
// A feed that names no flow (the built-in cards) is never alarmed. The picture half of the monitor
// (frozen, black) reads the sample the feed took while reading the grain (IVideoFeed::pictureProbe),
// so watching costs the loop no read of the grain itself.
#pragma once

#include "app/monitor/Alarms.h"
#include "audio/AudioMonitor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class EventLog;
class IVideoFeed;
struct AppConfig;

class SlotAlarms {
public:
    SlotAlarms() : SlotAlarms(AlarmSettings{}) {}
    explicit SlotAlarms(const AlarmSettings& settings) : mMonitor(settings) {}

    // The feed as this frame's poll left it, and the slot's sound as last measured; nowMs on a
    // steady millisecond clock.
    AlarmEvents update(const IVideoFeed& feed, uint64_t nowMs, const AudioLevels& audio = {});
    // "STALLED 12s", "LOST 3s (no such flow)": the alarm the tile shows as of the last update; empty when
    // none is raised.
    const std::string& caption() const { return mCaption; }
    const AlarmMonitor& monitor() const { return mMonitor; }
    // The slot goes: its raised alarms are cleared with reason ("slot reassigned", "slot removed",
    // "viewer stopped") and its caption with them.
    AlarmEvents stop(uint64_t nowMs, std::string_view reason);

private:
    void updateCaption(uint64_t nowMs);

    AlarmMonitor mMonitor;
    uint64_t mLastVersion = 0;
    std::string mCaption;
    // What mCaption was made from: it is formatted again only when the word, the shown seconds, the
    // lost packets or the reason change, not every frame.
    AlarmKind mCaptionAlarm = AlarmKind::Lost;
    uint64_t mCaptionSeconds = 0;
    uint64_t mCaptionPackets = 0;
    std::string mCaptionReason;
};

// The log "--events" names, or none when it is not set. False, with the message on standard error,
// when it cannot be opened: a start-up error like a bad option.
bool openEventLog(const AppConfig& config, std::unique_ptr<EventLog>& log);
// Writes what is queued (giving a reader that does not drain a moment), closes the log and prints
// its "EVENTS written=N dropped=M" line; nothing without a log.
void closeEventLog(std::unique_ptr<EventLog>& log);
