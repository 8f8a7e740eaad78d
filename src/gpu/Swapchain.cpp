/*
 * Chooses the settings of a window's swapchain and owns the swapchain along with one view and one
 * framebuffer per image. Construction and recreate() follow the same path: createSwapchain() fills
 * the image list and extent, createImageViews() wraps the images, and createFramebuffers() wraps
 * the views, so the order can't change. destroy() undoes this in reverse and is shared by
 * recreate(), release() and the destructor. The device, surface and render pass are borrowed and
 * never destroyed here.
 */
#include "gpu/Swapchain.h"

#include "gpu/VulkanContext.h"

#include <iostream>
#include <stdexcept>

VkSurfaceFormatKHR chooseSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats) {
    if (formats.empty()) {
        throw std::runtime_error("Surface reports no formats");
    }
    // The wanted formats form the outer loop so that their order decides, not the surface's. A
    // surface listing R8G8B8A8 before B8G8R8A8, both sRGB-nonlinear, still gets B8G8R8A8. A format
    // paired with another colour space is passed over.
    for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
        for (const VkSurfaceFormatKHR& candidate : formats) {
            if (candidate.format == wanted && candidate.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
                return candidate;
            }
        }
    }
    return formats.front();
}

VkPresentModeKHR choosePresentMode(const std::vector<VkPresentModeKHR>& modes, VkPresentModeKHR preferred) {
    for (VkPresentModeKHR mode : modes) {
        if (mode == preferred) {
            return mode;
        }
    }
    return VK_PRESENT_MODE_FIFO_KHR;
}

uint32_t chooseImageCount(const VkSurfaceCapabilitiesKHR& capabilities) {
    // The extra image lets the application acquire one while the others are queued or on screen. A
    // minimum of 2 with no limit gives 3; a minimum and maximum of 3 stays at 3.
    uint32_t count = capabilities.minImageCount + 1;
    if (capabilities.maxImageCount > 0 && count > capabilities.maxImageCount) {
        count = capabilities.maxImageCount;
    }
    return count;
}

const char* presentModeName(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
        return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR:
        return "mailbox";
    case VK_PRESENT_MODE_FIFO_KHR:
        return "fifo";
    default:
        return "other";
    }
}

Swapchain::Swapchain(VkDevice device, VkPhysicalDevice physicalDevice, VkSurfaceKHR surface,
                     VkRenderPass renderPass, VkPresentModeKHR preferredPresentMode, uint32_t windowWidth,
                     uint32_t windowHeight)
    : m_device(device), m_physicalDevice(physicalDevice), m_surface(surface),
      m_preferredPresentMode(preferredPresentMode) {
    createSwapchain(windowWidth, windowHeight);
    createImageViews();
    createFramebuffers(renderPass);
    std::cout << "Swapchain created (" << m_imageCount << " images)" << std::endl;
}

Swapchain::~Swapchain() {
    destroy();
}

void Swapchain::recreate(VkRenderPass renderPass, uint32_t windowWidth, uint32_t windowHeight) {
    // The old swapchain has to go first: the new one is created with no oldSwapchain, and a
    // surface can't have two active swapchains. If a later step throws, the old images are already
    // gone.
    destroy();
    createSwapchain(windowWidth, windowHeight);
    createImageViews();
    createFramebuffers(renderPass);
    std::cout << "Swapchain recreated (" << m_imageCount << " images)" << std::endl;
}

void Swapchain::release() {
    destroy();
}

void Swapchain::createSwapchain(uint32_t windowWidth, uint32_t windowHeight) {
    // Queried on each build, because the surface's capabilities and transform may have changed
    // since the last one. The preferred present mode is kept in a member so that it is tried again
    // here.
    const SwapchainSupportDetails support = querySwapchainSupport(m_physicalDevice, m_surface);
    m_surfaceFormat = chooseSurfaceFormat(support.formats);
    m_presentMode = choosePresentMode(support.presentModes, m_preferredPresentMode);
    m_extent = {windowWidth, windowHeight};
    m_imageCount = chooseImageCount(support.capabilities);

    const QueueFamilyIndices indices = findQueueFamilies(m_physicalDevice, m_surface);
    const uint32_t familyIndices[] = {indices.graphicsFamily.value_or(0), indices.presentFamily.value_or(0)};

    VkSwapchainCreateInfoKHR createInfo{};
    createInfo.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    createInfo.surface = m_surface;
    createInfo.minImageCount = m_imageCount;
    createInfo.imageFormat = m_surfaceFormat.format;
    createInfo.imageColorSpace = m_surfaceFormat.colorSpace;
    createInfo.imageExtent = m_extent;
    createInfo.imageArrayLayers = 1;
    // A transfer destination too where the surface allows, so tiles drawn 1:1 can be copied in.
    m_transferDst = (support.capabilities.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0;
    createInfo.imageUsage =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (m_transferDst ? VK_IMAGE_USAGE_TRANSFER_DST_BIT : 0);
    // Concurrent sharing lets separate graphics and present families use the images without
    // ownership transfers. It requires distinct family indices, so a single shared family must
    // take the exclusive branch.
    if (familyIndices[0] != familyIndices[1]) {
        createInfo.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
        createInfo.queueFamilyIndexCount = 2;
        createInfo.pQueueFamilyIndices = familyIndices;
    } else {
        createInfo.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    }
    createInfo.preTransform = support.capabilities.currentTransform;
    createInfo.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    createInfo.presentMode = m_presentMode;
    createInfo.clipped = VK_TRUE;
    createInfo.oldSwapchain = VK_NULL_HANDLE;
    if (vkCreateSwapchainKHR(m_device, &createInfo, nullptr, &m_swapchain) != VK_SUCCESS) {
        // destroy() takes a null handle to mean there is nothing to free, so a failed creation
        // must leave it null.
        m_swapchain = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create swapchain");
    }

    // The first call gets the count and the second fills the array. The driver may create more
    // images than the requested minimum, so m_imageCount is overwritten: a request for 3 can yield
    // 4, and the views and framebuffers must cover all 4.
    uint32_t count = 0;
    vkGetSwapchainImagesKHR(m_device, m_swapchain, &count, nullptr);
    m_swapchainImages.resize(count);
    vkGetSwapchainImagesKHR(m_device, m_swapchain, &count, m_swapchainImages.data());
    m_swapchainImages.resize(count);
    m_imageCount = count;

    std::cout << "Present mode: " << presentModeName(m_presentMode) << std::endl;
}

void Swapchain::createImageViews() {
    // Filling with nulls first means that a failure at image 2 of 3 leaves a list destroy() can
    // walk, freeing the first view and skipping the rest.
    m_imageViews.assign(m_swapchainImages.size(), VK_NULL_HANDLE);
    for (size_t i = 0; i < m_swapchainImages.size(); ++i) {
        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.image = m_swapchainImages[i];
        viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = m_surfaceFormat.format;
        viewInfo.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                               VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(m_device, &viewInfo, nullptr, &m_imageViews[i]) != VK_SUCCESS) {
            m_imageViews[i] = VK_NULL_HANDLE;
            throw std::runtime_error("Failed to create image view");
        }
    }
    std::cout << "Image views created" << std::endl;
}

void Swapchain::createFramebuffers(VkRenderPass renderPass) {
    m_framebuffers.assign(m_imageViews.size(), VK_NULL_HANDLE);
    for (size_t i = 0; i < m_imageViews.size(); ++i) {
        VkFramebufferCreateInfo fbInfo{};
        fbInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fbInfo.renderPass = renderPass;
        fbInfo.attachmentCount = 1;
        // The view at index i backs framebuffer i, so the index returned by acquiring an image
        // selects its image, view and framebuffer alike.
        fbInfo.pAttachments = &m_imageViews[i];
        fbInfo.width = m_extent.width;
        fbInfo.height = m_extent.height;
        fbInfo.layers = 1;
        if (vkCreateFramebuffer(m_device, &fbInfo, nullptr, &m_framebuffers[i]) != VK_SUCCESS) {
            m_framebuffers[i] = VK_NULL_HANDLE;
            throw std::runtime_error("Failed to create framebuffer");
        }
    }
    std::cout << "Framebuffers created" << std::endl;
}

void Swapchain::destroy() {
    // Views and framebuffers are made only after a swapchain exists and are freed before it, so a
    // null swapchain means that none are left. This also makes repeated calls harmless.
    if (m_swapchain == VK_NULL_HANDLE) {
        return;
    }
    // Users go before what they use: framebuffers refer to the views, and the views to the
    // swapchain's images.
    for (VkFramebuffer framebuffer : m_framebuffers) {
        if (framebuffer != VK_NULL_HANDLE) {
            vkDestroyFramebuffer(m_device, framebuffer, nullptr);
        }
    }
    m_framebuffers.clear();
    for (VkImageView view : m_imageViews) {
        if (view != VK_NULL_HANDLE) {
            vkDestroyImageView(m_device, view, nullptr);
        }
    }
    m_imageViews.clear();
    // The images belong to the swapchain and are freed with it, so the handles are only forgotten
    // here.
    m_swapchainImages.clear();
    vkDestroySwapchainKHR(m_device, m_swapchain, nullptr);
    m_swapchain = VK_NULL_HANDLE;
}
