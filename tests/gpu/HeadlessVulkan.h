// The per-test fixture around HeadlessVulkanDevice, for the GPU tests.
#pragma once

#include "HeadlessVulkanDevice.h"

#include <gtest/gtest.h>

// Tests use the device's members by their bare names through the protected base. The default
// options apply, so validation, compute and host import are off. When the assertion in SetUp()
// fails, the test body is skipped but TearDown() still runs and releases what was made.
class HeadlessVulkan : public ::testing::Test, protected HeadlessVulkanDevice {
protected:
    void SetUp() override { ASSERT_TRUE(create()) << setupError; }
    void TearDown() override { release(); }
};
