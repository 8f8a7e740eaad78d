/*
 * Builds and tears down the owners of a device buffer and of a colour image. Each create() fills a
 * local object step by step, setting its device first, so that an exception partway through lets
 * the destructor run reset() on whatever exists by then. Move assignment empties the target
 * through reset() and then takes over the source's handles, leaving the source empty. An image may
 * carry a staging buffer, which is itself a GpuBuffer and follows the same rules.
 */
#include "gpu/GpuImage.h"

#include "gpu/VulkanUtils.h"

#include <stdexcept>

GpuBuffer GpuBuffer::create(VkDevice device, VkPhysicalDevice physicalDevice, VkDeviceSize size,
                            VkBufferUsageFlags usage, VkMemoryPropertyFlags properties, const char* mapError) {
    GpuBuffer made;
    made.m_device = device;
    made.m_size = size;
    createBuffer(device, physicalDevice, size, usage, properties, made.m_buffer, made.m_memory);
    // A null mapError means no mapping is wanted. On failure m_mapped is nulled before the throw,
    // because reset() takes a non-null pointer as proof that the memory is mapped and would unmap
    // it.
    if (mapError != nullptr && vkMapMemory(device, made.m_memory, 0, size, 0, &made.m_mapped) != VK_SUCCESS) {
        made.m_mapped = nullptr;
        throw std::runtime_error(mapError);
    }
    return made;
}

GpuBuffer& GpuBuffer::operator=(GpuBuffer&& other) noexcept {
    // Without this test a self-move would destroy the handles in reset() and then keep nothing.
    if (this != &other) {
        reset();
        m_device = std::exchange(other.m_device, VK_NULL_HANDLE);
        m_buffer = std::exchange(other.m_buffer, VK_NULL_HANDLE);
        m_memory = std::exchange(other.m_memory, VK_NULL_HANDLE);
        m_mapped = std::exchange(other.m_mapped, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void GpuBuffer::reset() noexcept {
    // A buffer missing after a partial create() is no problem, since Vulkan ignores null handles
    // in destroy and free calls. Clearing every member below makes a second call do nothing.
    if (m_device != VK_NULL_HANDLE) {
        if (m_mapped != nullptr) {
            vkUnmapMemory(m_device, m_memory);
        }
        vkDestroyBuffer(m_device, m_buffer, nullptr);
        vkFreeMemory(m_device, m_memory, nullptr);
    }
    m_device = VK_NULL_HANDLE;
    m_buffer = VK_NULL_HANDLE;
    m_memory = VK_NULL_HANDLE;
    m_mapped = nullptr;
    m_size = 0;
}

GpuImage GpuImage::create(VkDevice device, VkPhysicalDevice physicalDevice, const GpuImageDesc& desc) {
    GpuImage made;
    made.m_device = device;
    made.m_width = desc.width;
    made.m_height = desc.height;
    made.m_format = desc.format;
    if (desc.stagingBytes > 0) {
        made.m_staging = GpuBuffer::create(device, physicalDevice, desc.stagingBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                           desc.stagingMapError);
    }
    createImage(device, physicalDevice, desc.width, desc.height, desc.format, desc.tiling, desc.usage, desc.memory,
                made.m_image, made.m_memory);
    // Asking for a subresource layout needs an image of linear tiling, and mapping needs
    // host-visible memory, so a caller setting mapped must choose both. The driver may pad rows:
    // with 100 pixels of 4 bytes and a rowPitch of 512, row 2 starts at byte 1024, not 800.
    if (desc.mapped) {
        VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(device, made.m_image, &subresource, &layout);
        // Mapped into a local first, so m_pixels stays null if the call fails and reset() will not
        // unmap.
        void* mapped = nullptr;
        if (vkMapMemory(device, made.m_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
            throw std::runtime_error(desc.mapError);
        }
        made.m_pixels = static_cast<uint8_t*>(mapped) + layout.offset;
        made.m_rowPitch = static_cast<size_t>(layout.rowPitch);
    }
    if (createColorImageView(device, made.m_image, made.m_view, desc.format) != VK_SUCCESS) {
        throw std::runtime_error(desc.viewError);
    }
    if (desc.sampler && createTileSampler(device, made.m_sampler, *desc.sampler) != VK_SUCCESS) {
        throw std::runtime_error(desc.samplerError);
    }
    return made;
}

GpuImage& GpuImage::operator=(GpuImage&& other) noexcept {
    if (this != &other) {
        reset();
        m_device = std::exchange(other.m_device, VK_NULL_HANDLE);
        m_image = std::exchange(other.m_image, VK_NULL_HANDLE);
        m_memory = std::exchange(other.m_memory, VK_NULL_HANDLE);
        m_view = std::exchange(other.m_view, VK_NULL_HANDLE);
        m_sampler = std::exchange(other.m_sampler, VK_NULL_HANDLE);
        m_pixels = std::exchange(other.m_pixels, nullptr);
        m_rowPitch = std::exchange(other.m_rowPitch, 0);
        m_width = std::exchange(other.m_width, 0);
        m_height = std::exchange(other.m_height, 0);
        m_format = std::exchange(other.m_format, VK_FORMAT_UNDEFINED);
        m_staging = std::move(other.m_staging);
    }
    return *this;
}

void GpuImage::reset() noexcept {
    // The view goes before the image it refers to, and the memory is freed last, once nothing is
    // bound to it.
    if (m_device != VK_NULL_HANDLE) {
        vkDestroySampler(m_device, m_sampler, nullptr);
        vkDestroyImageView(m_device, m_view, nullptr);
        vkDestroyImage(m_device, m_image, nullptr);
        if (m_pixels != nullptr) {
            vkUnmapMemory(m_device, m_memory);
        }
        vkFreeMemory(m_device, m_memory, nullptr);
    }
    m_staging.reset();
    m_device = VK_NULL_HANDLE;
    m_image = VK_NULL_HANDLE;
    m_memory = VK_NULL_HANDLE;
    m_view = VK_NULL_HANDLE;
    m_sampler = VK_NULL_HANDLE;
    m_pixels = nullptr;
    m_rowPitch = 0;
    m_width = 0;
    m_height = 0;
    m_format = VK_FORMAT_UNDEFINED;
}
