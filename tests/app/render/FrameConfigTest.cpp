#include "app/render/FrameConfig.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(FrameConfig, PacerPeriodFromCap) {
    const std::vector<std::pair<uint32_t, uint64_t>> cases = {
        {1, 1'000'000'000}, {60, 16'666'666}, {144, 6'944'444}, {240, 4'166'666}, {0, 1'000'000'000}};
    for (const auto& [fps, period] : cases) {
        const FramePacer pacer = makeFramePacer(fps, 500);
        EXPECT_EQ(pacer.periodNs, period) << fps;
        EXPECT_EQ(pacer.deadlineNs, 500 + period) << fps;
    }
}

// Frames ending at the given times against a 10 ns period starting at 0: the delay each gets.
TEST(FrameConfig, PacerHoldsTheAverageRateAndRestartsAfterAStall) {
    FramePacer pacer{10, 10};
    const std::vector<std::pair<uint64_t, uint64_t>> frames = {
        {4, 6},   // early: sleeps to the deadline at 10
        {12, 8},  // next deadline 20
        {33, 0},  // 3 late for 30: no sleep, and the schedule keeps its place
        {38, 2},  // so this frame makes the lateness up (deadline 40)
        {75, 0},  // later than a whole period (deadline 50): the schedule starts again from 75
        {80, 5},  // deadline 85, not 60
    };
    for (const auto& [now, delay] : frames) {
        EXPECT_EQ(paceFrame(pacer, now), delay) << now;
    }
    EXPECT_EQ(pacer.deadlineNs, 95u);
}

TEST(FrameConfig, DecodeOnCpuOnlyWhenAskedOrTheDeviceIsTheCpu) {
    EXPECT_TRUE(decodeOnCpu(DecodeConfig::Auto, VK_PHYSICAL_DEVICE_TYPE_CPU));
    EXPECT_FALSE(decodeOnCpu(DecodeConfig::Auto, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU));
    EXPECT_FALSE(decodeOnCpu(DecodeConfig::Auto, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU));
    EXPECT_FALSE(decodeOnCpu(DecodeConfig::Gpu, VK_PHYSICAL_DEVICE_TYPE_CPU));
    EXPECT_TRUE(decodeOnCpu(DecodeConfig::Cpu, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU));
}

TEST(FrameConfig, GrainMemoryIsImportedOnAGpuUnlessForcedOrTurnedOff) {
    struct Case {
        const char* setting;
        VkPhysicalDeviceType type;
        bool imported;
    };
    const Case cases[] = {
        {nullptr, VK_PHYSICAL_DEVICE_TYPE_CPU, false},
        {nullptr, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true},
        {"", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true},
        {"force", VK_PHYSICAL_DEVICE_TYPE_CPU, true},
        {"off", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false},
        {"FORCE", VK_PHYSICAL_DEVICE_TYPE_CPU, false}, // anything else is the default
        {"yes", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(importGrainMemory(c.setting, c.type), c.imported)
            << (c.setting != nullptr ? c.setting : "(unset)") << " on device type " << c.type;
    }
}

TEST(FrameConfig, PresentModeMapping) {
    EXPECT_EQ(toVulkanPresentMode(PresentModeConfig::Fifo), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(toVulkanPresentMode(PresentModeConfig::Mailbox), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(toVulkanPresentMode(PresentModeConfig::Immediate), VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(toVulkanPresentMode(static_cast<PresentModeConfig>(7)), VK_PRESENT_MODE_FIFO_KHR);
}

}  // namespace
