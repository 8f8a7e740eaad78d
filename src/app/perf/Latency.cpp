// Latency: the commit-to-present samples of each slot and their LATENCY line.
#include "app/perf/Latency.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

constexpr size_t SamplesPerPeriod = 256; // a second of grains at any rate we take, with room

// The value of rank ceil(fraction * n) in ascending order (1-based); samples is reordered.
double nearestRank(std::span<double> samples, double fraction)
{
    const size_t n = samples.size();
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(n)));
    rank = std::clamp<size_t>(rank, 1, n);
    auto nth = samples.begin() + static_cast<std::ptrdiff_t>(rank - 1);
    std::nth_element(samples.begin(), nth, samples.end());
    return *nth;
}

} // namespace

std::string formatLatencySourceLine(bool presentWaitOffered, bool displayTimingOffered)
{
    auto offered = [](bool yes) { return yes ? "offered" : "no"; };
    std::ostringstream out;
    out << "Latency: present time from the acquire after the present (VK_KHR_present_wait: "
        << offered(presentWaitOffered) << ", VK_GOOGLE_display_timing: " << offered(displayTimingOffered) << ")";
    return out.str();
}

std::optional<double> grainLatencyMs(uint64_t commitNs, uint64_t presentNs)
{
    if (commitNs == 0 || presentNs < commitNs) {
        return std::nullopt;
    }
    return static_cast<double>(presentNs - commitNs) / 1e6;
}

LatencySummary summarizeLatency(std::span<double> samples)
{
    LatencySummary summary;
    if (samples.empty()) {
        return summary;
    }
    summary.grains = samples.size();
    summary.max = *std::max_element(samples.begin(), samples.end());
    summary.p99 = nearestRank(samples, 0.99);
    summary.p50 = nearestRank(samples, 0.50);
    return summary;
}

std::string formatLatencyLine(uint32_t slot, const LatencySummary& s)
{
    std::ostringstream out;
    out << "LATENCY slot=" << (slot + 1) << " grains=" << s.grains << " p50=" << s.p50 << " p99=" << s.p99
        << " max=" << s.max << " ms";
    return out.str();
}

LatencyLog makeLatencyLog(uint32_t slotCount)
{
    LatencyLog log;
    log.slots.resize(slotCount);
    for (SlotLatency& slot : log.slots) {
        slot.samplesMs.reserve(SamplesPerPeriod);
    }
    return log;
}

void noteFrameShows(LatencyLog& log, uint32_t slot, uint64_t commitNs)
{
    if (slot >= log.slots.size()) {
        return;
    }
    SlotLatency& s = log.slots[slot];
    if (commitNs == 0 || commitNs == s.lastShownNs) {
        return;
    }
    s.lastShownNs = commitNs;
    s.pendingNs = commitNs;
}

void notePresented(LatencyLog& log, uint64_t presentNs)
{
    for (SlotLatency& s : log.slots) {
        if (s.pendingNs == 0) {
            continue;
        }
        if (const std::optional<double> ms = grainLatencyMs(s.pendingNs, presentNs)) {
            s.samplesMs.push_back(*ms);
        }
        s.pendingNs = 0;
    }
}

std::vector<std::string> takeLatencyLines(LatencyLog& log)
{
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < log.slots.size(); ++i) {
        std::vector<double>& samples = log.slots[i].samplesMs;
        if (!samples.empty()) {
            lines.push_back(formatLatencyLine(i, summarizeLatency(samples)));
            samples.clear();
        }
    }
    return lines;
}
