// Alarms: what a live slot's monitor raises and clears — lost, stalled, frozen, black, packet loss,
// and of its sound silence, clip and audio lost — as a pure
// state machine fed once per frame, plus the caption text of a raised alarm and the event log line.
//
// The loop builds one AlarmMonitor per slot from alarmSettingsForSlot, and every frame hands it an
// AlarmInput: the time, the feed's state, whether its frame version moved and, for a new grain, the
// picture probe of it (v210/PictureProbe.h). update returns the raises and clears of that frame; the
// caller logs them (formatAlarmEventLine, EventLog) and draws activeAlarm on the tile.
//
// The conditions, each with its own hold:
//   lost     the flow is not live (absent, stale, cannot be opened): raised once that lasted lostHold
//   stalled  no new grain for longer than the stall hold (default 10 grains, >= 200 ms), also while a
//            flow that stopped is not yet lost
//   frozen   new grains keep arriving with the same picture signature for freezeHold
//   black    the picture is black for blackHold
//   packetloss  grains arrive with packets missing (a flow received from the network), for lossHold
//            (0: at the first such grain); it ends once no grain has lacked a packet for a second
//   audiolost  the slot's audio flow (named, or once found in its video flow's group) is gone while
//            the video lives, for lostHold
//   silence  every channel of the slot's audio has stayed below -60 dBFS for silenceHold
//   clip     a sample at or above -0.1 dBFS, at once; it ends once a second has passed without one
// A lost flow is nothing else (a stall raised while the lost hold ran ends when lost is raised); a
// stall clears frozen (no grains arrive to be frozen) and restarts its
// watch; a black picture is not also reported frozen. Disabled alarms are never raised, but their
// conditions still hold the others back. Every duration runs from when the condition began (the
// last grain for a stall, the last change for a freeze), so "STALLED 12s" means twelve seconds
// without a grain. The sound is judged only while the picture lives: a lost flow clears them too,
// and a lost audio flow is neither silent nor clipping.
#pragma once

#include "config/AppConfig.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class AlarmKind : uint8_t {
    Lost = 0, Stalled = 1, Frozen = 2, Black = 3, PacketLoss = 4, Silence = 5, Clip = 6, AudioLost = 7
};
inline constexpr size_t AlarmKindCount = 8;
enum class AlarmState : uint8_t { Raised, Cleared };

// Border and caption colour of an alarmed tile (ImGui packing, red in the lowest byte): 255, 32, 32,
// more saturated than the Error caption's 255, 80, 80 so the two cannot be confused.
inline constexpr uint32_t AlarmColor = 0xFF2020FFu;
inline constexpr uint32_t MinStallHoldMs = 200;
inline constexpr uint32_t StallHoldGrains = 10;
// A loss episode ends when this long has passed without a grain that lacked packets.
inline constexpr uint32_t PacketLossQuietMs = 1000;
// A clip episode ends when this long has passed without a clipped sample.
inline constexpr uint32_t ClipQuietMs = 1000;

// "lost", "stalled", "frozen", "black", "packetloss", "silence", "clip", "audiolost"
const char* alarmName(AlarmKind alarm);
// "LOST", "STALLED", "FROZEN", "BLACK", "PACKET LOSS", "SILENCE", "CLIP", "AUDIO LOST"
const char* alarmCaptionWord(AlarmKind alarm);

struct AlarmSettings {
    std::array<bool, AlarmKindCount> enabled{true, true, true, true, true, true, true, true}; // index: AlarmKind
    uint32_t lostHoldMs = DefaultLostHoldMs;
    std::optional<uint32_t> stallHoldMs; // unset: from the grain period
    uint32_t freezeHoldMs = DefaultFreezeHoldMs;
    uint32_t blackHoldMs = DefaultBlackHoldMs;
    uint32_t lossHoldMs = 0;
    uint32_t silenceHoldMs = DefaultSilenceHoldMs;
};

// The holds, and each switch from the slot's own setting, else the one for all slots, else on.
AlarmSettings alarmSettingsForSlot(const AppConfig& config, uint32_t slot);
// The configured stall hold, or 10 grain periods but at least 200 ms (200 ms for an unknown period).
uint64_t stallHoldMs(const AlarmSettings& settings, double grainPeriodMs);

struct AlarmInput {
    uint64_t nowMs = 0;
    bool liveFlow = false;       // the slot shows a flow; the built-in cards raise nothing
    bool live = false;           // the feed's state is Live
    std::string_view lossReason; // why it is not live ("no such flow", "stale flow", ...); may be empty.
                                 // A reason given while Live counts as lost too.
    bool newGrain = false;       // the frame version moved since the last update
    double grainPeriodMs = 0.0;  // 0: unknown
    // The probe of the new grain; without one a grain still counts for the stall but not for the picture.
    bool probed = false;
    uint64_t signature = 0;
    bool black = false;
    uint32_t lostPackets = 0;    // packets the new grain lacked (a flow received from the network)
    // The slot's sound, as the audio monitor last measured it.
    bool audioWatched = false;   // an audio flow is named for the slot or was found in its group
    bool audioLive = false;      // and it is being read
    uint64_t audioSilentMs = 0;  // how long every channel has stayed below -60 dBFS
    uint64_t audioClips = 0;     // clipped samples so far; a rise is a clip
};

struct AlarmEvent {
    AlarmKind alarm = AlarmKind::Lost;
    AlarmState state = AlarmState::Raised;
    uint64_t durationMs = 0;  // since the condition began; for a clear its whole length
    std::string_view reason;  // lost only; valid until the monitor's next update
    uint64_t packets = 0;     // packetloss only: packets lost since the condition began
};

// At most a clear and a raise per alarm in one frame, clears first.
struct AlarmEvents {
    std::array<AlarmEvent, 2 * AlarmKindCount> items{};
    size_t count = 0;
    const AlarmEvent* begin() const { return items.data(); }
    const AlarmEvent* end() const { return items.data() + count; }
};

// The alarm a tile shows: the most serious raised one (lost, stalled, black, audio lost, silence,
// frozen, packetloss, clip).
struct ActiveAlarm {
    AlarmKind alarm = AlarmKind::Lost;
    uint64_t durationMs = 0;
    std::string_view reason; // lost only
    uint64_t packets = 0;    // packetloss only
};

class AlarmMonitor {
public:
    explicit AlarmMonitor(const AlarmSettings& settings) : mSettings(settings) {}
    AlarmEvents update(const AlarmInput& input);
    bool raised(AlarmKind alarm) const { return mTracks[index(alarm)].raised; }
    std::optional<ActiveAlarm> activeAlarm(uint64_t nowMs) const;
    // The slot goes (reassigned, removed, the viewer stopping): every raised alarm is cleared, each
    // clear carrying reason, so a reader of the log never holds an alarm the wall no longer shows.
    AlarmEvents stop(uint64_t nowMs, std::string_view reason);

private:
    struct Track {
        bool raised = false;
        uint64_t sinceMs = 0; // start of the condition
    };
    static size_t index(AlarmKind alarm) { return static_cast<size_t>(alarm); }
    void raise(AlarmKind alarm, uint64_t sinceMs, uint64_t nowMs, AlarmEvents& events);
    void clear(AlarmKind alarm, uint64_t nowMs, AlarmEvents& events);
    void clearAll(uint64_t nowMs, AlarmEvents& events);
    void updatePacketLoss(const AlarmInput& input, AlarmEvents& events);
    void updateAudio(const AlarmInput& input, AlarmEvents& events);
    void clearAudio(uint64_t nowMs, AlarmEvents& events);

    AlarmSettings mSettings;
    std::array<Track, AlarmKindCount> mTracks{};
    std::string mReason;         // the latest loss reason
    bool mLostCondition = false; // not live since mLostSinceMs
    uint64_t mLostSinceMs = 0;
    bool mLive = false;          // live, with mLastGrainMs valid
    uint64_t mLastGrainMs = 0;
    bool mHaveSignature = false; // mSignature has held since mLastChangeMs
    uint64_t mSignature = 0;
    uint64_t mLastChangeMs = 0;
    bool mBlackCondition = false; // the latest probed picture was black, since mBlackSinceMs
    uint64_t mBlackSinceMs = 0;
    bool mLossCondition = false;  // grains lacked packets since mLossSinceMs, the latest at mLastLossMs
    uint64_t mLossSinceMs = 0;
    uint64_t mLastLossMs = 0;
    uint64_t mLossPackets = 0;    // lost in this episode
    bool mAudioLostCondition = false; // the audio flow gone since mAudioLostSinceMs
    uint64_t mAudioLostSinceMs = 0;
    uint64_t mClips = 0;              // the clip count last seen
    bool mClipCondition = false;      // clipping since mClipSinceMs, the latest seen at mLastClipMs
    uint64_t mClipSinceMs = 0;
    uint64_t mLastClipMs = 0;
};

// "12s", "2m05s", "1h02m": whole units, readable at a glance.
std::string formatAlarmDuration(uint64_t durationMs);
// "STALLED 12s", "FROZEN 3s", "BLACK 5s", "LOST 4s (no such flow)" ("LOST 4s" without a reason),
// "PACKET LOSS 37 in 3s" (packets lost since the loss began, and for how long it has lasted).
std::string alarmCaption(const ActiveAlarm& alarm);

// One line of the event log (no newline):
// {"time":"2026-12-21T13:05:12.345Z","slot":3,"flowId":"...","alarm":"lost","state":"raised",
//  "reason":"no such flow"}, with "durationMs":N on a clear; "reason" only when there is one;
//  "packets":N (lost so far) on every packetloss line.
struct AlarmLogEntry {
    int64_t unixMs = 0; // wall clock, milliseconds since 1970 UTC
    uint32_t slot = 0;  // 1-based, as on screen
    std::string_view flowId;
    AlarmEvent event;
};
std::string formatAlarmEventLine(const AlarmLogEntry& entry);
std::string formatIsoTimeMs(int64_t unixMs); // "2026-12-21T13:05:12.345Z"
