// FeedTexture: the GPU side of one slot whose frames arrive as RGBA pixels on the CPU — a
// device-local sampled image of the frame size with its view, sampler and a staging buffer mapped
// for the whole run, and the tile descriptor set (allocated and freed by the caller, stored here).
// Between uploads the image is in VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL.
#pragma once

#include "feeds/VideoFrame.h"
#include "gpu/GpuImage.h"

#include <vulkan/vulkan.h>

#include <cstdint>

struct FeedTexture {
    GpuImage image; // with its staging buffer
    VkDescriptorSet descriptorSet = VK_NULL_HANDLE; // not owned
};

// Creates every owned member and uploads initialFrame (blocking); imageSize = width * height * 4.
void createFeedTexture(VkDevice device, VkPhysicalDevice physicalDevice, VkCommandPool commandPool,
                       VkQueue graphicsQueue, const VideoFrame& initialFrame, VkDeviceSize imageSize,
                       FeedTexture& texture);
// Points texture.descriptorSet at the texture's own view and sampler.
void updateFeedDescriptorSet(VkDevice device, const FeedTexture& texture);
// Points a tile descriptor set at any sampled image (the v210 decoder's output, for instance).
void updateSampledImageDescriptorSet(VkDevice device, VkDescriptorSet descriptorSet, VkImageView imageView,
                                     VkSampler sampler, VkImageLayout imageLayout);
// Copies imageSize bytes of frame's pixels into the staging memory; the frame fence must have passed.
void copyFrameToFeedTextureStaging(const VideoFrame& frame, VkDeviceSize imageSize, FeedTexture& texture);
// Records staging -> image, framed by shader-read -> transfer-dst -> shader-read transitions.
void recordFeedTextureUpload(VkCommandBuffer commandBuffer, const FeedTexture& texture, uint32_t width,
                             uint32_t height);
// Releases the texture (as dropping it does), with the device idle.
void destroyFeedTexture(VkDevice device, FeedTexture& texture);
