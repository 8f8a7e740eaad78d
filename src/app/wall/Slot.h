// Slot: one tile of the grid and everything behind it — its feed, the texture its RGBA frames are
// uploaded into, its v210 decode resources once the feed delivers v210, and the tile descriptor set
// the draw samples through. A slot owns every Vulkan handle it holds and releases them when it is
// destroyed; it is move-only. Whoever destroys or replaces a slot guarantees the GPU no longer uses
// its resources (after the frame fence, or with the device idle).
//
// A live v210 slot is decoded the way its DecodePolicy names, by the SlotDecoder of that path, into
// one of two decoded images while the draw samples the other; the images swap only when the whole
// grain was read untorn, so the tile always shows a complete picture (DecodeState keeps where each
// stands). On the CPU path the slot's decode job runs on the decode pool's workers, reading the
// grain where its publisher wrote it. On the GPU path a job on the same pool copies the grain once,
// guarded, into the input of the compute decode not on screen, or the dispatch reads it in place in
// the feed's imported ring; the dispatch is recorded in the first frame after the copy was found
// whole. Either way the outcome of a grain's read is collected before the feed is polled again
// (collectGrain), which is what keeps the feed from releasing memory a worker still reads.
//
// A slot made from a feed alone has no GPU side: it draws nothing and uploads nothing, which is how
// the slot table's bookkeeping is tested without a device.
#pragma once

#include "app/monitor/SlotAlarms.h"
#include "app/perf/Latency.h"
#include "app/wall/DecodePolicy.h"
#include "app/wall/DecodeState.h"
#include "app/wall/SlotDecoder.h"
#include "app/wall/UploadSchedule.h"
#include "feeds/IVideoFeed.h"
#include "gpu/FeedTexture.h"
#include "gpu/GpuImage.h"
#include "v210/DecodePool.h"
#include "v210/V210ComputeDecoder.h"
#include "v210/V210CpuDecoder.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The verbose line of a slot's GPU input, e.g. "Feed 3: GPU v210 input=import" for slot index 2.
std::string formatGrainInputLine(uint32_t slot, GrainInput input);

// A slot's running totals of the grains its feed offered, for the metrics.
struct GrainCounts {
    uint64_t shown = 0;       // read whole and put on the tile
    uint64_t skipped = 0;     // published but never taken (the feed moved past them)
    uint64_t torn = 0;        // overwritten while they were read
    uint64_t lostPackets = 0; // missing from the grains of a network stream
    std::optional<uint64_t> lastIndex; // the last grain taken

    // The feed's current grain index after a poll; lost the packets that grain lacked.
    void notePolled(uint64_t index, uint32_t lost) {
        if (lastIndex && index == *lastIndex) {
            return;
        }
        if (lastIndex && index > *lastIndex) {
            skipped += index - *lastIndex - 1;
        }
        lastIndex = index;
        lostPackets += lost;
    }
};

class Slot {
public:
    Slot();
    // Bookkeeping only: no GPU resources.
    explicit Slot(std::unique_ptr<IVideoFeed> feed);
    // Makes the feed texture holding the feed's first frame (blocking) and the tile set sampling it.
    Slot(std::unique_ptr<IVideoFeed> feed, const SlotGpuContext& gpu);
    ~Slot(); // the decode and the ring import go before the feed they read
    Slot(Slot&& other) noexcept;            // defaulted where Decode is complete
    Slot& operator=(Slot&& other) noexcept; // likewise
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    bool hasFeed() const { return m_feed != nullptr; } // false only for a default or moved-from slot
    IVideoFeed& feed() const { return *m_feed; }
    bool hasGpu() const { return m_tilePool.get() != VK_NULL_HANDLE; }
    // The set the draw samples this frame: the decoded image on screen once there is one.
    VkDescriptorSet tileDescriptorSet() const;
    // The image that set samples when it is a CPU-decoded one, in the general layout and a transfer
    // source (the renderer may copy it to the screen); null otherwise.
    const GpuImage* shownHostImage() const;
    // The commit time (CLOCK_REALTIME ns) of the grain the tile shows from this frame on; 0 while it
    // shows none, or one whose commit time is not known.
    uint64_t shownCommitTime() const;
    // The RGBA frame last staged for the feed texture (what a test card's tile shows), size() x 4
    // bytes a pixel, rows unpadded; null without a GPU side.
    const uint8_t* stagedFrame() const;
    PixelSize frameSize() const { return {m_gpu.width, m_gpu.height}; }
    bool decodesOnCpu() const { return decodePathFor(decodeSettings()) == DecodePath::Cpu; }
    bool hasDecodeResources() const { return m_decode != nullptr; }
    // The slot's alarm monitor; a new slot starts with a fresh one.
    SlotAlarms& alarms() { return m_alarms; }
    const SlotAlarms& alarms() const { return m_alarms; }
    GrainCounts& grainCounts() { return m_counts; }
    const GrainCounts& grainCounts() const { return m_counts; }
    // Its grains' commit-to-present times; a new slot starts with none.
    SlotLatency& latency() { return m_latency; }
    const SlotLatency& latency() const { return m_latency; }
    // The median latency of the second up to nowNs (CLOCK_REALTIME) in whole ms, what a caption
    // and the remote control show; none without samples, or while the tile has no live picture (a
    // lost flow's last grains say nothing of now).
    std::optional<uint32_t> recentLatencyMs(uint64_t nowNs) const;
    // Where the slot's sound comes from, and its meters as the audio monitor last measured them.
    AudioSource& audioSource() { return m_audioSource; }
    AudioLevels& audioLevels() { return m_audioLevels; }
    const AudioLevels& audioLevels() const { return m_audioLevels; }

    // Makes (or, for Recreate, rebuilds) the decode resources for geometry, decoding to size (0x0:
    // the context's size), and points the tile at their output. The GPU must no longer use the old
    // ones. The tile goes on showing the old picture until the new images have one.
    void prepareDecode(DecodeResourceAction action, const V210Geometry& geometry, PixelSize size = {});
    // The size the slot decodes to now; 0x0 before its first decode resources.
    PixelSize decodeSize() const { return m_decodeSize; }
    // Hands the feed's current grain to the decode job, which reads copyBytes of it (at most what
    // the feed holds; lines past them decode black) into the image not on screen (CPU path) or the
    // decoder input not on screen (GPU path). The resources were made for the feed's geometry, so
    // the grain fits.
    void stageGrain(uint64_t copyBytes);
    // How the last staged grain's read ended, once (nullopt when none is outstanding); waits for a
    // job still running. Call before the feed's next getFrame. A whole grain is on screen from the
    // next draw on (on the GPU path: its dispatch is recorded by the next recordDecode); anything
    // else leaves the tile as it was.
    std::optional<GrainRead> collectGrain();
    // True while the job of the last staged grain is still running: the loop then leaves the feed
    // unpolled this frame rather than wait for it.
    bool decodeRunning() const;
    // True from the recording of a dispatch that reads the grain in the feed's ring until its
    // collectGrain, which the loop may call only once that dispatch has completed (after the frame
    // fence); until then the feed is not polled.
    bool readsRingOnGpu() const;
    // The GPU input the last staged grain went by, once each time it differs from the one before.
    std::optional<GrainInput> takeInputChange();
    // Copies the RGBA frame into the texture's staging memory.
    void stageFrame(const VideoFrame& frame);
    // Records the GPU path's dispatch of a grain collected whole, if one is owed, and puts its
    // image on screen. Called once a frame for every slot, after the fence.
    void recordDecode(VkCommandBuffer cmd);
    // The frame recordDecode recorded for is not submitted after all: the dispatch is owed again
    // and the tile shows what it showed before.
    void abandonFrame();
    void recordTextureUpload(VkCommandBuffer cmd) const;

private:
    struct Decode;
    DecodeSettings decodeSettings() const;
    const Decode* shownDecode() const; // the decoded images on screen, if one has a picture
    void makeDecode(const V210Geometry& geometry, const DecodePolicy& policy);

    // The decode and the ring import come first: a slot moved over another drops them (and waits
    // for the old job) before the old descriptor pool and the old feed they use.
    std::unique_ptr<Decode> m_decode;   // the images and the job; a stable address for the pool
    std::unique_ptr<Decode> m_retired;  // the previous images, on screen until m_decode has a picture
    std::unique_ptr<FeedRingImport> m_ring; // the feed's ring imported; a stable address for its hook
    UniqueDescriptorPool m_tilePool;    // the feed texture's set and the decoded images' sets
    VkDescriptorSet m_tileSet = VK_NULL_HANDLE;
    FeedTexture m_texture{};
    std::unique_ptr<IVideoFeed> m_feed;
    SlotGpuContext m_gpu{};
    std::optional<GrainInput> m_input;
    bool m_inputChanged = false;
    PixelSize m_decodeSize{};
    SlotAlarms m_alarms;
    GrainCounts m_counts;
    SlotLatency m_latency;
    AudioSource m_audioSource;
    AudioLevels m_audioLevels;
};
