#include "app/FrameConfig.h"

#include <algorithm>

uint64_t targetFrameMs(uint32_t fpsCap) {
    // A zero cap never reaches here through the parser; treat it like the slowest valid cap.
    const uint64_t cap = std::max<uint32_t>(fpsCap, 1);
    return std::max<uint64_t>(1, (1000 + cap - 1) / cap);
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
    return VK_PRESENT_MODE_FIFO_KHR;
}
