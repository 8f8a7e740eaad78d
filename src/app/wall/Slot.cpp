#include "app/wall/Slot.h"

#include <algorithm>
#include <array>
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

// The decode of one slot for one geometry and size: the decoder of its path with the two pictures,
// a tile set for each, where each buffer stands (state), and the pool job that reads the grain. It
// goes only once its job is over.
struct Slot::Decode {
    IVideoFeed* feed = nullptr;
    DecodePool* pool = nullptr;
    DecodePolicy policy;
    std::unique_ptr<SlotDecoder> decoder;
    TileSet sets[2];
    DecodeJob job;
    DecodeState state;
    uint64_t grainIndex = 0;
    std::array<uint64_t, 2> commitNs{}; // the commit time of each buffer's grain
    std::atomic<uint8_t> outcome{0}; // the worst GrainRead of the running job's bands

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

uint64_t Slot::shownCommitTime() const {
    const Decode* decode = shownDecode();
    return decode != nullptr ? decode->commitNs[*decode->state.shown()] : 0;
}

std::optional<uint32_t> Slot::recentLatencyMs(uint64_t nowNs) const {
    if (m_feed == nullptr || m_feed->status() != FeedRuntimeStatus::Live) {
        return std::nullopt;
    }
    return ::recentLatencyMs(m_latency.recent, nowNs);
}

const GpuImage* Slot::shownHostImage() const {
    const Decode* decode = shownDecode();
    return decode != nullptr ? decode->decoder->hostImage(*decode->state.shown()) : nullptr;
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
    decode->pool = policy.onCpu() ? m_gpu.pool : m_gpu.copyPool;
    if (decode->pool == nullptr) {
        throw std::runtime_error("Failed to configure v210 decode");
    }
    if (policy.path == DecodePath::GpuImport && m_ring == nullptr) {
        m_ring = std::make_unique<FeedRingImport>(*m_feed, *m_gpu.decoder, m_gpu.physicalDevice);
    }
    decode->decoder = makeSlotDecoder(m_gpu, policy, geometry, m_decodeSize, m_ring.get());
    for (DecodeState::Buffer i = 0; i < 2; ++i) {
        const SlotDecoder::Picture picture = decode->decoder->picture(i);
        decode->sets[i].allocate(m_gpu.device, m_tilePool.get(), m_gpu.tileSetLayout);
        updateSampledImageDescriptorSet(m_gpu.device, decode->sets[i].get(), picture.view, picture.sampler,
                                        VK_IMAGE_LAYOUT_GENERAL);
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
    const SlotDecoder::Staged staged = decode.decoder->stage(target, feed, readable, decode.job);
    if (staged != SlotDecoder::Staged::Nothing) {
        decode.commitNs[target] = feed.grainCommitTime();
    }
    if (const std::optional<GrainInput> kind = decode.decoder->lastInput(); kind && m_input != kind) {
        m_input = kind;
        m_inputChanged = true;
    }
    if (staged == SlotDecoder::Staged::Owed) {
        decode.state.owe(target);
        return;
    }
    if (staged == SlotDecoder::Staged::Nothing) {
        return;
    }
    decode.grainIndex = feed.grainIndex();
    decode.outcome.store(uint8_t(GrainRead::Whole), std::memory_order_relaxed);
    decode.job.src = feed.v210Data();
    // A refused job (the queue full) leaves this grain undecoded, like one the budget held.
    if (decode.pool->submit(decode.job)) {
        decode.state.startFill(target);
    }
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
            decode.decoder->ringGrain(*checking), [](void*) {}, nullptr);
        decode.state.endCheck(outcome == GrainRead::Whole);
        return outcome;
    }
    if (!decode.state.filling()) {
        return std::nullopt;
    }
    decode.pool->wait(decode.job);
    const auto outcome = GrainRead(decode.outcome.load(std::memory_order_relaxed));
    decode.state.endFill(outcome == GrainRead::Whole, decode.decoder->dispatches());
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

const uint8_t* Slot::stagedFrame() const {
    return hasGpu() ? static_cast<const uint8_t*>(m_texture.image.staging().mapped()) : nullptr;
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
    if (!decode.decoder->dispatches() || !owed) {
        return;
    }
    const std::optional<bool> inRing = decode.decoder->recordDispatch(cmd, *owed);
    if (!inRing) {
        decode.state.dropOwed();
        return;
    }
    // A copied grain was found whole before its dispatch; one read in the ring is checked after.
    decode.state.recordDispatch(*inRing);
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
