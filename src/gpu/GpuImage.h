// GpuImage: the one owner of a 2D colour image on the device — the image, its memory, a view, and
// where asked a sampler, a mapping of host-visible memory for the image's whole life, and a mapped
// staging buffer it is uploaded from. GpuBuffer is the same for a buffer and its memory (mapped
// where asked), DeviceHandle for a single handle made from the device (a framebuffer, a descriptor
// pool). Each frees what it holds when it goes or is assigned over, is movable and not copyable;
// whoever drops one guarantees the GPU no longer uses it (after the frame fence, or the device idle).
// Creation throws std::runtime_error with a fixed text naming the step (the caller names its view,
// sampler and mapping); what was made by then is freed on the way out.
//
//     GpuImage picture = GpuImage::create(device, physicalDevice,
//                                         {.width = w, .height = h, .usage = SAMPLED | STORAGE,
//                                          .sampler = VK_FILTER_LINEAR, .viewError = "..."});
//     transitionImageLayout(..., picture.image(), ...);   // layouts stay the caller's business
//     updateSampledImageDescriptorSet(device, set, picture.view(), picture.sampler(), layout);
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

// A VkDevice-made handle destroyed with destroy(device, handle, nullptr).
template <typename Handle, void (*Destroy)(VkDevice, Handle, const VkAllocationCallbacks*)>
class DeviceHandle {
public:
    DeviceHandle() = default;
    DeviceHandle(VkDevice device, Handle handle) : m_device(device), m_handle(handle) {}
    ~DeviceHandle() { reset(); }
    DeviceHandle(DeviceHandle&& other) noexcept
        : m_device(std::exchange(other.m_device, VK_NULL_HANDLE)),
          m_handle(std::exchange(other.m_handle, VK_NULL_HANDLE)) {}
    DeviceHandle& operator=(DeviceHandle&& other) noexcept {
        if (this != &other) {
            reset();
            m_device = std::exchange(other.m_device, VK_NULL_HANDLE);
            m_handle = std::exchange(other.m_handle, VK_NULL_HANDLE);
        }
        return *this;
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    Handle get() const { return m_handle; }
    const Handle* address() const { return &m_handle; } // for the Vulkan calls that take arrays
    void reset() noexcept {
        if (m_handle != VK_NULL_HANDLE) {
            Destroy(m_device, m_handle, nullptr);
        }
        m_device = VK_NULL_HANDLE;
        m_handle = VK_NULL_HANDLE;
    }

private:
    VkDevice m_device = VK_NULL_HANDLE;
    Handle m_handle = VK_NULL_HANDLE;
};

using UniqueFramebuffer = DeviceHandle<VkFramebuffer, vkDestroyFramebuffer>;
using UniqueDescriptorPool = DeviceHandle<VkDescriptorPool, vkDestroyDescriptorPool>; // frees its sets

class GpuBuffer {
public:
    // One allocation of memory with properties; mapError set: host-visible memory mapped whole
    // (the text thrown when the map fails).
    static GpuBuffer create(VkDevice device, VkPhysicalDevice physicalDevice, VkDeviceSize size,
                            VkBufferUsageFlags usage, VkMemoryPropertyFlags properties,
                            const char* mapError = nullptr);
    GpuBuffer() = default;
    ~GpuBuffer() { reset(); }
    GpuBuffer(GpuBuffer&& other) noexcept { *this = std::move(other); }
    GpuBuffer& operator=(GpuBuffer&& other) noexcept;
    GpuBuffer(const GpuBuffer&) = delete;
    GpuBuffer& operator=(const GpuBuffer&) = delete;

    explicit operator bool() const { return m_buffer != VK_NULL_HANDLE; }
    VkBuffer buffer() const { return m_buffer; }
    VkDeviceSize size() const { return m_size; }
    void* mapped() const { return m_mapped; } // null unless mapped
    void reset() noexcept;

private:
    VkDevice m_device = VK_NULL_HANDLE;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    void* m_mapped = nullptr;
    VkDeviceSize m_size = 0;
};

struct GpuImageDesc {
    uint32_t width = 0;
    uint32_t height = 0;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
    VkImageUsageFlags usage = 0;
    VkMemoryPropertyFlags memory = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    std::optional<VkFilter> sampler; // unset: no sampler
    bool mapped = false;             // host-visible memory, mapped whole; pixels() at subresource 0
    VkDeviceSize stagingBytes = 0;   // a mapped host-coherent transfer source of this size, 0: none
    const char* viewError = "Failed to create image view";
    const char* samplerError = "Failed to create sampler";
    const char* mapError = "Failed to map image memory";
    const char* stagingMapError = "Failed to map staging buffer memory";
};

class GpuImage {
public:
    static GpuImage create(VkDevice device, VkPhysicalDevice physicalDevice, const GpuImageDesc& desc);
    GpuImage() = default;
    ~GpuImage() { reset(); }
    GpuImage(GpuImage&& other) noexcept { *this = std::move(other); }
    GpuImage& operator=(GpuImage&& other) noexcept;
    GpuImage(const GpuImage&) = delete;
    GpuImage& operator=(const GpuImage&) = delete;

    explicit operator bool() const { return m_image != VK_NULL_HANDLE; }
    VkImage image() const { return m_image; }
    VkImageView view() const { return m_view; }
    VkSampler sampler() const { return m_sampler; }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    VkFormat format() const { return m_format; }
    // Mapped images: row y at pixels() + y * rowPitch(); null otherwise.
    uint8_t* pixels() const { return m_pixels; }
    size_t rowPitch() const { return m_rowPitch; }
    const GpuBuffer& staging() const { return m_staging; }
    void reset() noexcept;

private:
    VkDevice m_device = VK_NULL_HANDLE;
    VkImage m_image = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    VkImageView m_view = VK_NULL_HANDLE;
    VkSampler m_sampler = VK_NULL_HANDLE;
    uint8_t* m_pixels = nullptr;
    size_t m_rowPitch = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    VkFormat m_format = VK_FORMAT_UNDEFINED;
    GpuBuffer m_staging;
};
