#include "app/perf/Latency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t Ms = 1000000; // nanoseconds
constexpr uint64_t T0 = 1700000000ull * 1000 * Ms;

TEST(Latency, CommitToPresentInMilliseconds)
{
    EXPECT_EQ(grainLatencyMs(T0, T0 + 21 * Ms + Ms / 2), 21.5);
    EXPECT_EQ(grainLatencyMs(T0, T0), 0.0);
    EXPECT_FALSE(grainLatencyMs(0, T0)) << "no commit time";
    EXPECT_FALSE(grainLatencyMs(T0, T0 - 1)) << "a present before the commit: the clock was stepped";
}

TEST(Latency, SummaryIsNearestRank)
{
    struct Case {
        std::vector<double> samples;
        LatencySummary expected;
    };
    std::vector<double> hundred(100);
    std::iota(hundred.begin(), hundred.end(), 1.0); // 1..100
    std::vector<double> twoHundred(200);
    std::iota(twoHundred.begin(), twoHundred.end(), 1.0);
    const std::vector<Case> cases = {
        {{}, {0, 0.0, 0.0, 0.0}},
        {{7.0}, {1, 7.0, 7.0, 7.0}},
        {{30.0, 10.0, 20.0}, {3, 20.0, 30.0, 30.0}},
        {{10.0, 20.0}, {2, 10.0, 20.0, 20.0}},
        {hundred, {100, 50.0, 99.0, 100.0}},
        {twoHundred, {200, 100.0, 198.0, 200.0}},
    };
    for (const Case& c : cases) {
        std::vector<double> samples = c.samples;
        std::reverse(samples.begin(), samples.end());
        EXPECT_EQ(summarizeLatency(samples), c.expected) << c.samples.size() << " samples";
    }
}

TEST(Latency, LineForm)
{
    EXPECT_EQ(formatLatencyLine(2, {50, 21.5, 30.25, 31.0}), "LATENCY slot=3 grains=50 p50=21.5 p99=30.25 max=31 ms");
    EXPECT_EQ(formatLatencySourceLine("the acquire after the present", false, true),
              "Latency: present time from the acquire after the present (VK_KHR_present_wait: no, "
              "VK_GOOGLE_display_timing: offered)");
}

std::vector<std::string> takeLines(std::vector<SlotLatency>& slots)
{
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < slots.size(); ++i) {
        if (std::optional<std::string> line = takeLatencyLine(i, slots[i])) {
            lines.push_back(*line);
        }
    }
    return lines;
}

void presented(std::vector<SlotLatency>& slots, uint64_t presentId, uint64_t presentNs)
{
    for (SlotLatency& slot : slots) {
        notePresented(slot, presentId, presentNs, true);
    }
}

// A grain counts once, from the first frame that shows it to that frame's present; later frames
// that show it again, and frames of a slot showing nothing, add nothing.
TEST(Latency, EachGrainOnceAtItsFirstPresent)
{
    std::vector<SlotLatency> slots(3);
    const uint64_t grainA = T0;
    const uint64_t grainB = T0 + 20 * Ms;

    // Present 1 shows A on slot 0; slot 1 has no picture yet, slot 2 a grain without a commit time.
    noteFrameShows(slots[0], grainA, 1);
    noteFrameShows(slots[1], 0, 1);
    noteFrameShows(slots[2], 0, 1);
    presented(slots, 1, grainA + 25 * Ms);
    // Present 2 shows A again; present 3 shows B on slot 0 and A on slot 1 (the same commit time in
    // another slot is another sample).
    noteFrameShows(slots[0], grainA, 2);
    presented(slots, 2, grainA + 42 * Ms);
    noteFrameShows(slots[0], grainB, 3);
    noteFrameShows(slots[1], grainA, 3);
    presented(slots, 3, grainB + 15 * Ms);
    // Present 4 is timed before its grain's commit time can be: no sample, and nothing pending.
    noteFrameShows(slots[1], grainB + 100 * Ms, 4);
    presented(slots, 4, grainB + 50 * Ms);
    presented(slots, 5, grainB + 200 * Ms);

    EXPECT_EQ(takeLines(slots), (std::vector<std::string>{
                                    "LATENCY slot=1 grains=2 p50=15 p99=25 max=25 ms",
                                    "LATENCY slot=2 grains=1 p50=35 p99=35 max=35 ms",
                                }));
    EXPECT_TRUE(takeLines(slots).empty()) << "a period's samples go with its lines";

    // A grain shown before the period ended is still the same grain in the next one.
    noteFrameShows(slots[0], grainB, 6);
    presented(slots, 6, grainB + 300 * Ms);
    EXPECT_TRUE(takeLines(slots).empty());
}

// Present times that lag behind the presents: a grain waits for its own present's time, and a
// later present's time stands for an earlier one the screen never showed (a replaced image).
TEST(Latency, GrainsAwaitTheirOwnPresent)
{
    std::vector<SlotLatency> slots(1);
    noteFrameShows(slots[0], T0, 5);
    noteFrameShows(slots[0], T0 + 20 * Ms, 6);
    noteFrameShows(slots[0], T0 + 40 * Ms, 8);
    presented(slots, 4, T0 + 10 * Ms); // an earlier present's time
    EXPECT_EQ(slots[0].pendingCount, 3u);
    presented(slots, 6, T0 + 50 * Ms); // 5 was replaced by 6 before it was shown
    EXPECT_EQ(slots[0].pendingCount, 1u);
    presented(slots, 8, T0 + 70 * Ms);
    EXPECT_EQ(takeLines(slots), std::vector<std::string>{"LATENCY slot=1 grains=3 p50=30 p99=50 max=50 ms"});

    // Present times that stop coming keep only the newest grains waiting.
    SlotLatency& slot = slots[0];
    for (uint64_t g = 1; g <= 20; ++g) {
        noteFrameShows(slot, T0 + g * 20 * Ms, 100 + g);
    }
    EXPECT_EQ(slot.pendingCount, slot.pending.size());
    presented(slots, 200, T0 + 500 * Ms);
    EXPECT_EQ(takeLines(slots), std::vector<std::string>{"LATENCY slot=1 grains=8 p50=160 p99=240 max=240 ms"});

    // Without --perf the caption's figure still has its samples, the period none.
    SlotLatency quiet;
    noteFrameShows(quiet, T0 + 600 * Ms, 201);
    notePresented(quiet, 201, T0 + 633 * Ms, false);
    EXPECT_TRUE(quiet.samplesMs.empty());
    EXPECT_EQ(recentLatencyMs(quiet.recent, T0 + 640 * Ms), 33u);
}

// The caption's figure: the median of the samples presented in the last second, in whole ms.
TEST(Latency, CaptionFigureIsTheLastSecondsMedian)
{
    constexpr uint64_t S = 1000 * Ms;
    struct Sample {
        uint64_t presentNs;
        double ms;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        uint64_t now;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"none yet", {}, T0, ""},
        {"one", {{T0, 34.4}}, T0, "34 ms"},
        {"rounded up", {{T0, 20.5}}, T0 + 10 * Ms, "21 ms"},
        {"the median, not the mean", {{T0, 10}, {T0 + 20 * Ms, 90}, {T0 + 40 * Ms, 30}}, T0 + 50 * Ms, "30 ms"},
        {"even count: the lower middle", {{T0, 10}, {T0 + 20 * Ms, 40}}, T0 + 50 * Ms, "10 ms"},
        {"older than a second left out", {{T0, 500}, {T0 + S / 2, 20}, {T0 + S, 22}, {T0 + S + 10 * Ms, 24}},
         T0 + S + 20 * Ms, "22 ms"},
        {"all older than a second", {{T0, 20}}, T0 + S, ""},
        {"under a millisecond", {{T0, 0.4}}, T0, "0 ms"},
    };
    for (const Case& c : cases) {
        LatencyWindow window;
        for (const Sample& sample : c.samples) {
            addLatencySample(window, sample.presentNs, sample.ms);
        }
        EXPECT_EQ(latencyCaptionText(recentLatencyMs(window, c.now)), c.want) << c.name;
    }

    // A full ring goes on with the newest: 300 grains at 50 a second, the latency growing by one
    // millisecond a grain; the last second's 50 have 251..300 ms, their median 275.
    LatencyWindow window;
    for (uint64_t g = 1; g <= 300; ++g) {
        addLatencySample(window, T0 + g * 20 * Ms, double(g));
    }
    EXPECT_EQ(window.count, LatencyWindow::Capacity);
    EXPECT_EQ(recentLatencyMs(window, T0 + 300 * 20 * Ms), 275u);
}

} // namespace
