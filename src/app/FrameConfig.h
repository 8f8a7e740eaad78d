// FrameConfig: small decisions the frame loop takes from the configuration before it starts.
#pragma once

#include "config/AppConfig.h"

#include <vulkan/vulkan.h>

#include <cstdint>

// Frame period in whole milliseconds for a frame-rate cap: ceil(1000 / fpsCap), at least 1.
uint64_t targetFrameMs(uint32_t fpsCap);
// The present mode the swapchain prefers for the configured one; FIFO for anything unknown.
VkPresentModeKHR toVulkanPresentMode(PresentModeConfig mode);
