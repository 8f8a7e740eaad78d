// UploadSchedule: change detection, v210 budget with a rotating start, and frame-rate pacing.
#include "app/wall/UploadSchedule.h"

#include <algorithm>
#include <sstream>

namespace {

// A slot is paced only when its source names a usable rate: a feed that reports a rate of zero (or
// garbage) would otherwise never earn a credit again and freeze on its first picture.
bool isPaced(const AppConfig& config, const UploadSlotInput& slot)
{
    // A NaN rate fails the > 0.0 test as well. A slot that is not paced may upload on every new
    // version, held back only by the v210 budget.
    return config.paceUploads && slot.hasFrameRate && slot.frameRate > 0.0;
}

} // namespace

// The vectors must stay equally long, as one slot index is used in all of them. The starting
// values repeat those in forEachSlotVector, so a new per-slot vector has to be added in both
// places.
UploadSchedule makeUploadSchedule(uint32_t feedCount, uint64_t paceStartTicks)
{
    UploadSchedule schedule;
    schedule.uploadedVersions.assign(feedCount, NoUploadedVersion);
    schedule.pendingFrames.assign(feedCount, nullptr);
    schedule.pendingVersions.assign(feedCount, 0);
    schedule.pendingUploadNeeded.assign(feedCount, false);
    schedule.feedUploadNeeded.assign(feedCount, false);
    schedule.feedUploadCredits.assign(feedCount, InitialUploadCredit);
    schedule.v210FeedReady.assign(feedCount, false);
    schedule.v210Geometry.assign(feedCount, V210Geometry{});
    // Starting from zero would make the first delta the whole counter value and bank the maximum
    // credit at once.
    schedule.lastUploadPaceTicks = paceStartTicks;
    // Reserved once so the per-frame selection never allocates.
    schedule.plan.staged.reserve(feedCount);
    schedule.plan.recordings.reserve(feedCount);
    schedule.plan.deferred.reserve(feedCount);
    return schedule;
}

namespace {

// Every per-slot vector of the schedule, with the value a fresh slot starts from.
template <typename Visit> void forEachSlotVector(UploadSchedule& schedule, Visit&& visit)
{
    // Reset, insert and erase all go through this list. A vector left out of it would keep its old
    // indices when slots shift and hand one slot's state to its neighbour.
    visit(schedule.uploadedVersions, NoUploadedVersion);
    visit(schedule.pendingFrames, static_cast<const VideoFrame*>(nullptr));
    visit(schedule.pendingVersions, uint64_t{0});
    visit(schedule.pendingUploadNeeded, false);
    visit(schedule.feedUploadNeeded, false);
    visit(schedule.feedUploadCredits, InitialUploadCredit);
    visit(schedule.v210FeedReady, false);
    visit(schedule.v210Geometry, V210Geometry{});
}

} // namespace

void resetUploadSlot(UploadSchedule& schedule, uint32_t slot)
{
    if (slot >= schedule.uploadedVersions.size()) {
        return;
    }
    // The initial credit of 1.0 lets a paced source upload on its very next poll, budget
    // permitting, and the cleared ready flag makes that upload ask for Create, not Recreate.
    forEachSlotVector(schedule, [slot](auto& values, auto fresh) { values[slot] = fresh; });
}

void insertUploadSlot(UploadSchedule& schedule, uint32_t slot)
{
    if (slot > schedule.uploadedVersions.size()) {
        return;
    }
    // The last plan is not renumbered: its entries keep the old slot indices until selectUploads
    // clears them, so it must not be carried out after an insert or an erase.
    forEachSlotVector(schedule, [slot](auto& values, auto fresh) { values.insert(values.begin() + slot, fresh); });
    const size_t count = schedule.uploadedVersions.size();
    schedule.plan.staged.reserve(count);
    schedule.plan.recordings.reserve(count);
    schedule.plan.deferred.reserve(count);
}

void eraseUploadSlot(UploadSchedule& schedule, uint32_t slot)
{
    if (slot >= schedule.uploadedVersions.size()) {
        return;
    }
    forEachSlotVector(schedule, [slot](auto& values, auto) { values.erase(values.begin() + slot); });
}

UploadSlotInput describeUploadSlot(const IVideoFeed& feed)
{
    UploadSlotInput slot;
    slot.hasV210 = feed.hasV210();
    slot.hasFrameRate = feed.hasFrameRate();
    // The rate is read only when the feed says it has one; the v210 sizes below likewise stay zero
    // for other feeds.
    slot.frameRate = slot.hasFrameRate ? feed.frameRate() : 0.0;
    if (slot.hasV210) {
        slot.v210Width = feed.v210Width();
        slot.v210Height = feed.v210Height();
        slot.v210Stride = feed.v210Stride();
    }
    return slot;
}

void beginUploadFrame(UploadSchedule& schedule, uint64_t nowTicks, uint64_t perfFrequency,
                      const AppConfig& config, std::span<const UploadSlotInput> slots)
{
    // pendingVersions may keep old values because they are read only where pendingUploadNeeded is
    // set, which happens together with a fresh version.
    std::fill(schedule.feedUploadNeeded.begin(), schedule.feedUploadNeeded.end(), false);
    std::fill(schedule.pendingUploadNeeded.begin(), schedule.pendingUploadNeeded.end(), false);
    std::fill(schedule.pendingFrames.begin(), schedule.pendingFrames.end(), nullptr);

    // The subtraction is unsigned, so nowTicks must not lie before the previous call: a step back
    // would wrap to a huge delta and fill the credits.
    const double deltaSeconds = perfFrequency > 0
        ? static_cast<double>(nowTicks - schedule.lastUploadPaceTicks) / static_cast<double>(perfFrequency)
        : 0.0;
    // Stamped before the early return, so turning pacing on later does not credit the time spent
    // with it off.
    schedule.lastUploadPaceTicks = nowTicks;
    if (!config.paceUploads) {
        return;
    }
    const size_t count = std::min(slots.size(), schedule.feedUploadCredits.size());
    for (size_t i = 0; i < count; ++i) {
        if (!isPaced(config, slots[i])) {
            continue;
        }
        const double rate = std::min(slots[i].frameRate, static_cast<double>(config.fpsCap));
        double& credit = schedule.feedUploadCredits[i];
        // A 25 fps source polled every 20 ms, with fpsCap at 25 or more, earns 0.5 a frame and so
        // settles at one upload every second frame. The upper clamp means that a long stall banks
        // two uploads at most, not a burst.
        credit = std::clamp(credit + rate * deltaSeconds, 0.0, MaxUploadCredit);
    }
}

bool notePolledFrame(UploadSchedule& schedule, uint32_t slot, const VideoFrame& frame, uint64_t version)
{
    // Tested for inequality, not order, so a version that goes backwards also counts as new. The
    // slot is not range-checked here; the caller must pass one the schedule has.
    const bool uploadNeeded = schedule.uploadedVersions[slot] != version;
    if (uploadNeeded) {
        schedule.pendingFrames[slot] = &frame;
        schedule.pendingVersions[slot] = version;
        schedule.pendingUploadNeeded[slot] = true;
    }
    return uploadNeeded;
}

const UploadPlan& selectUploads(UploadSchedule& schedule, std::span<const UploadSlotInput> slots,
                                uint32_t frameCounter, const AppConfig& config)
{
    UploadPlan& plan = schedule.plan;
    plan.staged.clear();
    plan.recordings.clear();
    plan.deferred.clear();
    plan.v210UploadsThisFrame = 0;

    // The shorter of the two lengths bounds every index below, and the zero check also protects
    // the modulo that picks the start slot.
    const auto feedCount = static_cast<uint32_t>(std::min(slots.size(), schedule.uploadedVersions.size()));
    if (feedCount == 0) {
        return plan;
    }
    // A setting of zero means no limit: feedCount uploads cannot be exceeded when each slot is
    // visited once.
    const uint32_t maxV210Uploads = config.maxV210UploadsPerFrame == 0 ? feedCount : config.maxV210UploadsPerFrame;
    // With four unpaced v210 slots that are all new, a budget of two and frameCounter 5, slots 1
    // and 2 are staged and 3 and 0 held; the next frame starts at slot 2, so no slot is last every
    // time.
    const uint32_t uploadStart = frameCounter % feedCount;

    for (uint32_t offset = 0; offset < feedCount; ++offset) {
        const uint32_t i = (uploadStart + offset) % feedCount;
        if (!schedule.pendingUploadNeeded[i]) {
            continue;
        }
        const UploadSlotInput& slot = slots[i];
        const bool isV210 = slot.hasV210;
        // RGBA slots are neither paced nor counted against the budget.
        const bool paced = isV210 && isPaced(config, slot);
        // Pacing is tested first, so a slot held by pacing leaves the budget to the others.
        if (paced && schedule.feedUploadCredits[i] < 1.0) {
            plan.deferred.push_back({i, UploadHold::Pacing});
            continue;
        }
        if (isV210 && plan.v210UploadsThisFrame >= maxV210Uploads) {
            plan.deferred.push_back({i, UploadHold::Budget});
            continue;
        }

        StagedUpload staged;
        staged.slot = i;
        staged.v210 = isV210;
        if (isV210) {
            const V210Geometry geometry{slot.v210Width, slot.v210Height, slot.v210Stride};
            // Resources made for another geometry are rebuilt: their input buffer may be too small
            // for the new grain, and the decode must run over the geometry it was given.
            if (!schedule.v210FeedReady[i]) {
                staged.decodeResources = DecodeResourceAction::Create;
            } else if (schedule.v210Geometry[i] != geometry) {
                staged.decodeResources = DecodeResourceAction::Recreate;
            }
            // Set at planning time, before the loop has made anything. If the loop skipped this
            // entry, the next frame would find the slot ready and plan no Create.
            schedule.v210FeedReady[i] = true;
            schedule.v210Geometry[i] = geometry;
            // Widened before multiplying so that large sizes do not wrap in 32 bits; stride 5120
            // by 1080 lines gives 5529600 bytes.
            staged.copyBytes = static_cast<uint64_t>(geometry.stride) * geometry.height;
        }
        plan.staged.push_back(staged);

        // Held slots never get here, so their old version stays and the next poll reports them as
        // new again.
        schedule.uploadedVersions[i] = schedule.pendingVersions[i];
        if (isV210) {
            ++plan.v210UploadsThisFrame;
            if (paced) {
                schedule.feedUploadCredits[i] = std::max(0.0, schedule.feedUploadCredits[i] - 1.0);
            }
        }
        schedule.feedUploadNeeded[i] = true;
    }

    // A second pass from slot 0 puts the recordings in slot order, whatever slot the staging began
    // at.
    for (uint32_t i = 0; i < feedCount; ++i) {
        if (schedule.feedUploadNeeded[i]) {
            // The ready flag stays set when a feed stops delivering v210, so hasV210 must be
            // tested too or an RGBA picture would be recorded as a decode.
            plan.recordings.push_back({i, schedule.v210FeedReady[i] && slots[i].hasV210});
        }
    }
    return plan;
}

std::optional<PixelSize> settleDecodeSize(DecodeSizeState& state, PixelSize current, PixelSize wanted, uint64_t nowMs,
                                          uint64_t settleMs)
{
    if (wanted == current || wanted == PixelSize{}) {
        // Going back to the current size cancels the wait: if the other size is wanted again
        // later, its time starts from zero.
        state.wanted = current;
        return std::nullopt;
    }
    if (current == PixelSize{}) {
        state.wanted = wanted;
        return wanted;
    }
    // Each different size restarts the clock, so a window that is still being dragged does not
    // settle.
    if (!(wanted == state.wanted)) {
        state.wanted = wanted;
        state.wantedSinceMs = nowMs;
        return std::nullopt;
    }
    if (nowMs - state.wantedSinceMs < settleMs) {
        return std::nullopt;
    }
    // Acceptance is not stored in the state. The caller must pass this size as current from now
    // on, or each later call returns it again.
    return wanted;
}

std::string formatDecodeSizeLine(uint32_t slot, PixelSize size)
{
    return "Feed " + std::to_string(slot + 1) + ": decode size " + std::to_string(size.width) + "x" +
           std::to_string(size.height);
}

std::string formatV210DecodeEnabledLine(uint32_t slot, const V210Geometry& geometry, bool cpu)
{
    std::ostringstream out;
    out << "Feed " << (slot + 1) << ": enabled " << (cpu ? "CPU" : "GPU") << " v210 decode " << geometry.width << "x" << geometry.height
        << " stride=" << geometry.stride;
    return out.str();
}
