/*
 * Checks two conversions of configured values: a frame rate to whole milliseconds a frame, and a
 * present mode to its Vulkan constant.
 */
#include "app/FrameConfig.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(FrameConfig, TargetFrameMsRoundsUp) {
    // 60 fps is 16.67 ms and gives 17; 0 gives 1000, as 1 fps does.
    const std::vector<std::pair<uint32_t, uint64_t>> cases = {
        {1, 1000}, {24, 42}, {30, 34}, {60, 17}, {100, 10}, {144, 7}, {240, 5}, {1000, 1}, {0, 1000}};
    for (const auto& [fps, ms] : cases) {
        EXPECT_EQ(targetFrameMs(fps), ms) << fps;
    }
}

TEST(FrameConfig, PresentModeMapping) {
    EXPECT_EQ(toVulkanPresentMode(PresentModeConfig::Fifo), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(toVulkanPresentMode(PresentModeConfig::Mailbox), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(toVulkanPresentMode(PresentModeConfig::Immediate), VK_PRESENT_MODE_IMMEDIATE_KHR);
    // A value outside the enum falls back to FIFO.
    EXPECT_EQ(toVulkanPresentMode(static_cast<PresentModeConfig>(7)), VK_PRESENT_MODE_FIFO_KHR);
}

}  // namespace
