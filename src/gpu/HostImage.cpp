/*
 * Creates and destroys an image whose pixels the CPU writes directly through a mapped pointer
 * while the GPU samples or copies from it. Creation runs in a fixed order: image and memory, row
 * pitch, mapping, layout transition, black fill, then view and sampler. Handles go straight into
 * the caller's struct, which lets destroyHostImage clean up after a throw at a later step.
 */
#include "gpu/HostImage.h"

#include "gpu/VulkanUtils.h"

#include <cstring>
#include <stdexcept>

void createHostImage(VkDevice device, VkPhysicalDevice physicalDevice, VkCommandPool commandPool,
                     VkQueue queue, uint32_t width, uint32_t height, HostImage& image, VkFormat format) {
    createImage(device, physicalDevice, width, height, format, VK_IMAGE_TILING_LINEAR,
                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, image.image,
                image.memory);
    image.width = width;
    image.height = height;
    image.format = format;
    VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout{};
    // The driver chooses the row spacing of a linear image, so it has to be asked. A 100-pixel row
    // holds 400 bytes, yet rowPitch may be larger, and stepping by width * 4 would then skew the
    // picture.
    vkGetImageSubresourceLayout(device, image.image, &subresource, &layout);
    image.rowPitch = static_cast<size_t>(layout.rowPitch);
    void* mapped = nullptr;
    if (vkMapMemory(device, image.memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
        throw std::runtime_error("Failed to map decoded image memory");
    }
    // The transition from the undefined layout may drop the contents, so it comes before any store.
    transitionImageLayout(device, commandPool, queue, image.image, format, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_GENERAL);
    image.pixels = static_cast<uint8_t*>(mapped) + layout.offset;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image.pixels + y * image.rowPitch;
        for (uint32_t x = 0; x < width; ++x) {
            // Byte 3 is alpha in both supported formats and the colour bytes are all zero, so one
            // fill gives opaque black for either.
            row[x * 4 + 0] = 0;
            row[x * 4 + 1] = 0;
            row[x * 4 + 2] = 0;
            row[x * 4 + 3] = 255;
        }
    }
    if (createColorImageView(device, image.image, image.view, format) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create decoded image view");
    }
    if (createTileSampler(device, image.sampler, VK_FILTER_NEAREST) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create decoded image sampler");
    }
}

void destroyHostImage(VkDevice device, HostImage& image) {
    vkDestroySampler(device, image.sampler, nullptr);
    vkDestroyImageView(device, image.view, nullptr);
    vkDestroyImage(device, image.image, nullptr);
    // Unmapping is valid only for mapped memory, and a non-null pixels proves the mapping. If the
    // transition threw before pixels was set, freeing the memory ends the mapping implicitly.
    if (image.pixels != nullptr) {
        vkUnmapMemory(device, image.memory);
    }
    vkFreeMemory(device, image.memory, nullptr);
    image = HostImage{};
}

VkFormat decodedImageFormatFor(VkFormat screenFormat) {
    return screenFormat == VK_FORMAT_B8G8R8A8_UNORM ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
}

