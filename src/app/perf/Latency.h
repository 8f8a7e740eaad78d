// Latency: per slot, the time from a grain's commit in its domain to the present of the first frame
// that showed it; the LATENCY line that sums a perf period of them, and the figure of the last second
// a caption's {latency} shows.
//
// The commit time is the grain's own (CLOCK_REALTIME nanoseconds, written by its publisher); the
// present time is on the same clock, from wherever the renderer learns it (PresentTiming.h). Every
// present has an id, counted up from 1. Per frame, in loop order:
//   notePresented    for each present whose time became known (the ids in ascending order): every
//                    grain awaiting that present, or an earlier one, gets its sample
//   noteFrameShows   per slot, after the frame was submitted and presented: the commit time of the
//                    grain its tile showed in it (0: none, or one not known) and the present's id
//   takeLatencyLine  when the perf period is due; it also empties the period's samples
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The verbose start-up line saying where a frame's present time comes from (source, as
// presentTimeSourceName gives it) and what the device offers.
std::string formatLatencySourceLine(std::string_view source, bool presentWaitOffered, bool displayTimingOffered);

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

// The samples of the last second or so, for the caption: a ring that overwrites its oldest, enough
// for a second of grains at any rate a flow has. Nothing in it allocates.
struct LatencyWindow {
    static constexpr uint32_t Capacity = 256;
    std::array<uint64_t, Capacity> presentNs{};
    std::array<double, Capacity> ms{};
    uint32_t next = 0;  // where the next sample goes
    uint32_t count = 0; // samples held, at most Capacity
};
inline constexpr uint64_t LatencyWindowNs = 1000000000; // the caption's figure is of the last second
void addLatencySample(LatencyWindow& window, uint64_t presentNs, double ms);
// The median (nearest rank) of the samples presented in the second up to nowNs, in whole
// milliseconds; none when there is none.
std::optional<uint32_t> recentLatencyMs(const LatencyWindow& window, uint64_t nowNs);
// What a caption's {latency} says of that figure: "34 ms", "" for none.
std::string latencyCaptionText(std::optional<uint32_t> ms);
// CLOCK_REALTIME now, the clock of commit and present times.
uint64_t latencyClockNs();

// A grain a frame showed first, awaiting that frame's present time.
struct PendingGrain {
    uint64_t commitNs = 0;
    uint64_t presentId = 0;
};

struct SlotLatency {
    uint64_t lastShownNs = 0; // the commit time of the grain last shown
    // Oldest first. More than a few only while the present times lag; the oldest then goes.
    std::array<PendingGrain, 8> pending{};
    uint32_t pendingCount = 0;
    LatencyWindow recent;
    std::vector<double> samplesMs; // this period's, when they are kept; keeps its capacity
};

void noteFrameShows(SlotLatency& slot, uint64_t commitNs, uint64_t presentId);
// keepPeriod: the sample also goes to the period's samples (with --perf).
void notePresented(SlotLatency& slot, uint64_t presentId, uint64_t presentNs, bool keepPeriod);
// The slot's line for this period, if it had grains; the period's samples are dropped.
std::optional<std::string> takeLatencyLine(uint32_t slotIndex, SlotLatency& slot);
