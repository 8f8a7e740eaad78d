// VulkanUtils: stateless helpers for buffers, images, their memory, views and the tile sampler,
// one-off command buffers, layout transitions and buffer-to-image copies. Every GPU component
// (textures, the v210 decoder, main) builds its resources through these. Each call gets the handles
// it needs; the caller owns and destroys what comes back (buffer or image first, then its memory).
// One allocation per resource, bound at offset 0. Failures throw std::runtime_error with a fixed
// text naming the step, except where a function returns the VkResult.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Memory types
// First memory type allowed by typeFilter that has every bit of properties.
uint32_t findMemoryType(VkPhysicalDevice physicalDevice, uint32_t typeFilter, VkMemoryPropertyFlags properties);
// First allowed type with required+preferred bits, else the first with the required bits; its flags go to selectedProperties.
uint32_t findMemoryTypeWithPreferred(VkPhysicalDevice physicalDevice, uint32_t typeFilter,
                                     VkMemoryPropertyFlags requiredProperties,
                                     VkMemoryPropertyFlags preferredProperties,
                                     VkMemoryPropertyFlags& selectedProperties);

// Buffers and images
void createBuffer(VkDevice device, VkPhysicalDevice physicalDevice, VkDeviceSize size, VkBufferUsageFlags usage,
                  VkMemoryPropertyFlags properties, VkBuffer& buffer, VkDeviceMemory& bufferMemory);
void createBufferWithPreferredMemory(VkDevice device, VkPhysicalDevice physicalDevice, VkDeviceSize size,
                                     VkBufferUsageFlags usage, VkMemoryPropertyFlags requiredProperties,
                                     VkMemoryPropertyFlags preferredProperties, VkBuffer& buffer,
                                     VkDeviceMemory& bufferMemory, VkMemoryPropertyFlags& selectedProperties);
// 2D, one mip level, one layer, one sample, exclusive, created in VK_IMAGE_LAYOUT_UNDEFINED.
void createImage(VkDevice device, VkPhysicalDevice physicalDevice, uint32_t width, uint32_t height, VkFormat format,
                 VkImageTiling tiling, VkImageUsageFlags usage, VkMemoryPropertyFlags properties, VkImage& image,
                 VkDeviceMemory& imageMemory);

// Views and samplers return the VkResult and leave the handle null on failure, so each caller
// throws its own text naming what the view or sampler is for.
// 2D colour view of a whole one-level, one-layer image of format (RGBA8 unless told), identity swizzle.
VkResult createColorImageView(VkDevice device, VkImage image, VkImageView& imageView,
                              VkFormat format = VK_FORMAT_R8G8B8A8_UNORM);
// The sampler tiles are drawn with: linear (nearest for an image made at the size it is drawn), repeat, no mips.
VkResult createTileSampler(VkDevice device, VkSampler& sampler, VkFilter filter = VK_FILTER_LINEAR);

// A graphics pipeline of a vertex and a fragment stage (both "main") drawing triangle lists from one
// vertex buffer binding into the one colour attachment of renderPass's subpass 0, one sample,
// viewport and scissor set per frame.
struct TrianglePipelineDesc {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    uint32_t vertexStride = 0; // binding 0
    std::span<const VkVertexInputAttributeDescription> attributes;
    VkCullModeFlags cullMode = VK_CULL_MODE_NONE;
    VkFrontFace frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    VkPipelineColorBlendAttachmentState blend{};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
};
// Throws "Failed to create graphics pipeline".
VkPipeline createTrianglePipeline(VkDevice device, const TrianglePipelineDesc& desc);

// SPIR-V shaders, built into the program (shaders/CMakeLists.txt)
// A module's 32-bit words (aligned for vkCreateShaderModule) with its size in bytes.
struct ShaderCode {
    std::vector<uint32_t> words;
    size_t byteSize = 0;
};
// The built-in shader compiled from shaders/<source>, by its name "<source>.spv" (for example
// "textured.vert.spv"), checked by validateShaderCode. A name this program was built without throws
// "Shader <name> is not built into this program".
ShaderCode loadShader(const std::string& name);
// Throws "Shader <name> is not valid SPIR-V: <what is wrong>" unless code holds whole words, at
// least the five-word module header, and starts with the SPIR-V magic number.
void validateShaderCode(const ShaderCode& code, const std::string& name);
// Throws "Failed to create shader module".
VkShaderModule createShaderModule(VkDevice device, const ShaderCode& code);

// Blocking one-off submissions (start-up and first-use resource creation only, never per frame)
VkCommandBuffer beginSingleTimeCommands(VkDevice device, VkCommandPool commandPool);
// Ends, submits alone, waits for the queue to go idle and frees the buffer.
void endSingleTimeCommands(VkDevice device, VkCommandPool commandPool, VkQueue graphicsQueue,
                           VkCommandBuffer commandBuffer);

// Layout transitions: undefined->transfer-dst, undefined->general, transfer-dst->shader-read,
// shader-read->transfer-dst; any other pair throws "Unsupported layout transition" and records nothing.
// format is accepted for symmetry with the callers; every transition covers the colour aspect.
void recordImageLayoutTransition(VkCommandBuffer commandBuffer, VkImage image, VkFormat format,
                                 VkImageLayout oldLayout, VkImageLayout newLayout);
void transitionImageLayout(VkDevice device, VkCommandPool commandPool, VkQueue graphicsQueue, VkImage image,
                           VkFormat format, VkImageLayout oldLayout, VkImageLayout newLayout);

// Tightly packed buffer (offset 0) into the whole image, which must be in transfer-dst layout.
void recordCopyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer buffer, VkImage image, uint32_t width,
                             uint32_t height);
void copyBufferToImage(VkDevice device, VkCommandPool commandPool, VkQueue graphicsQueue, VkBuffer buffer,
                       VkImage image, uint32_t width, uint32_t height);
