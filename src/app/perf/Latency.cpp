// Latency: the commit-to-present samples of each slot and their LATENCY line.
#include "app/perf/Latency.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <sstream>

namespace {

constexpr size_t SamplesPerPeriod = 256; // a second of grains at any rate we take, with room

// The value of rank ceil(fraction * n) in ascending order (1-based); samples is reordered.
double nearestRank(std::span<double> samples, double fraction)
{
    // There must be at least one sample: the clamp needs 1 <= n, and rank - 1 must be a valid
    // index. For 50 samples, 0.99 gives ceil(49.5) = 50, the largest, and 0.50 gives rank 25.
    const size_t n = samples.size();
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(n)));
    rank = std::clamp<size_t>(rank, 1, n);
    auto nth = samples.begin() + static_cast<std::ptrdiff_t>(rank - 1);
    // Only the wanted rank has to be in its sorted place, so a full sort is not needed.
    std::nth_element(samples.begin(), nth, samples.end());
    return *nth;
}

} // namespace

std::string formatLatencySourceLine(std::string_view source, bool presentWaitOffered, bool displayTimingOffered)
{
    auto offered = [](bool yes) { return yes ? "offered" : "no"; };
    std::ostringstream out;
    out << "Latency: present time from " << source << " (VK_KHR_present_wait: " << offered(presentWaitOffered)
        << ", VK_GOOGLE_display_timing: " << offered(displayTimingOffered) << ")";
    return out.str();
}

std::optional<double> grainLatencyMs(uint64_t commitNs, uint64_t presentNs)
{
    // The times are unsigned, so without the second test a present before the commit would wrap to
    // a huge latency.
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
    // Each call reorders the samples but keeps the same set of values, so the second rank can be
    // taken from what the first left. The empty case has returned above, as nearestRank requires.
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

void addLatencySample(LatencyWindow& window, uint64_t presentNs, double ms)
{
    window.presentNs[window.next] = presentNs;
    window.ms[window.next] = ms;
    // After index 255 the next is 0, where the oldest sample of a full ring lies; count then stays
    // at 256.
    window.next = (window.next + 1) % LatencyWindow::Capacity;
    window.count = std::min(window.count + 1, LatencyWindow::Capacity);
}

std::optional<uint32_t> recentLatencyMs(const LatencyWindow& window, uint64_t nowNs)
{
    // The values are copied out because nearestRank reorders its input, which would part the
    // ring's ms entries from their presentNs.
    std::array<double, LatencyWindow::Capacity> recent;
    size_t n = 0;
    for (uint32_t i = 0; i < window.count; ++i) {
        const uint64_t at = window.presentNs[i];
        // The first test keeps the unsigned subtraction from wrapping for a sample later than
        // nowNs. A sample exactly one second old is already out.
        if (at <= nowNs && nowNs - at < LatencyWindowNs) {
            recent[n++] = window.ms[i];
        }
    }
    if (n == 0) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::lround(nearestRank(std::span<double>(recent.data(), n), 0.50)));
}

std::string latencyCaptionText(std::optional<uint32_t> ms)
{
    return ms ? std::to_string(*ms) + " ms" : std::string();
}

uint64_t latencyClockNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void noteFrameShows(SlotLatency& s, uint64_t commitNs, uint64_t presentId)
{
    // A tile that repeats its grain passes the same commit time again; only the first frame
    // showing it counts, so a grain gives at most one sample per showing.
    if (commitNs == 0 || commitNs == s.lastShownNs) {
        return;
    }
    s.lastShownNs = commitNs;
    // When full, the entries move down by one and the oldest is lost without a sample, which keeps
    // the order that notePresented relies on.
    if (s.pendingCount == s.pending.size()) {
        std::move(s.pending.begin() + 1, s.pending.end(), s.pending.begin());
        --s.pendingCount;
    }
    s.pending[s.pendingCount++] = PendingGrain{commitNs, presentId};
}

// A present shown means every earlier one is done with too: one that never reached the screen (a
// mailbox's replaced image) had its grain first shown by this one.
void notePresented(SlotLatency& s, uint64_t presentId, uint64_t presentNs, bool keepPeriod)
{
    uint32_t done = 0;
    // Stops at the first later id, so pending must be in ascending order of presentId. With ids 5,
    // 6, 7 waiting and 6 presented, 5 and 6 are finished and 7 moves to the front.
    while (done < s.pendingCount && s.pending[done].presentId <= presentId) {
        if (const std::optional<double> ms = grainLatencyMs(s.pending[done].commitNs, presentNs)) {
            addLatencySample(s.recent, presentNs, *ms);
            if (keepPeriod) {
                if (s.samplesMs.capacity() == 0) {
                    s.samplesMs.reserve(SamplesPerPeriod);
                }
                s.samplesMs.push_back(*ms);
            }
        }
        // A grain without a valid latency is finished too; it just leaves no sample.
        ++done;
    }
    std::move(s.pending.begin() + done, s.pending.begin() + s.pendingCount, s.pending.begin());
    s.pendingCount -= done;
}

std::optional<std::string> takeLatencyLine(uint32_t slotIndex, SlotLatency& slot)
{
    if (slot.samplesMs.empty()) {
        return std::nullopt;
    }
    // The summary may reorder samplesMs freely, as the samples are dropped right after. Clearing
    // keeps the capacity, so the reserve in notePresented is not repeated.
    std::string line = formatLatencyLine(slotIndex, summarizeLatency(slot.samplesMs));
    slot.samplesMs.clear();
    return line;
}
