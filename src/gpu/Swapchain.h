// Swapchain: the window's presentable images and what is sized by them — one image view and one
// framebuffer per image, made against the tile render pass. Rebuilt whole by recreate() after a
// resize or an out-of-date report; the caller makes sure the GPU no longer uses the old images.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

// The surface format both the render pass and the swapchain use: B8G8R8A8_UNORM/sRGB-nonlinear, then
// R8G8B8A8_UNORM/sRGB-nonlinear, else the first listed. UNORM so that feed values reach the screen
// unchanged (an _SRGB target would re-encode the already display-referred pixels). Throws
// "Surface reports no formats" on an empty list.
VkSurfaceFormatKHR chooseSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats);
// The preferred mode when the surface lists it, FIFO (always available) otherwise.
VkPresentModeKHR choosePresentMode(const std::vector<VkPresentModeKHR>& modes, VkPresentModeKHR preferred);
// One more than the minimum, within the maximum when the surface has one (0 = no limit).
uint32_t chooseImageCount(const VkSurfaceCapabilitiesKHR& capabilities);
// "immediate", "mailbox", "fifo", or "other".
const char* presentModeName(VkPresentModeKHR mode);

class Swapchain {
public:
    // Builds swapchain, views and framebuffers, then prints "Swapchain created (N images)".
    Swapchain(VkDevice device, VkPhysicalDevice physicalDevice, VkSurfaceKHR surface, VkRenderPass renderPass,
              VkPresentModeKHR preferredPresentMode, uint32_t windowWidth, uint32_t windowHeight);
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    // Destroys everything, then builds afresh from what the surface reports now.
    void recreate(VkRenderPass renderPass, uint32_t windowWidth, uint32_t windowHeight);
    void release();

    VkSwapchainKHR handle() const { return m_swapchain; }
    VkExtent2D extent() const { return m_extent; }
    VkFormat imageFormat() const { return m_surfaceFormat.format; }
    uint32_t imageCount() const { return m_imageCount; }
    const std::vector<VkImage>& images() const { return m_swapchainImages; }
    // Whether the images are transfer destinations as well as colour attachments.
    bool transferDst() const { return m_transferDst; }
    const std::vector<VkImageView>& imageViews() const { return m_imageViews; }
    const std::vector<VkFramebuffer>& framebuffers() const { return m_framebuffers; }

private:
    void createSwapchain(uint32_t windowWidth, uint32_t windowHeight);
    void createImageViews();
    void createFramebuffers(VkRenderPass renderPass);
    void destroy();

    VkDevice m_device = VK_NULL_HANDLE;
    VkPhysicalDevice m_physicalDevice = VK_NULL_HANDLE;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    VkSwapchainKHR m_swapchain = VK_NULL_HANDLE;
    VkPresentModeKHR m_preferredPresentMode = VK_PRESENT_MODE_FIFO_KHR;
    VkExtent2D m_extent{0, 0};
    VkSurfaceFormatKHR m_surfaceFormat{};
    VkPresentModeKHR m_presentMode = VK_PRESENT_MODE_FIFO_KHR;
    uint32_t m_imageCount = 0;
    bool m_transferDst = false;
    std::vector<VkImage> m_swapchainImages;
    std::vector<VkImageView> m_imageViews;
    std::vector<VkFramebuffer> m_framebuffers;
};
