/*
 * Moves CPU pictures into a sampled GPU image through a staging buffer that stays mapped. Creation
 * does the first upload itself; after that each new picture takes two steps, copying the pixels
 * into the staging memory and then recording the transfer into a command buffer. Both uploads
 * leave the image in the shader-read layout, which the descriptor set names and the next recorded
 * upload expects to start from.
 */
#include "gpu/FeedTexture.h"

#include "gpu/VulkanUtils.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// A frame shorter than the staging buffer must not be read past its end; the rest stays black.
void copyPixels(void* destination, const VideoFrame& frame, VkDeviceSize imageSize) {
    // A frame longer than the buffer is cut at imageSize, and a shorter one has the remainder
    // zeroed, so no pixels of an earlier picture survive in the staging memory.
    const size_t wanted = static_cast<size_t>(imageSize);
    const size_t available = std::min(wanted, frame.pixels.size() * sizeof(uint32_t));
    std::memcpy(destination, frame.pixels.data(), available);
    std::memset(static_cast<char*>(destination) + available, 0, wanted - available);
}

}  // namespace

void createFeedTexture(VkDevice device, VkPhysicalDevice physicalDevice, VkCommandPool commandPool,
                       VkQueue graphicsQueue, const VideoFrame& initialFrame, VkDeviceSize imageSize,
                       FeedTexture& texture) {
    // Host-coherent memory makes later writes through mappedData visible to the device without an
    // explicit flush.
    createBuffer(device, physicalDevice, imageSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, texture.stagingBuffer,
                 texture.stagingBufferMemory);
    if (vkMapMemory(device, texture.stagingBufferMemory, 0, imageSize, 0, &texture.mappedData) != VK_SUCCESS) {
        // destroyFeedTexture unmaps only when this pointer is set, so a failed map must leave it
        // null.
        texture.mappedData = nullptr;
        throw std::runtime_error("Failed to map staging buffer memory");
    }
    copyPixels(texture.mappedData, initialFrame, imageSize);

    createImage(device, physicalDevice, initialFrame.width, initialFrame.height, VK_FORMAT_R8G8B8A8_UNORM,
                VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, texture.image, texture.imageMemory);
    // The undefined old layout lets the driver discard the contents, which is fine for an image
    // that holds nothing yet. The copy needs the transfer layout, and sampling needs the one set
    // after it.
    transitionImageLayout(device, commandPool, graphicsQueue, texture.image, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    copyBufferToImage(device, commandPool, graphicsQueue, texture.stagingBuffer, texture.image, initialFrame.width,
                      initialFrame.height);
    transitionImageLayout(device, commandPool, graphicsQueue, texture.image, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

    if (createColorImageView(device, texture.image, texture.imageView) != VK_SUCCESS) {
        // What was created so far stays in texture when this throws, for the caller to hand to
        // destroyFeedTexture.
        throw std::runtime_error("Failed to create texture image view");
    }
    if (createTileSampler(device, texture.sampler) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create texture sampler");
    }
}

void updateSampledImageDescriptorSet(VkDevice device, VkDescriptorSet descriptorSet, VkImageView imageView,
                                     VkSampler sampler, VkImageLayout imageLayout) {
    // A local is enough here, as vkUpdateDescriptorSets reads the structures before it returns.
    // The set itself must not be in use by pending GPU work.
    VkDescriptorImageInfo imageInfo{sampler, imageView, imageLayout};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = descriptorSet;
    write.dstBinding = 0;
    write.dstArrayElement = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &imageInfo;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

void updateFeedDescriptorSet(VkDevice device, const FeedTexture& texture) {
    updateSampledImageDescriptorSet(device, texture.descriptorSet, texture.imageView, texture.sampler,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

void copyFrameToFeedTextureStaging(const VideoFrame& frame, VkDeviceSize imageSize, FeedTexture& texture) {
    // This changes only the staging memory; the image keeps its old picture until commands from
    // recordFeedTextureUpload have run.
    copyPixels(texture.mappedData, frame, imageSize);
}

void recordFeedTextureUpload(VkCommandBuffer commandBuffer, const FeedTexture& texture, uint32_t width,
                             uint32_t height) {
    // Record this outside a render pass, where Vulkan does not allow buffer-to-image copies. The
    // old layout given here must be the real one, so the image has to come from createFeedTexture
    // first.
    recordImageLayoutTransition(commandBuffer, texture.image, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    recordCopyBufferToImage(commandBuffer, texture.stagingBuffer, texture.image, width, height);
    recordImageLayoutTransition(commandBuffer, texture.image, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

void destroyFeedTexture(VkDevice device, FeedTexture& texture) {
    // Vulkan ignores null handles in destroy and free calls, so a half-built texture needs no
    // checks here. The handles are not reset afterwards.
    vkDestroySampler(device, texture.sampler, nullptr);
    vkDestroyImageView(device, texture.imageView, nullptr);
    vkDestroyImage(device, texture.image, nullptr);
    vkFreeMemory(device, texture.imageMemory, nullptr);
    // Unlike the destroy calls, unmapping is valid only for memory that is currently mapped.
    if (texture.mappedData != nullptr) {
        vkUnmapMemory(device, texture.stagingBufferMemory);
    }
    vkDestroyBuffer(device, texture.stagingBuffer, nullptr);
    vkFreeMemory(device, texture.stagingBufferMemory, nullptr);
}
