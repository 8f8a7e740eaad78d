// Where a present's time comes from, the clock it is put on, and the poll of the swapchain on fake
// device functions (the machine's own device offers no present timing).
#include "gpu/PresentTiming.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <vector>

namespace {

// Nanoseconds in a millisecond; the times in these tests are in nanoseconds.
constexpr uint64_t Ms = 1000000;

uint64_t clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

// Cases set the support flags by position, so reordering the struct's fields changes what each row
// means. Rows with the first, third or fourth flag cleared lose present wait; the fifth flag alone
// is enough for display timing, and with nothing offered the acquire remains.
TEST(PresentTiming, SourceIsTheBestTheDeviceOffersWhole) {
    struct Case {
        PresentTimingSupport support;
        PresentTimeSource want;
    };
    const std::vector<Case> cases = {
        {{true, true, true, true, true}, PresentTimeSource::PresentWait},
        {{true, true, true, true, false}, PresentTimeSource::PresentWait},
        {{false, true, true, true, true}, PresentTimeSource::DisplayTiming},  // wait needs present ids
        {{true, true, true, false, true}, PresentTimeSource::DisplayTiming},  // and its feature
        {{true, true, false, true, false}, PresentTimeSource::AcquireAfterPresent},
        {{true, false, true, false, false}, PresentTimeSource::AcquireAfterPresent},
        {{false, false, false, false, true}, PresentTimeSource::DisplayTiming},
        {{}, PresentTimeSource::AcquireAfterPresent},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(choosePresentTimeSource(cases[i].support), cases[i].want) << "case " << i;
    }
    EXPECT_STREQ(presentTimeSourceName(PresentTimeSource::PresentWait), "VK_KHR_present_wait");
    EXPECT_STREQ(presentTimeSourceName(PresentTimeSource::DisplayTiming), "VK_GOOGLE_display_timing");
    EXPECT_STREQ(presentTimeSourceName(PresentTimeSource::AcquireAfterPresent), "the acquire after the present");
}

// The offset is realtime minus monotonic, and signed: readings of 1000 and 1010 put the realtime
// one at 1005, while 2000 read at 5000 gives -3000. Converting back adds the offset, and 0 stands
// for no time, both as input and for sums that would not lie after the epoch.
TEST(PresentTiming, MonotonicTimesOnTheRealtimeClock) {
    // The realtime reading belongs to the middle of the two monotonic ones around it.
    EXPECT_EQ(realtimeOffsetNs(1000, 1700000000000000000ull, 1010), int64_t(1700000000000000000ll - 1005));
    EXPECT_EQ(realtimeOffsetNs(5000, 2000, 5000), -3000);
    EXPECT_EQ(monotonicToRealtimeNs(100 * Ms, 1700000000000000000ll), 1700000000000000000ull + 100 * Ms);
    EXPECT_EQ(monotonicToRealtimeNs(5000, -3000), 2000u);
    EXPECT_EQ(monotonicToRealtimeNs(0, 1700000000000000000ll), 0u) << "no time stays none";
    EXPECT_EQ(monotonicToRealtimeNs(3000, -3000), 0u) << "not before the epoch";
    // The sum is far below zero and has to come out as 0, not wrap round to a huge unsigned time.
    EXPECT_EQ(monotonicToRealtimeNs(1, INT64_MIN), 0u);

}

// Display timing reports 32-bit ids, widened here against the last id given out: the result is the
// newest id with those low bits that is not above the last. With the last at 2^32 + 2, a reported
// 1 is 2^32 + 1, but 0xFFFFFFFF exceeds the low word 2 and so belongs before the wrap.
TEST(PresentTiming, DisplayTimingIdsWiden) {
    EXPECT_EQ(widenPresentId(7, 9), 7u);
    EXPECT_EQ(widenPresentId(9, 9), 9u);
    EXPECT_EQ(widenPresentId(0xFFFFFFFFu, (1ull << 32) + 2), 0xFFFFFFFFull);
    EXPECT_EQ(widenPresentId(1, (1ull << 32) + 2), (1ull << 32) + 1);
}

// Copies the times out of the span, so a test can keep them whatever later polls do to the memory
// behind it.
std::vector<PresentTime> polled(PresentTimer& timer, bool acquired = true) {
    const std::span<const PresentTime> times = timer.poll(VK_NULL_HANDLE, acquired);
    return {times.begin(), times.end()};
}

// One present as the timer sees it: prepare gives the id and presented tells whether it was
// queued. No Vulkan call is made in between.
uint64_t present(PresentTimer& timer, bool queued = true) {
    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    const uint64_t id = timer.prepare(info);
    timer.presented(queued);
    return id;
}

TEST(PresentTiming, AcquireAfterPresentTimesTheLastPresent) {
    PresentTimer timer;
    // Present wait is asked for without its function, so the timer has to fall back to the source
    // that needs none.
    timer.init(VK_NULL_HANDLE, PresentTimeSource::PresentWait, nullptr, nullptr);
    EXPECT_EQ(timer.source(), PresentTimeSource::AcquireAfterPresent) << "no function, no present wait";
    EXPECT_TRUE(polled(timer).empty());
    VkPresentInfoKHR info{};
    EXPECT_EQ(timer.prepare(info), 1u);
    EXPECT_EQ(info.pNext, nullptr) << "nothing chained";
    timer.presented(true);
    EXPECT_TRUE(polled(timer, false).empty()) << "an acquire that failed times nothing";
    // The failed acquire did not use the present up: the next good one still times id 1.
    const std::vector<PresentTime> times = polled(timer);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].presentId, 1u);
    EXPECT_GT(times[0].realtimeNs, 0u);
    EXPECT_TRUE(polled(timer).empty()) << "each present once";
    // A present that fails to queue still uses up its id.
    EXPECT_EQ(present(timer, false), 2u);
    EXPECT_TRUE(polled(timer).empty()) << "a present not queued is not timed";
}

// The fake device: presents up to g_shownUpTo have reached the screen.
uint64_t g_shownUpTo = 0;
// Anything but success is returned for every id, whatever g_shownUpTo says.
VkResult g_waitResult = VK_SUCCESS;
// The ids asked about, in call order, including those answered with an error.
std::vector<uint64_t> g_asked;
VKAPI_ATTR VkResult VKAPI_CALL fakeWaitForPresent(VkDevice, VkSwapchainKHR, uint64_t id, uint64_t timeout) {
    g_asked.push_back(id);
    EXPECT_EQ(timeout, 0u) << "the loop never waits";
    if (g_waitResult != VK_SUCCESS) {
        return g_waitResult;
    }
    // With a timeout of zero, VK_TIMEOUT only means not shown yet, so the present stays awaited.
    return id <= g_shownUpTo ? VK_SUCCESS : VK_TIMEOUT;
}

TEST(PresentTiming, PresentWaitPollsTheOldestFirstAndNeverBlocks) {
    PresentTimer timer;
    timer.init(VK_NULL_HANDLE, PresentTimeSource::PresentWait, &fakeWaitForPresent, nullptr);
    ASSERT_EQ(timer.source(), PresentTimeSource::PresentWait);
    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    EXPECT_EQ(timer.prepare(info), 1u);
    // The chained struct is looked at between prepare and presented, where a real caller would
    // hand info to the queue.
    const auto* chained = static_cast<const VkPresentIdKHR*>(info.pNext);
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->sType, VK_STRUCTURE_TYPE_PRESENT_ID_KHR);
    ASSERT_EQ(chained->swapchainCount, 1u);
    EXPECT_EQ(chained->pPresentIds[0], 1u);
    timer.presented(true);
    present(timer);
    present(timer);

    g_asked.clear();
    g_shownUpTo = 0;
    EXPECT_TRUE(polled(timer).empty());
    EXPECT_EQ(g_asked, std::vector<uint64_t>{1}) << "stops at the first still on its way";
    // Ids 1 and 2 are answered as shown and 3 times out, so three questions bring two times.
    g_shownUpTo = 2;
    g_asked.clear();
    std::vector<PresentTime> times = polled(timer);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].presentId, 1u);
    EXPECT_EQ(times[1].presentId, 2u);
    EXPECT_EQ(g_asked, (std::vector<uint64_t>{1, 2, 3}));
    g_shownUpTo = 3;
    times = polled(timer);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].presentId, 3u);
    g_asked.clear();
    EXPECT_TRUE(polled(timer).empty());
    EXPECT_TRUE(g_asked.empty()) << "nothing awaited, nothing asked";

    // An out-of-date swapchain gives its presents up; so does a new one.
    present(timer);
    g_waitResult = VK_ERROR_OUT_OF_DATE_KHR;
    EXPECT_TRUE(polled(timer).empty());
    g_waitResult = VK_SUCCESS;
    // Every id now counts as shown, so a present still held after the error would be asked about
    // and reported.
    g_shownUpTo = 100;
    g_asked.clear();
    EXPECT_TRUE(polled(timer).empty());
    EXPECT_TRUE(g_asked.empty());
    present(timer);
    timer.forgetPending();
    EXPECT_TRUE(polled(timer).empty());

    // Presents never shown are awaited only up to a bound.
    g_shownUpTo = 0;
    // The count must be at least MaxPending, or the oldest id expected below would lie before this
    // loop's first present.
    for (int i = 0; i < 40; ++i) {
        present(timer);
    }
    g_asked.clear();
    polled(timer);
    // Nothing is shown, so the poll stops after one question, and that question names the oldest
    // present still kept.
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0], timer.lastId() - PresentTimer::MaxPending + 1);
}

// Records the fake has still to hand over; a test fills it before polling.
std::vector<VkPastPresentationTimingGOOGLE> g_past;
VKAPI_ATTR VkResult VKAPI_CALL fakePastTiming(VkDevice, VkSwapchainKHR, uint32_t* count,
                                              VkPastPresentationTimingGOOGLE* timings) {
    // On entry count is the room in timings, on return the number written.
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(g_past.size()));
    for (uint32_t i = 0; i < n; ++i) {
        timings[i] = g_past[i];
    }
    *count = n;
    // Records handed over are gone, and VK_INCOMPLETE tells the caller that more are left than
    // fitted.
    g_past.erase(g_past.begin(), g_past.begin() + n);
    return g_past.empty() ? VK_SUCCESS : VK_INCOMPLETE;
}

TEST(PresentTiming, DisplayTimingOnTheRealtimeClock) {
    PresentTimer timer;
    timer.init(VK_NULL_HANDLE, PresentTimeSource::DisplayTiming, nullptr, &fakePastTiming);
    ASSERT_EQ(timer.source(), PresentTimeSource::DisplayTiming);
    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    timer.prepare(info);
    const auto* chained = static_cast<const VkPresentTimesInfoGOOGLE*>(info.pNext);
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->sType, VK_STRUCTURE_TYPE_PRESENT_TIMES_INFO_GOOGLE);
    ASSERT_EQ(chained->swapchainCount, 1u);
    EXPECT_EQ(chained->pTimes[0].presentID, 1u);
    timer.presented(true);
    present(timer);

    // The two clocks are read back to back, so realNs is close to what monoNs should convert to.
    const uint64_t monoNs = clockNs(CLOCK_MONOTONIC);
    const uint64_t realNs = clockNs(CLOCK_REALTIME);
    // The third field is the actual present time, on the monotonic clock; the fields left at 0
    // play no part in the checks.
    g_past = {{1, 0, monoNs, 0, 0}, {2, 0, monoNs + 16 * Ms, 0, 0}};
    const std::vector<PresentTime> times = polled(timer);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].presentId, 1u);
    EXPECT_EQ(times[1].presentId, 2u);
    // The gap is exact only if both times of a poll are converted with the same offset.
    EXPECT_EQ(times[1].realtimeNs - times[0].realtimeNs, 16 * Ms);
    // On the realtime clock, which is decades away from the monotonic one; the minute's margin is
    // for a machine stalled between the readings.
    EXPECT_LT(times[0].realtimeNs > realNs ? times[0].realtimeNs - realNs : realNs - times[0].realtimeNs,
              60000 * Ms);
    // Id 1 was reported by the poll before, so its record no longer matches a present awaiting its
    // time.
    g_past = {{1, 0, monoNs, 0, 0}};
    EXPECT_TRUE(polled(timer).empty()) << "a present reported again is not timed twice";
}

}  // namespace
