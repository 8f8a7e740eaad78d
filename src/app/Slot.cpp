#include "app/Slot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <utility>

// The CPU path of one slot: two decoded images with a tile set each, the one on screen and the one
// the next grain is decoded into, and the pool job that does it.
struct Slot::CpuDecode {
    IVideoFeed* feed = nullptr;
    DecodePool* pool = nullptr;
    V210CpuDecoder decoder;
    DecodeJob job;
    HostImage images[2];
    VkDescriptorSet sets[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    int shown = -1; // image on screen; -1 while none has a picture yet (the feed texture shows)
    bool running = false;
    uint64_t grainIndex = 0;
    std::atomic<uint8_t> outcome{0}; // the worst GrainRead of the running job's bands
    std::atomic<uint32_t> bandsLeft{0}; // bands of the running job not yet through guardBand

    int target() const { return shown == 0 ? 1 : 0; }

    // The decoder writes RGBA words; the last band to finish turns a whole picture into the
    // image's byte order (the screen's, so the tile can be copied to it) while it is still in cache.
    static bool guardBand(void* context, void (*read)(void*), void* readContext) {
        auto* self = static_cast<CpuDecode*>(context);
        const bool whole = readBand(self, read, readContext);
        if (self->bandsLeft.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
            self->outcome.load(std::memory_order_relaxed) == uint8_t(GrainRead::Whole)) {
            toHostImageOrder(self->images[self->target()]);
        }
        return whole;
    }

    // Each band reads inside the feed's guard and checks afterwards that the grain is still whole:
    // a band that overlapped a rewrite of the grain's slot is caught by its own check.
    static bool readBand(CpuDecode* self, void (*read)(void*), void* readContext) {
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

namespace {

V210CpuScaler cpuScaler(V210Scaler scaler) {
    return scaler == V210Scaler::Area ? V210CpuScaler::Area : V210CpuScaler::Point;
}

struct GrainCopy {
    const uint8_t* src;
    size_t bytes;
    uint8_t* out;
};

void copyGrain(void* context) {
    const auto* copy = static_cast<const GrainCopy*>(context);
    std::memcpy(copy->out, copy->src, copy->bytes);
}

} // namespace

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
    poolInfo.maxSets = 3; // the feed texture's, and one for each CPU-decoded image
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolSize.descriptorCount = 3;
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
      m_tileSet(std::exchange(other.m_tileSet, VK_NULL_HANDLE)),
      m_decode(std::exchange(other.m_decode, V210ComputeFeed{})), m_cpu(std::move(other.m_cpu)),
      m_retired(std::move(other.m_retired)), m_decodeSize(std::exchange(other.m_decodeSize, PixelSize{})),
      m_decodeScaler(other.m_decodeScaler),
      m_staged(std::exchange(other.m_staged, std::nullopt)),
      m_alarms(std::move(other.m_alarms)) {}

Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        m_feed = std::move(other.m_feed);
        m_gpu = std::exchange(other.m_gpu, SlotGpuContext{});
        m_texture = std::exchange(other.m_texture, FeedTexture{});
        m_tilePool = std::exchange(other.m_tilePool, VK_NULL_HANDLE);
        m_tileSet = std::exchange(other.m_tileSet, VK_NULL_HANDLE);
        m_decode = std::exchange(other.m_decode, V210ComputeFeed{});
        m_cpu = std::move(other.m_cpu);
        m_retired = std::move(other.m_retired);
        m_decodeSize = std::exchange(other.m_decodeSize, PixelSize{});
        m_decodeScaler = other.m_decodeScaler;
        m_staged = std::exchange(other.m_staged, std::nullopt);
        m_alarms = std::move(other.m_alarms);
    }
    return *this;
}

void Slot::release() noexcept {
    // No worker may read the grain once the feed can let it go.
    destroyCpuDecode(m_cpu);
    destroyCpuDecode(m_retired);
    if (m_gpu.device == VK_NULL_HANDLE) {
        return;
    }
    if (m_gpu.decoder != nullptr) {
        m_gpu.decoder->destroyFeedResources(m_decode);
    }
    vkDestroyDescriptorPool(m_gpu.device, m_tilePool, nullptr); // frees the tile sets with it
    m_tilePool = VK_NULL_HANDLE;
    m_tileSet = VK_NULL_HANDLE;
    destroyFeedTexture(m_gpu.device, m_texture);
    m_texture = FeedTexture{};
    m_gpu = SlotGpuContext{};
}

const Slot::CpuDecode* Slot::shownCpuDecode() const {
    for (const CpuDecode* cpu : {m_cpu.get(), m_retired.get()}) {
        if (cpu != nullptr && cpu->shown >= 0) {
            return cpu;
        }
    }
    return nullptr;
}

VkDescriptorSet Slot::tileDescriptorSet() const {
    const CpuDecode* cpu = shownCpuDecode();
    return cpu != nullptr ? cpu->sets[cpu->shown] : m_tileSet;
}

const HostImage* Slot::shownHostImage() const {
    const CpuDecode* cpu = shownCpuDecode();
    return cpu != nullptr ? &cpu->images[cpu->shown] : nullptr;
}

void Slot::destroyCpuDecode(std::unique_ptr<CpuDecode>& cpu) noexcept {
    if (cpu == nullptr) {
        return;
    }
    if (cpu->running) {
        cpu->pool->wait(cpu->job);
        cpu->running = false;
    }
    if (m_gpu.device != VK_NULL_HANDLE) {
        for (int i = 0; i < 2; ++i) {
            destroyHostImage(m_gpu.device, cpu->images[i]);
            if (cpu->sets[i] != VK_NULL_HANDLE) {
                vkFreeDescriptorSets(m_gpu.device, m_tilePool, 1, &cpu->sets[i]);
            }
        }
    }
    cpu.reset();
}

void Slot::prepareDecode(DecodeResourceAction action, const V210Geometry& geometry, PixelSize size) {
    if (action == DecodeResourceAction::None || !hasGpu()) {
        return;
    }
    m_decodeSize = size == PixelSize{} ? PixelSize{m_gpu.width, m_gpu.height} : size;
    // At the source's own size area averaging gives exactly the plain conversion, which point
    // sampling computes at a fraction of the cost.
    m_decodeScaler = m_decodeSize == PixelSize{geometry.width, geometry.height} ? V210Scaler::Point : m_gpu.scaler;
    if (m_gpu.pool != nullptr) {
        makeCpuDecode(geometry);
        return;
    }
    if (action == DecodeResourceAction::Recreate) {
        m_gpu.decoder->destroyFeedResources(m_decode);
    }
    m_gpu.decoder->createFeedResources(m_gpu.physicalDevice, m_gpu.commandPool, m_gpu.queue, geometry.width,
                                       geometry.height, geometry.stride, m_decodeSize.width, m_decodeSize.height,
                                       m_decode);
    updateSampledImageDescriptorSet(m_gpu.device, m_tileSet, m_decode.imageView, m_decode.sampler,
                                    VK_IMAGE_LAYOUT_GENERAL);
}

// Made anew for every geometry; the tile shows the feed texture again until the first grain of the
// new geometry is decoded whole. The caller guarantees the GPU no longer samples the old images.
void Slot::makeCpuDecode(const V210Geometry& geometry) {
    // The images on screen stay until the new ones have a picture; images that never showed one
    // simply go.
    if (m_cpu != nullptr && m_cpu->shown >= 0) {
        destroyCpuDecode(m_retired);
        m_retired = std::move(m_cpu);
        if (m_retired->running) {
            m_retired->pool->wait(m_retired->job);
            m_retired->running = false;
        }
    } else {
        destroyCpuDecode(m_cpu);
    }
    auto cpu = std::make_unique<CpuDecode>();
    cpu->feed = m_feed.get();
    cpu->pool = m_gpu.pool;
    struct Cleanup {
        Slot& slot;
        CpuDecode* cpu;
        ~Cleanup() {
            if (cpu != nullptr) {
                for (HostImage& image : cpu->images) {
                    destroyHostImage(slot.m_gpu.device, image);
                }
            }
        }
    } cleanup{*this, cpu.get()};
    for (int i = 0; i < 2; ++i) {
        createHostImage(m_gpu.device, m_gpu.physicalDevice, m_gpu.commandPool, m_gpu.queue,
                        m_decodeSize.width, m_decodeSize.height, cpu->images[i], m_gpu.decodedImageFormat);
        VkDescriptorSetAllocateInfo setAllocInfo{};
        setAllocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        setAllocInfo.descriptorPool = m_tilePool;
        setAllocInfo.descriptorSetCount = 1;
        setAllocInfo.pSetLayouts = &m_gpu.tileSetLayout;
        if (vkAllocateDescriptorSets(m_gpu.device, &setAllocInfo, &cpu->sets[i]) != VK_SUCCESS) {
            cpu->sets[i] = VK_NULL_HANDLE;
            throw std::runtime_error("Failed to allocate descriptor sets");
        }
        updateSampledImageDescriptorSet(m_gpu.device, cpu->sets[i], cpu->images[i].view, cpu->images[i].sampler,
                                        VK_IMAGE_LAYOUT_GENERAL);
    }
    V210CpuGeometry cpuGeometry;
    cpuGeometry.srcWidth = geometry.width;
    cpuGeometry.srcHeight = geometry.height;
    cpuGeometry.srcStride = geometry.stride;
    cpuGeometry.srcBytes = size_t(geometry.stride) * geometry.height;
    cpuGeometry.dstWidth = m_decodeSize.width;
    cpuGeometry.dstHeight = m_decodeSize.height;
    cpuGeometry.dstPitch = cpu->images[0].rowPitch;
    if (cpu->images[1].rowPitch != cpuGeometry.dstPitch || !cpu->decoder.configure(cpuGeometry, cpuScaler(m_decodeScaler))) {
        throw std::runtime_error("Failed to configure CPU v210 decode");
    }
    cpu->job.decoder = &cpu->decoder;
    cpu->job.guard = &CpuDecode::guardBand;
    cpu->job.guardContext = cpu.get();
    cpu->job.bands = std::max(1u, std::min(m_gpu.pool->threads(), m_decodeSize.height));
    cleanup.cpu = nullptr;
    m_cpu = std::move(cpu);
}

void Slot::stageGrain(uint64_t copyBytes) {
    IVideoFeed& feed = *m_feed;
    const uint64_t grainIndex = feed.grainIndex();
    if (m_cpu != nullptr) {
        CpuDecode& cpu = *m_cpu;
        if (cpu.running) {
            return; // never happens: the loop collects before it polls and stages again
        }
        // Lines the grain does not hold decode black.
        V210CpuGeometry geometry = cpu.decoder.geometry();
        const size_t readable = std::min(feed.v210Bytes(), size_t(geometry.srcStride) * geometry.srcHeight);
        if (readable != geometry.srcBytes) {
            geometry.srcBytes = readable;
            cpu.decoder.configure(geometry, cpuScaler(m_decodeScaler));
        }
        cpu.grainIndex = grainIndex;
        cpu.outcome.store(uint8_t(GrainRead::Whole), std::memory_order_relaxed);
        cpu.bandsLeft.store(cpu.job.bands, std::memory_order_relaxed); // 1..dstHeight: all of them run
        cpu.job.src = feed.v210Data();
        cpu.job.dst = cpu.images[cpu.target()].pixels;
        // A refused job (the queue full) leaves this grain undecoded, like one the budget held.
        cpu.running = cpu.pool->submit(cpu.job);
        return;
    }
    if (m_decode.v210MappedData == nullptr) {
        return;
    }
    // One copy, ring to decoder input; lines the grain does not hold are blanked.
    auto* out = static_cast<uint8_t*>(m_decode.v210MappedData);
    const size_t bytes = static_cast<size_t>(copyBytes);
    GrainCopy copy{feed.v210Data(), std::min(bytes, feed.v210Bytes()), out};
    m_staged = feed.readGrain(grainIndex, copyGrain, &copy);
    if (copy.bytes < bytes) {
        std::memset(out + copy.bytes, 0, bytes - copy.bytes);
    }
}

std::optional<GrainRead> Slot::collectGrain() {
    // Images replaced by ones that showed a picture in an earlier frame are no longer drawn by the
    // frame in flight.
    if (m_retired != nullptr && m_cpu != nullptr && m_cpu->shown >= 0) {
        destroyCpuDecode(m_retired);
    }
    if (m_cpu == nullptr || !m_cpu->running) {
        return std::exchange(m_staged, std::nullopt);
    }
    CpuDecode& cpu = *m_cpu;
    m_cpu->pool->wait(cpu.job);
    cpu.running = false;
    const auto outcome = GrainRead(cpu.outcome.load(std::memory_order_relaxed));
    if (outcome == GrainRead::Whole) {
        cpu.shown = cpu.target();
    }
    return outcome;
}

bool Slot::decodeRunning() const {
    return m_cpu != nullptr && m_cpu->running && !m_cpu->job.done();
}

void Slot::stageFrame(const VideoFrame& frame) {
    if (hasGpu()) {
        copyFrameToFeedTextureStaging(frame, VkDeviceSize{m_gpu.width} * m_gpu.height * 4, m_texture);
    }
}

void Slot::recordDecode(VkCommandBuffer cmd, const V210Geometry& geometry) const {
    // The CPU path records nothing, and a grain torn or cut during its copy is not decoded: the
    // image keeps the last whole one.
    if (m_decode.image == VK_NULL_HANDLE || m_staged != GrainRead::Whole) {
        return;
    }
    m_gpu.decoder->recordDecode(cmd, m_decode, geometry.width, geometry.height, geometry.stride, m_decodeSize.width,
                                m_decodeSize.height, m_decodeScaler);
    m_gpu.decoder->recordOutputReadyForSampling(cmd, m_decode);
}

void Slot::recordTextureUpload(VkCommandBuffer cmd) const {
    if (hasGpu()) {
        recordFeedTextureUpload(cmd, m_texture, m_gpu.width, m_gpu.height);
    }
}
