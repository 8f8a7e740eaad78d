/*
 * Uploads CPU pixels to a sampled image through one mapped staging buffer. Creation does a first
 * upload through the given queue. Later frames take two steps: copyFrameToFeedTextureStaging fills
 * the buffer, then recordFeedTextureUpload adds the copy to the caller's command buffer. As the
 * buffer is shared by successive uploads, it must not be rewritten while the GPU may still read
 * it. The descriptor set is written separately, once the image exists.
 */
#include "gpu/FeedTexture.h"

#include "gpu/VulkanUtils.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// A frame shorter than the staging buffer must not be read past its end; the rest stays black.
void copyPixels(void* destination, const VideoFrame& frame, VkDeviceSize imageSize) {
    const size_t wanted = static_cast<size_t>(imageSize);
    // For a 2 x 2 frame imageSize is 16; with only 3 pixels present, 12 bytes are copied and the
    // last 4 zeroed. A longer frame is cut at imageSize.
    const size_t available = std::min(wanted, frame.pixels.size() * sizeof(uint32_t));
    std::memcpy(destination, frame.pixels.data(), available);
    std::memset(static_cast<char*>(destination) + available, 0, wanted - available);
}

}  // namespace

void createFeedTexture(VkDevice device, VkPhysicalDevice physicalDevice, VkCommandPool commandPool,
                       VkQueue graphicsQueue, const VideoFrame& initialFrame, VkDeviceSize imageSize,
                       FeedTexture& texture) {
    GpuImageDesc desc;
    desc.width = initialFrame.width;
    desc.height = initialFrame.height;
    // Transfer destination for the copies from staging, sampled for the shader that draws the
    // tile.
    desc.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    desc.sampler = VK_FILTER_LINEAR;
    desc.stagingBytes = imageSize;
    desc.viewError = "Failed to create texture image view";
    desc.samplerError = "Failed to create texture sampler";
    // Only the image is replaced here; texture.descriptorSet keeps its value, so
    // updateFeedDescriptorSet must follow before the tile is drawn.
    texture.image = GpuImage::create(device, physicalDevice, desc);
    const GpuImage& image = texture.image;
    copyPixels(image.staging().mapped(), initialFrame, imageSize);
    // UNDEFINED lets the driver discard the old contents, which is fine for a new image about to
    // be filled whole.
    transitionImageLayout(device, commandPool, graphicsQueue, image.image(), VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    copyBufferToImage(device, commandPool, graphicsQueue, image.staging().buffer(), image.image(), initialFrame.width,
                      initialFrame.height);
    transitionImageLayout(device, commandPool, graphicsQueue, image.image(), VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

void updateSampledImageDescriptorSet(VkDevice device, VkDescriptorSet descriptorSet, VkImageView imageView,
                                     VkSampler sampler, VkImageLayout imageLayout) {
    VkDescriptorImageInfo imageInfo{sampler, imageView, imageLayout};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = descriptorSet;
    // Binding 0 and the combined image sampler type must match the set layout the tile pipeline
    // uses. The set must not be in use by pending GPU work while it is written, unless its layout
    // allows that.
    write.dstBinding = 0;
    write.dstArrayElement = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &imageInfo;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

void updateFeedDescriptorSet(VkDevice device, const FeedTexture& texture) {
    // Names the layout that creation and each recorded upload leave the image in; change them
    // together.
    updateSampledImageDescriptorSet(device, texture.descriptorSet, texture.image.view(), texture.image.sampler(),
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

void copyFrameToFeedTextureStaging(const VideoFrame& frame, VkDeviceSize imageSize, FeedTexture& texture) {
    copyPixels(texture.image.staging().mapped(), frame, imageSize);
}

void recordFeedTextureUpload(VkCommandBuffer commandBuffer, const FeedTexture& texture, uint32_t width,
                             uint32_t height) {
    const VkImage image = texture.image.image();
    // Starts from the shader-read layout, not UNDEFINED, so createFeedTexture must have run first.
    // Vulkan allows the buffer copy only outside a render pass, so record this before one begins.
    recordImageLayoutTransition(commandBuffer, image, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    recordCopyBufferToImage(commandBuffer, texture.image.staging().buffer(), image, width, height);
    recordImageLayoutTransition(commandBuffer, image, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

void destroyFeedTexture(VkDevice, FeedTexture& texture) {
    // Also clears the descriptorSet handle without freeing the set, so a caller that frees it
    // singly must do so first or keep its own copy.
    texture = FeedTexture{};
}
