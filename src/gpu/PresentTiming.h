// PresentTiming: when a present reached the screen, on CLOCK_REALTIME (the clock grains' commit
// times are on), from the best the device offers: VK_KHR_present_wait (with VK_KHR_present_id),
// else VK_GOOGLE_display_timing, else the return of the acquire after the present, the earliest
// the loop itself sees the swapchain done with it. The choice and the clock conversion are pure;
// PresentTimer is the thin Vulkan side, which never blocks: it polls once a frame.
//
//     timer.init(device, choosePresentTimeSource(support));
//     ... per frame, after the acquire:
//     for (const PresentTime& t : timer.poll(swapchain, acquired)) { ... t.presentId, t.realtimeNs ... }
//     ... record, submit ...
//     const uint64_t id = timer.prepare(presentInfo);   // chains its structs, numbers the present
//     vkQueuePresentKHR(queue, &presentInfo);
//     timer.presented(result == VK_SUCCESS);
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <span>

enum class PresentTimeSource { PresentWait, DisplayTiming, AcquireAfterPresent };

// What the device offers: its extensions and, for present wait, the features behind them.
struct PresentTimingSupport {
    bool presentIdExtension = false;
    bool presentWaitExtension = false;
    bool presentIdFeature = false;
    bool presentWaitFeature = false;
    bool displayTimingExtension = false;
};
// Present wait needs both extensions and both features; display timing its extension alone.
PresentTimeSource choosePresentTimeSource(const PresentTimingSupport& support);
// As the start-up line names it: "VK_KHR_present_wait", "VK_GOOGLE_display_timing" or
// "the acquire after the present".
const char* presentTimeSourceName(PresentTimeSource source);

// CLOCK_REALTIME minus CLOCK_MONOTONIC, from a realtime reading taken between two monotonic ones
// (their midpoint is taken as its moment).
int64_t realtimeOffsetNs(uint64_t monotonicBeforeNs, uint64_t realtimeNs, uint64_t monotonicAfterNs);
// A CLOCK_MONOTONIC time on CLOCK_REALTIME; 0 for 0 (no time) or one that would fall before the epoch.
uint64_t monotonicToRealtimeNs(uint64_t monotonicNs, int64_t offsetNs);
// The full id of a present display timing reports by its low 32 bits: the latest id given out
// that has them (ids at most 2^32 behind latestId).
uint64_t widenPresentId(uint32_t lowBits, uint64_t latestId);

struct PresentTime {
    uint64_t presentId = 0; // counted from 1
    uint64_t realtimeNs = 0;
};

class PresentTimer {
public:
    static constexpr uint32_t MaxPending = 16; // presents awaited at most; older ones are given up

    // Fetches the source's device functions; any one missing falls back to the acquire.
    void init(VkDevice device, PresentTimeSource source);
    // The same with the functions given (a test's fakes); null ones fall back likewise.
    void init(VkDevice device, PresentTimeSource source, PFN_vkWaitForPresentKHR waitForPresent,
              PFN_vkGetPastPresentationTimingGOOGLE pastTiming);
    PresentTimeSource source() const { return m_source; }
    uint64_t lastId() const { return m_lastId; } // the last present numbered, 0 before the first
    // Numbers the next present and chains onto info what its source needs; info's pNext and this
    // timer's own structs are in use until vkQueuePresentKHR returns.
    uint64_t prepare(VkPresentInfoKHR& info);
    // Whether the present just prepared was queued; one that was not is never awaited.
    void presented(bool queued);
    // The presents whose time became known since the last call, in ascending id; acquired: the
    // acquire just returned an image (the time of the acquire after the present). Never blocks.
    std::span<const PresentTime> poll(VkSwapchainKHR swapchain, bool acquired);
    // The swapchain was replaced: its presents are no longer awaited.
    void forgetPending();

private:
    void pollPresentWait(VkSwapchainKHR swapchain);
    void pollDisplayTiming(VkSwapchainKHR swapchain);
    void report(uint64_t id, uint64_t realtimeNs);

    VkDevice m_device = VK_NULL_HANDLE;
    PresentTimeSource m_source = PresentTimeSource::AcquireAfterPresent;
    PFN_vkWaitForPresentKHR m_waitForPresent = nullptr;
    PFN_vkGetPastPresentationTimingGOOGLE m_pastTiming = nullptr;
    uint64_t m_lastId = 0;        // the last present numbered
    uint64_t m_firstPending = 1;  // the oldest present whose time is awaited; m_lastQueued + 1: none
    uint64_t m_lastQueued = 0;
    VkPresentIdKHR m_presentId{};
    VkPresentTimesInfoGOOGLE m_presentTimes{};
    VkPresentTimeGOOGLE m_presentTime{};
    uint64_t m_idValue = 0;
    std::array<VkPastPresentationTimingGOOGLE, MaxPending> m_past{};
    std::array<PresentTime, MaxPending> m_known{};
    uint32_t m_knownCount = 0;
};
