// A slot's alarms as the loop feeds them from the slot's feed: what the feed says becomes the
// monitor's input (state, loss reason, a new grain, its sample), the tile's caption follows the
// alarm, and the raises and clears reach the event log as lines naming the slot and its flow.
#include "app/monitor/SlotAlarms.h"

#include "app/monitor/EventLog.h"
#include "app/wall/SlotTable.h"
#include "config/AppConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The same id is spelled out again in the expected log pattern further down, so the two must
// change together.
constexpr const char* FlowId = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";

// A flow feed whose every answer the test sets.
class FakeFlow : public IVideoFeed {
public:
    const VideoFrame& getFrame(uint32_t) override { return frame; }
    FeedRuntimeStatus status() const override { return state; }
    std::string lossReason() const override { return loss; }
    std::string flowId() const override { return id; }
    uint64_t frameVersion() const override { return version; }
    bool hasFrameRate() const override { return rate > 0.0; }
    double frameRate() const override { return rate; }
    // The sample is copied out even when the result is false, so a caller has to go by the result,
    // not by whether out was written.
    bool pictureProbe(PictureProbe& out) const override {
        out = probe;
        return probe.valid;
    }

    // One new grain with the given picture.
    void grain(uint64_t signature, bool black = false) {
        // Version and sample move together here; a test that raises version by itself delivers a
        // new grain while the sample stays as it was.
        ++version;
        probe = PictureProbe{true, signature, black};
    }

    std::string id = FlowId;
    FeedRuntimeStatus state = FeedRuntimeStatus::Live;
    std::string loss;
    uint64_t version = 0;
    // 50 a second makes a period of 20 ms, the same step that run() takes, so a feed given a grain
    // in each step is exactly on time.
    double rate = 50.0;
    PictureProbe probe;
    VideoFrame frame;
};

// Writes an event as, for example, "frozen+2000 ": the alarm's name, + for raised or - otherwise,
// and the duration in ms. The trailing space keeps joined events apart; no events give an empty
// string.
std::string events(const AlarmEvents& happened) {
    std::string text;
    for (const AlarmEvent& event : happened) {
        text += std::string(alarmName(event.alarm)) + (event.state == AlarmState::Raised ? "+" : "-") +
                std::to_string(event.durationMs) + " ";
    }
    return text;
}

// The loop at 50 frames a second from..to (ms), the feed as step leaves it each frame; the events
// in order and the caption at the end.
std::string run(SlotAlarms& alarms, FakeFlow& feed, uint64_t from, uint64_t to,
                const std::function<void(FakeFlow&, uint64_t)>& step) {
    std::string text;
    // Both ends are included, so a run that carries on with the same alarms has to start 20 ms
    // after the last one ended.
    for (uint64_t now = from; now <= to; now += 20) {
        // The feed changes before the update, so a frame's events already reflect that frame's
        // grain.
        step(feed, now);
        text += events(alarms.update(feed, now));
    }
    return text;
}

TEST(SlotAlarms, FeedStatesBecomeAlarmsAndCaptions) {
    {
        SCOPED_TRACE("a still picture is frozen after its hold, and a change clears it");
        SlotAlarms alarms;
        FakeFlow feed;
        // Picture 7 stands from 0, so the hold of 2000 ms is reached in the frame at 2000; at 5000
        // the caption counts 5 s from that same start.
        EXPECT_EQ(run(alarms, feed, 0, 5000, [](FakeFlow& f, uint64_t) { f.grain(7); }), "frozen+2000 ");
        EXPECT_EQ(alarms.caption(), "FROZEN 5s");
        // The duration runs from the first still picture at 0, not from the raise at 2000.
        EXPECT_EQ(run(alarms, feed, 5020, 5020, [](FakeFlow& f, uint64_t) { f.grain(8); }), "frozen-5020 ");
        EXPECT_EQ(alarms.caption(), "");
    }
    {
        SCOPED_TRACE("grains that stop are a stall after ten periods; they clear it when they come back");
        SlotAlarms alarms;
        FakeFlow feed;
        // The time serves as the signature, so no two grains look alike and the freeze alarm stays
        // out of this case.
        EXPECT_EQ(run(alarms, feed, 0, 1000, [](FakeFlow& f, uint64_t now) { f.grain(now); }), "");
        // The last grain came at 1000. Ten periods are 200 ms, and reaching them at 1200 is not
        // enough; the next frame, at 1220, raises the alarm with 220.
        EXPECT_EQ(run(alarms, feed, 1020, 13000, [](FakeFlow&, uint64_t) {}), "stalled+220 ");
        EXPECT_EQ(alarms.caption(), "STALLED 12s");
        EXPECT_EQ(run(alarms, feed, 13020, 13020, [](FakeFlow& f, uint64_t now) { f.grain(now); }),
                  "stalled-12020 ");
    }
    {
        SCOPED_TRACE("a black picture is black, not also frozen");
        SlotAlarms alarms;
        FakeFlow feed;
        // The signature also stays the same past the 2000 ms freeze hold, so a missing "frozen"
        // here shows that black takes its place.
        EXPECT_EQ(run(alarms, feed, 0, 3000, [](FakeFlow& f, uint64_t) { f.grain(1, true); }), "black+2000 ");
        EXPECT_EQ(alarms.caption(), "BLACK 3s");
    }
    {
        SCOPED_TRACE("a grain without a sample still counts against a stall, never for a freeze");
        SlotAlarms alarms;
        FakeFlow feed;
        EXPECT_EQ(run(alarms, feed, 0, 5000, [](FakeFlow& f, uint64_t) { ++f.version; }), "");
    }
    {
        SCOPED_TRACE("a built-in card raises nothing, whatever its state");
        SlotAlarms alarms;
        FakeFlow feed;
        // The empty flow id marks the card. A feed with an id and a loss reason is reported as
        // lost after 1000 ms, as the next test shows.
        feed.id.clear();
        feed.state = FeedRuntimeStatus::NoSignal;
        feed.loss = "no such flow";
        EXPECT_EQ(run(alarms, feed, 0, 5000, [](FakeFlow&, uint64_t) {}), "");
        EXPECT_EQ(alarms.caption(), "");
    }
}

// A slot configured for a flow that is published twelve minutes after start-up: lost with its reason
// all that time, cleared with the whole of it once the first grain is on screen.
TEST(SlotAlarms, APublisherTwelveMinutesLateEndsALossOfTwelveMinutes) {
    SlotAlarms alarms;
    FakeFlow feed;
    feed.state = FeedRuntimeStatus::Reconnecting;
    feed.loss = "no such flow";
    std::string happened;
    // The last update in the loop is at 719900 ms, which the caption cuts down to 11m59s rather
    // than rounding up to 12m.
    for (uint64_t now = 0; now < 720000; now += 100) {
        happened += events(alarms.update(feed, now));
    }
    EXPECT_EQ(happened, "lost+1000 ");
    EXPECT_EQ(alarms.caption(), "LOST 11m59s (no such flow)");
    feed.state = FeedRuntimeStatus::Live;
    feed.loss.clear();
    feed.grain(1);
    // The loss is counted from the first update at 0, so the clear carries 720000 and not the time
    // since the raise at 1000.
    EXPECT_EQ(events(alarms.update(feed, 720000)), "lost-720000 ");
    EXPECT_EQ(alarms.caption(), "");
}

// Owns a fresh temporary directory and names a log file in it without creating that file. The
// tests declare it before the log, so the log is destroyed first and the directory goes after it.
class ScratchFile {
public:
    ScratchFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "gridlume-slotalarms-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own buffer and
        // why pattern holds the real name afterwards. A fatal assertion cannot be used in a
        // constructor.
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    ~ScratchFile() { std::filesystem::remove_all(m_dir); }
    std::string path() const { return (m_dir / "events.jsonl").string(); }
    // Reads the file afresh at each call; a file that cannot be opened gives an empty string.
    std::string text() const {
        std::ifstream in(path());
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    std::filesystem::path m_dir;
};

TEST(SlotAlarms, TheLoopLogsEachSlotsEventsWithItsNumberAndFlow) {
    ScratchFile file;
    AppConfig config;
    config.eventsPath = file.path();
    std::unique_ptr<EventLog> log;
    ASSERT_TRUE(openEventLog(config, log));
    ASSERT_TRUE(log);

    SlotTable slots;
    auto card = std::make_unique<FakeFlow>();
    card->id.clear();
    card->state = FeedRuntimeStatus::NoSignal;
    auto flow = std::make_unique<FakeFlow>();
    // The feed object stays where it is when its unique_ptr is moved into the slot, so this
    // pointer still reaches it for as long as the table keeps it.
    FakeFlow* lost = flow.get();
    lost->state = FeedRuntimeStatus::Reconnecting;
    lost->loss = "no such flow";
    slots.add(Slot(std::move(card)));
    slots.add(Slot(std::move(flow)));
    // The first call starts the loss at 0; the second, 1000 ms later, raises it.
    watchSlotAlarms(slots, 0, log.get());
    watchSlotAlarms(slots, 1000, log.get());
    const std::vector<std::string> captions(slots.alarmCaptions().begin(), slots.alarmCaptions().end());
    EXPECT_EQ(captions, (std::vector<std::string>{"", "LOST 1s (no such flow)"}));
    lost->state = FeedRuntimeStatus::Live;
    lost->loss.clear();
    lost->grain(1);
    watchSlotAlarms(slots, 1500, log.get());

    testing::internal::CaptureStdout();
    // The log is closed before its file is read, and the capture spans just this call, so the
    // summary is compared by itself.
    closeEventLog(log);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "EVENTS written=2 dropped=0\n");
    EXPECT_FALSE(log);
    // The whole text has to match, so a line for the card in slot 1 would fail. Index 1 is written
    // as slot 2, and the clear repeats the reason although the feed's own was emptied before.
    const std::regex expected(
        "\\{\"time\":\"20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\",\"slot\":2,"
        "\"flowId\":\"5fbec3b1-1b0f-417d-9059-8b94a47197ed\",\"alarm\":\"lost\",\"state\":\"raised\","
        "\"reason\":\"no such flow\"\\}\n"
        "\\{\"time\":\"[^\"]+\",\"slot\":2,\"flowId\":\"5fbec3b1-1b0f-417d-9059-8b94a47197ed\",\"alarm\":\"lost\","
        "\"state\":\"cleared\",\"reason\":\"no such flow\",\"durationMs\":1500\\}\n");
    EXPECT_TRUE(std::regex_match(file.text(), expected)) << file.text();
}

TEST(SlotAlarms, ASlotThatGoesClearsItsAlarmsInTheLogWithTheReason) {
    ScratchFile file;
    AppConfig config;
    config.eventsPath = file.path();
    std::unique_ptr<EventLog> log;
    ASSERT_TRUE(openEventLog(config, log));

    SlotTable slots;
    for (int i = 0; i < 3; ++i) {
        auto flow = std::make_unique<FakeFlow>();
        flow->state = FeedRuntimeStatus::Reconnecting;
        flow->loss = "no such flow";
        slots.add(Slot(std::move(flow)));
    }
    watchSlotAlarms(slots, 0, log.get());
    watchSlotAlarms(slots, 1000, log.get()); // all three lost

    // A reassigned second slot and a removed third, then the viewer stops with the first.
    stopSlotAlarms(slots, 1, 1200, SlotReassigned, log.get());
    EXPECT_EQ(slots.alarmCaptions()[1], "") << "the caption goes with the alarm";
    // The alarms are stopped while index 2 still names the slot; after the removal there would be
    // no slot left to report.
    stopSlotAlarms(slots, 2, 1300, SlotRemoved, log.get());
    slots.remove(2);
    // Without an index the call covers the slots that are left, here the first. The repeat at 1500
    // adds no line: three raises and three clears make the six written.
    stopSlotAlarms(slots, std::nullopt, 1400, ViewerStopped, log.get());
    stopSlotAlarms(slots, std::nullopt, 1500, ViewerStopped, log.get());
    testing::internal::CaptureStdout();
    closeEventLog(log);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "EVENTS written=6 dropped=0\n") << "each clear once";

    std::vector<std::string> clears;
    std::istringstream lines(file.text());
    // Captures slot number, reason and duration; the lines of the raises do not match and are
    // passed over.
    const std::regex clear(".*\"slot\":([0-9]+),.*\"state\":\"cleared\",\"reason\":\"([a-z ]+)\","
                           "\"durationMs\":([0-9]+)\\}");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, clear)) {
            clears.push_back(match[1].str() + " " + match[2].str() + " " + match[3].str());
        }
    }
    // All three losses began at 0, so each duration equals the time given to the stop call.
    EXPECT_EQ(clears, (std::vector<std::string>{"2 slot reassigned 1200", "3 slot removed 1300",
                                                "1 viewer stopped 1400"}))
        << file.text();
}

TEST(SlotAlarms, AnEventLogThatCannotBeOpenedIsAStartUpError) {
    AppConfig config;
    std::unique_ptr<EventLog> log;
    // True means that start-up may go on, not that there is a log; a caller has to test the
    // pointer as well.
    EXPECT_TRUE(openEventLog(config, log)) << "no --events, no log";
    EXPECT_FALSE(log);
    testing::internal::CaptureStdout();
    closeEventLog(log);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no summary without a log";

    // The parent directory is missing, so opening fails with the system's own error text, which
    // the message passes on after the option and path.
    config.eventsPath = "/nonexistent-gridlume-dir/events.jsonl";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(openEventLog(config, log));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "--events /nonexistent-gridlume-dir/events.jsonl: No such file or directory\n");
    EXPECT_FALSE(log);
}

} // namespace
