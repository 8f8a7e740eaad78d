// A slot's GPU resources made, used and replaced over and over under the validation layer: each
// round stages and records every slot's upload or decode, submits it, then replaces one slot
// (alternating an RGBA feed and a v210 feed whose geometry changes), which must leave the other
// slots' sets alone and give the validation layer nothing to report, also at the final release.
#include "HeadlessVulkan.h"

#include "app/wall/SlotTable.h"
#include "feeds/LiveFlowFeed.h"
#include "feeds/SmpteBarsFeed.h"
#include "gpu/RenderPipeline.h"
#include "gpu/VulkanUtils.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t Width = 512;
constexpr uint32_t Height = 288;

// A feed holding one v210 grain of the given size, zero bytes.
class V210Feed : public IVideoFeed {
public:
    V210Feed(uint32_t width, uint32_t height)
        : m_width(width), m_height(height), m_stride((width + 47) / 48 * 128),
          m_grain(size_t(m_stride) * height, 0x40) {
        m_frame.width = Width;
        m_frame.height = Height;
        m_frame.pixels.assign(size_t{Width} * Height, 0);
    }
    const VideoFrame& getFrame(uint32_t) override { return m_frame; }
    bool hasV210() const override { return true; }
    const uint8_t* v210Data() const override { return m_grain.data(); }
    uint32_t v210Width() const override { return m_width; }
    uint32_t v210Height() const override { return m_height; }
    uint32_t v210Stride() const override { return m_stride; }
    V210Geometry geometry() const { return {m_width, m_height, m_stride}; }
    // What the next reads of the grain report.
    GrainRead readGrain(uint64_t, void (*read)(void*), void* context) const override {
        read(context);
        return m_outcome;
    }
    void setOutcome(GrainRead outcome) { m_outcome = outcome; }

private:
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_stride;
    std::vector<uint8_t> m_grain;
    VideoFrame m_frame;
    GrainRead m_outcome = GrainRead::Whole;
};

class SlotGpuTest : public ::testing::Test {
protected:
    // A device of the test's own, so a handle a slot failed to release is reported when it goes.
    void SetUp() override { ASSERT_TRUE(vk.create({.validation = true, .compute = true})) << vk.setupError; }

    void TearDown() override {
        vk.release();
        for (const std::string& error : vk.validationErrors) {
            ADD_FAILURE() << "Vulkan validation: " << error;
        }
    }

    HeadlessVulkanDevice vk;
};

// What the frame loop does for one slot between the fence and the submission.
void stageAndRecord(Slot& slot, VkCommandBuffer cmd, DecodeResourceAction action) {
    if (auto* v210 = dynamic_cast<V210Feed*>(&slot.feed())) {
        slot.prepareDecode(action, v210->geometry());
        slot.stageGrain(uint64_t{v210->v210Stride()} * v210->v210Height());
        slot.collectGrain(); // the copy, on the pool
        slot.recordDecode(cmd);
    } else {
        slot.stageFrame(slot.feed().getFrame(0));
        slot.recordTextureUpload(cmd);
    }
}

TEST_F(SlotGpuTest, ReplacingASlotInALoopLeavesTheOthersAndTheValidationLayerQuiet) {
    {
        RenderPipeline pipeline(vk.device, VK_FORMAT_R8G8B8A8_UNORM);
        V210ComputeDecoder decoder;
        decoder.init(vk.device, Width, Height);
        DecodePool pool(2);
        SlotGpuContext gpu{vk.device,
                           vk.physicalDevice,
                           vk.commandPool,
                           vk.queue,
                           pipeline.descriptorSetLayout(),
                           &decoder,
                           Width,
                           Height};
        gpu.copyPool = &pool;

        SlotTable slots;
        slots.add(Slot(std::make_unique<SmpteBarsFeed>(Width, Height), gpu));
        slots.add(Slot(std::make_unique<V210Feed>(1280, 720), gpu));
        slots.add(Slot(std::make_unique<SmpteBarsFeed>(Width, Height), gpu));
        const VkDescriptorSet firstSet = slots[0].tileDescriptorSet();
        const VkDescriptorSet lastSet = slots[2].tileDescriptorSet();
        ASSERT_NE(firstSet, VK_NULL_HANDLE);
        ASSERT_NE(lastSet, VK_NULL_HANDLE);

        VkCommandBuffer cmd = beginSingleTimeCommands(vk.device, vk.commandPool);
        for (uint32_t i = 0; i < slots.size(); ++i) {
            stageAndRecord(slots[i], cmd, DecodeResourceAction::Create);
        }
        endSingleTimeCommands(vk.device, vk.commandPool, vk.queue, cmd);
        EXPECT_TRUE(slots[1].hasDecodeResources());

        for (uint32_t round = 0; round < 12; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            if (round % 2 == 0) {
                slots.replace(1, Slot(std::make_unique<SmpteBarsFeed>(Width, Height), gpu));
            } else {
                slots.replace(1, Slot(std::make_unique<V210Feed>(48 * (round + 1), 4 + round), gpu));
            }
            // A v210 slot also rebuilds its decode resources in place, as after a geometry change.
            cmd = beginSingleTimeCommands(vk.device, vk.commandPool);
            stageAndRecord(slots[1], cmd, DecodeResourceAction::Create);
            if (round % 2 == 1) {
                stageAndRecord(slots[1], cmd, DecodeResourceAction::None);
            }
            for (uint32_t i : {0u, 2u}) {
                stageAndRecord(slots[i], cmd, DecodeResourceAction::None);
            }
            endSingleTimeCommands(vk.device, vk.commandPool, vk.queue, cmd);
            if (round % 2 == 1) {
                cmd = beginSingleTimeCommands(vk.device, vk.commandPool);
                stageAndRecord(slots[1], cmd, DecodeResourceAction::Recreate);
                endSingleTimeCommands(vk.device, vk.commandPool, vk.queue, cmd);
            }
            EXPECT_EQ(slots[1].hasDecodeResources(), round % 2 == 1);
            EXPECT_EQ(slots[0].tileDescriptorSet(), firstSet);
            EXPECT_EQ(slots[2].tileDescriptorSet(), lastSet);
        }
        slots.remove(1);
        EXPECT_EQ(slots[1].tileDescriptorSet(), lastSet);
        vkDeviceWaitIdle(vk.device);
    }
    EXPECT_TRUE(vk.validationErrors.empty());
}

// The CPU path on the pool: a torn or faulted grain never replaces the tile's picture; a whole one
// swaps the two decoded images; a new decode size keeps the old picture until the new images have one.
TEST_F(SlotGpuTest, OnTheCpuPathOnlyAWholeGrainReachesTheTile) {
    {
        RenderPipeline pipeline(vk.device, VK_FORMAT_R8G8B8A8_UNORM);
        V210ComputeDecoder decoder;
        decoder.init(vk.device, Width, Height);
        DecodePool pool(2);
        SlotGpuContext gpu{vk.device, vk.physicalDevice, vk.commandPool, vk.queue,
                           pipeline.descriptorSetLayout(), &decoder, Width, Height};
        gpu.pool = &pool;
        gpu.scaler = V210Scaler::Area;
        auto owned = std::make_unique<V210Feed>(1280, 720);
        V210Feed& feed = *owned;
        Slot slot(std::move(owned), gpu);
        EXPECT_TRUE(slot.decodesOnCpu());
        const VkDescriptorSet card = slot.tileDescriptorSet();
        EXPECT_EQ(slot.collectGrain(), std::nullopt);

        slot.prepareDecode(DecodeResourceAction::Create, feed.geometry(), PixelSize{320, 180});
        EXPECT_EQ(slot.decodeSize(), (PixelSize{320, 180}));
        EXPECT_EQ(slot.tileDescriptorSet(), card); // nothing decoded yet
        auto grain = [&](GrainRead outcome) {
            feed.setOutcome(outcome);
            slot.stageGrain(uint64_t{feed.v210Stride()} * feed.v210Height());
            return slot.collectGrain();
        };
        EXPECT_EQ(grain(GrainRead::Whole), GrainRead::Whole);
        const VkDescriptorSet first = slot.tileDescriptorSet();
        EXPECT_NE(first, card);
        EXPECT_EQ(slot.collectGrain(), std::nullopt); // collected once

        EXPECT_EQ(grain(GrainRead::Torn), GrainRead::Torn);
        EXPECT_EQ(slot.tileDescriptorSet(), first);
        EXPECT_EQ(grain(GrainRead::Faulted), GrainRead::Faulted);
        EXPECT_EQ(slot.tileDescriptorSet(), first);
        EXPECT_EQ(grain(GrainRead::Whole), GrainRead::Whole);
        const VkDescriptorSet second = slot.tileDescriptorSet();
        EXPECT_NE(second, first);
        EXPECT_EQ(grain(GrainRead::Whole), GrainRead::Whole);
        EXPECT_EQ(slot.tileDescriptorSet(), first); // the two images take turns

        slot.prepareDecode(DecodeResourceAction::Recreate, feed.geometry(), PixelSize{640, 360});
        EXPECT_EQ(slot.tileDescriptorSet(), first); // the old picture stays
        EXPECT_EQ(grain(GrainRead::Torn), GrainRead::Torn);
        EXPECT_EQ(slot.tileDescriptorSet(), first);
        EXPECT_EQ(grain(GrainRead::Whole), GrainRead::Whole);
        EXPECT_NE(slot.tileDescriptorSet(), first);
        EXPECT_EQ(slot.decodeSize(), (PixelSize{640, 360}));
        // A grain still being decoded when the slot goes is waited for.
        feed.setOutcome(GrainRead::Whole);
        slot.stageGrain(uint64_t{feed.v210Stride()} * feed.v210Height());
    }
    EXPECT_TRUE(vk.validationErrors.empty());
}

#if GRIDLUME_HAVE_MXL
} // namespace

#include "TempDomain.h"

namespace {

// The GPU path reading grains in place from a real flow's ring (host memory imported, forced on
// lavapipe as the viewer's GRIDLUME_HOST_IMPORT=force does): a grain goes on screen only once the
// dispatch that read it has run and the grain was still whole; one the writer began to rewrite
// meanwhile keeps the picture that was there. A flow that closes and comes back at another size
// drops its import and makes a new one, with nothing left over for the validation layer.
class SlotImportTest : public TempDomainTest {
protected:
    SlotImportTest() : TempDomainTest("/dev/shm/gridlume-slot-test.XXXXXX") {}
    void SetUp() override {
        TempDomainTest::SetUp();
        ASSERT_TRUE(vk.create({.validation = true, .compute = true, .hostImport = true})) << vk.setupError;
        if (!vk.importsHostMemory) {
            GTEST_SKIP() << "the device cannot import host memory";
        }
    }
    void TearDown() override {
        if (writer != nullptr) {
            mxlRemoveFlowWriter(instance, writer);
        }
        vk.release();
        for (const std::string& error : vk.validationErrors) {
            ADD_FAILURE() << "Vulkan validation: " << error;
        }
        TempDomainTest::TearDown();
    }

    void publish(uint32_t width, uint32_t height) {
        if (writer != nullptr) {
            ASSERT_EQ(mxlRemoveFlowWriter(instance, writer), MXL_STATUS_OK);
        }
        mxlFlowDefinition d{};
        d.id = FlowId;
        d.width = width;
        d.height = height;
        d.grainRate = rate;
        d.grainCount = 3;
        ASSERT_EQ(mxlCreateFlowWriter(instance, &d, 0, &writer), MXL_STATUS_OK);
        mxlFlowConfigInfo config{};
        ASSERT_EQ(mxlFlowWriterGetConfigInfo(writer, &config), MXL_STATUS_OK);
        geometry = {width, height, config.lineStride};
    }

    void writeGrain(uint64_t index) {
        uint8_t* payload = nullptr;
        ASSERT_EQ(mxlFlowWriterOpenGrain(writer, index, &payload), MXL_STATUS_OK);
        std::memset(payload, int(index % 200) + 16, size_t(geometry.stride) * geometry.height);
        ASSERT_EQ(mxlFlowWriterCommitGrain(writer), MXL_STATUS_OK);
    }

    // One frame of the loop for the slot after its feed's poll: stage, record and submit (the
    // single-time submission waits, as the frame fence does), and, unless told not to, collect.
    std::optional<GrainRead> frame(Slot& slot, const std::function<void()>& beforeCollect = {}) {
        slot.stageGrain(uint64_t{geometry.stride} * geometry.height);
        VkCommandBuffer cmd = beginSingleTimeCommands(vk.device, vk.commandPool);
        slot.recordDecode(cmd);
        endSingleTimeCommands(vk.device, vk.commandPool, vk.queue, cmd);
        EXPECT_TRUE(slot.readsRingOnGpu());
        if (beforeCollect) {
            beforeCollect();
        }
        const std::optional<GrainRead> read = slot.collectGrain();
        EXPECT_FALSE(slot.readsRingOnGpu());
        return read;
    }

    static constexpr const char* FlowId = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
    HeadlessVulkanDevice vk;
    mxlFlowWriter* writer = nullptr;
    mxlRational rate{50, 1};
    V210Geometry geometry;
};

TEST_F(SlotImportTest, AGrainReadInTheRingReachesTheTileOnlyWhenItWasWholeAfterTheDispatch) {
    {
        RenderPipeline pipeline(vk.device, VK_FORMAT_R8G8B8A8_UNORM);
        V210ComputeDecoder decoder;
        decoder.init(vk.device, Width, Height, true);
        DecodePool pool(2);
        SlotGpuContext gpu{vk.device,
                           vk.physicalDevice,
                           vk.commandPool,
                           vk.queue,
                           pipeline.descriptorSetLayout(),
                           &decoder,
                           Width,
                           Height};
        gpu.copyPool = &pool;
        gpu.hostImport = true;
        gpu.scaler = V210Scaler::Area;

        publish(1280, 720);
        const uint64_t base = mxlGetCurrentIndex(&rate) - 100;
        writeGrain(base - 1);
        writeGrain(base);
        auto clock = std::chrono::steady_clock::time_point(std::chrono::hours(1));
        auto owned =
            std::make_unique<LiveFlowFeed>(domain, FlowId, Width, Height, false, [&] { return clock; });
        LiveFlowFeed& feed = *owned;
        Slot slot(std::move(owned), gpu);
        const VkDescriptorSet card = slot.tileDescriptorSet();
        feed.getFrame(0);
        ASSERT_EQ(feed.grainIndex(), base);
        slot.prepareDecode(DecodeResourceAction::Create, geometry, PixelSize{320, 180});

        EXPECT_EQ(frame(slot, [&] { EXPECT_EQ(slot.tileDescriptorSet(), card) << "before the check"; }),
                  GrainRead::Whole);
        EXPECT_EQ(slot.takeInputChange(), GrainInput::Import);
        const VkDescriptorSet first = slot.tileDescriptorSet();
        EXPECT_NE(first, card);

        // The writer laps the ring into the slot the dispatch read, after the dispatch ran.
        writeGrain(base + 1);
        feed.getFrame(0);
        ASSERT_EQ(feed.grainIndex(), base + 1);
        EXPECT_EQ(frame(slot, [&] { writeGrain(base + 4); }), GrainRead::Torn);
        EXPECT_EQ(slot.tileDescriptorSet(), first);

        writeGrain(base + 2);
        feed.getFrame(0);
        ASSERT_EQ(feed.grainIndex(), base + 2);
        EXPECT_EQ(frame(slot), GrainRead::Whole);
        EXPECT_NE(slot.tileDescriptorSet(), first);
        EXPECT_EQ(slot.takeInputChange(), std::nullopt) << "still read in place";

        // A frame given back at the acquire owes its dispatch again, unless the ring it would read
        // is gone by the next frame.
        auto recordUnsubmitted = [&] {
            VkCommandBuffer cmd = beginSingleTimeCommands(vk.device, vk.commandPool);
            slot.recordDecode(cmd);
            vkEndCommandBuffer(cmd);
            vkFreeCommandBuffers(vk.device, vk.commandPool, 1, &cmd);
        };
        const VkDescriptorSet second = slot.tileDescriptorSet();
        slot.stageGrain(uint64_t{geometry.stride} * geometry.height);
        recordUnsubmitted();
        EXPECT_TRUE(slot.readsRingOnGpu());
        slot.abandonFrame();
        EXPECT_FALSE(slot.readsRingOnGpu());
        EXPECT_EQ(slot.tileDescriptorSet(), second);

        // The flow goes and comes back at another size: the feed lets its ring go (the import
        // with it) and the next grain is read in place from the new ring.
        publish(640, 360);
        clock += std::chrono::seconds(3);
        testing::internal::CaptureStderr();
        feed.getFrame(0);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(feed.hasV210()) << "the old flow was let go";
        recordUnsubmitted();
        EXPECT_FALSE(slot.readsRingOnGpu()) << "a dispatch into the ring let go";
        for (int poll = 0; poll < 100 && !(feed.hasV210() && feed.v210Width() == 640); ++poll) {
            clock += std::chrono::seconds(3);
            const uint64_t due = mxlGetCurrentIndex(&rate);
            writeGrain(due - 1);
            writeGrain(due);
            testing::internal::CaptureStderr();
            feed.getFrame(0);
            testing::internal::GetCapturedStderr();
        }
        ASSERT_TRUE(feed.hasV210());
        ASSERT_EQ(feed.v210Width(), 640u);
        slot.prepareDecode(DecodeResourceAction::Recreate, geometry, PixelSize{320, 180});
        EXPECT_EQ(frame(slot), GrainRead::Whole);
        EXPECT_EQ(slot.takeInputChange(), std::nullopt);
        vkDeviceWaitIdle(vk.device);
    }
    EXPECT_TRUE(vk.validationErrors.empty());
}
#endif

} // namespace
