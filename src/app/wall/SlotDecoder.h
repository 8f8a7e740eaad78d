// SlotDecoder: the three ways a live slot turns v210 grains into its two pictures, behind one
// interface, each made for one geometry and decode size:
//   CpuSlotDecoder        the pool job decodes the grain into a mapped image the tile samples;
//   GpuCopySlotDecoder    the pool job copies the grain into the input of a compute decode, whose
//                         dispatch is recorded with the next frame;
//   GpuImportSlotDecoder  the dispatch reads the grain in the feed's ring, imported as device
//                         memory (FeedRingImport), and is checked after it ran; a grain the import
//                         cannot reach is copied as GpuCopySlotDecoder does.
// The slot keeps what is common to them: the buffers' states (DecodeState), the tile sets and the
// pool job with its guard. Decoders hold only their own resources.
#pragma once

#include "app/wall/DecodePolicy.h"
#include "app/wall/DecodeState.h"
#include "feeds/IVideoFeed.h"
#include "gpu/GpuImage.h"
#include "v210/DecodePool.h"
#include "v210/V210ComputeDecoder.h"
#include "v210/V210CpuDecoder.h"

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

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
    DecodePool* pool = nullptr; // set: decode v210 on the CPU with these workers
    DecodePool* copyPool = nullptr; // the GPU path's copies of grains into the decoder input run here
    V210Scaler scaler = V210Scaler::Point;
    bool hostImport = false; // GPU path: read grains in place, the feed's ring imported (decoder able)
    // The CPU path's decoded images: the swapchain's format where it is B8G8R8A8_UNORM, so a tile
    // drawn 1:1 can be copied to the screen.
    VkFormat decodedImageFormat = VK_FORMAT_R8G8B8A8_UNORM;
};

// How the GPU path feeds a grain to its dispatch.
enum class GrainInput : uint8_t { Copy, Import };

// The feed's ring as device memory, imported at the first grain read in place and dropped when the
// feed lets the ring go (its hook) or this goes.
class FeedRingImport {
public:
    FeedRingImport(IVideoFeed& feed, V210ComputeDecoder& decoder, VkPhysicalDevice physicalDevice);
    ~FeedRingImport();
    FeedRingImport(const FeedRingImport&) = delete;
    FeedRingImport& operator=(const FeedRingImport&) = delete;

    // Where a dispatch finds the feed's current grain, readable bytes of it, in the imported ring.
    struct Reach {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        VkDeviceSize range = 0;
        uint64_t generation = 0;
    };
    // nullopt where the grain must be copied: the ring refused (until the feed lets it go), or the
    // grain lies where the device cannot bind it.
    std::optional<Reach> reach(size_t readable);
    // Moves on with every import dropped: a Reach of an older one points at nothing.
    uint64_t generation() const { return m_generation; }

private:
    static void released(void* context);

    IVideoFeed& m_feed;
    V210ComputeDecoder& m_decoder;
    VkPhysicalDevice m_physicalDevice;
    V210HostImport m_import;
    bool m_refused = false;
    VkDeviceSize m_offsetAlignment = 1;
    VkDeviceSize m_maxRange = 0;
    uint64_t m_generation = 1;
};

class SlotDecoder {
public:
    struct Picture {
        VkImageView view = VK_NULL_HANDLE;
        VkSampler sampler = VK_NULL_HANDLE; // both sampled in the general layout
    };
    enum class Staged : uint8_t {
        Nothing, // the grain holds nothing to read
        Job,     // run the pool job, whose destination (and decoder or copy size) is set
        Owed,    // read in place: the dispatch is owed without a job
    };

    virtual ~SlotDecoder() = default;
    virtual Picture picture(DecodeState::Buffer b) const = 0;
    // The CPU-decoded image of b; null on the GPU paths.
    virtual const GpuImage* hostImage(DecodeState::Buffer) const { return nullptr; }
    // True where a whole grain still needs its dispatch recorded before it shows.
    virtual bool dispatches() const = 0;
    // Readies buffer b for the feed's current grain, readable bytes of it. The job's source, guard
    // and bands are the slot's.
    virtual Staged stage(DecodeState::Buffer b, const IVideoFeed& feed, size_t readable, DecodeJob& job) = 0;
    // The GPU input the last stage went by.
    virtual std::optional<GrainInput> lastInput() const { return std::nullopt; }
    // Records b's owed dispatch. nullopt: it can no longer be (the ring it read went); else whether
    // it reads the ring, so that the grain is whole only if it still is once the dispatch ran.
    virtual std::optional<bool> recordDispatch(VkCommandBuffer, DecodeState::Buffer) { return false; }
    // The grain b's dispatch read in the ring.
    virtual uint64_t ringGrain(DecodeState::Buffer) const { return 0; }
};

// The decoder the policy names, its resources made (blocking on their first layout). ring: the
// slot's import of its feed's ring, for GpuImport. Throws std::runtime_error naming the step.
std::unique_ptr<SlotDecoder> makeSlotDecoder(const SlotGpuContext& gpu, const DecodePolicy& policy,
                                             const V210Geometry& geometry, PixelSize size, FeedRingImport* ring);
