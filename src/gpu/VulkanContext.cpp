/*
 * Brings up Vulkan for one SDL window and tears it down again. The constructor works in a fixed
 * order, each step needing the one before: instance, surface, physical device, logical device with
 * its queues, command pool. Optional device extensions are probed before the logical device is
 * created, because they can only be enabled at that moment. Failed steps after the instance,
 * normal release and the destructor share destroyHandles, which relies on a null handle meaning
 * "not created".
 */
#include "gpu/VulkanContext.h"

#include <SDL3/SDL_vulkan.h>

#include <cstring>
#include <iostream>
#include <stdexcept>

// Later matches overwrite earlier ones until both members are set. If family 0 does graphics only
// and family 1 does graphics and present, both end up as 1; if family 1 only presents, the result
// is 0 and 1. A device lacking either kind comes back incomplete, which the constructor uses to
// skip it.
QueueFamilyIndices findQueueFamilies(VkPhysicalDevice device, VkSurfaceKHR surface) {
    QueueFamilyIndices indices;
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());

    for (uint32_t i = 0; i < count; ++i) {
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
            indices.graphicsFamily = i;
        }
        VkBool32 presentSupport = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(device, i, surface, &presentSupport);
        if (presentSupport) {
            indices.presentFamily = i;
        }
        if (indices.isComplete()) {
            break;
        }
    }
    return indices;
}

// Each list is asked for twice, first for its length and then for its contents. An empty list
// skips the second query and stays empty for the caller to deal with.
SwapchainSupportDetails querySwapchainSupport(VkPhysicalDevice device, VkSurfaceKHR surface) {
    SwapchainSupportDetails details;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device, surface, &details.capabilities);

    uint32_t formatCount = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(device, surface, &formatCount, nullptr);
    if (formatCount != 0) {
        details.formats.resize(formatCount);
        vkGetPhysicalDeviceSurfaceFormatsKHR(device, surface, &formatCount, details.formats.data());
        // The second call writes back how many entries it filled in, so the resize drops any tail
        // left over if the list has shrunk in between.
        details.formats.resize(formatCount);
    }

    uint32_t modeCount = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(device, surface, &modeCount, nullptr);
    if (modeCount != 0) {
        details.presentModes.resize(modeCount);
        vkGetPhysicalDeviceSurfacePresentModesKHR(device, surface, &modeCount, details.presentModes.data());
        details.presentModes.resize(modeCount);
    }
    return details;
}

// A destructor does not run for an object whose constructor throws, so each failure past the
// instance has to call destroyHandles itself before throwing.
VulkanContext::VulkanContext(SDL_Window* window, const char* appName, uint32_t versionMajor,
                             uint32_t versionMinor, uint32_t versionPatch) {
    Uint32 extensionCount = 0;
    const char* const* extensions = SDL_Vulkan_GetInstanceExtensions(&extensionCount);

    VkApplicationInfo appInfo{};
    appInfo.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    appInfo.pApplicationName = appName;
    // Vulkan's packed version layout: patch in the low 12 bits, minor in the next 10, major above.
    // Version 1.2.3 becomes 4194304 + 8192 + 3 = 4202499. A minor of 1024 or a patch of 4096 would
    // spill into the field above.
    appInfo.applicationVersion = (versionMajor << 22) | (versionMinor << 12) | versionPatch;
    appInfo.pEngineName = nullptr;
    appInfo.engineVersion = 0;
    // Features from core 1.1 on, such as vkGetPhysicalDeviceFeatures2 below, are called without
    // enabling an instance extension.
    appInfo.apiVersion = VK_API_VERSION_1_3;

    VkInstanceCreateInfo createInfo{};
    createInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    createInfo.pApplicationInfo = &appInfo;
    createInfo.enabledExtensionCount = extensionCount;
    createInfo.ppEnabledExtensionNames = extensions;
    if (vkCreateInstance(&createInfo, nullptr, &m_instance) != VK_SUCCESS) {
        m_instance = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create Vulkan instance");
    }

    // The surface has to exist before a GPU is picked, since findQueueFamilies tests each family
    // for presenting to it.
    if (!SDL_Vulkan_CreateSurface(window, m_instance, nullptr, &m_surface)) {
        m_surface = VK_NULL_HANDLE;
        destroyHandles();
        throw std::runtime_error("Failed to create Vulkan surface");
    }

    uint32_t deviceCount = 0;
    vkEnumeratePhysicalDevices(m_instance, &deviceCount, nullptr);
    if (deviceCount == 0) {
        destroyHandles();
        throw std::runtime_error("No Vulkan GPUs found");
    }
    std::vector<VkPhysicalDevice> devices(deviceCount);
    vkEnumeratePhysicalDevices(m_instance, &deviceCount, devices.data());

    // The first device in enumeration order with both queue families wins; there is no ranking by
    // type or speed.
    for (VkPhysicalDevice candidate : devices) {
        QueueFamilyIndices indices = findQueueFamilies(candidate, m_surface);
        if (indices.isComplete()) {
            m_physicalDevice = candidate;
            m_queueIndices = indices;
            break;
        }
    }
    if (m_physicalDevice == VK_NULL_HANDLE) {
        destroyHandles();
        throw std::runtime_error("No suitable GPU found");
    }

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(m_physicalDevice, &properties);
    std::cout << "Selected GPU: " << properties.deviceName << std::endl;

    const uint32_t graphicsFamily = *m_queueIndices.graphicsFamily;
    const uint32_t presentFamily = *m_queueIndices.presentFamily;
    // Vulkan requires each family to appear only once among the queue create infos, so a shared
    // family is listed once.
    std::vector<uint32_t> families{graphicsFamily};
    if (presentFamily != graphicsFamily) {
        families.push_back(presentFamily);
    }
    // The queue infos keep a pointer to this value, so it must stay alive until vkCreateDevice has
    // returned.
    const float priority = 1.0f;
    std::vector<VkDeviceQueueCreateInfo> queueInfos;
    for (uint32_t family : families) {
        VkDeviceQueueCreateInfo queueInfo{};
        queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queueInfo.queueFamilyIndex = family;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        queueInfos.push_back(queueInfo);
    }

    // Host memory import lets the v210 decode read a flow's grains where their publisher wrote them.
    std::vector<const char*> deviceExtensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    uint32_t offeredCount = 0;
    vkEnumerateDeviceExtensionProperties(m_physicalDevice, nullptr, &offeredCount, nullptr);
    std::vector<VkExtensionProperties> offered(offeredCount);
    vkEnumerateDeviceExtensionProperties(m_physicalDevice, nullptr, &offeredCount, offered.data());
    for (const VkExtensionProperties& extension : offered) {
        if (std::strcmp(extension.extensionName, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) == 0) {
            deviceExtensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
            m_hostMemoryImport = true;
        }
        // The flags accumulate with |= because each pass looks at one extension name; a plain
        // assignment would let the next name clear an earlier match.
        m_presentTiming.presentIdExtension |= std::strcmp(extension.extensionName, VK_KHR_PRESENT_ID_EXTENSION_NAME) == 0;
        m_presentTiming.presentWaitExtension |=
            std::strcmp(extension.extensionName, VK_KHR_PRESENT_WAIT_EXTENSION_NAME) == 0;
        m_presentTiming.displayTimingExtension |=
            std::strcmp(extension.extensionName, VK_GOOGLE_DISPLAY_TIMING_EXTENSION_NAME) == 0;
    }
    // The present's own timing, where the device has it: present wait needs present ids, and both
    // their features.
    VkPhysicalDevicePresentWaitFeaturesKHR presentWait{};
    presentWait.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR;
    VkPhysicalDevicePresentIdFeaturesKHR presentId{};
    presentId.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR;
    presentId.pNext = &presentWait;
    // The feature structs belong to these two extensions, so they are queried only when both are
    // offered. One call fills the whole chain, from offeredFeatures through presentId to
    // presentWait.
    if (m_presentTiming.presentIdExtension && m_presentTiming.presentWaitExtension) {
        VkPhysicalDeviceFeatures2 offeredFeatures{};
        offeredFeatures.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        offeredFeatures.pNext = &presentId;
        vkGetPhysicalDeviceFeatures2(m_physicalDevice, &offeredFeatures);
        m_presentTiming.presentIdFeature = presentId.presentId == VK_TRUE;
        m_presentTiming.presentWaitFeature = presentWait.presentWait == VK_TRUE;
    }
    // Must come after all the flags are gathered, as the choice is made from them. Only the
    // extensions of the chosen source are enabled, even when the device offers both kinds.
    m_presentTimeSource = choosePresentTimeSource(m_presentTiming);
    const void* featureChain = nullptr;
    if (m_presentTimeSource == PresentTimeSource::PresentWait) {
        deviceExtensions.push_back(VK_KHR_PRESENT_ID_EXTENSION_NAME);
        deviceExtensions.push_back(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
        // The structs that received the query's answers are reused as the request. Asking for a
        // feature the device lacks makes vkCreateDevice fail, so PresentWait may be chosen only if
        // both features were reported.
        presentId.pNext = &presentWait;
        presentId.presentId = VK_TRUE;
        presentWait.pNext = nullptr;
        presentWait.presentWait = VK_TRUE;
        featureChain = &presentId;
    } else if (m_presentTimeSource == PresentTimeSource::DisplayTiming) {
        deviceExtensions.push_back(VK_GOOGLE_DISPLAY_TIMING_EXTENSION_NAME);
    }
    // No core feature is switched on. Passing this through pEnabledFeatures next to a pNext chain
    // is allowed because the chain holds no VkPhysicalDeviceFeatures2.
    VkPhysicalDeviceFeatures features{};
    VkDeviceCreateInfo deviceInfo{};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.pNext = featureChain;
    deviceInfo.queueCreateInfoCount = static_cast<uint32_t>(queueInfos.size());
    deviceInfo.pQueueCreateInfos = queueInfos.data();
    deviceInfo.enabledExtensionCount = static_cast<uint32_t>(deviceExtensions.size());
    deviceInfo.ppEnabledExtensionNames = deviceExtensions.data();
    deviceInfo.pEnabledFeatures = &features;
    if (vkCreateDevice(m_physicalDevice, &deviceInfo, nullptr, &m_device) != VK_SUCCESS) {
        m_device = VK_NULL_HANDLE;
        destroyHandles();
        throw std::runtime_error("Failed to create logical device");
    }

    std::cout << "Graphics queue: " << graphicsFamily << std::endl;
    std::cout << "Present queue: " << presentFamily << std::endl;
    // One queue was requested per family, so the index is 0. When both families are the same, the
    // two members hold the same queue.
    vkGetDeviceQueue(m_device, graphicsFamily, 0, &m_graphicsQueue);
    vkGetDeviceQueue(m_device, presentFamily, 0, &m_presentQueue);

    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets command buffers be reset and recorded again one by one; without the flag only the pool
    // as a whole could be reset.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    // Command buffers from this pool may be submitted only to queues of the graphics family.
    poolInfo.queueFamilyIndex = graphicsFamily;
    if (vkCreateCommandPool(m_device, &poolInfo, nullptr, &m_commandPool) != VK_SUCCESS) {
        m_commandPool = VK_NULL_HANDLE;
        destroyHandles();
        throw std::runtime_error("Failed to create command pool");
    }
    std::cout << "Vulkan context created" << std::endl;
}

// Has no effect after release, which leaves the handles null. Without release, the caller must
// have made sure that the GPU is idle.
VulkanContext::~VulkanContext() {
    destroyHandles();
}

// Everything else created from the device, such as the swapchain, has to be destroyed before this
// call, because the device goes away here. The null check makes a repeated call harmless.
void VulkanContext::release() {
    if (m_device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(m_device);
    }
    destroyHandles();
}

// Goes in reverse order of creation: the pool needs the device, and the surface needs the
// instance. The null checks let it run on a half-built context, and resetting each handle lets it
// run again. Queues belong to the device and the physical device to the instance, so neither has a
// destroy call.
void VulkanContext::destroyHandles() {
    if (m_device != VK_NULL_HANDLE) {
        if (m_commandPool != VK_NULL_HANDLE) {
            vkDestroyCommandPool(m_device, m_commandPool, nullptr);
            m_commandPool = VK_NULL_HANDLE;
        }
        vkDestroyDevice(m_device, nullptr);
        m_device = VK_NULL_HANDLE;
    }
    if (m_surface != VK_NULL_HANDLE) {
        SDL_Vulkan_DestroySurface(m_instance, m_surface, nullptr);
        m_surface = VK_NULL_HANDLE;
    }
    if (m_instance != VK_NULL_HANDLE) {
        vkDestroyInstance(m_instance, nullptr);
        m_instance = VK_NULL_HANDLE;
    }
}
