// A Vulkan device without a window (lavapipe here): the first device with a graphics queue, its
// queue and a resettable command pool, like the viewer's context. For the GPU tests, which share
// one per suite or wrap it in the HeadlessVulkan fixture, and for the GPU benchmarks.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// All switches are off by default, as the HeadlessVulkan fixture uses them: create() then asks
// only for a graphics queue and the surface and swapchain extensions.
struct HeadlessVulkanOptions {
    // The Khronos validation layer when it is installed, its errors collected in validationErrors,
    // so invalid use of the API fails the tests instead of passing by luck.
    bool validation = false;
    // The queue family must do compute too, and maintenance4 is on: glslc's Vulkan 1.3 target emits
    // SPIR-V 1.6, which declares the work-group size with LocalSizeId, and that needs it (every
    // Vulkan 1.3 device has it).
    bool compute = false;
    // VK_EXT_external_memory_host, where the device offers it (importsHostMemory says whether).
    bool hostImport = false;
};

// Plain handles with no destructor: whoever calls create() must call release(), also after a
// failed create(), since the handles made before the failing step are still held. The object must
// stay at the same address while the instance lives, because the debug callback holds a pointer to
// validationErrors.
struct HeadlessVulkanDevice {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    // Left alone by release(), so a test can read it after teardown and see the errors that
    // destroying the device and the instance raised.
    std::vector<std::string> validationErrors;
    std::string setupError; // the step that failed when create() returns false
    // Set only when the extension was both asked for and offered, so a test can skip itself on a
    // device without it.
    bool importsHostMemory = false;

    // Builds from the instance down to the command pool, each step using the handle made before
    // it. The first step that fails stores its name through failed() and ends the call.
    bool create(const HeadlessVulkanOptions& options = {}) {
        const char* layer = "VK_LAYER_KHRONOS_validation";
        // A missing layer is no error: creation carries on without it, and validationErrors stays
        // empty.
        const bool validation = options.validation && hasLayer(layer);

        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        // Version 1.3 is what makes the maintenance4 feature struct further down part of the core
        // API.
        app.apiVersion = VK_API_VERSION_1_3;
        VkDebugUtilsMessengerCreateInfoEXT messengerInfo{};
        messengerInfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        messengerInfo.messageType =
            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        messengerInfo.pfnUserCallback = collectValidationErrors;
        messengerInfo.pUserData = &validationErrors;
        VkInstanceCreateInfo instanceInfo{};
        instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        instanceInfo.pApplicationInfo = &app;
        // The swapchain device extension below depends on the surface one.
        std::vector<const char*> instanceExtensions = {VK_KHR_SURFACE_EXTENSION_NAME};
        if (validation) {
            // Chaining the messenger here covers vkCreateInstance and vkDestroyInstance
            // themselves, which the separate messenger can't see because it exists only between
            // the two.
            instanceInfo.pNext = &messengerInfo;
            instanceInfo.enabledLayerCount = 1;
            instanceInfo.ppEnabledLayerNames = &layer;
            instanceExtensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        }
        // Count and pointer are taken after the last push_back, which may move the vector's
        // storage.
        instanceInfo.enabledExtensionCount = static_cast<uint32_t>(instanceExtensions.size());
        instanceInfo.ppEnabledExtensionNames = instanceExtensions.data();
        if (vkCreateInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS) {
            return failed("vkCreateInstance failed");
        }
        if (validation) {
            // An extension function has to be looked up through the instance. If the lookup gives
            // null, messenger stays null and release() skips it.
            auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
            if (createMessenger != nullptr) {
                createMessenger(instance, &messengerInfo, nullptr, &messenger);
            }
        }

        uint32_t count = 0;
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        if (count == 0) {
            return failed("no Vulkan device");
        }
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
        // With compute this is graphics (1) | compute (2) = 3. A family with flags 2 gives 2 & 3 =
        // 2 and is passed over; one with flags 7 gives 3 and is taken. Both bits must be in one
        // family because a single queue does all the work.
        const VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | (options.compute ? VK_QUEUE_COMPUTE_BIT : 0);
        for (VkPhysicalDevice candidate : devices) {
            uint32_t familyCount = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(candidate, &familyCount, nullptr);
            std::vector<VkQueueFamilyProperties> families(familyCount);
            vkGetPhysicalDeviceQueueFamilyProperties(candidate, &familyCount, families.data());
            // The null check makes the first match win, in device order and then family order;
            // later devices are still queried but can't replace it.
            for (uint32_t i = 0; i < familyCount && physicalDevice == VK_NULL_HANDLE; ++i) {
                if ((families[i].queueFlags & wanted) == wanted) {
                    physicalDevice = candidate;
                    queueFamily = i;
                }
            }
        }
        if (physicalDevice == VK_NULL_HANDLE) {
            return failed(options.compute ? "no queue family with graphics and compute"
                                          : "no device with a graphics queue");
        }

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queueInfo{};
        queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queueInfo.queueFamilyIndex = queueFamily;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        // The tile render pass ends in the present layout, which needs the swapchain extension.
        std::vector<const char*> extensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
        // hasDeviceExtension() asks about physicalDevice, so this must come after the device was
        // picked. Enabling an extension the device lacks would make vkCreateDevice fail.
        if (options.hostImport && hasDeviceExtension(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME)) {
            extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
            importsHostMemory = true;
        }
        VkPhysicalDeviceVulkan13Features vulkan13{};
        vulkan13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        vulkan13.maintenance4 = VK_TRUE;
        VkDeviceCreateInfo deviceInfo{};
        deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        // Without compute no feature struct is chained, so maintenance4 is neither requested nor
        // needed from the device.
        deviceInfo.pNext = options.compute ? &vulkan13 : nullptr;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        deviceInfo.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        deviceInfo.ppEnabledExtensionNames = extensions.data();
        if (vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) != VK_SUCCESS) {
            return failed("vkCreateDevice failed");
        }
        vkGetDeviceQueue(device, queueFamily, 0, &queue);

        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Lets a command buffer be reset on its own, instead of only with the whole pool.
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        poolInfo.queueFamilyIndex = queueFamily;
        if (vkCreateCommandPool(device, &poolInfo, nullptr, &commandPool) != VK_SUCCESS) {
            return failed("vkCreateCommandPool failed");
        }
        return true;
    }

    // Destroys in the reverse order of creation and skips a null device, messenger or instance, so
    // it also cleans up after a create() that stopped halfway. The handles aren't reset to null,
    // so call it once per create().
    void release() {
        if (device != VK_NULL_HANDLE) {
            // Command buffers still running on the queue must finish before their pool may be
            // destroyed.
            vkDeviceWaitIdle(device);
            // This also frees the command buffers allocated from the pool. A null pool, left when
            // its creation failed, is allowed and ignored.
            vkDestroyCommandPool(device, commandPool, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        // The messenger belongs to the instance and must go before it, but after the device, so
        // that errors from destroying the device are still collected.
        if (messenger != VK_NULL_HANDLE) {
            auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            destroyMessenger(instance, messenger, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }

    VkPhysicalDeviceMemoryProperties memoryProperties() const {
        VkPhysicalDeviceMemoryProperties props{};
        vkGetPhysicalDeviceMemoryProperties(physicalDevice, &props);
        return props;
    }

    // Needs physicalDevice to be set. The first call gets the count and the second fills the list;
    // with no extensions the loop doesn't run and the answer is false.
    bool hasDeviceExtension(const char* name) const {
        uint32_t count = 0;
        vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, nullptr);
        std::vector<VkExtensionProperties> extensions(count);
        vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, extensions.data());
        for (const VkExtensionProperties& extension : extensions) {
            if (std::strcmp(extension.extensionName, name) == 0) {
                return true;
            }
        }
        return false;
    }

    // Static and free of any handle, since create() asks before there is an instance.
    static bool hasLayer(const char* name) {
        uint32_t count = 0;
        vkEnumerateInstanceLayerProperties(&count, nullptr);
        std::vector<VkLayerProperties> layers(count);
        vkEnumerateInstanceLayerProperties(&count, layers.data());
        for (const VkLayerProperties& layer : layers) {
            if (std::strcmp(layer.layerName, name) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    // Returns false so that create() can record the step and leave in one statement.
    bool failed(const char* step) {
        setupError = step;
        return false;
    }

    static VKAPI_ATTR VkBool32 VKAPI_CALL collectValidationErrors(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                                  VkDebugUtilsMessageTypeFlagsEXT,
                                                                  const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                                  void* userData) {
        if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
            static_cast<std::vector<std::string>*>(userData)->push_back(data->pMessage);
        }
        // False lets the Vulkan call that raised the message go on as usual; true would make it
        // abort with a validation error.
        return VK_FALSE;
    }
};
