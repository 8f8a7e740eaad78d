/*
 * Creates a linear, CPU-writable image through GpuImage, moves it to the general layout and fills
 * it with opaque black. It also picks the byte order such an image needs for a given screen
 * format.
 */
#include "gpu/HostImage.h"

#include "gpu/VulkanUtils.h"

GpuImage createHostImage(VkDevice device, VkPhysicalDevice physicalDevice, VkCommandPool commandPool,
                         VkQueue queue, uint32_t width, uint32_t height, VkFormat format) {
    GpuImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = format;
    desc.tiling = VK_IMAGE_TILING_LINEAR;
    desc.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    desc.memory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    desc.mapped = true;
    desc.sampler = VK_FILTER_NEAREST;
    desc.viewError = "Failed to create decoded image view";
    desc.samplerError = "Failed to create decoded image sampler";
    desc.mapError = "Failed to map decoded image memory";
    GpuImage image = GpuImage::create(device, physicalDevice, desc);
    // The transition from the undefined layout may drop the contents, so it comes before any store.
    transitionImageLayout(device, commandPool, queue, image.image(), format, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_GENERAL);
    // Rows are stepped by rowPitch, which may exceed width * 4. Alpha is byte 3 in both RGBA and
    // BGRA order, so the same stores give opaque black in either, and coherent memory needs no
    // flush.
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.pixels() + y * image.rowPitch();
        for (uint32_t x = 0; x < width; ++x) {
            row[x * 4 + 0] = 0;
            row[x * 4 + 1] = 0;
            row[x * 4 + 2] = 0;
            row[x * 4 + 3] = 255;
        }
    }
    return image;
}

// An image copy moves bytes without reordering channels, hence the matching order for a BGRA
// screen.
VkFormat decodedImageFormatFor(VkFormat screenFormat) {
    return screenFormat == VK_FORMAT_B8G8R8A8_UNORM ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
}
