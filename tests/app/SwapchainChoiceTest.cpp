// The decisions the swapchain takes from what the surface offers, on synthetic lists.
#include "gpu/Swapchain.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The chooser only counts a UNORM format when it comes with this colour space. Other is a space
// the chooser has to pass over, even beside the format it likes best.
constexpr VkColorSpaceKHR Srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
constexpr VkColorSpaceKHR Other = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;

// The order of preference is 8-bit BGRA UNORM, then 8-bit RGBA UNORM, each with the Srgb colour
// space, then the first entry of the list. Position does not decide between the two UNORM formats:
// the second case lists RGBA first and still wants BGRA.
TEST(SwapchainChoice, SurfaceFormatKeepsPixelValues) {
    struct Case {
        const char* name;
        std::vector<VkSurfaceFormatKHR> formats;
        VkSurfaceFormatKHR want;
    };
    const std::vector<Case> cases = {
        // The usual X11 list: an _SRGB target would brighten every picture, so UNORM wins.
        {"bgra unorm over srgb", {{VK_FORMAT_B8G8R8A8_SRGB, Srgb}, {VK_FORMAT_B8G8R8A8_UNORM, Srgb}},
         {VK_FORMAT_B8G8R8A8_UNORM, Srgb}},
        {"bgra before rgba", {{VK_FORMAT_R8G8B8A8_UNORM, Srgb}, {VK_FORMAT_B8G8R8A8_UNORM, Srgb}},
         {VK_FORMAT_B8G8R8A8_UNORM, Srgb}},
        {"rgba unorm", {{VK_FORMAT_B8G8R8A8_SRGB, Srgb}, {VK_FORMAT_R8G8B8A8_UNORM, Srgb}},
         {VK_FORMAT_R8G8B8A8_UNORM, Srgb}},
        {"other colour space does not count", {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, Srgb},
                                               {VK_FORMAT_B8G8R8A8_UNORM, Other}},
         {VK_FORMAT_A2B10G10R10_UNORM_PACK32, Srgb}},
        {"first listed otherwise", {{VK_FORMAT_B8G8R8A8_SRGB, Srgb}, {VK_FORMAT_R16G16B16A16_SFLOAT, Other}},
         {VK_FORMAT_B8G8R8A8_SRGB, Srgb}},
    };
    for (const Case& c : cases) {
        const VkSurfaceFormatKHR got = chooseSurfaceFormat(c.formats);
        // Vulkan's struct has no equality operator, so the two fields are compared one by one.
        EXPECT_EQ(got.format, c.want.format) << c.name;
        EXPECT_EQ(got.colorSpace, c.want.colorSpace) << c.name;
    }
}

// An empty list has no first entry to fall back on, so the chooser has to throw.
TEST(SwapchainChoice, NoSurfaceFormatsIsAnError) {
    try {
        chooseSurfaceFormat({});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Surface reports no formats");
    }
}

// The wanted mode is returned only if the surface lists it. FIFO is the fallback because Vulkan
// requires surfaces to support it, so even an empty list gives FIFO.
TEST(SwapchainChoice, PresentModeFallsBackToFifo) {
    const std::vector<VkPresentModeKHR> all = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                               VK_PRESENT_MODE_FIFO_KHR};
    const std::vector<VkPresentModeKHR> fifoOnly = {VK_PRESENT_MODE_FIFO_KHR};
    EXPECT_EQ(choosePresentMode(all, VK_PRESENT_MODE_MAILBOX_KHR), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(choosePresentMode(all, VK_PRESENT_MODE_IMMEDIATE_KHR), VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(choosePresentMode(fifoOnly, VK_PRESENT_MODE_MAILBOX_KHR), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(choosePresentMode({}, VK_PRESENT_MODE_IMMEDIATE_KHR), VK_PRESENT_MODE_FIFO_KHR);
}

TEST(SwapchainChoice, ImageCountAndModeNames) {
    VkSurfaceCapabilitiesKHR caps{};
    caps.minImageCount = 2;
    // A maximum of 0 is Vulkan's way of saying there is no limit. The count is the minimum plus
    // one, 2 + 1 = 3, and must not be clamped to 0.
    caps.maxImageCount = 0;
    EXPECT_EQ(chooseImageCount(caps), 3u);
    caps.minImageCount = 3;
    // Here 3 + 1 = 4 exceeds the maximum and is cut to 3; with a maximum of 8 below, the 4 stands.
    caps.maxImageCount = 3;
    EXPECT_EQ(chooseImageCount(caps), 3u);
    caps.maxImageCount = 8;
    EXPECT_EQ(chooseImageCount(caps), 4u);

    EXPECT_STREQ(presentModeName(VK_PRESENT_MODE_IMMEDIATE_KHR), "immediate");
    EXPECT_STREQ(presentModeName(VK_PRESENT_MODE_MAILBOX_KHR), "mailbox");
    EXPECT_STREQ(presentModeName(VK_PRESENT_MODE_FIFO_KHR), "fifo");
    // A mode without a name of its own gives a fixed word, not a null pointer.
    EXPECT_STREQ(presentModeName(VK_PRESENT_MODE_FIFO_RELAXED_KHR), "other");
}

}  // namespace
