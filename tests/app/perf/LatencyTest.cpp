#include "app/perf/Latency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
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
    EXPECT_EQ(formatLatencySourceLine(false, true),
              "Latency: present time from the acquire after the present (VK_KHR_present_wait: no, "
              "VK_GOOGLE_display_timing: offered)");
}

// A grain counts once, from the first frame that shows it to that frame's present; later frames
// that show it again, and frames of a slot showing nothing, add nothing.
TEST(Latency, EachGrainOnceAtItsFirstPresent)
{
    LatencyLog log = makeLatencyLog(3);
    const uint64_t grainA = T0;
    const uint64_t grainB = T0 + 20 * Ms;

    // Frame 1 shows A on slot 0; slot 1 has no picture yet, slot 2 a grain without a commit time.
    noteFrameShows(log, 0, grainA);
    noteFrameShows(log, 1, 0);
    noteFrameShows(log, 2, 0);
    notePresented(log, grainA + 25 * Ms);
    // Frame 2 shows A again; frame 3 shows B on slot 0 and A on slot 1 (the same commit time in
    // another slot is another sample).
    noteFrameShows(log, 0, grainA);
    notePresented(log, grainA + 42 * Ms);
    noteFrameShows(log, 0, grainB);
    noteFrameShows(log, 1, grainA);
    notePresented(log, grainB + 15 * Ms);
    // Frame 4 is presented before its grain's commit time can be: no sample, and nothing pending.
    noteFrameShows(log, 1, grainB + 100 * Ms);
    notePresented(log, grainB + 50 * Ms);
    notePresented(log, grainB + 200 * Ms);

    EXPECT_EQ(takeLatencyLines(log), (std::vector<std::string>{
                                         "LATENCY slot=1 grains=2 p50=15 p99=25 max=25 ms",
                                         "LATENCY slot=2 grains=1 p50=35 p99=35 max=35 ms",
                                     }));
    EXPECT_TRUE(takeLatencyLines(log).empty()) << "a period's samples go with its lines";

    // A grain shown before the period ended is still the same grain in the next one.
    noteFrameShows(log, 0, grainB);
    notePresented(log, grainB + 300 * Ms);
    EXPECT_TRUE(takeLatencyLines(log).empty());
}

} // namespace
