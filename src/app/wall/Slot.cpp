#include "app/wall/Slot.h"

#include "gpu/HostImage.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace {

// A decoded image's tile set, given back to the slot's pool when the images go.
class TileSet {
public:
    TileSet() = default;
    TileSet(const TileSet&) = delete;
    TileSet& operator=(const TileSet&) = delete;
    ~TileSet() {
        if (m_set != VK_NULL_HANDLE) {
            vkFreeDescriptorSets(m_device, m_pool, 1, &m_set);
        }
    }
    void allocate(VkDevice device, VkDescriptorPool pool, VkDescriptorSetLayout layout) {
        VkDescriptorSetAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        info.descriptorPool = pool;
        info.descriptorSetCount = 1;
        info.pSetLayouts = &layout;
        if (vkAllocateDescriptorSets(device, &info, &m_set) != VK_SUCCESS) {
            m_set = VK_NULL_HANDLE;
            throw std::runtime_error("Failed to allocate descriptor sets");
        }
        m_device = device;
        m_pool = pool;
    }
    VkDescriptorSet get() const { return m_set; }

private:
    VkDevice m_device = VK_NULL_HANDLE;
    VkDescriptorPool m_pool = VK_NULL_HANDLE;
    VkDescriptorSet m_set = VK_NULL_HANDLE;
};

} // namespace

// The decode of one slot for one geometry and size: two decoded images with a tile set each, where
// each stands (state), and the pool job that reads the grain: on the CPU path a decode into a
// mapped image, on the GPU path a copy into the input of the compute decode whose output is that
// image. It goes only once its job is over.
struct Slot::Decode {
    IVideoFeed* feed = nullptr;
    DecodePool* pool = nullptr;
    V210ComputeDecoder* gpu = nullptr; // null on the CPU path
    DecodePolicy policy;
    V210Geometry geometry;
    PixelSize size;
    V210CpuDecoder decoder;
    GpuImage images[2];         // CPU path
    V210ComputeFeed targets[2]; // GPU path: input, output image and dispatch set
    TileSet sets[2];
    DecodeJob job;
    DecodeState state;
    uint64_t grainIndex = 0;
    std::atomic<uint8_t> outcome{0}; // the worst GrainRead of the running job's bands
    // What each target's dispatch reads: its own input buffer, or the grain's slot in the ring.
    struct Input {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        VkDeviceSize range = 0;
        bool inRing = false;
        uint64_t grainIndex = 0;
        uint64_t ringGeneration = 0; // the import it points into
    } inputs[2];

    Decode() = default;
    Decode(const Decode&) = delete;
    Decode& operator=(const Decode&) = delete;
    ~Decode() { finishJob(); }

    void finishJob() {
        if (state.filling()) {
            pool->wait(job);
        }
    }

    // The images go on showing what they show until the new ones have a picture; nothing else of
    // theirs is on its way.
    void retire() {
        finishJob();
        state.retire();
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
    IVideoFeed* feed = nullptr;
    V210HostImport import;
    bool refused = false; // this ring could not be imported: its grains are copied
    VkDeviceSize offsetAlignment = 1;
    VkDeviceSize maxRange = 0;
    uint64_t generation = 1; // moves on with every import dropped

    RingImport() = default;
    RingImport(const RingImport&) = delete;
    RingImport& operator=(const RingImport&) = delete;
    ~RingImport() {
        feed->setRingReleaseHook(nullptr, nullptr);
        released(this);
    }

    static void released(void* context) {
        auto* self = static_cast<RingImport*>(context);
        if (self->import.buffer != VK_NULL_HANDLE) {
            ++self->generation;
        }
        self->decoder->destroyHostImport(self->import);
        self->refused = false;
    }
};

std::string formatGrainInputLine(uint32_t slot, GrainInput input) {
    return "Feed " + std::to_string(slot + 1) +
           ": GPU v210 input=" + (input == GrainInput::Import ? "import" : "copy");
}

Slot::Slot() = default;

Slot::Slot(std::unique_ptr<IVideoFeed> feed) : m_feed(std::move(feed)) {}

// Whatever was made before a failure goes with the members already made.
Slot::Slot(std::unique_ptr<IVideoFeed> feed, const SlotGpuContext& gpu) : m_feed(std::move(feed)), m_gpu(gpu) {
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
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(gpu.device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
        throw std::runtime_error("Failed to create descriptor pool");
    }
    m_tilePool = UniqueDescriptorPool(gpu.device, pool);
    VkDescriptorSetAllocateInfo setAllocInfo{};
    setAllocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    setAllocInfo.descriptorPool = pool;
    setAllocInfo.descriptorSetCount = 1;
    setAllocInfo.pSetLayouts = &gpu.tileSetLayout;
    if (vkAllocateDescriptorSets(gpu.device, &setAllocInfo, &m_tileSet) != VK_SUCCESS) {
        m_tileSet = VK_NULL_HANDLE;
        throw std::runtime_error("Failed to allocate descriptor sets");
    }
    m_texture.descriptorSet = m_tileSet;
    updateFeedDescriptorSet(gpu.device, m_texture);
}

// No worker may read the grain once the feed can let it go.
Slot::~Slot() {
    m_decode.reset();
    m_retired.reset();
    m_ring.reset();
}

Slot::Slot(Slot&& other) noexcept = default;
Slot& Slot::operator=(Slot&& other) noexcept = default;

DecodeSettings Slot::decodeSettings() const {
    DecodePool* pool = m_gpu.pool != nullptr ? m_gpu.pool : m_gpu.copyPool;
    return {m_gpu.pool != nullptr, m_gpu.hostImport, m_gpu.scaler, pool != nullptr ? pool->threads() : 1u};
}

const Slot::Decode* Slot::shownDecode() const {
    for (const Decode* decode : {m_decode.get(), m_retired.get()}) {
        if (decode != nullptr && decode->state.shown()) {
            return decode;
        }
    }
    return nullptr;
}

VkDescriptorSet Slot::tileDescriptorSet() const {
    const Decode* decode = shownDecode();
    return decode != nullptr ? decode->sets[*decode->state.shown()].get() : m_tileSet;
}

const GpuImage* Slot::shownHostImage() const {
    const Decode* decode = shownDecode();
    return decode != nullptr && decode->policy.onCpu() ? &decode->images[*decode->state.shown()] : nullptr;
}

void Slot::prepareDecode(DecodeResourceAction action, const V210Geometry& geometry, PixelSize size) {
    if (action == DecodeResourceAction::None || !hasGpu()) {
        return;
    }
    m_decodeSize = size == PixelSize{} ? PixelSize{m_gpu.width, m_gpu.height} : size;
    makeDecode(geometry, resolveDecodePolicy(decodeSettings(), geometry, m_decodeSize));
}

// Made anew for every geometry and size; the tile goes on showing the old images (or the feed
// texture) until the first grain of the new ones is decoded whole. The caller guarantees the GPU
// no longer uses the old ones, except for sampling the images on screen.
void Slot::makeDecode(const V210Geometry& geometry, const DecodePolicy& policy) {
    // The images on screen stay until the new ones have a picture; images that never showed one
    // simply go.
    if (m_decode != nullptr && m_decode->state.shown()) {
        m_retired = std::move(m_decode);
        m_retired->retire();
    } else {
        m_decode.reset();
    }
    auto decode = std::make_unique<Decode>();
    decode->feed = m_feed.get();
    decode->policy = policy;
    decode->geometry = geometry;
    decode->size = m_decodeSize;
    const bool cpu = policy.onCpu();
    decode->pool = cpu ? m_gpu.pool : m_gpu.copyPool;
    if (decode->pool == nullptr) {
        throw std::runtime_error("Failed to configure v210 decode");
    }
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
        decode->sets[i].allocate(m_gpu.device, m_tilePool.get(), m_gpu.tileSetLayout);
        updateSampledImageDescriptorSet(m_gpu.device, decode->sets[i].get(), view, sampler,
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
            !decode->decoder.configure(cpuGeometry, policy.cpuScaler())) {
            throw std::runtime_error("Failed to configure CPU v210 decode");
        }
        decode->job.decoder = &decode->decoder;
    }
    decode->job.bands = policy.bands;
    decode->job.guard = &Decode::guardBand;
    decode->job.guardContext = decode.get();
    m_decode = std::move(decode);
}

void Slot::stageGrain(uint64_t copyBytes) {
    if (m_decode == nullptr || m_decode->state.filling()) {
        return; // running never happens: the loop collects before it polls and stages again
    }
    Decode& decode = *m_decode;
    IVideoFeed& feed = *m_feed;
    const size_t readable = std::min(feed.v210Bytes(), size_t(copyBytes));
    const DecodeState::Buffer target = decode.state.target();
    if (decode.policy.onCpu()) {
        // Lines the grain does not hold decode black.
        V210CpuGeometry geometry = decode.decoder.geometry();
        const size_t held = std::min(readable, size_t(geometry.srcStride) * geometry.srcHeight);
        if (held != geometry.srcBytes) {
            geometry.srcBytes = held;
            decode.decoder.configure(geometry, decode.policy.cpuScaler());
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
    // A refused job (the queue full) leaves this grain undecoded, like one the budget held.
    if (decode.pool->submit(decode.job)) {
        decode.state.startFill(target);
    }
}

// The grain's slot in the feed's ring, imported (once per ring) for the dispatch to read in place;
// false when the grain must be copied instead.
bool Slot::stageFromRing(Decode& decode, DecodeState::Buffer target, size_t readable) {
    if (decode.policy.path != DecodePath::GpuImport) {
        return false;
    }
    if (m_ring == nullptr) {
        m_ring = std::make_unique<RingImport>();
        m_ring->decoder = m_gpu.decoder;
        m_ring->feed = m_feed.get();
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
    decode.state.owe(target);
    return true;
}

std::optional<GrainRead> Slot::collectGrain() {
    // Images replaced by ones that showed a picture in an earlier frame are no longer drawn by the
    // frame in flight.
    if (m_retired != nullptr && m_decode != nullptr && m_decode->state.shown()) {
        m_retired.reset();
    }
    if (m_decode == nullptr) {
        return std::nullopt;
    }
    Decode& decode = *m_decode;
    if (const std::optional<DecodeState::Buffer> checking = decode.state.checking()) {
        // The dispatch read the grain where the publisher writes; only now, after it ran, can the
        // grain be known whole.
        const GrainRead outcome = m_feed->readGrain(
            decode.inputs[*checking].grainIndex, [](void*) {}, nullptr);
        decode.state.endCheck(outcome == GrainRead::Whole);
        return outcome;
    }
    if (!decode.state.filling()) {
        return std::nullopt;
    }
    decode.pool->wait(decode.job);
    const auto outcome = GrainRead(decode.outcome.load(std::memory_order_relaxed));
    decode.state.endFill(outcome == GrainRead::Whole, !decode.policy.onCpu());
    return outcome;
}

bool Slot::decodeRunning() const {
    return m_decode != nullptr && m_decode->state.filling() && !m_decode->job.done();
}

bool Slot::readsRingOnGpu() const {
    return m_decode != nullptr && m_decode->state.checking();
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
    decode.state.beginRecording(); // the previous frame's recording was submitted
    const std::optional<DecodeState::Buffer> owed = decode.state.owed();
    if (decode.policy.onCpu() || !owed) {
        return;
    }
    V210ComputeFeed& target = decode.targets[*owed];
    const Decode::Input& input = decode.inputs[*owed];
    // A dispatch given back by an abandoned frame may point into a ring the feed has let go since.
    if (input.inRing && (m_ring == nullptr || input.ringGeneration != m_ring->generation)) {
        decode.state.dropOwed();
        return;
    }
    const V210Geometry& g = decode.geometry;
    m_gpu.decoder->bindInput(target, input.buffer, input.offset, input.range);
    m_gpu.decoder->recordDecode(cmd, target, g.width, g.height, g.stride, decode.size.width, decode.size.height,
                                decode.policy.scaler);
    m_gpu.decoder->recordOutputReadyForSampling(cmd, target);
    // A copied grain was found whole before its dispatch; one read in the ring is checked after.
    decode.state.recordDispatch(input.inRing);
}

void Slot::abandonFrame() {
    if (m_decode != nullptr) {
        m_decode->state.abandonFrame();
    }
}

void Slot::recordTextureUpload(VkCommandBuffer cmd) const {
    if (hasGpu()) {
        recordFeedTextureUpload(cmd, m_texture, m_gpu.width, m_gpu.height);
    }
}
