/*
 * Runs the v210 to RGBA conversion as a Vulkan compute dispatch. init builds one descriptor set
 * layout, one pipeline layout and three variants of one shader, which the feeds share;
 * createFeedResources then gives a feed its output image and a descriptor set of its own. The
 * shader's input is either a host-visible buffer made here or host memory wrapped by
 * importHostMemory, and bindInput points the set at whichever is used. Per frame, recordDecode
 * records the dispatch and recordOutputReadyForSampling the barrier that must follow it before a
 * fragment shader samples the image. The output image stays in the GENERAL layout throughout.
 */
#include "v210/V210ComputeDecoder.h"

#include "gpu/VulkanUtils.h"
#include "v210/ScalePolicy.h"

#include <stdexcept>

namespace {

constexpr const char* ShaderName = "v210_decode.comp.spv";

// srcWidth, srcHeight, srcStrideBytes, dstWidth, dstHeight, as the shader declares them.
constexpr uint32_t PushConstantSize = 5 * sizeof(uint32_t);

// The shader reads whole 32-bit words; a stride that is not a multiple of four would leave the last
// bytes of the picture in a partial word, so the buffer is rounded up to hold it. Every real v210
// stride is a multiple of 128, where this changes nothing.
VkDeviceSize inputBufferSize(uint32_t srcStride, uint32_t srcHeight) {
    // Widened before multiplying, so a large stride times height cannot wrap in 32 bits.
    const VkDeviceSize size = VkDeviceSize(srcStride) * srcHeight;
    // Rounds up to a multiple of four: stride 10 with 3 lines is 30 bytes and gives 32, while 5120
    // x 1080 = 5529600 stays as it is.
    return (size + 3) & ~VkDeviceSize(3);
}

// One descriptor of the feed's set: the input buffer (binding 0) or the output image (binding 1).
void writeFeedBinding(VkDevice device, VkDescriptorSet set, uint32_t binding,
                      const VkDescriptorBufferInfo* buffer, const VkDescriptorImageInfo* image) {
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    // Callers pass exactly one of the two pointers, and the descriptor type follows from which one
    // it is. Vulkan reads only the info pointer that belongs to the type, so the other may stay
    // null.
    write.descriptorType =
        buffer != nullptr ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    write.pBufferInfo = buffer;
    write.pImageInfo = image;
    // The write takes effect at once, not when a command buffer runs. The layout has no
    // update-after-bind flag, so the set must not be in use by a submitted command buffer that has
    // not finished.
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

} // namespace

// Must run before any feed is created, since feeds allocate their sets from the layout made here.
// m_device is stored first because destroy() does nothing while it is null; layouts and pipelines
// made before a later step throws thus stay within its reach.
void V210ComputeDecoder::init(VkDevice device, uint32_t dstWidth, uint32_t dstHeight, bool hostImport) {
    m_device = device;
    m_dstWidth = dstWidth;
    m_dstHeight = dstHeight;
    // Without hostImport the pointer stays null, which makes importHostMemory refuse every
    // request, so callers need no separate check for the extension.
    m_hostPointerProperties = hostImport
                                  ? reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
                                        vkGetDeviceProcAddr(device, "vkGetMemoryHostPointerPropertiesEXT"))
                                  : nullptr;

    // These binding numbers and types must agree with the shader, with writeFeedBinding and with
    // the pool sizes in createFeedResources.
    VkDescriptorSetLayoutBinding bindings[2]{};
    bindings[0].binding = 0;
    bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[0].descriptorCount = 1;
    bindings[0].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    bindings[1].binding = 1;
    bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    bindings[1].descriptorCount = 1;
    bindings[1].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layoutInfo.bindingCount = 2;
    layoutInfo.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(m_device, &layoutInfo, nullptr, &m_descriptorSetLayout) != VK_SUCCESS) {
        // A failed create call leaves no usable handle; null is what vkDestroy calls ignore, so
        // destroy() can still run over it.
        m_descriptorSetLayout = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create v210 descriptor set layout");
    }

    // The module is needed only while the pipelines are being created and is released at the end
    // of init.
    const VkShaderModule shaderModule =
        createShaderModule(m_device, loadShader(ShaderName));

    VkPushConstantRange pushRange{};
    pushRange.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    pushRange.offset = 0;
    pushRange.size = PushConstantSize;
    VkPipelineLayoutCreateInfo pipelineLayoutInfo{};
    pipelineLayoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pipelineLayoutInfo.setLayoutCount = 1;
    pipelineLayoutInfo.pSetLayouts = &m_descriptorSetLayout;
    pipelineLayoutInfo.pushConstantRangeCount = 1;
    pipelineLayoutInfo.pPushConstantRanges = &pushRange;
    if (vkCreatePipelineLayout(m_device, &pipelineLayoutInfo, nullptr, &m_pipelineLayout) != VK_SUCCESS) {
        m_pipelineLayout = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create v210 pipeline layout");
    }

    // One shader, specialised per scaler (and, for area averaging, by whether groups start on 16-byte
    // boundaries) so that no pipeline carries code it never runs: lavapipe executes both sides of a
    // branch.
    const VkSpecializationMapEntry entries[2] = {{0, 0, sizeof(VkBool32)}, {1, sizeof(VkBool32), sizeof(VkBool32)}};
    // Constant 0 is read from bytes 0 to 3 of values and constant 1 from bytes 4 to 7, so the
    // order of the array must match entries. The handle is taken by reference, so the result lands
    // directly in the member passed in.
    auto createPipeline = [&](VkBool32 areaAverage, VkBool32 alignedGroups, VkPipeline& pipeline) {
        const VkBool32 values[2] = {areaAverage, alignedGroups};
        VkSpecializationInfo specialization{2, entries, sizeof(values), values};
        VkComputePipelineCreateInfo pipelineInfo{};
        pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipelineInfo.stage.module = shaderModule;
        pipelineInfo.stage.pName = "main";
        pipelineInfo.stage.pSpecializationInfo = &specialization;
        pipelineInfo.layout = m_pipelineLayout;
        pipelineInfo.basePipelineHandle = VK_NULL_HANDLE;
        pipelineInfo.basePipelineIndex = -1;
        if (vkCreateComputePipelines(m_device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline) !=
            VK_SUCCESS) {
            pipeline = VK_NULL_HANDLE;
            throw std::runtime_error("Failed to create v210 compute pipeline");
        }
    };
    // Point sampling has one pipeline for any stride; area averaging has one for strides that are
    // multiples of 16 and one for the rest. recordDecode chooses among the three.
    createPipeline(VK_FALSE, VK_FALSE, m_pipeline);
    createPipeline(VK_TRUE, VK_TRUE, m_areaPipeline);
    createPipeline(VK_TRUE, VK_FALSE, m_areaUnalignedPipeline);
    vkDestroyShaderModule(m_device, shaderModule, nullptr);
}

// A second call returns at once because m_device is null by then. The GPU must have finished with
// the pipelines. Host imports have to be released earlier, as destroyHostImport frees nothing once
// m_device is null.
void V210ComputeDecoder::destroy() {
    if (m_device == VK_NULL_HANDLE) {
        return;
    }
    vkDestroyPipeline(m_device, m_pipeline, nullptr);
    vkDestroyPipeline(m_device, m_areaPipeline, nullptr);
    vkDestroyPipeline(m_device, m_areaUnalignedPipeline, nullptr);
    vkDestroyPipelineLayout(m_device, m_pipelineLayout, nullptr);
    vkDestroyDescriptorSetLayout(m_device, m_descriptorSetLayout, nullptr);
    m_pipeline = VK_NULL_HANDLE;
    m_areaPipeline = VK_NULL_HANDLE;
    m_areaUnalignedPipeline = VK_NULL_HANDLE;
    m_pipelineLayout = VK_NULL_HANDLE;
    m_descriptorSetLayout = VK_NULL_HANDLE;
    m_hostPointerProperties = nullptr;
    m_device = VK_NULL_HANDLE;
}

// Needs init to have run. With withInput false, binding 0 stays unwritten, so createInputBuffer or
// bindInput must be called before the feed's first decode.
void V210ComputeDecoder::createFeedResources(VkPhysicalDevice physicalDevice, VkCommandPool commandPool,
                                             VkQueue graphicsQueue, uint32_t srcWidth, uint32_t srcHeight,
                                             uint32_t srcStride, uint32_t dstWidth, uint32_t dstHeight,
                                             V210ComputeFeed& feed, bool withInput) {
    // Kept because createInputBuffer sizes the buffer from the feed, possibly long after this
    // call.
    feed.srcWidth = srcWidth;
    feed.srcHeight = srcHeight;
    feed.srcStride = srcStride;

    GpuImageDesc output;
    output.width = dstWidth;
    output.height = dstHeight;
    // Storage lets the compute shader write the image, sampled lets the drawing pass read it.
    output.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    // Same sampler as the RGBA feed textures, so a tile looks the same whichever path fed it.
    output.sampler = VK_FILTER_LINEAR;
    output.viewError = "Failed to create v210 output image view";
    output.samplerError = "Failed to create v210 output sampler";
    feed.output = GpuImage::create(m_device, physicalDevice, output);
    // Storage image writes need a layout such as GENERAL, and moving there once avoids a
    // transition per frame. The descriptor below and the barrier in recordOutputReadyForSampling
    // both name this layout and must change with it.
    transitionImageLayout(m_device, commandPool, graphicsQueue, feed.output.image(), VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);

    // A pool per feed, so a slot's set comes and goes with the slot and never with another's.
    VkDescriptorPoolSize poolSizes[2]{};
    poolSizes[0].type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    poolSizes[0].descriptorCount = 1;
    poolSizes[1].type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    poolSizes[1].descriptorCount = 1;
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = poolSizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(m_device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create v210 descriptor pool");
    }
    // Ownership passes to the feed before the allocation, so a throw below does not lose the pool.
    // The local handle remains valid for the allocation.
    feed.descriptorPool = UniqueDescriptorPool(m_device, pool);
    VkDescriptorSetAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocInfo.descriptorPool = pool;
    allocInfo.descriptorSetCount = 1;
    allocInfo.pSetLayouts = &m_descriptorSetLayout;
    // The set is never freed on its own; it goes when its pool is destroyed.
    if (vkAllocateDescriptorSets(m_device, &allocInfo, &feed.descriptorSet) != VK_SUCCESS) {
        feed.descriptorSet = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to allocate v210 descriptor sets");
    }

    // A storage image descriptor uses no sampler, hence the null handle; the layout must be the
    // one the image is in when the shader runs.
    const VkDescriptorImageInfo imageInfo{VK_NULL_HANDLE, feed.output.view(), VK_IMAGE_LAYOUT_GENERAL};
    writeFeedBinding(m_device, feed.descriptorSet, 1, nullptr, &imageInfo);
    if (withInput) {
        createInputBuffer(physicalDevice, feed);
    }
}

// Can be called again to return a feed from imported memory to its own buffer: an existing buffer
// is kept and only the binding is rewritten.
void V210ComputeDecoder::createInputBuffer(VkPhysicalDevice physicalDevice, V210ComputeFeed& feed) {
    if (!feed.input) {
        // Coherent memory needs no explicit flush after the CPU writes a grain into it.
        feed.input = GpuBuffer::create(m_device, physicalDevice, inputBufferSize(feed.srcStride, feed.srcHeight),
                                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                       "Failed to map v210 buffer memory");
    }
    bindInput(feed, feed.input.buffer(), 0, feed.input.size());
}

// The offset lets one large buffer serve many pictures; it must be a multiple of the device's
// minStorageBufferOffsetAlignment. The feed can be const because only the contents of its
// descriptor set change.
void V210ComputeDecoder::bindInput(const V210ComputeFeed& feed, VkBuffer buffer, VkDeviceSize offset,
                                   VkDeviceSize range) const {
    const VkDescriptorBufferInfo bufferInfo{buffer, offset, range};
    writeFeedBinding(m_device, feed.descriptorSet, 0, &bufferInfo, nullptr);
}

// Wraps existing host memory in a buffer without copying it. Each failure returns false with an
// empty import, so the caller can fall back to createInputBuffer. The import passed in should hold
// nothing, as it is reset without being freed, and the host memory must stay mapped for as long as
// the import lives.
bool V210ComputeDecoder::importHostMemory(VkPhysicalDevice physicalDevice, const void* base,
                                          VkDeviceSize size, V210HostImport& import) const {
    import = V210HostImport{};
    if (m_hostPointerProperties == nullptr || base == nullptr || size == 0) {
        return false;
    }
    // Zeroed first, so a driver that does not fill the structure leaves an alignment of 0, which
    // is rejected below before it can be used as a divisor.
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostProperties{};
    hostProperties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &hostProperties;
    vkGetPhysicalDeviceProperties2(physicalDevice, &properties);
    const VkDeviceSize alignment = hostProperties.minImportedHostPointerAlignment;
    // Both the address and the size must be multiples of the alignment. With 4096, a size of
    // 5529600 passes (1350 pages), while 5000 leaves 904 and is refused.
    if (alignment == 0 || reinterpret_cast<uintptr_t>(base) % alignment != 0 || size % alignment != 0) {
        return false;
    }
    constexpr auto HandleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkMemoryHostPointerPropertiesEXT pointerProperties{};
    pointerProperties.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
    // Reports which memory types can import this particular pointer; no bits means none can.
    if (m_hostPointerProperties(m_device, HandleType, base, &pointerProperties) != VK_SUCCESS ||
        pointerProperties.memoryTypeBits == 0) {
        return false;
    }

    // Vulkan requires the buffer to declare the handle type at creation before imported memory of
    // that type may be bound to it.
    VkExternalMemoryBufferCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    external.handleTypes = HandleType;
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.pNext = &external;
    bufferInfo.size = size;
    bufferInfo.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(m_device, &bufferInfo, nullptr, &import.buffer) != VK_SUCCESS) {
        import.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(m_device, import.buffer, &requirements);
    // The type must suit both the buffer and the pointer: 0b0110 and 0b0011 leave 0b0010, so the
    // search below stops at type 1. If nothing is left, it ends at memoryTypeCount.
    const uint32_t allowed = requirements.memoryTypeBits & pointerProperties.memoryTypeBits;
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memory);
    uint32_t type = 0;
    while (type < memory.memoryTypeCount && (allowed & (1u << type)) == 0) {
        ++type;
    }
    VkImportMemoryHostPointerInfoEXT hostPointer{};
    hostPointer.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
    hostPointer.handleType = HandleType;
    hostPointer.pHostPointer = const_cast<void*>(base); // only ever read, by the shader
    VkMemoryAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocInfo.pNext = &hostPointer;
    allocInfo.allocationSize = size;
    allocInfo.memoryTypeIndex = type;
    // The order matters: a missing type, or a buffer needing more bytes than the caller's memory
    // has, is ruled out before the allocation is tried.
    if (type == memory.memoryTypeCount || requirements.size > size ||
        vkAllocateMemory(m_device, &allocInfo, nullptr, &import.memory) != VK_SUCCESS) {
        import.memory = VK_NULL_HANDLE;
        // Only the buffer exists at this point; freeing the null memory handle does nothing.
        destroyHostImport(import);
        return false;
    }
    if (vkBindBufferMemory(m_device, import.buffer, import.memory, 0) != VK_SUCCESS) {
        destroyHostImport(import);
        return false;
    }
    import.base = base;
    import.size = size;
    return true;
}

// Also serves the failure paths above, since null handles are ignored. It ends the import only:
// the host memory still belongs to whoever mapped it. The GPU must have finished reading the
// buffer.
void V210ComputeDecoder::destroyHostImport(V210HostImport& import) const {
    if (m_device != VK_NULL_HANDLE) {
        vkDestroyBuffer(m_device, import.buffer, nullptr);
        vkFreeMemory(m_device, import.memory, nullptr);
    }
    import = V210HostImport{};
}

// Replaces every member with an empty one, so the GPU must no longer be using the feed.
void V210ComputeDecoder::destroyFeedResources(V210ComputeFeed& feed) {
    feed = V210ComputeFeed{};
}

// Must be recorded outside a render pass, as a dispatch is not allowed inside one. The sizes come
// from the arguments, not from the geometry stored in the feed. Group counts round up so that
// partial blocks at the right and bottom edges are covered: 480 x 270 gives 30 x 17 groups of 16 x
// 16.
void V210ComputeDecoder::recordDecode(VkCommandBuffer cmdBuf, const V210ComputeFeed& feed, uint32_t srcWidth,
                                      uint32_t srcHeight, uint32_t srcStrideBytes, uint32_t dstWidth,
                                      uint32_t dstHeight, V210Scaler scaler) const {
    VkPipeline pipeline = m_pipeline;
    // A request for Area at 1920 x 1080 to 1920 x 1080 becomes Point and keeps the cheaper
    // pipeline; to 480 x 270 it stays Area.
    if (scalerForSize(scaler, srcWidth, srcHeight, dstWidth, dstHeight) == V210Scaler::Area) {
        pipeline = srcStrideBytes % 16 == 0 ? m_areaPipeline : m_areaUnalignedPipeline;
    }
    vkCmdBindPipeline(cmdBuf, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmdBuf, VK_PIPELINE_BIND_POINT_COMPUTE, m_pipelineLayout, 0, 1,
                            &feed.descriptorSet, 0, nullptr);
    const uint32_t geometry[5] = {srcWidth, srcHeight, srcStrideBytes, dstWidth, dstHeight};
    vkCmdPushConstants(cmdBuf, m_pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, PushConstantSize, geometry);
    // No barrier before the dispatch: host writes into coherent memory (our copy, or the publisher's
    // in an imported ring) are made visible by the queue submission, and the frame fence already
    // ordered the previous frame's reads of the image.
    vkCmdDispatch(cmdBuf, (dstWidth + 15) / 16, (dstHeight + 15) / 16, 1);
}

// Record it after recordDecode and before the draw that samples the image; otherwise the draw may
// read texels the shader has not yet written.
void V210ComputeDecoder::recordOutputReadyForSampling(VkCommandBuffer cmdBuf,
                                                      const V210ComputeFeed& feed) const {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    // Equal layouts mean no transition: the barrier only orders the accesses and makes the writes
    // visible.
    barrier.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = feed.output.image();
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Only fragment shader reads wait for the compute work; sampling from another stage would need
    // that stage added here.
    vkCmdPipelineBarrier(cmdBuf, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &barrier);
}
