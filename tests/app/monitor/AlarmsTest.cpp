// Alarm monitor: condition timelines in, raises and clears with their durations out (each alarm, the
// holds, how the alarms hold each other back, raising again, switches), the stall hold rule, the
// per-slot settings, the caption and the exact event log line.
#include "app/monitor/Alarms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// What the slot's flow does for a stretch of the timeline.
enum class Source { Motion, Still, Black, Stopped, Lost, StaleButLive, Lossy };
// What the slot's sound does meanwhile: no audio flow, sound, silence, clipping, or its flow gone.
enum class Sound { None, On, Quiet, Clipping, Gone };

// A stretch starts 10 ms after the previous one ended, so {1000, M}, {1500, X} has its last moving
// frame at 1000 and its first stopped frame at 1010.
struct Stretch {
    uint64_t untilMs; // last frame of the stretch, inclusive
    Source source;
    const char* reason = ""; // Lost and StaleButLive only
    Sound sound = Sound::None;
};

// One scripted run with what it must produce. The settings and the grain period come last with
// defaults, so most entries leave them out.
struct Timeline {
    const char* name;
    std::vector<Stretch> stretches;
    std::vector<std::string> events; // "<ms> raised <alarm>", "<ms> cleared <alarm> <duration>", "(reason)"
    std::string caption;             // what the tile shows at the end; empty: no alarm
    AlarmSettings settings = {};
    uint64_t grainPeriodMs = 20;
};

// Turns an event into the short text the timelines are written in. A duration appears on a clear
// alone, since at a raise it would merely repeat the hold, and a reason appears when there is one.
std::string describe(uint64_t nowMs, const AlarmEvent& event) {
    std::string text = std::to_string(nowMs) + (event.state == AlarmState::Raised ? " raised " : " cleared ") +
                       alarmName(event.alarm);
    if (event.state == AlarmState::Cleared) {
        text += " " + std::to_string(event.durationMs);
    }
    // The count is the total of the episode so far. For loss from 110 to 500 ms, lossy grains fall
    // at 120, 160 and on to 480, ten of them with 3 packets each: [3] at the raise and [30] at the
    // clear. The clear comes at 1480, a second after the last loss, with a duration of 480 - 120 =
    // 360.
    if (event.alarm == AlarmKind::PacketLoss) {
        text += " [" + std::to_string(event.packets) + "]";
    }
    if (!event.reason.empty()) {
        text += " (" + std::string(event.reason) + ")";
    }
    return text;
}

// Runs frames every 10 ms from 0; a grain-producing source delivers a grain on every multiple of the
// grain period, numbered by its time so that motion changes the signature with every grain.
std::vector<std::string> run(const Timeline& timeline, std::string& caption) {
    AlarmMonitor monitor(timeline.settings);
    std::vector<std::string> seen;
    // The clock runs on across the stretches and is not reset, as are the sound counters below;
    // only the monitor's input changes from one stretch to the next.
    uint64_t now = 0;
    uint64_t silentMs = 0, clips = 0;
    for (const Stretch& stretch : timeline.stretches) {
        for (; now <= stretch.untilMs; now += 10) {
            AlarmInput input;
            input.nowMs = now;
            input.liveFlow = true;
            // StaleButLive stays live here although it carries a reason. That is the difference
            // from Lost, and it lets a timeline check that the reason alone is enough to end in a
            // lost alarm.
            input.live = stretch.source != Source::Lost;
            input.lossReason = stretch.reason;
            input.grainPeriodMs = static_cast<double>(timeline.grainPeriodMs);
            const bool sending = input.live && stretch.source != Source::Stopped &&
                                 stretch.source != Source::StaleButLive;
            // Grains fall on multiples of the period, not on the first frame of a stretch. A
            // picture that returns at 1510 therefore has its first grain at 1520, which is when a
            // stall clears, while a lost flow clears at 1510 because being live is enough.
            input.newGrain = sending && now % timeline.grainPeriodMs == 0;
            input.probed = input.newGrain;
            // Still and black pictures have constant signatures, so both would count as unchanged;
            // black is told apart by its own flag. The two constants differ so that going from one
            // to the other is a change.
            input.signature = stretch.source == Source::Motion || stretch.source == Source::Lossy ? now
                              : stretch.source == Source::Still                                ? 7
                                                                                               : 9;
            // A lossy stretch lacks 3 packets in every other grain.
            input.lostPackets = stretch.source == Source::Lossy && now % (2 * timeline.grainPeriodMs) == 0 ? 3 : 0;
            input.black = stretch.source == Source::Black;
            input.audioWatched = stretch.sound != Sound::None;
            input.audioLive = input.audioWatched && stretch.sound != Sound::Gone;
            // Includes the current frame, so the first silent frame reports 10 ms. Silence from
            // 1010 reaches 5000 ms at frame 6000, and silence from frame 0 reaches it at 4990.
            // Another kind of sound sets it back to 0.
            silentMs = stretch.sound == Sound::Quiet ? silentMs + 10 : 0;
            // A running total that is not reset, so the monitor has to spot a clip by the rise.
            // With clipping from 510 to 800 the alarm is raised at 510, cleared at 1800 after a
            // quiet second, and lasts 800 - 510 = 290.
            clips += stretch.sound == Sound::Clipping ? 1 : 0;
            input.audioSilentMs = silentMs;
            input.audioClips = clips;
            for (const AlarmEvent& event : monitor.update(input)) {
                seen.push_back(describe(now, event));
            }
        }
    }
    // The loop leaves the clock one step past the last frame, so the caption is asked for at that
    // frame's time. This needs at least one frame, or the subtraction would wrap around.
    const std::optional<ActiveAlarm> active = monitor.activeAlarm(now - 10);
    caption = active ? alarmCaption(*active) : "";
    return seen;
}

// Lets a table entry change single settings inline. The parameter is a plain function pointer, so
// the lambdas passed in cannot capture anything.
AlarmSettings with(void (*edit)(AlarmSettings&)) {
    AlarmSettings settings;
    edit(settings);
    return settings;
}

// Short names keep one timeline to a line in the table below.
constexpr Source M = Source::Motion;
constexpr Source S = Source::Still;
constexpr Source B = Source::Black;
constexpr Source X = Source::Stopped;
constexpr Source L = Source::Lost;
constexpr Source P = Source::Lossy;
constexpr Sound On = Sound::On;
constexpr Sound Q = Sound::Quiet;

// The timelines also fix which alarm gives way. Lost ends a stall, a freeze, a loss episode and
// the sound's alarms; a stall ends a freeze but leaves black raised; black keeps frozen from being
// raised. When several stand at once the caption shows one: a stall before black, black before
// silence.
TEST(AlarmMonitor, Timelines) {
    // Two ways of counting explain the odd tens. A stall is measured from the last grain and
    // raised once the hold has been passed: last grain 1000, hold 200, raised at 1210, and cleared
    // at 1520 after 520 ms. A lost flow is measured from its first lost frame and raised when the
    // hold is reached: 1010 plus 1000 gives 2010. Freeze and black also fire on reaching the hold,
    // at 2000 for a picture that began at 0.
    const std::vector<Timeline> timelines = {
        {"a moving picture raises nothing", {{5000, M}}, {}, ""},
        {"a stall is raised after 10 grains of 20 ms and cleared by the next grain",
         {{1000, M}, {1500, X}, {2000, M}},
         {"1210 raised stalled", "1520 cleared stalled 520"}, ""},
        {"still stalled at the end", {{1000, M}, {13500, X}}, {"1210 raised stalled"}, "STALLED 12s"},
        {"a 25 fps flow stalls after 400 ms", {{400, M}, {1000, X}}, {"810 raised stalled"}, "STALLED 0s",
         {}, 40},
        {"a still picture freezes after 2 s and thaws on the first changed grain",
         {{3000, S}, {3500, M}},
         {"2000 raised frozen", "3020 cleared frozen 3020"}, ""},
        {"a black picture is black, not also frozen", {{2500, B}, {3000, M}},
         {"2000 raised black", "2520 cleared black 2520"}, ""},
        {"black at the end", {{5000, B}}, {"2000 raised black"}, "BLACK 5s"},
        {"a lost flow is raised after 1 s with its reason, and cleared as soon as it is live",
         {{1500, L, "no such flow"}, {2000, M}},
         {"1000 raised lost (no such flow)", "1510 cleared lost 1510 (no such flow)"}, ""},
        {"a source killed outright (its flow stale, the feed still Live on its last grain) stalls after the "
         "stall hold, and is lost, nothing else, after the lost hold",
         {{1000, M}, {2500, Source::StaleButLive, "stale flow"}},
         {"1210 raised stalled", "2010 cleared stalled 1010", "2010 raised lost (stale flow)"}, "LOST 1s (stale flow)"},
        {"a stall raised before the flow went stale stays raised through the lost hold",
         {{1000, M}, {1300, X}, {2500, L, "stale flow"}},
         {"1210 raised stalled", "2310 cleared stalled 1310", "2310 raised lost (stale flow)"}, "LOST 1s (stale flow)"},
        {"a lost hold shorter than the stall hold raises lost alone",
         {{1000, M}, {1500, L, "stale flow"}},
         {"1110 raised lost (stale flow)"}, "LOST 0s (stale flow)", with([](AlarmSettings& s) { s.lostHoldMs = 100; })},
        {"the caption follows the latest reason", {{1500, L, "no such flow"}, {2000, L, "stale flow"}},
         {"1000 raised lost (no such flow)"}, "LOST 2s (stale flow)"},
        {"a lost flow is not also frozen, and its stall ends when it is lost",
         {{2500, S}, {4000, L, "stale flow"}, {4500, S}},
         {"2000 raised frozen", "2510 cleared frozen 2510", "2710 raised stalled", "3510 cleared stalled 1010",
          "3510 raised lost (stale flow)", "4010 cleared lost 1500 (stale flow)"}, ""},
        {"a stall clears frozen, and the freeze watch starts over when grains return",
         {{2500, S}, {3000, X}, {5500, S}},
         {"2000 raised frozen", "2710 cleared frozen 2710", "2710 raised stalled", "3020 cleared stalled 520",
          "5020 raised frozen"}, "FROZEN 2s"},
        {"black stays through a stall; the stall is what the tile shows",
         {{2500, B}, {3000, X}},
         {"2000 raised black", "2710 raised stalled"}, "STALLED 0s"},
        {"a stall of a black picture ends before the black", {{2500, B}, {3000, X}, {3100, M}},
         {"2000 raised black", "2710 raised stalled", "3020 cleared stalled 520", "3020 cleared black 3020"}, ""},
        {"raised again after a clear", {{500, M}, {1000, X}, {1500, M}, {2000, X}, {2100, M}},
         {"710 raised stalled", "1020 cleared stalled 520", "1710 raised stalled", "2020 cleared stalled 520"}, ""},
        {"configured holds", {{100, M}, {300, X}, {1200, S}},
         {"160 raised stalled", "320 cleared stalled 220", "820 raised frozen"}, "FROZEN 0s",
         with([](AlarmSettings& s) { s.stallHoldMs = 50; s.freezeHoldMs = 500; })},
        {"holds of 0 raise at once", {{0, L, "no domain"}, {20, B}},
         {"0 raised lost (no domain)", "10 cleared lost 10 (no domain)", "20 raised black"}, "BLACK 0s",
         with([](AlarmSettings& s) { s.lostHoldMs = 0; s.blackHoldMs = 0; })},
        {"frozen switched off stays quiet", {{5000, S}}, {}, "",
         with([](AlarmSettings& s) { s.enabled[size_t(AlarmKind::Frozen)] = false; })},
        {"a switched-off stall still ends a freeze", {{2500, S}, {3000, X}},
         {"2000 raised frozen", "2710 cleared frozen 2710"}, "",
         with([](AlarmSettings& s) { s.enabled[size_t(AlarmKind::Stalled)] = false; })},
        {"lost switched off stays quiet, and nothing else is raised for it", {{3000, L, "no such flow"}}, {}, "",
         with([](AlarmSettings& s) { s.enabled[size_t(AlarmKind::Lost)] = false; })},
        {"packet loss is raised at the first lossy grain, counts every lost packet and clears after a quiet second",
         {{100, M}, {500, P}, {2000, M}},
         {"120 raised packetloss [3]", "1480 cleared packetloss 360 [30]"}, ""},
        {"packet loss still going at the end", {{100, M}, {2390, P}},
         {"120 raised packetloss [3]"}, "PACKET LOSS 171 in 2s"},
        {"a loss hold waits for the loss to last, quiet stretches under a second included",
         {{100, M}, {300, P}, {1000, M}, {1500, P}, {3000, M}},
         {"1040 raised packetloss [18]", "2480 cleared packetloss 1360 [51]"}, "",
         with([](AlarmSettings& s) { s.lossHoldMs = 500; })},
        {"a burst shorter than the loss hold raises nothing", {{100, M}, {300, P}, {2000, M}}, {}, "",
         with([](AlarmSettings& s) { s.lossHoldMs = 500; })},
        {"a lost flow ends the loss episode", {{100, M}, {300, P}, {1400, L, "stale flow"}},
         {"120 raised packetloss [3]", "310 cleared packetloss 190 [15]", "510 raised stalled",
          "1310 cleared stalled 1010", "1310 raised lost (stale flow)"},
         "LOST 1s (stale flow)"},
        {"packet loss switched off stays quiet", {{3000, P}}, {}, "",
         with([](AlarmSettings& s) { s.enabled[size_t(AlarmKind::PacketLoss)] = false; })},
        {"silence is raised after 5 s, from when it began, and cleared by sound",
         {{1000, M, "", On}, {7000, M, "", Q}, {7500, M, "", On}},
         {"6000 raised silence", "7010 cleared silence 6010"}, ""},
        {"silence at the end", {{1000, M, "", On}, {8000, M, "", Q}}, {"6000 raised silence"}, "SILENCE 7s"},
        {"a silence hold of 0 raises at the first silent frame", {{100, M, "", On}, {200, M, "", Q}},
         {"110 raised silence"}, "SILENCE 0s", with([](AlarmSettings& s) { s.silenceHoldMs = 0; })},
        {"a clip is raised at once and cleared after a quiet second",
         {{500, M, "", On}, {800, M, "", Sound::Clipping}, {3000, M, "", On}},
         {"510 raised clip", "1800 cleared clip 290"}, ""},
        {"the audio flow gone while the picture lives is raised after the lost hold",
         {{1000, M, "", On}, {2500, M, "", Sound::Gone}, {3000, M, "", On}},
         {"2010 raised audiolost", "2510 cleared audiolost 1500"}, ""},
        {"a lost audio flow is not also silent", {{6000, M, "", Q}, {9000, M, "", Sound::Gone}},
         {"4990 raised silence", "6010 cleared silence 6010", "7010 raised audiolost"}, "AUDIO LOST 2s"},
        {"a lost video flow ends the sound's alarms", {{6500, M, "", Q}, {8000, L, "stale flow", Q}},
         {"4990 raised silence", "6510 cleared silence 6510", "6710 raised stalled", "7510 cleared stalled 1010",
          "7510 raised lost (stale flow)"}, "LOST 1s (stale flow)"},
        {"a slot without sound raises none of them", {{8000, M, "", Sound::None}}, {}, ""},
        {"silence switched off stays quiet", {{8000, M, "", Q}}, {}, "",
         with([](AlarmSettings& s) { s.enabled[size_t(AlarmKind::Silence)] = false; })},
        {"black outranks silence on the tile", {{8000, B, "", Q}}, {"2000 raised black", "4990 raised silence"},
         "BLACK 8s"},
    };
    // Each entry gets a new monitor inside run(), so the timelines do not affect each other and
    // may be reordered.
    for (const Timeline& timeline : timelines) {
        std::string caption;
        EXPECT_EQ(run(timeline, caption), timeline.events) << timeline.name;
        EXPECT_EQ(caption, timeline.caption) << timeline.name;
    }
}

TEST(AlarmMonitor, StoppingASlotClearsEveryRaisedAlarmWithTheReason) {
    AlarmMonitor monitor{AlarmSettings{}};
    AlarmInput input;
    input.liveFlow = true;
    input.live = true;
    input.newGrain = true;
    input.probed = true;
    input.black = true;
    input.signature = 9;
    // The stall hold is ten grain periods, so 20 ms gives 200 ms. Grains are fed on every 10 ms
    // frame here, which is more often than that period but does not alter the hold.
    input.grainPeriodMs = 20;
    for (uint64_t now = 0; now <= 2500; now += 10) {
        input.nowMs = now;
        // The last grain comes at 2200, so the stall is raised at 2410 and both alarms stand when
        // the loop ends. The picture is unchanged too, but being black it does not add a freeze.
        input.newGrain = now <= 2200; // black from the start, then no grain
        monitor.update(input);
    }
    ASSERT_TRUE(monitor.raised(AlarmKind::Black));
    ASSERT_TRUE(monitor.raised(AlarmKind::Stalled));

    // The durations run to the time of the stop, not to the last update: 3000 - 2200 = 800 for the
    // stall and 3000 - 0 for the black. The given reason goes into both events, although neither
    // alarm had one when raised.
    const AlarmEvents events = monitor.stop(3000, "slot reassigned");
    std::vector<std::string> seen;
    for (const AlarmEvent& event : events) {
        seen.push_back(describe(3000, event));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"3000 cleared stalled 800 (slot reassigned)",
                                              "3000 cleared black 3000 (slot reassigned)"}));
    EXPECT_FALSE(monitor.activeAlarm(3000));
    // A second stop finds nothing raised, so a slot that is reassigned and then removed does not
    // log its clears again.
    EXPECT_EQ(monitor.stop(3010, "slot removed").count, 0u) << "nothing is cleared twice";
}

TEST(AlarmMonitor, TheBuiltInCardsRaiseNothingAndASlotTurningIntoOneClears) {
    AlarmSettings settings;
    // A hold of 0 lets a single update raise the alarm, so no timeline is needed to get there.
    settings.lostHoldMs = 0;
    AlarmMonitor monitor(settings);
    AlarmInput input;
    input.liveFlow = true;
    input.lossReason = "no such flow";
    input.nowMs = 5000;
    // The input is not marked live, so this one update reports the loss.
    EXPECT_EQ(monitor.update(input).count, 1u);
    // From here on the slot has no flow to watch. What was raised is cleared in the next update,
    // and the missing picture is no longer a fault even though the input still says not live.
    input.liveFlow = false;
    input.nowMs = 9000;
    const AlarmEvents events = monitor.update(input);
    ASSERT_EQ(events.count, 1u);
    EXPECT_EQ(events.items[0].state, AlarmState::Cleared);
    // Runs for 11 seconds, longer than the default holds used in the timelines, so an alarm that
    // was merely waiting would have shown up.
    for (uint64_t now = 9000; now < 20000; now += 10) {
        input.nowMs = now;
        EXPECT_EQ(monitor.update(input).count, 0u);
    }
    EXPECT_FALSE(monitor.activeAlarm(20000).has_value());
}

TEST(AlarmMonitor, StallHoldRule) {
    struct Case {
        // Empty means the hold is derived from the grain period, which is not the same as a
        // configured 0: that one raises at once.
        std::optional<uint32_t> configured;
        double periodMs;
        uint64_t holdMs;
    };
    // The derived hold is ten periods but at least 200 ms: 40 ms gives 400, 10 ms would give 100
    // and is lifted to 200. A period of 1001 / 30 ms gives 333.67 and becomes 334. Zero, negative
    // and NaN periods fall back to 200, and a huge one is capped. A configured value is taken as
    // it is, even below 200.
    const std::vector<Case> cases = {
        {std::nullopt, 20.0, 200},         {std::nullopt, 1001.0 / 30.0, 334}, {std::nullopt, 40.0, 400},
        {std::nullopt, 10.0, 200},         {std::nullopt, 0.0, 200},           {std::nullopt, -5.0, 200},
        {std::nullopt, std::nan(""), 200}, {std::nullopt, 1e12, MaxAlarmHoldMs}, {50, 40.0, 50},
        {0, 20.0, 0},
    };
    for (const Case& c : cases) {
        AlarmSettings settings;
        settings.stallHoldMs = c.configured;
        EXPECT_EQ(stallHoldMs(settings, c.periodMs), c.holdMs) << c.periodMs;
    }
}

TEST(AlarmMonitor, SettingsForASlotPreferItsOwnSwitches) {
    AppConfig config;
    // Creates the feeds that are indexed below; without it config.feeds[1] to [3] could not be
    // relied on to exist.
    config::detail::applyDefaultFeeds(config);
    config.freezeHoldMs = 700;
    config.stallHoldMs = 300;
    // These are the switches for the whole wall. A feed that sets none of its own takes them over
    // one by one.
    config.alarms.frozen = false;
    config.alarms.black = true;
    config.feeds[1].alarms.frozen = true;
    config.feeds[2].alarms.lost = false;
    config.lossHoldMs = 250;
    config.feeds[3].alarms.packetloss = false;
    config.alarms.clip = false;
    config.feeds[1].alarms.silence = false;
    config.feeds[2].alarms.clip = true;
    config.feeds[3].alarms.audiolost = false;
    config.silenceHoldMs = 900;
    // lost, stalled, frozen, black, packetloss, silence, clip, audiolost
    using E = std::array<bool, AlarmKindCount>;
    EXPECT_EQ(alarmSettingsForSlot(config, 0).enabled, (E{true, true, false, true, true, true, false, true}));
    // Slot 1 turns frozen back on and silence off, while clip stays off from the wall's setting: a
    // slot that sets one switch still inherits the others.
    EXPECT_EQ(alarmSettingsForSlot(config, 1).enabled, (E{true, true, true, true, true, false, false, true}));
    EXPECT_EQ(alarmSettingsForSlot(config, 2).enabled, (E{false, true, false, true, true, true, true, true}));
    EXPECT_EQ(alarmSettingsForSlot(config, 3).enabled, (E{true, true, false, true, false, true, false, false}));
    // A slot number without a feed gets the wall's switches, the same as slot 0, which sets none.
    EXPECT_EQ(alarmSettingsForSlot(config, 99).enabled, (E{true, true, false, true, true, true, false, true}));
    EXPECT_EQ(alarmSettingsForSlot(config, 0).silenceHoldMs, 900u);
    EXPECT_EQ(alarmSettingsForSlot(config, 0).freezeHoldMs, 700u);
    EXPECT_EQ(alarmSettingsForSlot(config, 0).stallHoldMs, std::optional<uint32_t>(300));
    EXPECT_EQ(alarmSettingsForSlot(config, 0).lossHoldMs, 250u);
    // With no configuration at all every alarm is on.
    EXPECT_EQ(alarmSettingsForSlot(AppConfig{}, 0).enabled, (E{true, true, true, true, true, true, true, true}));
}

TEST(AlarmCaption, WordAndDuration) {
    struct Case {
        AlarmKind alarm;
        uint64_t durationMs;
        const char* reason;
        const char* caption;
    };
    // Durations are cut, not rounded: 3999 ms is 3s and 59999 ms is 59s. From a minute on the
    // seconds have two digits, and from an hour on they are left out. Hours go on past a day, so
    // 90061000 ms, which is 25 hours, 1 minute and 1 second, reads 25h01m.
    const std::vector<Case> cases = {
        {AlarmKind::Stalled, 12345, "", "STALLED 12s"},   {AlarmKind::Frozen, 3999, "", "FROZEN 3s"},
        {AlarmKind::Black, 5000, "", "BLACK 5s"},         {AlarmKind::Lost, 5000, "no such flow", "LOST 5s (no such flow)"},
        {AlarmKind::Lost, 65000, "", "LOST 1m05s"},         {AlarmKind::Stalled, 59999, "", "STALLED 59s"},
        {AlarmKind::Stalled, 60000, "", "STALLED 1m00s"}, {AlarmKind::Frozen, 3599999, "", "FROZEN 59m59s"},
        {AlarmKind::Black, 3600000, "", "BLACK 1h00m"},   {AlarmKind::Black, 90061000, "", "BLACK 25h01m"},
        {AlarmKind::PacketLoss, 61000, "", "PACKET LOSS 37 in 1m01s"},
        {AlarmKind::Silence, 5000, "", "SILENCE 5s"},     {AlarmKind::Clip, 2500, "", "CLIP 2s"},
        {AlarmKind::AudioLost, 1000, "", "AUDIO LOST 1s"},
    };
    for (const Case& c : cases) {
        // The packet count is filled in for packet loss alone, the one caption that prints it.
        EXPECT_EQ(alarmCaption({c.alarm, c.durationMs, c.reason, c.alarm == AlarmKind::PacketLoss ? 37u : 0u}),
                  c.caption);
    }
}

TEST(AlarmEventLine, ExactText) {
    const std::string flow = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
    // The event carries a duration of 1000, but a raised line leaves it out, as the alarm is still
    // going on.
    AlarmLogEntry raised{1797858312345, 3, flow, {AlarmKind::Lost, AlarmState::Raised, 1000, "no such flow"}};
    EXPECT_EQ(formatAlarmEventLine(raised),
              "{\"time\":\"2026-12-21T13:05:12.345Z\",\"slot\":3,\"flowId\":\"5fbec3b1-1b0f-417d-9059-8b94a47197ed\","
              "\"alarm\":\"lost\",\"state\":\"raised\",\"reason\":\"no such flow\"}");
    // An empty reason drops the field altogether instead of writing an empty string.
    AlarmLogEntry cleared{1797858324007, 16, flow, {AlarmKind::Stalled, AlarmState::Cleared, 12210, ""}};
    EXPECT_EQ(formatAlarmEventLine(cleared),
              "{\"time\":\"2026-12-21T13:05:24.007Z\",\"slot\":16,\"flowId\":\"5fbec3b1-1b0f-417d-9059-8b94a47197ed\","
              "\"alarm\":\"stalled\",\"state\":\"cleared\",\"durationMs\":12210}");
    AlarmLogEntry odd{0, 1, "a\"b\\c\n\t\x01\x7f\xc3\xa9", {AlarmKind::Frozen, AlarmState::Raised, 0, ""}};
    EXPECT_EQ(formatAlarmEventLine(odd),
              "{\"time\":\"1970-01-01T00:00:00.000Z\",\"slot\":1,\"flowId\":\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\xc3\xa9\","
              "\"alarm\":\"frozen\",\"state\":\"raised\"}");
    // The fifth value is the number of lost packets, which is written before the duration.
    AlarmLogEntry loss{1797858324007, 2, flow, {AlarmKind::PacketLoss, AlarmState::Cleared, 1500, "", 42}};
    EXPECT_EQ(formatAlarmEventLine(loss),
              "{\"time\":\"2026-12-21T13:05:24.007Z\",\"slot\":2,\"flowId\":\"5fbec3b1-1b0f-417d-9059-8b94a47197ed\","
              "\"alarm\":\"packetloss\",\"state\":\"cleared\",\"packets\":42,\"durationMs\":1500}");
    // A time before the epoch has to round down: -1 ms is 999 ms into the previous second, where
    // plain division and remainder would give second 0 and -1 ms.
    EXPECT_EQ(formatIsoTimeMs(-1), "1969-12-31T23:59:59.999Z");
    // Checks the leap day of a century year that is divisible by 400 and so does have one.
    EXPECT_EQ(formatIsoTimeMs(951782400000), "2000-02-29T00:00:00.000Z");
}

} // namespace
