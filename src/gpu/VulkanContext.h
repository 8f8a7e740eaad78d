// VulkanContext: the Vulkan objects that live for the whole run — instance, window surface, the
// chosen physical device, the logical device with its graphics and present queues, and the one
// command pool every command buffer of the program comes from. Built right after the SDL window,
// released last. No validation layers, no debug messenger, no user device choice.
#pragma once

#include "gpu/PresentTiming.h"

#include <SDL3/SDL.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>
#include <vector>

struct QueueFamilyIndices {
    std::optional<uint32_t> graphicsFamily; // graphics, transfers and compute
    std::optional<uint32_t> presentFamily;
    bool isComplete() const { return graphicsFamily.has_value() && presentFamily.has_value(); }
};

struct SwapchainSupportDetails {
    VkSurfaceCapabilitiesKHR capabilities{};
    std::vector<VkSurfaceFormatKHR> formats;     // driver order; may be empty
    std::vector<VkPresentModeKHR> presentModes;  // driver order; may be empty
};

// Scans families upward; both members come from the family where the scan stops, when it qualifies.
QueueFamilyIndices findQueueFamilies(VkPhysicalDevice device, VkSurfaceKHR surface);
// What the surface offers on this device; query results are taken as reported.
SwapchainSupportDetails querySwapchainSupport(VkPhysicalDevice device, VkSurfaceKHR surface);

class VulkanContext {
public:
    // Creates everything or throws std::runtime_error after destroying what it had made.
    VulkanContext(SDL_Window* window, const char* appName, uint32_t versionMajor, uint32_t versionMinor,
                  uint32_t versionPatch);
    ~VulkanContext(); // destroys what is left, without waiting for the device
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    // Waits for the device, then destroys everything; later calls do nothing.
    void release();

    VkDevice device() const { return m_device; }
    VkPhysicalDevice physicalDevice() const { return m_physicalDevice; }
    VkInstance instance() const { return m_instance; }
    VkSurfaceKHR surface() const { return m_surface; }
    VkQueue graphicsQueue() const { return m_graphicsQueue; }
    VkQueue presentQueue() const { return m_presentQueue; }
    VkCommandPool commandPool() const { return m_commandPool; }
    const QueueFamilyIndices& queueIndices() const { return m_queueIndices; }
    // The device was created with VK_EXT_external_memory_host (enabled wherever it is offered).
    bool hostMemoryImport() const { return m_hostMemoryImport; }
    // Whether the device offers present timing of its own, and the source of present times chosen
    // from it (its extensions and features enabled).
    bool offersPresentWait() const { return m_presentTiming.presentWaitExtension; }
    bool offersDisplayTiming() const { return m_presentTiming.displayTimingExtension; }
    PresentTimeSource presentTimeSource() const { return m_presentTimeSource; }

private:
    void destroyHandles();

    VkInstance m_instance = VK_NULL_HANDLE;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    VkPhysicalDevice m_physicalDevice = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_graphicsQueue = VK_NULL_HANDLE;
    VkQueue m_presentQueue = VK_NULL_HANDLE;
    VkCommandPool m_commandPool = VK_NULL_HANDLE;
    QueueFamilyIndices m_queueIndices;
    bool m_hostMemoryImport = false;
    PresentTimingSupport m_presentTiming;
    PresentTimeSource m_presentTimeSource = PresentTimeSource::AcquireAfterPresent;
};
