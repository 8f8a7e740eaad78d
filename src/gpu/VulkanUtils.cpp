/*
 * Builds Vulkan resources from explicit handles and keeps no state between calls. Buffer and image
 * creation share one path: create the object, ask what memory it needs, pick a memory type,
 * allocate and bind. Shaders go from the embedded table through validation into a module, which a
 * pipeline description then refers to. The record functions only append to a command buffer the
 * caller is recording, while their blocking counterparts wrap the same call between
 * beginSingleTimeCommands and endSingleTimeCommands. A blocking texture upload therefore takes
 * three calls in order: transition to transfer-dst, copy, transition to shader-read.
 */
#include "gpu/VulkanUtils.h"

#include "gpu/EmbeddedShaders.h"

#include <stdexcept>

namespace {

// Comparing with wanted rather than testing for non-zero demands every bit: flags 0x2 against
// wanted 0x6 gives 0x2 and fails, while 0x7 gives 0x6 and passes. A wanted value of 0 matches any
// flags.
bool hasAll(VkMemoryPropertyFlags flags, VkMemoryPropertyFlags wanted) {
    return (flags & wanted) == wanted;
}

// The two halves of a barrier: the src stage and access are what must finish first, the dst stage
// and access are what has to wait for it.
struct TransitionMasks {
    VkAccessFlags srcAccess;
    VkAccessFlags dstAccess;
    VkPipelineStageFlags srcStage;
    VkPipelineStageFlags dstStage;
};

// Picks the narrowest synchronization for each supported pair. The masks assume how the image is
// used on either side, so a new use, such as sampling in a compute shader, needs its own stages
// here and not just a matching layout pair.
TransitionMasks transitionMasks(VkImageLayout oldLayout, VkImageLayout newLayout) {
    // Coming from undefined there is no earlier content to keep and no write to flush, so the
    // source access is 0 and the source stage is the top of the pipe. The same holds for the next
    // case.
    if (oldLayout == VK_IMAGE_LAYOUT_UNDEFINED && newLayout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) {
        return {0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
    }
    // The general layout is entered for a compute shader that writes the image as storage.
    if (oldLayout == VK_IMAGE_LAYOUT_UNDEFINED && newLayout == VK_IMAGE_LAYOUT_GENERAL) {
        return {0, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT};
    }
    // Makes the finished upload visible before any fragment shader samples it.
    if (oldLayout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL && newLayout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) {
        return {VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT};
    }
    // Re-uploading into an image in use: fragment shaders from earlier work must finish reading
    // before the transfer overwrites the texels.
    if (oldLayout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL && newLayout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) {
        return {VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT};
    }
    throw std::runtime_error("Unsupported layout transition");
}

}  // namespace

// Bit i of typeFilter stands for memory type i, as in memoryTypeBits. With filter 0b110, type 0 is
// skipped whatever its flags; if type 1 is only device-local and type 2 is host-visible, a request
// for host-visible returns 2. Drivers list types so that the first match is a reasonable choice,
// which is why the scan stops there.
uint32_t findMemoryType(VkPhysicalDevice physicalDevice, uint32_t typeFilter, VkMemoryPropertyFlags properties) {
    VkPhysicalDeviceMemoryProperties memProperties{};
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memProperties);
    for (uint32_t i = 0; i < memProperties.memoryTypeCount; ++i) {
        if ((typeFilter & (1u << i)) != 0 && hasAll(memProperties.memoryTypes[i].propertyFlags, properties)) {
            return i;
        }
    }
    throw std::runtime_error("Failed to find suitable memory type");
}

uint32_t findMemoryTypeWithPreferred(VkPhysicalDevice physicalDevice, uint32_t typeFilter,
                                     VkMemoryPropertyFlags requiredProperties,
                                     VkMemoryPropertyFlags preferredProperties,
                                     VkMemoryPropertyFlags& selectedProperties) {
    VkPhysicalDeviceMemoryProperties memProperties{};
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memProperties);
    // No real index can equal this marker, since Vulkan has at most 32 memory types.
    uint32_t fallbackIndex = UINT32_MAX;
    VkMemoryPropertyFlags fallbackFlags = 0;
    for (uint32_t i = 0; i < memProperties.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = memProperties.memoryTypes[i].propertyFlags;
        if ((typeFilter & (1u << i)) == 0 || !hasAll(flags, requiredProperties)) {
            continue;
        }
        // A type with the preferred bits ends the scan even if a fallback was noted earlier. Say
        // host-visible is required and cached preferred: type 0, merely host-visible, becomes the
        // fallback, and type 1, with both, is returned. A preferred value of 0 makes the first
        // type with the required bits win at once.
        if (hasAll(flags, preferredProperties)) {
            selectedProperties = flags;
            return i;
        }
        // Only the first fallback is kept, preserving the driver's order among the types that lack
        // the preferred bits.
        if (fallbackIndex == UINT32_MAX) {
            fallbackIndex = i;
            fallbackFlags = flags;
        }
    }
    if (fallbackIndex != UINT32_MAX) {
        // Reports the flags actually obtained, so the caller can adapt, for example by flushing
        // writes when the memory is not host-coherent. When nothing fits, the function throws and
        // leaves this output untouched.
        selectedProperties = fallbackFlags;
        return fallbackIndex;
    }
    throw std::runtime_error("Failed to find suitable memory type");
}

namespace {

// Common body of the two public buffer functions, which differ only in the memory policy passed as
// chooseType. The buffer handle is written before memory is chosen, so if a later step throws, the
// reference already holds a live buffer that is the caller's to destroy.
void createBufferWith(VkDevice device, VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer,
                      VkDeviceMemory& bufferMemory, auto&& chooseType) {
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = size;
    bufferInfo.usage = usage;
    // Exclusive sharing means one queue family owns the buffer at a time; use from a second family
    // would need an ownership transfer.
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &bufferInfo, nullptr, &buffer) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create buffer");
    }

    VkMemoryRequirements memRequirements{};
    vkGetBufferMemoryRequirements(device, buffer, &memRequirements);
    VkMemoryAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The required size can exceed the requested one because of alignment and padding, so the
    // allocation follows the requirements and not size.
    allocInfo.allocationSize = memRequirements.size;
    // The choice has to wait until now: the allowed types are known only once the buffer exists
    // and has been queried.
    allocInfo.memoryTypeIndex = chooseType(memRequirements.memoryTypeBits);
    if (vkAllocateMemory(device, &allocInfo, nullptr, &bufferMemory) != VK_SUCCESS) {
        throw std::runtime_error("Failed to allocate buffer memory");
    }
    vkBindBufferMemory(device, buffer, bufferMemory, 0);
}

}  // namespace

void createBuffer(VkDevice device, VkPhysicalDevice physicalDevice, VkDeviceSize size, VkBufferUsageFlags usage,
                  VkMemoryPropertyFlags properties, VkBuffer& buffer, VkDeviceMemory& bufferMemory) {
    createBufferWith(device, size, usage, buffer, bufferMemory, [&](uint32_t typeBits) {
        return findMemoryType(physicalDevice, typeBits, properties);
    });
}

void createBufferWithPreferredMemory(VkDevice device, VkPhysicalDevice physicalDevice, VkDeviceSize size,
                                     VkBufferUsageFlags usage, VkMemoryPropertyFlags requiredProperties,
                                     VkMemoryPropertyFlags preferredProperties, VkBuffer& buffer,
                                     VkDeviceMemory& bufferMemory, VkMemoryPropertyFlags& selectedProperties) {
    // selectedProperties is captured by reference, so the flags found inside the callback reach
    // the caller directly.
    createBufferWith(device, size, usage, buffer, bufferMemory, [&](uint32_t typeBits) {
        return findMemoryTypeWithPreferred(physicalDevice, typeBits, requiredProperties, preferredProperties,
                                           selectedProperties);
    });
}

// Follows the same order as createBufferWith, including that image is already set if picking or
// allocating memory throws. The new image has no defined content and must go through a layout
// transition before its first use.
void createImage(VkDevice device, VkPhysicalDevice physicalDevice, uint32_t width, uint32_t height, VkFormat format,
                 VkImageTiling tiling, VkImageUsageFlags usage, VkMemoryPropertyFlags properties, VkImage& image,
                 VkDeviceMemory& imageMemory) {
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.extent = {width, height, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.format = format;
    imageInfo.tiling = tiling;
    imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    imageInfo.usage = usage;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateImage(device, &imageInfo, nullptr, &image) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create image");
    }

    VkMemoryRequirements memRequirements{};
    vkGetImageMemoryRequirements(device, image, &memRequirements);
    VkMemoryAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocInfo.allocationSize = memRequirements.size;
    allocInfo.memoryTypeIndex = findMemoryType(physicalDevice, memRequirements.memoryTypeBits, properties);
    if (vkAllocateMemory(device, &allocInfo, nullptr, &imageMemory) != VK_SUCCESS) {
        throw std::runtime_error("Failed to allocate image memory");
    }
    vkBindImageMemory(device, image, imageMemory, 0);
}

VkResult createColorImageView(VkDevice device, VkImage image, VkImageView& imageView, VkFormat format) {
    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = format;
    viewInfo.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                           VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    // Fields are aspect, first mip level, level count, first layer and layer count: level 0 and
    // layer 0 only.
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkResult result = vkCreateImageView(device, &viewInfo, nullptr, &imageView);
    if (result != VK_SUCCESS) {
        // Leaves a value that can be tested, and that vkDestroyImageView accepts as a no-op.
        imageView = VK_NULL_HANDLE;
    }
    return result;
}

// The create-info structures point at one another and into desc, so all of them, including the
// storage behind desc.attributes, must stay alive until vkCreateGraphicsPipelines returns. After
// that nothing refers to them, and the shader modules may be destroyed too.
VkPipeline createTrianglePipeline(VkDevice device, const TrianglePipelineDesc& desc) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (VkPipelineShaderStageCreateInfo& stage : stages) {
        stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stage.pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = desc.vertex;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = desc.fragment;

    // Every entry in desc.attributes has to name binding 0, the only one declared, with offsets
    // counted from the start of a vertex of vertexStride bytes.
    const VkVertexInputBindingDescription binding{0, desc.vertexStride, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = static_cast<uint32_t>(desc.attributes.size());
    vertexInput.pVertexAttributeDescriptions = desc.attributes.data();

    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

    // Counts only: viewport and scissor are set per frame, so the pipeline survives resizes.
    VkPipelineViewportStateCreateInfo viewportState{};
    viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewportState.viewportCount = 1;
    viewportState.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo rasterizer{};
    rasterizer.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rasterizer.polygonMode = VK_POLYGON_MODE_FILL;
    rasterizer.cullMode = desc.cullMode;
    rasterizer.frontFace = desc.frontFace;
    // Must be set even though only filled triangles are drawn: without the wide-lines feature,
    // which VulkanContext does not enable, Vulkan accepts no width but 1.0.
    rasterizer.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisampling{};
    multisampling.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisampling.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

    VkPipelineColorBlendStateCreateInfo colorBlending{};
    colorBlending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    colorBlending.attachmentCount = 1;
    // One blend state for one colour attachment; the count must match the subpass. The default
    // blend in the description is all zeros, which includes the write mask, so a caller that
    // leaves it alone gets a pipeline that writes no colour.
    colorBlending.pAttachments = &desc.blend;

    // Because both are dynamic, a command buffer has to set viewport and scissor before drawing
    // with this pipeline.
    const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamicState{};
    dynamicState.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamicState.dynamicStateCount = 2;
    dynamicState.pDynamicStates = dynamicStates;

    VkGraphicsPipelineCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipelineInfo.stageCount = 2;
    pipelineInfo.pStages = stages;
    pipelineInfo.pVertexInputState = &vertexInput;
    pipelineInfo.pInputAssemblyState = &inputAssembly;
    pipelineInfo.pViewportState = &viewportState;
    pipelineInfo.pRasterizationState = &rasterizer;
    pipelineInfo.pMultisampleState = &multisampling;
    pipelineInfo.pColorBlendState = &colorBlending;
    pipelineInfo.pDynamicState = &dynamicState;
    pipelineInfo.layout = desc.layout;
    // The subpass index stays at its zero-initialized value, so the pipeline belongs to subpass 0.
    // No depth-stencil state is given, which suits a subpass without a depth attachment.
    pipelineInfo.renderPass = desc.renderPass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create graphics pipeline");
    }
    return pipeline;
}

VkResult createTileSampler(VkDevice device, VkSampler& sampler, VkFilter filter) {
    VkSamplerCreateInfo samplerInfo{};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    samplerInfo.magFilter = filter;
    samplerInfo.minFilter = filter;
    samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    // Repeat wraps coordinates outside 0 to 1, so 1.25 samples the same place as 0.25. The border
    // colour set below plays no part in this mode.
    samplerInfo.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    samplerInfo.addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    samplerInfo.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    // Anisotropic filtering would need a device feature that VulkanContext leaves off.
    samplerInfo.anisotropyEnable = VK_FALSE;
    samplerInfo.compareEnable = VK_FALSE;
    samplerInfo.minLod = 0.0f;
    // Clamping the level of detail to 0 pins sampling to the base level, matching images made with
    // a single mip level; the mipmap mode then has no effect.
    samplerInfo.maxLod = 0.0f;
    samplerInfo.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
    samplerInfo.unnormalizedCoordinates = VK_FALSE;
    const VkResult result = vkCreateSampler(device, &samplerInfo, nullptr, &sampler);
    if (result != VK_SUCCESS) {
        sampler = VK_NULL_HANDLE;
    }
    return result;
}

// Searches the embedded table linearly by exact name and returns an independent copy.
ShaderCode loadShader(const std::string& name) {
    for (const EmbeddedShader& shader : embeddedShaders()) {
        if (name == shader.name) {
            ShaderCode code;
            code.words.assign(shader.words, shader.words + shader.wordCount);
            // The table counts words while Vulkan wants bytes: 300 words become 1200.
            code.byteSize = shader.wordCount * sizeof(uint32_t);
            validateShaderCode(code, name);
            return code;
        }
    }
    throw std::runtime_error("Shader " + name + " is not built into this program");
}

// The tests run from size to content, so words[0] is read only once at least five words are known
// to exist. Empty code passes the first test, as 0 is a multiple of 4, and is caught by the header
// test.
void validateShaderCode(const ShaderCode& code, const std::string& name) {
    constexpr uint32_t SpirvMagic = 0x07230203;
    constexpr size_t HeaderWords = 5; // magic, version, generator, bound, schema
    const char* problem = nullptr;
    // The second half guards against a byte size larger than the storage: 24 bytes claimed over 5
    // words is rejected, because only 20 are there. A smaller byte size is accepted.
    if (code.byteSize % sizeof(uint32_t) != 0 || code.byteSize > code.words.size() * sizeof(uint32_t)) {
        problem = "its size is not a whole number of 32-bit words";
    } else if (code.byteSize < HeaderWords * sizeof(uint32_t)) {
        // A module with the opposite byte order would read 0x03022307 here and be refused.
        problem = "it is shorter than a module header";
    } else if (code.words[0] != SpirvMagic) {
        problem = "it does not start with the SPIR-V magic number";
    }
    if (problem != nullptr) {
        throw std::runtime_error("Shader " + name + " is not valid SPIR-V: " + problem);
    }
}

// Expects code that has passed validateShaderCode, as everything from loadShader has; nothing is
// checked again here. The driver reads the words during the call, so code may be discarded
// afterwards.
VkShaderModule createShaderModule(VkDevice device, const ShaderCode& code) {
    VkShaderModuleCreateInfo createInfo{};
    createInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    createInfo.codeSize = code.byteSize;
    createInfo.pCode = code.words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device, &createInfo, nullptr, &module) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create shader module");
    }
    return module;
}

// Returns a primary buffer, the level that can be submitted to a queue, already in the recording
// state. Hand it to endSingleTimeCommands with the same pool, which submits and frees it.
VkCommandBuffer beginSingleTimeCommands(VkDevice device, VkCommandPool commandPool) {
    VkCommandBufferAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandPool = commandPool;
    allocInfo.commandBufferCount = 1;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &allocInfo, &commandBuffer);

    VkCommandBufferBeginInfo beginInfo{};
    beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Tells the driver the recording is submitted once and then discarded.
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commandBuffer, &beginInfo);
    return commandBuffer;
}

// graphicsQueue must belong to the family the pool was created for. Vulkan also requires that no
// other thread uses the queue or the pool during this call.
void endSingleTimeCommands(VkDevice device, VkCommandPool commandPool, VkQueue graphicsQueue,
                           VkCommandBuffer commandBuffer) {
    vkEndCommandBuffer(commandBuffer);
    VkSubmitInfo submitInfo{};
    submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submitInfo.commandBufferCount = 1;
    submitInfo.pCommandBuffers = &commandBuffer;
    vkQueueSubmit(graphicsQueue, 1, &submitInfo, VK_NULL_HANDLE);
    // Stands in for a fence, but waits for everything queued earlier as well, not just this
    // buffer. The free below depends on it, because a command buffer still pending on the GPU must
    // not be freed.
    vkQueueWaitIdle(graphicsQueue);
    vkFreeCommandBuffers(device, commandPool, 1, &commandBuffer);
}

void recordImageLayoutTransition(VkCommandBuffer commandBuffer, VkImage image, VkFormat /*format*/,
                                 VkImageLayout oldLayout, VkImageLayout newLayout) {
    // Looked up before anything is recorded, so an unsupported pair leaves the command buffer
    // unchanged.
    const TransitionMasks masks = transitionMasks(oldLayout, newLayout);
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.oldLayout = oldLayout;
    barrier.newLayout = newLayout;
    // No ownership changes hands; the image stays with its current queue family.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    barrier.srcAccessMask = masks.srcAccess;
    barrier.dstAccessMask = masks.dstAccess;
    // Besides ordering the two stages, the barrier performs the layout change itself. oldLayout
    // must be the image's real layout or undefined, and undefined lets the driver drop the
    // existing texels.
    vkCmdPipelineBarrier(commandBuffer, masks.srcStage, masks.dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void transitionImageLayout(VkDevice device, VkCommandPool commandPool, VkQueue graphicsQueue, VkImage image,
                           VkFormat format, VkImageLayout oldLayout, VkImageLayout newLayout) {
    VkCommandBuffer commandBuffer = beginSingleTimeCommands(device, commandPool);
    recordImageLayoutTransition(commandBuffer, image, format, oldLayout, newLayout);
    endSingleTimeCommands(device, commandPool, graphicsQueue, commandBuffer);
}

void recordCopyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer buffer, VkImage image, uint32_t width,
                             uint32_t height) {
    VkBufferImageCopy region{};
    region.bufferOffset = 0;
    // Zero for row length and image height means the rows follow each other without gaps at the
    // copy's own width. A 640x360 RGBA8 image thus reads 2560 bytes per row and 921600 in total,
    // which the buffer must hold.
    region.bufferRowLength = 0;
    region.bufferImageHeight = 0;
    // Unlike the range in a barrier, these fields are aspect, mip level, first layer and layer
    // count.
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {0, 0, 0};
    region.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(commandBuffer, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// The wait at the end means the GPU has finished reading when this returns, so the caller may
// refill or destroy the source buffer straight away. The image is still in transfer-dst layout and
// needs its own transition before it is sampled.
void copyBufferToImage(VkDevice device, VkCommandPool commandPool, VkQueue graphicsQueue, VkBuffer buffer,
                       VkImage image, uint32_t width, uint32_t height) {
    VkCommandBuffer commandBuffer = beginSingleTimeCommands(device, commandPool);
    recordCopyBufferToImage(commandBuffer, buffer, image, width, height);
    endSingleTimeCommands(device, commandPool, graphicsQueue, commandBuffer);
}
