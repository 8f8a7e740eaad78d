// UploadSchedule: which grid slots send a new picture to the GPU this frame, and how.
//
// The frame loop keeps every feed, SDL and Vulkan call; this module keeps the per-slot bookkeeping and
// makes the decisions: change detection against the last uploaded frame version, the per-frame budget
// of v210 uploads served from a start slot that moves on every frame, and optional pacing of v210
// uploads to each source's frame rate with banked credits. A held upload is not queued: the slot is
// simply seen as new again next frame and uploads whatever frame its feed holds then.
//
// Per frame, in loop order:
//   beginUploadFrame    before the poll: clears the frame's flags, earns pacing credits
//   notePolledFrame     once per slot, right after getFrame/frameVersion
//   selectUploads       after the fence wait and the frameCounter increment: the staging plan
//   plan.recordings     between begin and end of the upload command buffer
#pragma once

#include "config/AppConfig.h"
#include "feeds/IVideoFeed.h"
#include "feeds/VideoFrame.h"
#include "gpu/TileLayout.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Never equal to a real frame version, so every slot counts as new on the first frame.
inline constexpr uint64_t NoUploadedVersion = std::numeric_limits<uint64_t>::max();
inline constexpr double InitialUploadCredit = 1.0;
inline constexpr double MaxUploadCredit = 2.0;

// What the loop read from one slot's feed for the scheduler.
struct UploadSlotInput {
    bool hasV210 = false;
    bool hasFrameRate = false;
    double frameRate = 0.0;
    uint32_t v210Width = 0;
    uint32_t v210Height = 0;
    uint32_t v210Stride = 0;
};

// The source geometry a slot's decode resources were made for.
struct V210Geometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    bool operator==(const V210Geometry&) const = default;
};

// What the loop must do for a v210 slot before copying its grain.
enum class DecodeResourceAction : uint8_t {
    None,     // resources exist for this geometry
    Create,   // first v210 upload: create resources, point the descriptor set at their output, log
    Recreate, // the source geometry changed: destroy the old resources first, then as Create
};

// One slot to stage this frame, in staging order.
struct StagedUpload {
    uint32_t slot = 0;
    bool v210 = false; // copy the raw grain into the decoder input, else the RGBA frame into staging
    DecodeResourceAction decodeResources = DecodeResourceAction::None;
    uint64_t copyBytes = 0; // v210: stride x height; RGBA: 0 (the loop copies imageSize)
};

// One slot whose staged copy must be recorded, in slot order.
struct UploadRecording {
    uint32_t slot = 0;
    bool decode = false; // record the v210 decode and its hand-over, else the feed texture upload
};

enum class UploadHold : uint8_t { Pacing, Budget };

struct DeferredUpload {
    uint32_t slot = 0;
    UploadHold reason = UploadHold::Budget;
};

// The result of one frame's selection. The vectors keep their capacity from frame to frame.
struct UploadPlan {
    std::vector<StagedUpload> staged;
    std::vector<UploadRecording> recordings;
    std::vector<DeferredUpload> deferred;
    uint32_t v210UploadsThisFrame = 0;
};

// Per-slot bookkeeping (index = slot), owned by the loop for the whole run.
struct UploadSchedule {
    std::vector<uint64_t> uploadedVersions;
    std::vector<const VideoFrame*> pendingFrames; // valid until that feed's next getFrame
    std::vector<uint64_t> pendingVersions;
    std::vector<bool> pendingUploadNeeded;
    std::vector<bool> feedUploadNeeded;
    std::vector<double> feedUploadCredits;
    std::vector<bool> v210FeedReady; // the slot's decode resources exist; selects what shutdown releases
    std::vector<V210Geometry> v210Geometry;
    uint64_t lastUploadPaceTicks = 0;
    UploadPlan plan;
};

// Fresh bookkeeping for feedCount slots; paceStartTicks is the performance counter now.
UploadSchedule makeUploadSchedule(uint32_t feedCount, uint64_t paceStartTicks);

// A new feed in slot: its bookkeeping starts afresh, as at start-up (new on its next poll, decode
// resources still to be made); the other slots keep theirs. The caller makes the slot's new GPU
// resources, so the old decode resources must already be gone with the old slot.
void resetUploadSlot(UploadSchedule& schedule, uint32_t slot);
// A fresh slot at index slot (slot == count appends); the ones from there on move up with their
// bookkeeping. Out-of-range indices are ignored, like the table refuses them.
void insertUploadSlot(UploadSchedule& schedule, uint32_t slot);
// Drops slot's bookkeeping; the ones after it move down one index with theirs.
void eraseUploadSlot(UploadSchedule& schedule, uint32_t slot);

// Reads what the scheduler needs from a feed; call after the feed's getFrame of this frame.
UploadSlotInput describeUploadSlot(const IVideoFeed& feed);

// Frame reset and pacing, before the poll: clears the per-frame flags and, with paceUploads, credits
// each paced slot for the counter ticks since the previous call (the clock runs with pacing off too).
void beginUploadFrame(UploadSchedule& schedule, uint64_t nowTicks, uint64_t perfFrequency,
                      const AppConfig& config, std::span<const UploadSlotInput> slots);

// Records one slot's poll; true when its version has not been uploaded yet.
bool notePolledFrame(UploadSchedule& schedule, uint32_t slot, const VideoFrame& frame, uint64_t version);

// Chooses this frame's uploads; frameCounter is the value after this frame's increment. Marks staged
// slots as uploaded and spends their credit and budget. The loop must carry out every entry of
// plan.staged in order (resource action, then the copy); a failure there ends the run.
const UploadPlan& selectUploads(UploadSchedule& schedule, std::span<const UploadSlotInput> slots,
                                uint32_t frameCounter, const AppConfig& config);

// Decode size of a live slot: a window being dragged wants a new size every frame, and rebuilding
// the decoded images for each would cost more than it shows, so a new size is taken only once it
// has been wanted unchanged for a while.
struct DecodeSizeState {
    PixelSize wanted;
    uint64_t wantedSinceMs = 0;
};
inline constexpr uint64_t DecodeSizeSettleMs = 250;
// The size to decode at from now on, or nullopt to keep current: wanted at once while nothing is
// decoded yet (current 0x0), else once it has been wanted for settleMs.
std::optional<PixelSize> settleDecodeSize(DecodeSizeState& state, PixelSize current, PixelSize wanted, uint64_t nowMs,
                                          uint64_t settleMs = DecodeSizeSettleMs);
// The verbose line of a decode size change, e.g. "Feed 3: decode size 472x265" for slot index 2.
std::string formatDecodeSizeLine(uint32_t slot, PixelSize size);

// The line printed when a slot switches to v210 decode, e.g. "Feed 3: enabled GPU v210 decode
// 1920x1080 stride=5120" for slot index 2, or "... enabled CPU v210 decode ..." on the CPU path.
std::string formatV210DecodeEnabledLine(uint32_t slot, const V210Geometry& geometry, bool cpu = false);
