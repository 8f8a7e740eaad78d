// Latency: per slot, the time from a grain's commit in its domain to the present of the first frame
// that showed it, and the LATENCY line that sums a perf period of them.
//
// The commit time is the grain's own (CLOCK_REALTIME nanoseconds, written by its publisher); the
// present time is read on the same clock by the loop. Per frame, in loop order:
//   noteFrameShows   per slot, after the frame was submitted and presented: the commit time of the
//                    grain its tile showed in it (0: none, or one not known)
//   notePresented    once the present time of that frame is known (the acquire after it returns)
//   takeLatencyLines when the perf period is due; it also empties the period's samples
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The verbose start-up line saying where a frame's present time comes from: the return of the
// acquire after its present, the earliest the loop sees the swapchain done with it, whether or not
// the device offers present timing of its own (named, not yet used).
std::string formatLatencySourceLine(bool presentWaitOffered, bool displayTimingOffered);

// The commit-to-present time in milliseconds; none for an unknown commit time (0) or a present
// before the commit (the clock was stepped), which would be no latency at all.
std::optional<double> grainLatencyMs(uint64_t commitNs, uint64_t presentNs);

struct LatencySummary {
    uint64_t grains = 0;
    double p50 = 0.0; // nearest rank
    double p99 = 0.0;
    double max = 0.0;
    bool operator==(const LatencySummary&) const = default;
};
// Reorders samples; grains 0 for none.
LatencySummary summarizeLatency(std::span<double> samples);
// "LATENCY slot=3 grains=50 p50=21.5 p99=30.25 max=31 ms"; slot is the index, printed from 1.
std::string formatLatencyLine(uint32_t slot, const LatencySummary& summary);

struct SlotLatency {
    uint64_t lastShownNs = 0; // the commit time of the grain last presented
    uint64_t pendingNs = 0;   // a grain first shown by the frame whose present time is awaited
    std::vector<double> samplesMs; // this period's; keeps its capacity across periods
};

struct LatencyLog {
    std::vector<SlotLatency> slots; // index = slot
};

LatencyLog makeLatencyLog(uint32_t slotCount);
void noteFrameShows(LatencyLog& log, uint32_t slot, uint64_t commitNs);
void notePresented(LatencyLog& log, uint64_t presentNs);
// One line per slot with grains this period, in slot order; the period's samples are dropped.
std::vector<std::string> takeLatencyLines(LatencyLog& log);
