// Slot: one tile of the grid and everything behind it — its feed, the texture its RGBA frames are
// uploaded into, its v210 decode resources once the feed delivers v210, and the tile descriptor set
// the draw samples through. A slot owns every Vulkan handle it holds and releases them when it is
// destroyed; it is move-only. Whoever destroys or replaces a slot guarantees the GPU no longer uses
// its resources (after the frame fence, or with the device idle).
//
// A slot made from a feed alone has no GPU side: it draws nothing and uploads nothing, which is how
// the slot table's bookkeeping is tested without a device.
#pragma once

#include "app/SlotAlarms.h"
#include "app/UploadSchedule.h"
#include "feeds/IVideoFeed.h"
#include "gpu/FeedTexture.h"
#include "v210/V210ComputeDecoder.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>

// What a slot needs from the renderer to make its GPU resources.
struct SlotGpuContext {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkDescriptorSetLayout tileSetLayout = VK_NULL_HANDLE; // one combined image sampler at binding 0
    V210ComputeDecoder* decoder = nullptr;                // outlives every slot made with it
    uint32_t width = 0;                                   // the tile picture every feed renders at
    uint32_t height = 0;
};

class Slot {
public:
    Slot() = default;
    // Bookkeeping only: no GPU resources.
    explicit Slot(std::unique_ptr<IVideoFeed> feed);
    // Makes the feed texture holding the feed's first frame (blocking) and the tile set sampling it.
    Slot(std::unique_ptr<IVideoFeed> feed, const SlotGpuContext& gpu);
    ~Slot();
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    bool hasFeed() const { return m_feed != nullptr; } // false only for a default or moved-from slot
    IVideoFeed& feed() const { return *m_feed; }
    bool hasGpu() const { return m_gpu.device != VK_NULL_HANDLE; }
    VkDescriptorSet tileDescriptorSet() const { return m_tileSet; }
    bool hasDecodeResources() const { return m_decode.image != VK_NULL_HANDLE; }
    // The slot's alarm monitor; a new slot starts with a fresh one.
    SlotAlarms& alarms() { return m_alarms; }
    const SlotAlarms& alarms() const { return m_alarms; }

    // Makes (or, for Recreate, rebuilds) the decode resources for geometry and points the tile at
    // their output. The GPU must no longer use the old ones.
    void prepareDecode(DecodeResourceAction action, const V210Geometry& geometry);
    // Copies copyBytes of the feed's current grain into the decoder input; the resources were made
    // for the feed's geometry, so the copy fits.
    void stageGrain(uint64_t copyBytes);
    // Copies the RGBA frame into the texture's staging memory.
    void stageFrame(const VideoFrame& frame);
    // Records what stageGrain or stageFrame left for the GPU: the decode, or the texture upload.
    void recordDecode(VkCommandBuffer cmd, const V210Geometry& geometry) const;
    void recordTextureUpload(VkCommandBuffer cmd) const;

private:
    void release() noexcept;

    std::unique_ptr<IVideoFeed> m_feed;
    SlotGpuContext m_gpu{};
    FeedTexture m_texture{};
    VkDescriptorPool m_tilePool = VK_NULL_HANDLE; // holds m_tileSet alone
    VkDescriptorSet m_tileSet = VK_NULL_HANDLE;
    V210ComputeFeed m_decode{};
    SlotAlarms m_alarms;
};
