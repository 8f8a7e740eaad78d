/*
 * Answers the frame loop's questions from plain arguments. The only state is the caller's
 * FramePacer, which makeFramePacer fills and each paceFrame call moves on.
 */
#include "app/render/FrameConfig.h"

#include <algorithm>
#include <string_view>

FramePacer makeFramePacer(uint32_t fpsCap, uint64_t nowNs) {
    // A zero cap never reaches here through the parser; treat it like the slowest valid cap.
    const uint64_t cap = std::max<uint32_t>(fpsCap, 1);
    const uint64_t period = 1'000'000'000ull / cap;
    return FramePacer{period, nowNs + period};
}

uint64_t paceFrame(FramePacer& pacer, uint64_t nowNs) {
    uint64_t delay = 0;
    if (nowNs < pacer.deadlineNs) {
        delay = pacer.deadlineNs - nowNs;
    } else if (nowNs - pacer.deadlineNs >= pacer.periodNs) {
        // With a period of 16.7 ms and a deadline at 100 ms, a frame ending at 105 keeps the
        // schedule and the next is due at 116.7; one ending at 120 restarts it, due at 136.7.
        pacer.deadlineNs = nowNs;
    }
    pacer.deadlineNs += pacer.periodNs;
    return delay;
}

bool decodeOnCpu(DecodeConfig decode, VkPhysicalDeviceType deviceType) {
    if (decode == DecodeConfig::Auto) {
        return deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    }
    return decode == DecodeConfig::Cpu;
}

bool importGrainMemory(const char* setting, VkPhysicalDeviceType deviceType) {
    const std::string_view value = setting != nullptr ? setting : "";
    // Any other text counts as unset and leaves the choice to the device type.
    if (value == "force" || value == "off") {
        return value == "force";
    }
    return deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU;
}

VkPresentModeKHR toVulkanPresentMode(PresentModeConfig mode) {
    switch (mode) {
    case PresentModeConfig::Fifo:
        return VK_PRESENT_MODE_FIFO_KHR;
    case PresentModeConfig::Mailbox:
        return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentModeConfig::Immediate:
        return VK_PRESENT_MODE_IMMEDIATE_KHR;
    }
    // Reached by a value outside the enumerators; FIFO is the mode Vulkan requires of every
    // surface.
    return VK_PRESENT_MODE_FIFO_KHR;
}
