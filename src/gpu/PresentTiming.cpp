// PresentTiming: the present time's source, the clock conversion, and the poll of the swapchain.
#include "gpu/PresentTiming.h"

#include <ctime>

namespace {

uint64_t clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

}  // namespace

PresentTimeSource choosePresentTimeSource(const PresentTimingSupport& s) {
    if (s.presentIdExtension && s.presentWaitExtension && s.presentIdFeature && s.presentWaitFeature) {
        return PresentTimeSource::PresentWait;
    }
    if (s.displayTimingExtension) {
        return PresentTimeSource::DisplayTiming;
    }
    return PresentTimeSource::AcquireAfterPresent;
}

const char* presentTimeSourceName(PresentTimeSource source) {
    switch (source) {
    case PresentTimeSource::PresentWait:
        return "VK_KHR_present_wait";
    case PresentTimeSource::DisplayTiming:
        return "VK_GOOGLE_display_timing";
    case PresentTimeSource::AcquireAfterPresent:
        break;
    }
    return "the acquire after the present";
}

// For readings of 1000, 5000 and 1200 the midpoint is 1100 and the offset 3900. Halving the
// difference, not the sum, avoids overflow, and a realtime clock behind the monotonic one wraps in
// the subtraction and comes out negative after the cast.
int64_t realtimeOffsetNs(uint64_t monotonicBeforeNs, uint64_t realtimeNs, uint64_t monotonicAfterNs) {
    const uint64_t middle = monotonicBeforeNs + (monotonicAfterNs - monotonicBeforeNs) / 2;
    return static_cast<int64_t>(realtimeNs - middle);
}

uint64_t monotonicToRealtimeNs(uint64_t monotonicNs, int64_t offsetNs) {
    if (monotonicNs == 0) {
        return 0;
    }
    // The sign is handled apart so the sum stays unsigned. With an offset of -500, a time of 800
    // becomes 300, while 300 becomes 0 instead of wrapping.
    if (offsetNs < 0) {
        const uint64_t back = uint64_t(-(offsetNs + 1)) + 1; // -offsetNs, also for the least int64_t
        return monotonicNs > back ? monotonicNs - back : 0;
    }
    return monotonicNs + static_cast<uint64_t>(offsetNs);
}

// The 32-bit subtraction gives the distance back from latestId, even across a wrap: for latestId
// 0x100000002 and lowBits 0xFFFFFFFF it is 3, giving id 0xFFFFFFFF.
uint64_t widenPresentId(uint32_t lowBits, uint64_t latestId) {
    return latestId - static_cast<uint32_t>(static_cast<uint32_t>(latestId) - lowBits);
}

void PresentTimer::init(VkDevice device, PresentTimeSource source) {
    PFN_vkWaitForPresentKHR waitForPresent = nullptr;
    PFN_vkGetPastPresentationTimingGOOGLE pastTiming = nullptr;
    if (source == PresentTimeSource::PresentWait) {
        waitForPresent = reinterpret_cast<PFN_vkWaitForPresentKHR>(vkGetDeviceProcAddr(device, "vkWaitForPresentKHR"));
    } else if (source == PresentTimeSource::DisplayTiming) {
        pastTiming = reinterpret_cast<PFN_vkGetPastPresentationTimingGOOGLE>(
            vkGetDeviceProcAddr(device, "vkGetPastPresentationTimingGOOGLE"));
    }
    init(device, source, waitForPresent, pastTiming);
}

void PresentTimer::init(VkDevice device, PresentTimeSource source, PFN_vkWaitForPresentKHR waitForPresent,
                        PFN_vkGetPastPresentationTimingGOOGLE pastTiming) {
    m_device = device;
    m_waitForPresent = waitForPresent;
    m_pastTiming = pastTiming;
    // Only the chosen source's function matters here; this check is what lets the poll functions
    // call their pointers without testing them.
    const bool usable = (source == PresentTimeSource::PresentWait && waitForPresent != nullptr) ||
                        (source == PresentTimeSource::DisplayTiming && pastTiming != nullptr);
    m_source = usable ? source : PresentTimeSource::AcquireAfterPresent;
}

// The id is used up even if the present then fails, so queued ids can have gaps. The chained
// structs are members because info points at them after this returns, and their count of 1 fits a
// present to a single swapchain.
uint64_t PresentTimer::prepare(VkPresentInfoKHR& info) {
    const uint64_t id = ++m_lastId;
    if (m_source == PresentTimeSource::PresentWait) {
        m_idValue = id;
        m_presentId = VkPresentIdKHR{VK_STRUCTURE_TYPE_PRESENT_ID_KHR, info.pNext, 1, &m_idValue};
        info.pNext = &m_presentId;
    } else if (m_source == PresentTimeSource::DisplayTiming) {
        // Only the low 32 bits of the id fit here; pollDisplayTiming() restores the rest. A
        // desired time of 0 asks for no particular moment.
        m_presentTime = VkPresentTimeGOOGLE{static_cast<uint32_t>(id), 0};
        m_presentTimes = VkPresentTimesInfoGOOGLE{VK_STRUCTURE_TYPE_PRESENT_TIMES_INFO_GOOGLE, info.pNext, 1,
                                                  &m_presentTime};
        info.pNext = &m_presentTimes;
    }
    return id;
}

void PresentTimer::presented(bool queued) {
    if (!queued) {
        return;
    }
    // If 4 was the last queued and settled, and 5 failed to queue, then queuing 6 moves the start
    // from 5 to 6.
    if (m_firstPending > m_lastQueued) {
        m_firstPending = m_lastId; // nothing was awaited: this one is the oldest
    }
    m_lastQueued = m_lastId;
    // The awaited range includes both ends: with 1 to 17 pending the difference is 16, so the
    // start moves to 2 and 16 ids remain.
    if (m_lastQueued - m_firstPending >= MaxPending) {
        m_firstPending = m_lastQueued - MaxPending + 1;
    }
}

// Empties the range but leaves m_lastId alone, so numbering goes on and ids are not reused for the
// next swapchain.
void PresentTimer::forgetPending() {
    m_firstPending = m_lastQueued + 1;
}

// Moving the start past id also gives up any older present still awaited, and keeps an id from
// being reported twice.
void PresentTimer::report(uint64_t id, uint64_t realtimeNs) {
    if (m_knownCount < m_known.size()) {
        m_known[m_knownCount++] = PresentTime{id, realtimeNs};
    }
    m_firstPending = id + 1;
}

// The returned span points into m_known, which the next poll overwrites, so it must be used before
// then. With the acquire as source only the newest queued present gets a time; older pending ones
// are dropped by report().
std::span<const PresentTime> PresentTimer::poll(VkSwapchainKHR swapchain, bool acquired) {
    m_knownCount = 0;
    if (m_firstPending > m_lastQueued) {
        return {};
    }
    switch (m_source) {
    case PresentTimeSource::PresentWait:
        pollPresentWait(swapchain);
        break;
    case PresentTimeSource::DisplayTiming:
        pollDisplayTiming(swapchain);
        break;
    case PresentTimeSource::AcquireAfterPresent:
        if (acquired) {
            report(m_lastQueued, clockNs(CLOCK_REALTIME));
        }
        break;
    }
    return {m_known.data(), m_knownCount};
}

// A present that reached the screen means every earlier one is done with too, so the oldest
// awaited is asked first and the poll stops at the first one still on its way.
void PresentTimer::pollPresentWait(VkSwapchainKHR swapchain) {
    // The timeout of 0 makes this a query, so the time recorded is when the poll noticed the
    // present, not the exact moment it was shown. Each success advances m_firstPending, which ends
    // the loop.
    while (m_firstPending <= m_lastQueued) {
        const VkResult result = m_waitForPresent(m_device, swapchain, m_firstPending, 0);
        if (result == VK_SUCCESS) {
            report(m_firstPending, clockNs(CLOCK_REALTIME));
        } else {
            if (result != VK_TIMEOUT) {
                forgetPending(); // out of date or lost: these presents will not be reported
            }
            return;
        }
    }
}

void PresentTimer::pollDisplayTiming(VkSwapchainKHR swapchain) {
    uint32_t count = static_cast<uint32_t>(m_past.size());
    const VkResult result = m_pastTiming(m_device, swapchain, &count, m_past.data());
    // VK_INCOMPLETE only says that more records exist than m_past holds; those written are still
    // used, and count now tells how many.
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        forgetPending();
        return;
    }
    // The offset is measured anew on each poll, so adjustments of the realtime clock are followed.
    const uint64_t before = clockNs(CLOCK_MONOTONIC);
    const uint64_t realtime = clockNs(CLOCK_REALTIME);
    const int64_t offset = realtimeOffsetNs(before, realtime, clockNs(CLOCK_MONOTONIC));
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t id = widenPresentId(m_past[i].presentID, m_lastId);
        const uint64_t at = monotonicToRealtimeNs(m_past[i].actualPresentTime, offset);
        // Ids outside the awaited range are skipped, including those given up or wrongly widened.
        // As report() raises the lower bound, results stay ascending: with 7 to 9 awaited, records
        // in the order 8, 7, 9 yield 8 and 9.
        if (id >= m_firstPending && id <= m_lastQueued && at != 0) {
            report(id, at);
        }
    }
}
