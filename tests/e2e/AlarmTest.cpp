// Alarms end to end: gridlume-testsrc publishes into a private domain and the viewer, under Xvfb,
// must raise and clear each alarm on screen (a red frame round the tile's picture, the caption in
// red) and in its event log: a stopped source stalls, a still picture freezes, a black one is black,
// a source that goes away is lost; and the demo's own configuration stays quiet. Holds are short
// (the options) so the cases are quick; every wait has a deadline and none asks for speed.
#include "E2eSupport.h"
#include "FlowSupport.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string FlowA = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
const std::string FlowB = "0c9e44a6-7d3f-4e0b-9a51-3b1f1c2d8e70";

// Just inside the picture's left, right and top edges: where the alarm frame lies.
bool framedInRed(const Screenshot& shot, const Box& pic) {
    const int midX = static_cast<int>((pic.x0 + pic.x1) / 2);
    const int midY = static_cast<int>((pic.y0 + pic.y1) / 2);
    return near(shot.at(static_cast<int>(pic.x0) + 4, midY), AlarmRed) &&
           near(shot.at(static_cast<int>(pic.x1) - 5, midY), AlarmRed) &&
           near(shot.at(midX, static_cast<int>(pic.y0) + 4), AlarmRed);
}

bool anyRedAtTheEdges(const Screenshot& shot, const Box& pic) {
    const int midX = static_cast<int>((pic.x0 + pic.x1) / 2);
    const int midY = static_cast<int>((pic.y0 + pic.y1) / 2);
    return near(shot.at(static_cast<int>(pic.x0) + 4, midY), AlarmRed) ||
           near(shot.at(static_cast<int>(pic.x1) - 5, midY), AlarmRed) ||
           near(shot.at(midX, static_cast<int>(pic.y0) + 4), AlarmRed);
}

struct Event {
    std::string line;
    int slot = 0;
    std::string alarm;
    std::string state;
    std::string reason;
    long durationMs = -1; // clears only
    int64_t unixMs = 0;
};

int64_t unixMsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t parseIsoMs(const std::string& text) {
    std::tm utc{};
    int millis = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                    &utc.tm_min, &utc.tm_sec, &millis) != 7) {
        return 0;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&utc)) * 1000 + millis;
}

std::vector<Event> readEvents(const std::string& path) {
    static const std::regex shape(
        "\\{\"time\":\"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z)\",\"slot\":([0-9]+),"
        "\"flowId\":\"[0-9a-f-]{36}\",\"alarm\":\"([a-z]+)\",\"state\":\"(raised|cleared)\""
        "(,\"reason\":\"([^\"]*)\")?(,\"durationMs\":([0-9]+))?\\}");
    std::vector<Event> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        Event event;
        event.line = line;
        if (std::regex_match(line, m, shape)) {
            event.unixMs = parseIsoMs(m[1]);
            event.slot = std::stoi(m[2]);
            event.alarm = m[3];
            event.state = m[4];
            event.reason = m[6];
            event.durationMs = m[8].matched ? std::stol(m[8]) : -1;
        }
        events.push_back(event); // a line of another shape matches no wait and shows in the dump
    }
    return events;
}

std::string dump(const std::vector<Event>& events) {
    std::string text = "\n--- events ---\n";
    for (const Event& event : events) {
        text += event.line + "\n";
    }
    return text;
}

class AlarmTest : public ViewerFixture {
protected:
    void SetUp() override {
        ViewerFixture::SetUp();
        m_events = m_tempDir + "/events.jsonl";
    }
    void TearDown() override {
        m_sources.clear();
        ViewerFixture::TearDown();
    }

    Process& startSource(const std::string& flow, const std::string& size, const std::string& rate,
                         const std::string& pattern, const std::string& name = "Alarm test") {
        m_sources.push_back(std::make_unique<Process>(
            std::vector<std::string>{GRIDLUME_TESTSRC, "--domain", m_domain.path(), "--flow", flow, "--size", size,
                                     "--rate", rate, "--pattern", pattern, "--name", name},
            "", ""));
        return *m_sources.back();
    }

    // The first event of slot (1-based) with this alarm and state, waiting for it up to timeout.
    std::optional<Event> waitForEvent(int slot, const std::string& alarm, const std::string& state,
                                      std::chrono::milliseconds timeout = 60s) {
        std::optional<Event> found;
        waitUntil(
            [&] {
                for (const Event& event : readEvents(m_events)) {
                    if (event.slot == slot && event.alarm == alarm && event.state == state) {
                        found = event;
                        return true;
                    }
                }
                return m_viewer->exited();
            },
            timeout);
        return found;
    }

    std::string describeAll() { return describe() + dump(readEvents(m_events)); }

    Domain m_domain;
    std::string m_events;
    std::vector<std::unique_ptr<Process>> m_sources;
};

TEST_F(AlarmTest, AStoppedSourceStallsAndItsReturnClearsTheStallWithItsDuration) {
    constexpr long StallHold = 500;
    Process& source = startSource(FlowA, "1280x720", "50/1", "motion");
    Process& viewer = startViewer({"--fps-cap", "20", "--stall-hold", std::to_string(StallHold), "--events", m_events,
                                   "--domain", "0", m_domain.path(), "--flow", "0", FlowA});
    const Box tile = tileBox(0, 2, 2, ScreenWidth, ScreenHeight);
    const Box pic = pictureBox(tile);
    ASSERT_TRUE(viewer.waitForOutput(v210DecodeEnabled("1280x720"), 60s)) << describeAll();
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return !anyRedAtTheEdges(s, pic); })) << describeAll();

    const int64_t stoppedAt = unixMsNow();
    ASSERT_EQ(kill(source.pid(), SIGSTOP), 0);
    const std::optional<Event> raised = waitForEvent(1, "stalled", "raised");
    ASSERT_TRUE(raised) << describeAll();
    // Stamped (by the viewer's wall clock) within the hold and a second of the stop.
    EXPECT_LE(raised->unixMs - stoppedAt, StallHold + 1000) << raised->line;
    const std::optional<Screenshot> stalled = screenshotWhen([&](const Screenshot& s) {
        return framedInRed(s, pic) && near(captionColour(s, tile), AlarmRed);
    });
    EXPECT_TRUE(stalled) << "no red frame and caption while stalled" << describeAll();
    ASSERT_EQ(kill(source.pid(), SIGCONT), 0);

    const std::optional<Event> cleared = waitForEvent(1, "stalled", "cleared");
    ASSERT_TRUE(cleared) << describeAll();
    EXPECT_GT(cleared->durationMs, StallHold) << cleared->line;
    EXPECT_TRUE(screenshotWhen([&](const Screenshot& s) { return !anyRedAtTheEdges(s, pic); }))
        << "the frame outlived the stall" << describeAll();
    for (const Event& event : readEvents(m_events)) {
        EXPECT_EQ(event.alarm, "stalled") << "a moving picture raises nothing else" << event.line;
    }

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describeAll();
    EXPECT_EQ(Process::count(viewer.out(), "EVENTS written=2 dropped=0\n"), 1u) << describeAll();
}

// Two sources side by side: still bars freeze, black is black (and not also frozen); when they go
// away, one removing its flow and one killed outright, both are lost with their reasons and what
// was raised about their pictures ends there.
TEST_F(AlarmTest, StillBarsFreezeBlackIsBlackAndAVanishedSourceIsLost) {
    Process& bars = startSource(FlowA, "1280x720", "50/1", "bars", "Still");
    Process& black = startSource(FlowB, "1280x720", "50/1", "black", "Dark");
    Process& viewer = startViewer({"--fps-cap", "20", "--freeze-hold", "1000", "--black-hold", "1000", "--lost-hold",
                                   "500", "--events", m_events, "--domain", "0", m_domain.path(), "--flow", "0", FlowA,
                                   "--domain", "1", m_domain.path(), "--flow", "1", FlowB});
    const Box barsTile = tileBox(0, 2, 2, ScreenWidth, ScreenHeight);
    const Box blackTile = tileBox(1, 2, 2, ScreenWidth, ScreenHeight);

    const std::optional<Event> frozen = waitForEvent(1, "frozen", "raised");
    ASSERT_TRUE(frozen) << describeAll();
    const std::optional<Event> dark = waitForEvent(2, "black", "raised");
    ASSERT_TRUE(dark) << describeAll();
    EXPECT_TRUE(screenshotWhen([&](const Screenshot& s) {
        return framedInRed(s, pictureBox(barsTile)) && framedInRed(s, pictureBox(blackTile)) &&
               near(captionColour(s, barsTile), AlarmRed) && near(captionColour(s, blackTile), AlarmRed);
    })) << "both tiles framed and captioned in red" << describeAll();

    kill(bars.pid(), SIGTERM); // removes its flow on the way out
    ASSERT_EQ(bars.waitExit(20s), 0) << bars.err();
    kill(black.pid(), SIGKILL); // leaves its flow behind, with no writer
    ASSERT_TRUE(black.waitExit(20s) || black.exited());
    const std::optional<Event> lostBars = waitForEvent(1, "lost", "raised");
    ASSERT_TRUE(lostBars) << describeAll();
    EXPECT_EQ(lostBars->reason, "no such flow") << lostBars->line;
    const std::optional<Event> lostBlack = waitForEvent(2, "lost", "raised");
    ASSERT_TRUE(lostBlack) << describeAll();
    EXPECT_EQ(lostBlack->reason, "stale flow") << lostBlack->line;

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describeAll();
    const std::vector<Event> events = readEvents(m_events);
    std::vector<std::string> seen;
    for (const Event& event : events) {
        seen.push_back(std::to_string(event.slot) + " " + event.alarm + " " + event.state);
    }
    const auto has = [&](const std::string& what) { return std::find(seen.begin(), seen.end(), what) != seen.end(); };
    EXPECT_TRUE(has("1 frozen cleared")) << dump(events);
    EXPECT_TRUE(has("2 black cleared")) << dump(events);
    EXPECT_FALSE(has("2 frozen raised")) << "black is not also frozen" << dump(events);
    // The killed source's grains stopped before its flow was known to be dead: stalled after its
    // own hold, then lost, which ends it.
    EXPECT_TRUE(has("2 stalled raised")) << dump(events);
    EXPECT_TRUE(has("2 stalled cleared")) << dump(events);
    // Every raise is followed by its clear, the ones still up at exit by "viewer stopped".
    std::map<std::string, int> up;
    for (const Event& event : events) {
        EXPECT_NE(event.slot, 0) << "every line has the event log's shape: " << event.line;
        up[std::to_string(event.slot) + " " + event.alarm] += event.state == "raised" ? 1 : -1;
    }
    for (const auto& [alarm, count] : up) {
        EXPECT_EQ(count, 0) << alarm << dump(events);
    }
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& event) {
        return event.alarm == "lost" && event.state == "cleared" && event.reason == "viewer stopped";
    })) << dump(events);
}

// Three sources with sound: silence raises its alarm after its hold, a clipping tone its clip at
// once, and the tiles' meters show what each carries: nothing, red up to full scale, green up to
// the alignment level of a -18 dBFS tone.
TEST_F(AlarmTest, SilenceAndClipAreRaisedAndTheMetersShowTheSound) {
    const std::string FlowC = "2d4c6e80-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
    for (const auto& [flow, pattern] : {std::pair{FlowA, "silence"}, {FlowB, "clip"}, {FlowC, "tone"}}) {
        m_sources.push_back(std::make_unique<Process>(
            std::vector<std::string>{GRIDLUME_TESTSRC, "--domain", m_domain.path(), "--flow", flow, "--size",
                                     "640x360", "--pattern", "motion", "--audio", "2", "--audio-pattern", pattern},
            "", ""));
    }
    Process& viewer = startViewer({"--fps-cap", "20", "--silence-hold", "1000", "--events", m_events, "--domain", "0",
                                   m_domain.path(), "--flow", "0", FlowA, "--domain", "1", m_domain.path(), "--flow",
                                   "1", FlowB, "--domain", "2", m_domain.path(), "--flow", "2", FlowC});
    const std::optional<Event> silence = waitForEvent(1, "silence", "raised");
    ASSERT_TRUE(silence) << describeAll();
    const std::optional<Event> clip = waitForEvent(2, "clip", "raised");
    ASSERT_TRUE(clip) << describeAll();
    const Box quiet = tileBox(0, 2, 2, ScreenWidth, ScreenHeight);
    const Box clipping = tileBox(1, 2, 2, ScreenWidth, ScreenHeight);
    const Box tone = tileBox(2, 2, 2, ScreenWidth, ScreenHeight);
    EXPECT_TRUE(screenshotWhen([&](const Screenshot& s) {
        return meterPixels(s, quiet, MeterGreen) == 0 && meterPixels(s, clipping, MeterRed) > 20 &&
               meterPixels(s, clipping, MeterGreen) > 20 && meterPixels(s, tone, MeterGreen) > 20 &&
               meterPixels(s, tone, MeterRed) == 0 && near(captionColour(s, quiet), AlarmRed);
    })) << "meters of silence, a clipping tone and a -18 dBFS tone" << describeAll();

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describeAll();
    for (const Event& event : readEvents(m_events)) {
        EXPECT_FALSE(event.slot == 3 && event.state == "raised") << "the tone raises nothing: " << event.line;
        EXPECT_FALSE(event.slot == 1 && event.alarm == "clip") << event.line;
        EXPECT_FALSE(event.alarm == "audiolost") << event.line;
    }
}

// The demo as scripts/demo.sh runs it: its moving 1080p flow, its still 720p bars (whose frozen
// alarm the demo switches off) and the test cards raise nothing, for several seconds of the viewer's
// own frame-rate lines after both flows are on screen.
TEST_F(AlarmTest, TheDemoShowsNoAlarm) {
    startSource(FlowA, "1920x1080", "50/1", "motion", "Demo 1080p50");
    startSource(FlowB, "1280x720", "60000/1001", "bars", "Demo 720p59.94");
    Process& viewer = startViewer({"--config", GRIDLUME_SOURCE_DIR "/examples/demo.json", "--events", m_events,
                                   "--domain", "2", m_domain.path(), "--flow", "2", FlowA, "--domain", "3",
                                   m_domain.path(), "--flow", "3", FlowB});
    ASSERT_TRUE(viewer.waitForOutput(v210DecodeEnabled(), 60s, 2)) << describeAll();
    const size_t seconds = Process::count(viewer.out(), "FPS: ");
    // Past every default hold: a frozen alarm would be up after 2 s, a lost one after 1 s.
    ASSERT_TRUE(viewer.waitForOutput("FPS: ", 60s, seconds + 5)) << describeAll();
    const std::optional<Screenshot> shot = screenshot();
    ASSERT_TRUE(shot);
    for (int slot = 0; slot < 6; ++slot) {
        EXPECT_FALSE(anyRedAtTheEdges(*shot, pictureBox(tileBox(slot, 3, 2, ScreenWidth, ScreenHeight))))
            << "slot " << slot + 1;
    }
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describeAll();
    EXPECT_TRUE(readEvents(m_events).empty()) << describeAll();
    EXPECT_EQ(Process::count(viewer.out(), "EVENTS written=0 dropped=0\n"), 1u) << describeAll();
}

}  // namespace
