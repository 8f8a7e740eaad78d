// FrameConfig: small decisions the frame loop takes from the configuration before it starts.
#pragma once

#include "config/AppConfig.h"

#include <vulkan/vulkan.h>

#include <cstdint>

// Paces complete frames to the cap with deadlines on a nanosecond clock, so a cap of 60 gives 60
// frames a second rather than the 58.8 of a whole-millisecond period. Each frame's deadline is one
// period after the previous one: a frame that ends a little late is made up by the next ones, while
// a frame later than a whole period starts the schedule again from now instead of rushing frames
// out to catch up.
struct FramePacer {
    uint64_t periodNs = 0;   // 1e9 / fpsCap, rounded down
    uint64_t deadlineNs = 0; // when the current frame should end
};
FramePacer makeFramePacer(uint32_t fpsCap, uint64_t nowNs);
// How long to sleep at the end of a complete frame that ends at nowNs (0: none), and the next
// frame's deadline.
uint64_t paceFrame(FramePacer& pacer, uint64_t nowNs);
// Whether live v210 is decoded on the CPU: asked for, or left to auto on a device that is the CPU.
bool decodeOnCpu(DecodeConfig decode, VkPhysicalDeviceType deviceType);
// Whether the GPU path reads grains where their publisher wrote them (the flow's ring imported as
// device memory) rather than copying each one, on a device that can import host memory: by default
// only on a device that is not the CPU (a GPU driver pins the imported pages, while a software
// device's threads would read the publisher's mapping unguarded); setting (GRIDLUME_HOST_IMPORT)
// "force" imports on any device, for tests and benchmarks, and "off" on none.
bool importGrainMemory(const char* setting, VkPhysicalDeviceType deviceType);
// The present mode the swapchain prefers for the configured one; FIFO for anything unknown.
VkPresentModeKHR toVulkanPresentMode(PresentModeConfig mode);
