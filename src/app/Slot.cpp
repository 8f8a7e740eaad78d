#include "app/Slot.h"

#include <cstring>
#include <stdexcept>
#include <utility>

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
    poolInfo.maxSets = 1;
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
      m_decode(std::exchange(other.m_decode, V210ComputeFeed{})), m_alarms(std::move(other.m_alarms)) {}

Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        m_feed = std::move(other.m_feed);
        m_gpu = std::exchange(other.m_gpu, SlotGpuContext{});
        m_texture = std::exchange(other.m_texture, FeedTexture{});
        m_tilePool = std::exchange(other.m_tilePool, VK_NULL_HANDLE);
        m_tileSet = std::exchange(other.m_tileSet, VK_NULL_HANDLE);
        m_decode = std::exchange(other.m_decode, V210ComputeFeed{});
        m_alarms = std::move(other.m_alarms);
    }
    return *this;
}

void Slot::release() noexcept {
    if (m_gpu.device == VK_NULL_HANDLE) {
        return;
    }
    if (m_gpu.decoder != nullptr) {
        m_gpu.decoder->destroyFeedResources(m_decode);
    }
    vkDestroyDescriptorPool(m_gpu.device, m_tilePool, nullptr); // frees the tile set with it
    m_tilePool = VK_NULL_HANDLE;
    m_tileSet = VK_NULL_HANDLE;
    destroyFeedTexture(m_gpu.device, m_texture);
    m_texture = FeedTexture{};
    m_gpu = SlotGpuContext{};
}

void Slot::prepareDecode(DecodeResourceAction action, const V210Geometry& geometry) {
    if (action == DecodeResourceAction::None || !hasGpu()) {
        return;
    }
    if (action == DecodeResourceAction::Recreate) {
        m_gpu.decoder->destroyFeedResources(m_decode);
    }
    m_gpu.decoder->createFeedResources(m_gpu.physicalDevice, m_gpu.commandPool, m_gpu.queue, geometry.width,
                                       geometry.height, geometry.stride, m_gpu.width, m_gpu.height, m_decode);
    updateSampledImageDescriptorSet(m_gpu.device, m_tileSet, m_decode.imageView, m_decode.sampler,
                                    VK_IMAGE_LAYOUT_GENERAL);
}

void Slot::stageGrain(uint64_t copyBytes) {
    if (m_decode.v210MappedData != nullptr) {
        std::memcpy(m_decode.v210MappedData, m_feed->v210Data(), static_cast<size_t>(copyBytes));
    }
}

void Slot::stageFrame(const VideoFrame& frame) {
    if (hasGpu()) {
        copyFrameToFeedTextureStaging(frame, VkDeviceSize{m_gpu.width} * m_gpu.height * 4, m_texture);
    }
}

void Slot::recordDecode(VkCommandBuffer cmd, const V210Geometry& geometry) const {
    if (!hasDecodeResources()) {
        return;
    }
    m_gpu.decoder->recordDecode(cmd, m_decode, geometry.width, geometry.height, geometry.stride, m_gpu.width,
                                m_gpu.height);
    m_gpu.decoder->recordOutputReadyForSampling(cmd, m_decode);
}

void Slot::recordTextureUpload(VkCommandBuffer cmd) const {
    if (hasGpu()) {
        recordFeedTextureUpload(cmd, m_texture, m_gpu.width, m_gpu.height);
    }
}
