/*
 * Turns a live slot's grains into pictures the tile can sample, through one of three decoders that
 * makeSlotDecoder picks from the policy. For each grain stage comes first and fills either the
 * pool job or the m_inputs entry of a buffer; on the GPU paths recordDispatch later reads that
 * same entry. The importing decoder derives from the copying one and changes only where the input
 * lies, so it can fall back to a copy grain by grain. The generation kept by FeedRingImport tells
 * a dispatch recorded late whether the ring buffer it names still exists.
 */
#include "app/wall/SlotDecoder.h"

#include "gpu/HostImage.h"

#include <algorithm>
#include <stdexcept>

FeedRingImport::FeedRingImport(IVideoFeed& feed, V210ComputeDecoder& decoder, VkPhysicalDevice physicalDevice)
    : m_feed(feed), m_decoder(decoder), m_physicalDevice(physicalDevice) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physicalDevice, &properties);
    // At least 1, because reach divides by it when it tests the grain's offset.
    m_offsetAlignment = std::max<VkDeviceSize>(properties.limits.minStorageBufferOffsetAlignment, 1);
    m_maxRange = properties.limits.maxStorageBufferRange;
}

FeedRingImport::~FeedRingImport() {
    // The hook goes first, so that the feed keeps no pointer to an object about to end; the import
    // is then dropped by the same path the hook takes.
    m_feed.setRingReleaseHook(nullptr, nullptr);
    released(this);
}

void FeedRingImport::released(void* context) {
    auto* self = static_cast<FeedRingImport*>(context);
    // Only dropping a real import moves the generation on. An input staged under generation 1 is
    // then refused once the counter reads 2, while releasing a ring that was never imported leaves
    // it alone.
    if (self->m_import.buffer != VK_NULL_HANDLE) {
        ++self->m_generation;
    }
    self->m_decoder.destroyHostImport(self->m_import);
    // The refusal belonged to the ring just let go; the next one is tried afresh.
    self->m_refused = false;
}

// Imports the whole ring at the first call, then finds each grain by the distance of the feed's
// current data pointer from the import's base.
std::optional<FeedRingImport::Reach> FeedRingImport::reach(size_t readable) {
    if (m_refused) {
        return std::nullopt;
    }
    if (m_import.buffer == VK_NULL_HANDLE) {
        // Refused or not, the answer holds until the feed lets this ring go.
        m_feed.setRingReleaseHook(&FeedRingImport::released, this);
        GrainRing grains;
        // The import is tried only if the feed has a ring to offer. Failing at either step is
        // remembered, so later grains go straight to the copy without another attempt.
        m_refused = !m_feed.grainRing(grains) ||
                    !m_decoder.importHostMemory(m_physicalDevice, grains.base,
                                                VkDeviceSize(grains.slots) * grains.slotStride, m_import);
        if (m_refused) {
            return std::nullopt;
        }
    }
    const auto base = reinterpret_cast<uintptr_t>(m_import.base);
    const auto grain = reinterpret_cast<uintptr_t>(m_feed.v210Data());
    // Rounded down to whole 32-bit words: 1023 readable bytes give a range of 1020, and fewer than
    // 4 give 0, which is turned down below.
    const VkDeviceSize range = VkDeviceSize(readable) & ~VkDeviceSize(3);
    // The order matters, as these are unsigned subtractions: the first two tests keep grain - base
    // from wrapping and below the import's size before the remaining room is worked out. With an
    // import of 4096 bytes and a grain at offset 3840, 256 bytes remain, so a range of 300 is sent
    // to the copy.
    if (grain < base || grain - base >= m_import.size || range == 0 || range > m_maxRange ||
        range > m_import.size - (grain - base) || (grain - base) % m_offsetAlignment != 0) {
        return std::nullopt;
    }
    return Reach{m_import.buffer, grain - base, range, m_generation};
}

namespace {

// Both images are written through one decoder configuration, so they must agree in size, format
// and row pitch.
class CpuSlotDecoder final : public SlotDecoder {
public:
    CpuSlotDecoder(const SlotGpuContext& gpu, const DecodePolicy& policy, const V210Geometry& geometry,
                   PixelSize size)
        : m_scaler(policy.cpuScaler()) {
        for (GpuImage& image : m_images) {
            image = createHostImage(gpu.device, gpu.physicalDevice, gpu.commandPool, gpu.queue, size.width,
                                    size.height, gpu.decodedImageFormat);
        }
        V210CpuGeometry cpuGeometry;
        cpuGeometry.srcWidth = geometry.width;
        cpuGeometry.srcHeight = geometry.height;
        cpuGeometry.srcStride = geometry.stride;
        cpuGeometry.srcBytes = size_t(geometry.stride) * geometry.height;
        cpuGeometry.dstWidth = size.width;
        cpuGeometry.dstHeight = size.height;
        cpuGeometry.dstPitch = m_images[0].rowPitch();
        // In the screen's byte order where that is B8G8R8A8, so the tile can be copied to it.
        cpuGeometry.bgra = m_images[0].format() == VK_FORMAT_B8G8R8A8_UNORM;
        // The pitch was taken from the first image, and a differing second one would have its rows
        // written at the wrong places.
        if (m_images[1].rowPitch() != cpuGeometry.dstPitch || !m_decoder.configure(cpuGeometry, m_scaler)) {
            throw std::runtime_error("Failed to configure CPU v210 decode");
        }
    }

    Picture picture(DecodeState::Buffer b) const override { return {m_images[b].view(), m_images[b].sampler()}; }
    const GpuImage* hostImage(DecodeState::Buffer b) const override { return &m_images[b]; }
    bool dispatches() const override { return false; }

    Staged stage(DecodeState::Buffer b, const IVideoFeed&, size_t readable, DecodeJob& job) override {
        // Lines the grain does not hold decode black.
        V210CpuGeometry geometry = m_decoder.geometry();
        const size_t held = std::min(readable, size_t(geometry.srcStride) * geometry.srcHeight);
        // Reconfigures only when the byte count differs from the last grain's, which also restores
        // the full size after a short one. At a stride of 5120 and 1080 lines, 2764800 readable
        // bytes cover 540 lines. The job works through this same decoder, so an earlier job must
        // have ended before this runs.
        if (held != geometry.srcBytes) {
            geometry.srcBytes = held;
            m_decoder.configure(geometry, m_scaler);
        }
        job.decoder = &m_decoder;
        job.dst = m_images[b].pixels();
        return Staged::Job;
    }

private:
    V210CpuScaler m_scaler;
    V210CpuDecoder m_decoder;
    GpuImage m_images[2];
};

// Each of the two targets has its own input and output, so one can be filled while the other is on
// screen. The input of a dispatch is described by m_inputs, which a derived decoder may point
// elsewhere.
class GpuCopySlotDecoder : public SlotDecoder {
public:
    GpuCopySlotDecoder(const SlotGpuContext& gpu, const DecodePolicy& policy, const V210Geometry& geometry,
                       PixelSize size)
        : m_gpu(gpu), m_geometry(geometry), m_size(size), m_scaler(policy.scaler) {
        for (V210ComputeFeed& target : m_targets) {
            gpu.decoder->createFeedResources(gpu.physicalDevice, gpu.commandPool, gpu.queue, geometry.width,
                                             geometry.height, geometry.stride, size.width, size.height, target);
        }
    }

    Picture picture(DecodeState::Buffer b) const override {
        return {m_targets[b].output.view(), m_targets[b].output.sampler()};
    }
    bool dispatches() const override { return true; }
    std::optional<GrainInput> lastInput() const override { return m_lastInput; }

    // One copy, ring to decoder input. The dispatch reads only the bytes the grain holds; the
    // shader shows lines past them black. Whole 32-bit words only: a v210 group is 16 bytes.
    Staged stage(DecodeState::Buffer b, const IVideoFeed&, size_t readable, DecodeJob& job) override {
        m_lastInput = GrainInput::Copy;
        V210ComputeFeed& own = m_targets[b];
        // Reached only for a grain that is to be copied, and needed before the range, which is
        // capped by this buffer's size.
        m_gpu.decoder->createInputBuffer(m_gpu.physicalDevice, own);
        const VkDeviceSize range = std::min<VkDeviceSize>(readable, own.input.size()) & ~VkDeviceSize(3);
        // Replaces whatever the buffer's last grain left here, including a reference into the
        // ring, so recordDispatch makes no ring check for a copied grain.
        m_inputs[b] = Input{own.input.buffer(), 0, range};
        if (range == 0) {
            return Staged::Nothing;
        }
        job.copyBytes = size_t(range);
        job.dst = static_cast<uint8_t*>(own.input.mapped());
        return Staged::Job;
    }

    std::optional<bool> recordDispatch(VkCommandBuffer cmd, DecodeState::Buffer b) override {
        const Input& input = m_inputs[b];
        // A dispatch given back by an abandoned frame may point into a ring the feed has let go since.
        if (input.inRing && !ringStillHolds(input.ringGeneration)) {
            return std::nullopt;
        }
        const V210ComputeFeed& target = m_targets[b];
        const V210Geometry& g = m_geometry;
        // Bound anew for each recording, since one grain may come from the target's own buffer and
        // the next from another offset in the ring.
        m_gpu.decoder->bindInput(target, input.buffer, input.offset, input.range);
        m_gpu.decoder->recordDecode(cmd, target, g.width, g.height, g.stride, m_size.width, m_size.height, m_scaler);
        // Must follow the dispatch in the same command buffer, so that the draw samples the
        // finished output.
        m_gpu.decoder->recordOutputReadyForSampling(cmd, target);
        return input.inRing;
    }

    uint64_t ringGrain(DecodeState::Buffer b) const override { return m_inputs[b].grainIndex; }

protected:
    // What each target's dispatch reads: its own input buffer, or the grain's slot in the ring.
    struct Input {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        VkDeviceSize range = 0;
        bool inRing = false;
        uint64_t grainIndex = 0;
        uint64_t ringGeneration = 0; // the import it points into
    };
    // Not consulted for plain copies, whose inputs leave inRing false.
    virtual bool ringStillHolds(uint64_t) const { return false; }

    Input m_inputs[2];
    std::optional<GrainInput> m_lastInput;

private:
    SlotGpuContext m_gpu;
    V210Geometry m_geometry;
    PixelSize m_size;
    V210Scaler m_scaler;
    V210ComputeFeed m_targets[2]; // input, output image and dispatch set
};

// Decides for each grain whether it is read in place or copied, so both kinds of input may
// alternate between the two buffers. The ring import is held by reference and must outlive this
// decoder.
class GpuImportSlotDecoder final : public GpuCopySlotDecoder {
public:
    GpuImportSlotDecoder(const SlotGpuContext& gpu, const DecodePolicy& policy, const V210Geometry& geometry,
                         PixelSize size, FeedRingImport& ring)
        : GpuCopySlotDecoder(gpu, policy, geometry, size), m_ring(ring) {}

    Staged stage(DecodeState::Buffer b, const IVideoFeed& feed, size_t readable, DecodeJob& job) override {
        const std::optional<FeedRingImport::Reach> reach = m_ring.reach(readable);
        if (!reach) {
            return GpuCopySlotDecoder::stage(b, feed, readable, job);
        }
        m_lastInput = GrainInput::Import;
        // The grain index lets the slot ask afterwards whether that grain was overwritten while
        // the dispatch read it; the generation lets recordDispatch notice that the ring went
        // before it was recorded.
        m_inputs[b] = Input{reach->buffer, reach->offset, reach->range, true, feed.grainIndex(), reach->generation};
        return Staged::Owed;
    }

private:
    bool ringStillHolds(uint64_t generation) const override { return generation == m_ring.generation(); }

    FeedRingImport& m_ring;
};

} // namespace

// An import policy without a ring ends up with the copying decoder, by the same return as the copy
// path.
std::unique_ptr<SlotDecoder> makeSlotDecoder(const SlotGpuContext& gpu, const DecodePolicy& policy,
                                             const V210Geometry& geometry, PixelSize size, FeedRingImport* ring) {
    switch (policy.path) {
    case DecodePath::Cpu:
        return std::make_unique<CpuSlotDecoder>(gpu, policy, geometry, size);
    case DecodePath::GpuImport:
        if (ring != nullptr) {
            return std::make_unique<GpuImportSlotDecoder>(gpu, policy, geometry, size, *ring);
        }
        break;
    case DecodePath::GpuCopy:
        break;
    }
    return std::make_unique<GpuCopySlotDecoder>(gpu, policy, geometry, size);
}
