// V210ComputeDecoder: converts raw v210 grains to RGBA images on the GPU, so the CPU never touches
// the pixels of live video. The decoder owns what every slot shares (compute pipeline, layouts);
// each slot that delivers v210 gets a V210ComputeFeed that owns everything it binds, independent of
// the other slots: a mapped host-visible storage buffer the grain is copied into unchanged, a
// device-local RGBA image, and a descriptor set in a pool of its own. The image is what the built-in
// shader v210_decode.comp.spv writes and the tile pipeline samples. Where the device can import host
// memory (VK_EXT_external_memory_host), a flow's ring can be imported as a buffer instead and the
// dispatch pointed at the grain's slot in it, so that the grain is never copied.
// Each dispatch either point-samples (convertV210ToRgba) or area-averages (scaleV210AreaToRgba) to
// the output size, bit for bit. Creation failures throw std::runtime_error with a
// fixed text naming the step; recording and destruction report nothing.
#pragma once

#include "gpu/GpuImage.h"

#include <vulkan/vulkan.h>

#include <cstdint>

// GPU side of one v210 slot; frees itself (the decoder must still be alive), movable.
struct V210ComputeFeed {
    GpuBuffer input;                     // srcStride * srcHeight bytes, storage usage, host-coherent, mapped
    GpuImage output;                     // R8G8B8A8_UNORM, always in the general layout
    UniqueDescriptorPool descriptorPool; // holds descriptorSet alone
    VkDescriptorSet descriptorSet = VK_NULL_HANDLE; // the input and the output, for the dispatch
    uint32_t srcWidth = 0;
    uint32_t srcHeight = 0;
    uint32_t srcStride = 0;
};

// Host memory imported as a storage buffer the dispatch may read. Released by its owner through
// destroyHostImport, before the memory is unmapped and once no submitted dispatch reads it.
struct V210HostImport {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const void* base = nullptr;
    VkDeviceSize size = 0;
};

// How a decode scales the source to the output size.
enum class V210Scaler {
    Point, // nearest source pixel, the sampling of convertV210ToRgba
    Area,  // mean over each output pixel's footprint, the filter of scaleV210AreaToRgba
};

class V210ComputeDecoder {
public:
    V210ComputeDecoder() = default;
    ~V210ComputeDecoder() { destroy(); }
    V210ComputeDecoder(const V210ComputeDecoder&) = delete;
    V210ComputeDecoder& operator=(const V210ComputeDecoder&) = delete;

    // Pipeline and layouts; dstWidth x dstHeight is kept for reference. hostImport: the device was
    // created with VK_EXT_external_memory_host.
    void init(VkDevice device, uint32_t dstWidth, uint32_t dstHeight, bool hostImport = false);
    // Releases everything init made; a no-op before init. Every feed's resources go first.
    void destroy();

    // Makes the feed's buffer, image and descriptor set and binds the first two to the set; blocks on
    // the image's transition to the general layout. The geometry is fixed for the life of the resources.
    // Without withInput there is no buffer: the input is bound later with bindInput.
    void createFeedResources(VkPhysicalDevice physicalDevice, VkCommandPool commandPool,
                             VkQueue graphicsQueue, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                             uint32_t dstWidth, uint32_t dstHeight, V210ComputeFeed& feed,
                             bool withInput = true);
    // Makes (once) and binds the feed's own mapped input buffer.
    void createInputBuffer(VkPhysicalDevice physicalDevice, V210ComputeFeed& feed);
    // Points the feed's dispatch at range bytes of buffer from offset (a multiple of the device's
    // storage buffer offset alignment); reads past them decode black. Only while no submitted
    // dispatch uses the feed's set.
    void bindInput(const V210ComputeFeed& feed, VkBuffer buffer, VkDeviceSize offset,
                   VkDeviceSize range) const;

    // Imports size bytes of host memory at base for the dispatches to read in place; false, with
    // nothing made, where the device cannot (extension not enabled, base or size not a multiple of
    // its import alignment, no memory type for the pointer). The memory must stay mapped until
    // destroyHostImport.
    bool importHostMemory(VkPhysicalDevice physicalDevice, const void* base, VkDeviceSize size,
                          V210HostImport& import) const;
    void destroyHostImport(V210HostImport& import) const;
    // Releases everything the feed holds and clears it, as dropping it does.
    void destroyFeedResources(V210ComputeFeed& feed);

    // Records one dispatch decoding the feed's buffer into its image at dstWidth x dstHeight. Area
    // averaging covers sources and outputs up to 8192 in each axis and shows larger ones black.
    // Allocates nothing.
    void recordDecode(VkCommandBuffer cmdBuf, const V210ComputeFeed& feed, uint32_t srcWidth, uint32_t srcHeight,
                      uint32_t srcStrideBytes, uint32_t dstWidth, uint32_t dstHeight,
                      V210Scaler scaler = V210Scaler::Point) const;
    // Compute-write to fragment-read barrier on the feed's image, which stays in the general layout.
    void recordOutputReadyForSampling(VkCommandBuffer cmdBuf, const V210ComputeFeed& feed) const;

private:
    VkDevice m_device = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_descriptorSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout m_pipelineLayout = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;     // point sampling
    VkPipeline m_areaPipeline = VK_NULL_HANDLE; // the same shader specialised to area averaging,
    VkPipeline m_areaUnalignedPipeline = VK_NULL_HANDLE; // and for strides that are not whole groups
    uint32_t m_dstWidth = 0;
    uint32_t m_dstHeight = 0;
    PFN_vkGetMemoryHostPointerPropertiesEXT m_hostPointerProperties = nullptr; // null: no import
};
