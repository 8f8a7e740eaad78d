#include "app/wall/Slot.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

// The decode of one slot: two decoded images with a tile set each, the one on screen and the one
// the next grain goes to, and the pool job that reads the grain: on the CPU path a decode into a
// mapped image, on the GPU path a copy into the input of the compute decode whose output is that
// image.
struct Slot::Decode {
    IVideoFeed* feed = nullptr;
    DecodePool* pool = nullptr;
    V210ComputeDecoder* gpu = nullptr; // null on the CPU path
    V210Geometry geometry;
    V210CpuDecoder decoder;
    GpuImage images[2];         // CPU path
    V210ComputeFeed targets[2]; // GPU path: input, output image and dispatch set
    DecodeJob job;
    VkDescriptorSet sets[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    int shown = -1; // image on screen; -1 while none has a picture yet (the feed texture shows)
    int filling = -1; // image (or GPU input) the running job writes
    bool running = false;
    uint64_t grainIndex = 0;
    std::atomic<uint8_t> outcome{0}; // the worst GrainRead of the running job's bands
    // GPU path: the target whose dispatch the next recordDecode records, and the one recorded in
    // the frame being built with what was on screen before it; on the import path, the target
    // dispatched from the ring whose grain is checked once the dispatch has run.
    int owed = -1;
    int recorded = -1;
    int shownBefore = -1;
    int checking = -1;
    // What each target's dispatch reads: its own input buffer, or the grain's slot in the ring.
    struct Input {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        VkDeviceSize range = 0;
        bool inRing = false;
        uint64_t grainIndex = 0;
        uint64_t ringGeneration = 0; // the import it points into
    } inputs[2];

    // The next grain goes to the image not on screen, and never to a GPU input whose dispatch is
    // still to be recorded.
    int target() const {
        if (owed >= 0) {
            return 1 - owed;
        }
        return shown == 0 ? 1 : 0;
    }

    // Each band reads inside the feed's guard and checks afterwards that the grain is still whole:
    // a band that overlapped a rewrite of the grain's slot is caught by its own check.
    static bool guardBand(void* context, void (*read)(void*), void* readContext) {
        auto* self = static_cast<Decode*>(context);
        // Once one band found the grain torn or cut, the others have nothing worth decoding; nor
        // has a band that starts after the publisher began to rewrite the grain (a grain the pool
        // reaches late, on a busy machine).
        if (self->outcome.load(std::memory_order_relaxed) != uint8_t(GrainRead::Whole)) {
            return false;
        }
        GrainRead result = self->feed->readGrain(self->grainIndex, [](void*) {}, nullptr);
        if (result == GrainRead::Whole) {
            result = self->feed->readGrain(self->grainIndex, read, readContext);
        }
        if (result == GrainRead::Whole) {
            return true;
        }
        uint8_t worst = self->outcome.load(std::memory_order_relaxed);
        while (uint8_t(result) > worst &&
               !self->outcome.compare_exchange_weak(worst, uint8_t(result), std::memory_order_relaxed)) {
        }
        return false;
    }
};

// The feed's ring as device memory, made at the first grain read in place and dropped when the
// feed lets the ring go (its hook) or the slot goes.
struct Slot::RingImport {
    V210ComputeDecoder* decoder = nullptr;
    V210HostImport import;
    bool refused = false; // this ring could not be imported: its grains are copied
    VkDeviceSize offsetAlignment = 1;
    VkDeviceSize maxRange = 0;
    uint64_t generation = 1; // moves on with every import dropped

    static void released(void* context) {
        auto* self = static_cast<RingImport*>(context);
        if (self->import.buffer != VK_NULL_HANDLE) {
            ++self->generation;
        }
        self->decoder->destroyHostImport(self->import);
        self->refused = false;
    }
};

namespace {

V210CpuScaler cpuScaler(V210Scaler scaler) {
    return scaler == V210Scaler::Area ? V210CpuScaler::Area : V210CpuScaler::Point;
}

// Grain copies are split into about this many bytes a band, so a few workers share a 1080p grain.
constexpr size_t CopyBandBytes = size_t{2} << 20;

} // namespace

std::string formatGrainInputLine(uint32_t slot, GrainInput input) {
    return "Feed " + std::to_string(slot + 1) +
           ": GPU v210 input=" + (input == GrainInput::Import ? "import" : "copy");
}

Slot::Slot() = default;

Slot::Slot(std::unique_ptr<IVideoFeed> feed) : m_feed(std::move(feed)) {}

Slot::Slot(std::unique_ptr<IVideoFeed> feed, const SlotGpuContext& gpu) : m_feed(std::move(feed)), m_gpu(gpu) {
    // Whatever was made before a failure is released by the destructor of the half-built slot.
    struct Guard {
        Slot* slot;
        ~Guard() {
            if (slot != nullptr) {
                slot->release();
            }
        }
    } guard{this};

    const VkDeviceSize imageSize = VkDeviceSize{gpu.width} * gpu.height * 4;
    createFeedTexture(gpu.device, gpu.physicalDevice, gpu.commandPool, gpu.queue, m_feed->getFrame(0), imageSize,
                      m_texture);

    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    // The feed texture's, and one for each decoded image: two on screen or retired, two new.
    poolInfo.maxSets = 5;
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolSize.descriptorCount = 5;
    if (vkCreateDescriptorPool(gpu.device, &poolInfo, nullptr, &m_tilePool) != VK_SUCCESS) {
        m_tilePool = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to create descriptor pool");
    }
    VkDescriptorSetAllocateInfo setAllocInfo{};
    setAllocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    setAllocInfo.descriptorPool = m_tilePool;
    setAllocInfo.descriptorSetCount = 1;
    setAllocInfo.pSetLayouts = &gpu.tileSetLayout;
    if (vkAllocateDescriptorSets(gpu.device, &setAllocInfo, &m_tileSet) != VK_SUCCESS) {
        m_tileSet = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to allocate descriptor sets");
    }
    m_texture.descriptorSet = m_tileSet;
    updateFeedDescriptorSet(gpu.device, m_texture);
    guard.slot = nullptr;
}

Slot::~Slot() {
    release();
}

Slot::Slot(Slot&& other) noexcept
    : m_feed(std::move(other.m_feed)), m_gpu(std::exchange(other.m_gpu, SlotGpuContext{})),
      m_texture(std::exchange(other.m_texture, FeedTexture{})),
      m_tilePool(std::exchange(other.m_tilePool, VK_NULL_HANDLE)),
      m_tileSet(std::exchange(other.m_tileSet, VK_NULL_HANDLE)), m_decode(std::move(other.m_decode)),
      m_retired(std::move(other.m_retired)), m_ring(std::move(other.m_ring)),
      m_input(std::exchange(other.m_input, std::nullopt)),
      m_inputChanged(std::exchange(other.m_inputChanged, false)),
      m_decodeSize(std::exchange(other.m_decodeSize, PixelSize{})), m_decodeScaler(other.m_decodeScaler),
      m_alarms(std::move(other.m_alarms)) {}

Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        m_feed = std::move(other.m_feed);
        m_gpu = std::exchange(other.m_gpu, SlotGpuContext{});
        m_texture = std::exchange(other.m_texture, FeedTexture{});
        m_tilePool = std::exchange(other.m_tilePool, VK_NULL_HANDLE);
        m_tileSet = std::exchange(other.m_tileSet, VK_NULL_HANDLE);
        m_decode = std::move(other.m_decode);
        m_retired = std::move(other.m_retired);
        m_ring = std::move(other.m_ring);
        m_input = std::exchange(other.m_input, std::nullopt);
        m_inputChanged = std::exchange(other.m_inputChanged, false);
        m_decodeSize = std::exchange(other.m_decodeSize, PixelSize{});
        m_decodeScaler = other.m_decodeScaler;
        m_alarms = std::move(other.m_alarms);
    }
    return *this;
}

void Slot::release() noexcept {
    // No worker may read the grain once the feed can let it go.
    destroyDecode(m_decode);
    destroyDecode(m_retired);
    if (m_ring != nullptr) {
        if (m_feed != nullptr) {
            m_feed->setRingReleaseHook(nullptr, nullptr);
        }
        RingImport::released(m_ring.get());
        m_ring.reset();
    }
    if (m_gpu.device == VK_NULL_HANDLE) {
        return;
    }
    vkDestroyDescriptorPool(m_gpu.device, m_tilePool, nullptr); // frees the tile sets with it
    m_tilePool = VK_NULL_HANDLE;
    m_tileSet = VK_NULL_HANDLE;
    destroyFeedTexture(m_gpu.device, m_texture);
    m_texture = FeedTexture{};
    m_gpu = SlotGpuContext{};
}

const Slot::Decode* Slot::shownDecode() const {
    for (const Decode* decode : {m_decode.get(), m_retired.get()}) {
        if (decode != nullptr && decode->shown >= 0) {
            return decode;
        }
    }
    return nullptr;
}

VkDescriptorSet Slot::tileDescriptorSet() const {
    const Decode* decode = shownDecode();
    return decode != nullptr ? decode->sets[decode->shown] : m_tileSet;
}

const GpuImage* Slot::shownHostImage() const {
    const Decode* decode = shownDecode();
    return decode != nullptr && decode->gpu == nullptr ? &decode->images[decode->shown] : nullptr;
}

void Slot::destroyDecode(std::unique_ptr<Decode>& decode) noexcept {
    if (decode == nullptr) {
        return;
    }
    if (decode->running) {
        decode->pool->wait(decode->job);
        decode->running = false;
    }
    if (m_gpu.device != VK_NULL_HANDLE) {
        for (int i = 0; i < 2; ++i) {
            if (decode->sets[i] != VK_NULL_HANDLE) {
                vkFreeDescriptorSets(m_gpu.device, m_tilePool, 1, &decode->sets[i]);
            }
        }
    }
    decode.reset();
}

void Slot::prepareDecode(DecodeResourceAction action, const V210Geometry& geometry, PixelSize size) {
    if (action == DecodeResourceAction::None || !hasGpu()) {
        return;
    }
    m_decodeSize = size == PixelSize{} ? PixelSize{m_gpu.width, m_gpu.height} : size;
    // At the source's own size area averaging gives exactly the plain conversion, which point
    // sampling computes at a fraction of the cost.
    m_decodeScaler = m_decodeSize == PixelSize{geometry.width, geometry.height} ? V210Scaler::Point : m_gpu.scaler;
    makeDecode(geometry);
}

// Made anew for every geometry and size; the tile goes on showing the old images (or the feed
// texture) until the first grain of the new ones is decoded whole. The caller guarantees the GPU
// no longer uses the old ones, except for sampling the images on screen.
void Slot::makeDecode(const V210Geometry& geometry) {
    // The images on screen stay until the new ones have a picture; images that never showed one
    // simply go.
    if (m_decode != nullptr && m_decode->shown >= 0) {
        destroyDecode(m_retired);
        m_retired = std::move(m_decode);
        if (m_retired->running) {
            m_retired->pool->wait(m_retired->job);
            m_retired->running = false;
        }
        m_retired->owed = -1;
    } else {
        destroyDecode(m_decode);
    }
    auto decode = std::make_unique<Decode>();
    decode->feed = m_feed.get();
    decode->geometry = geometry;
    const bool cpu = m_gpu.pool != nullptr;
    decode->pool = cpu ? m_gpu.pool : m_gpu.copyPool;
    if (decode->pool == nullptr) {
        throw std::runtime_error("Failed to configure v210 decode");
    }
    struct Cleanup {
        Slot& slot;
        std::unique_ptr<Decode>& decode;
        ~Cleanup() { slot.destroyDecode(decode); }
    } cleanup{*this, decode};
    decode->gpu = cpu ? nullptr : m_gpu.decoder;
    for (int i = 0; i < 2; ++i) {
        VkImageView view = VK_NULL_HANDLE;
        VkSampler sampler = VK_NULL_HANDLE;
        if (cpu) {
            decode->images[i] = createHostImage(m_gpu.device, m_gpu.physicalDevice, m_gpu.commandPool, m_gpu.queue,
                                                m_decodeSize.width, m_decodeSize.height, m_gpu.decodedImageFormat);
            view = decode->images[i].view();
            sampler = decode->images[i].sampler();
        } else {
            m_gpu.decoder->createFeedResources(m_gpu.physicalDevice, m_gpu.commandPool, m_gpu.queue,
                                               geometry.width, geometry.height, geometry.stride,
                                               m_decodeSize.width, m_decodeSize.height, decode->targets[i]);
            view = decode->targets[i].output.view();
            sampler = decode->targets[i].output.sampler();
        }
        VkDescriptorSetAllocateInfo setAllocInfo{};
        setAllocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        setAllocInfo.descriptorPool = m_tilePool;
        setAllocInfo.descriptorSetCount = 1;
        setAllocInfo.pSetLayouts = &m_gpu.tileSetLayout;
        if (vkAllocateDescriptorSets(m_gpu.device, &setAllocInfo, &decode->sets[i]) != VK_SUCCESS) {
            decode->sets[i] = VK_NULL_HANDLE;
            throw std::runtime_error("Failed to allocate descriptor sets");
        }
        updateSampledImageDescriptorSet(m_gpu.device, decode->sets[i], view, sampler,
                                        VK_IMAGE_LAYOUT_GENERAL);
    }
    if (cpu) {
        V210CpuGeometry cpuGeometry;
        cpuGeometry.srcWidth = geometry.width;
        cpuGeometry.srcHeight = geometry.height;
        cpuGeometry.srcStride = geometry.stride;
        cpuGeometry.srcBytes = size_t(geometry.stride) * geometry.height;
        cpuGeometry.dstWidth = m_decodeSize.width;
        cpuGeometry.dstHeight = m_decodeSize.height;
        cpuGeometry.dstPitch = decode->images[0].rowPitch();
        // In the screen's byte order where that is B8G8R8A8, so the tile can be copied to it.
        cpuGeometry.bgra = decode->images[0].format() == VK_FORMAT_B8G8R8A8_UNORM;
        if (decode->images[1].rowPitch() != cpuGeometry.dstPitch ||
            !decode->decoder.configure(cpuGeometry, cpuScaler(m_decodeScaler))) {
            throw std::runtime_error("Failed to configure CPU v210 decode");
        }
        decode->job.decoder = &decode->decoder;
        decode->job.bands = std::max(1u, std::min(decode->pool->threads(), m_decodeSize.height));
    } else {
        const size_t grainBytes = size_t(geometry.stride) * geometry.height;
        decode->job.bands =
            uint32_t(std::clamp<size_t>(grainBytes / CopyBandBytes, 1, decode->pool->threads()));
    }
    decode->job.guard = &Decode::guardBand;
    decode->job.guardContext = decode.get();
    m_decode = std::move(decode);
}

void Slot::stageGrain(uint64_t copyBytes) {
    if (m_decode == nullptr || m_decode->running) {
        return; // running never happens: the loop collects before it polls and stages again
    }
    Decode& decode = *m_decode;
    IVideoFeed& feed = *m_feed;
    const size_t readable = std::min(feed.v210Bytes(), size_t(copyBytes));
    const int target = decode.target();
    if (decode.gpu == nullptr) {
        // Lines the grain does not hold decode black.
        V210CpuGeometry geometry = decode.decoder.geometry();
        const size_t held = std::min(readable, size_t(geometry.srcStride) * geometry.srcHeight);
        if (held != geometry.srcBytes) {
            geometry.srcBytes = held;
            decode.decoder.configure(geometry, cpuScaler(m_decodeScaler));
        }
        decode.job.dst = decode.images[target].pixels();
    } else {
        const GrainInput kind =
            stageFromRing(decode, target, readable) ? GrainInput::Import : GrainInput::Copy;
        if (m_input != kind) {
            m_input = kind;
            m_inputChanged = true;
        }
        if (kind == GrainInput::Import) {
            return;
        }
        // One copy, ring to decoder input. The dispatch reads only the bytes the grain holds; the
        // shader shows lines past them black. Whole 32-bit words only: a v210 group is 16 bytes.
        V210ComputeFeed& own = decode.targets[target];
        m_gpu.decoder->createInputBuffer(m_gpu.physicalDevice, own);
        Decode::Input& input = decode.inputs[target];
        const VkDeviceSize range = std::min<VkDeviceSize>(readable, own.input.size()) & ~VkDeviceSize(3);
        input = Decode::Input{own.input.buffer(), 0, range};
        if (input.range == 0) {
            return;
        }
        decode.job.copyBytes = size_t(input.range);
        decode.job.dst = static_cast<uint8_t*>(own.input.mapped());
    }
    decode.grainIndex = feed.grainIndex();
    decode.outcome.store(uint8_t(GrainRead::Whole), std::memory_order_relaxed);
    decode.job.src = feed.v210Data();
    decode.filling = target;
    // A refused job (the queue full) leaves this grain undecoded, like one the budget held.
    decode.running = decode.pool->submit(decode.job);
}

// The grain's slot in the feed's ring, imported (once per ring) for the dispatch to read in place;
// false when the grain must be copied instead.
bool Slot::stageFromRing(Decode& decode, int target, size_t readable) {
    if (!m_gpu.hostImport) {
        return false;
    }
    if (m_ring == nullptr) {
        m_ring = std::make_unique<RingImport>();
        m_ring->decoder = m_gpu.decoder;
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(m_gpu.physicalDevice, &properties);
        m_ring->offsetAlignment =
            std::max<VkDeviceSize>(properties.limits.minStorageBufferOffsetAlignment, 1);
        m_ring->maxRange = properties.limits.maxStorageBufferRange;
    }
    RingImport& ring = *m_ring;
    IVideoFeed& feed = *m_feed;
    if (ring.refused) {
        return false;
    }
    if (ring.import.buffer == VK_NULL_HANDLE) {
        // Refused or not, the answer holds until the feed lets this ring go.
        feed.setRingReleaseHook(&RingImport::released, &ring);
        GrainRing grains;
        ring.refused =
            !feed.grainRing(grains) ||
            !m_gpu.decoder->importHostMemory(m_gpu.physicalDevice, grains.base,
                                             VkDeviceSize(grains.slots) * grains.slotStride, ring.import);
        if (ring.refused) {
            return false;
        }
    }
    const auto base = reinterpret_cast<uintptr_t>(ring.import.base);
    const auto grain = reinterpret_cast<uintptr_t>(feed.v210Data());
    const VkDeviceSize range = VkDeviceSize(readable) & ~VkDeviceSize(3);
    if (grain < base || grain - base >= ring.import.size || range == 0 || range > ring.maxRange ||
        range > ring.import.size - (grain - base) || (grain - base) % ring.offsetAlignment != 0) {
        return false;
    }
    decode.inputs[target] =
        Decode::Input{ring.import.buffer, grain - base, range, true, feed.grainIndex(), ring.generation};
    decode.owed = target;
    return true;
}

std::optional<GrainRead> Slot::collectGrain() {
    // Images replaced by ones that showed a picture in an earlier frame are no longer drawn by the
    // frame in flight.
    if (m_retired != nullptr && m_decode != nullptr && m_decode->shown >= 0) {
        destroyDecode(m_retired);
    }
    if (m_decode != nullptr && m_decode->checking >= 0) {
        // The dispatch read the grain where the publisher writes; only now, after it ran, can the
        // grain be known whole.
        Decode& decode = *m_decode;
        const Decode::Input& input = decode.inputs[decode.checking];
        const GrainRead outcome = m_feed->readGrain(
            input.grainIndex, [](void*) {}, nullptr);
        if (outcome == GrainRead::Whole) {
            decode.shown = decode.checking;
        }
        decode.checking = -1;
        return outcome;
    }
    if (m_decode == nullptr || !m_decode->running) {
        return std::nullopt;
    }
    Decode& decode = *m_decode;
    decode.pool->wait(decode.job);
    decode.running = false;
    const auto outcome = GrainRead(decode.outcome.load(std::memory_order_relaxed));
    if (outcome == GrainRead::Whole) {
        if (decode.gpu == nullptr) {
            decode.shown = decode.filling;
        } else {
            decode.owed = decode.filling;
        }
    }
    return outcome;
}

bool Slot::decodeRunning() const {
    return m_decode != nullptr && m_decode->running && !m_decode->job.done();
}

bool Slot::readsRingOnGpu() const {
    return m_decode != nullptr && m_decode->checking >= 0;
}

std::optional<GrainInput> Slot::takeInputChange() {
    if (!std::exchange(m_inputChanged, false)) {
        return std::nullopt;
    }
    return m_input;
}

void Slot::stageFrame(const VideoFrame& frame) {
    if (hasGpu()) {
        copyFrameToFeedTextureStaging(frame, VkDeviceSize{m_gpu.width} * m_gpu.height * 4, m_texture);
    }
}

void Slot::recordDecode(VkCommandBuffer cmd) {
    if (m_decode == nullptr) {
        return;
    }
    Decode& decode = *m_decode;
    decode.recorded = -1; // the previous frame's recording was submitted
    if (decode.gpu == nullptr || decode.owed < 0) {
        return;
    }
    V210ComputeFeed& target = decode.targets[decode.owed];
    const Decode::Input& input = decode.inputs[decode.owed];
    // A dispatch given back by an abandoned frame may point into a ring the feed has let go since.
    if (input.inRing && (m_ring == nullptr || input.ringGeneration != m_ring->generation)) {
        decode.owed = -1;
        return;
    }
    const V210Geometry& g = decode.geometry;
    m_gpu.decoder->bindInput(target, input.buffer, input.offset, input.range);
    m_gpu.decoder->recordDecode(cmd, target, g.width, g.height, g.stride, m_decodeSize.width,
                                m_decodeSize.height, m_decodeScaler);
    m_gpu.decoder->recordOutputReadyForSampling(cmd, target);
    decode.recorded = decode.owed;
    decode.shownBefore = decode.shown;
    // A copied grain was found whole before its dispatch; one read in the ring is checked after.
    if (input.inRing) {
        decode.checking = decode.owed;
    } else {
        decode.shown = decode.owed;
    }
    decode.owed = -1;
}

void Slot::abandonFrame() {
    if (m_decode == nullptr || m_decode->recorded < 0) {
        return;
    }
    Decode& decode = *m_decode;
    decode.owed = decode.recorded;
    decode.shown = decode.shownBefore;
    decode.checking = -1;
    decode.recorded = -1;
}

void Slot::recordTextureUpload(VkCommandBuffer cmd) const {
    if (hasGpu()) {
        recordFeedTextureUpload(cmd, m_texture, m_gpu.width, m_gpu.height);
    }
}
