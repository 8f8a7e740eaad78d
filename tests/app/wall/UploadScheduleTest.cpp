/*
 * Drives the upload schedule frame by frame on a simulated clock and checks which slots are
 * staged, which are held by the v210 budget or by pacing, and when decode resources are made. Loop
 * plays the render loop: it advances the clock, hands over the slots' current formats, polls their
 * versions and then asks for a plan. Credits, uploaded versions and geometries live in the
 * schedule between frames, so each plan depends on the frames before it. Tests steer a run by
 * changing the loop's slots or the schedule's credits between frames. The last tests cover slots
 * that come and go, and the settling of a decode size.
 */
#include "app/wall/UploadSchedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// 600 ticks per second, 10 ticks per frame: a 60 frames-per-second loop with exact arithmetic.
constexpr uint64_t Frequency = 600;
constexpr uint64_t TicksPerFrame = 10;

// One simulated source. The version is what the schedule compares to detect a new picture; with
// changesEveryFrame set, Loop raises it before each poll, so a slot starting at 0 is first seen at
// version 1.
struct SimSlot {
    UploadSlotInput input;
    uint64_t version = 0;
    bool changesEveryFrame = false;
};

UploadSlotInput rgba() { return {}; }

// A frame rate of 0 means the source reports none, which leaves the slot unpaced. The strides used
// here follow v210's packing of 48 pixels into 128 bytes, rounded up to whole groups: 1920 / 48 =
// 40 groups give 5120 bytes, 1280 needs 27 groups and so 3456.
UploadSlotInput v210(double frameRate = 0.0, uint32_t width = 1920, uint32_t height = 1080, uint32_t stride = 5120)
{
    UploadSlotInput slot;
    slot.hasV210 = true;
    slot.hasFrameRate = frameRate != 0.0;
    slot.frameRate = frameRate;
    slot.v210Width = width;
    slot.v210Height = height;
    slot.v210Stride = stride;
    return slot;
}

// Drives the schedule through the loop's stages, one call per frame.
class Loop {
public:
    // The parameters hide the members of the same name, and slots has been moved from by the time
    // the sizes are needed, hence this->slots. The schedule starts its clock at now, so the first
    // frame() measures exactly its own elapsed ticks.
    Loop(std::vector<SimSlot> slots, AppConfig config)
        : slots(std::move(slots)), config(std::move(config)),
          schedule(makeUploadSchedule(static_cast<uint32_t>(this->slots.size()), now)),
          frames(this->slots.size())
    {
    }

    // Passing 0 runs a frame in which no time passes, so no credit is earned; a large value
    // imitates a stall.
    const UploadPlan& frame(uint64_t elapsedTicks = TicksPerFrame)
    {
        now += elapsedTicks;
        // Rebuilt from the slots on each call, so a test can change a slot's format, or add and
        // erase slots, between two frames.
        inputs.clear();
        for (const SimSlot& s : slots) {
            inputs.push_back(s.input);
        }
        // Credits are topped up here, before selection, so time that passed up to this frame can
        // already pay for an upload in it.
        beginUploadFrame(schedule, now, Frequency, config, inputs);
        for (uint32_t i = 0; i < slots.size(); ++i) {
            // Raised whether or not the previous picture was uploaded, so a held slot moves on to
            // newer versions while it waits.
            if (slots[i].changesEveryFrame) {
                ++slots[i].version;
            }
            notePolledFrame(schedule, i, frames[i], slots[i].version);
        }
        // Incremented before the selection, so the first frame runs with 1 and the rotation starts
        // at slot 1, not slot 0.
        ++frameCounter;
        return selectUploads(schedule, inputs, frameCounter, config);
    }

    // Keeps the plan's own order, so comparing the result also checks the order in which slots
    // were served.
    std::vector<uint32_t> stagedSlots(const UploadPlan& plan) const
    {
        std::vector<uint32_t> out;
        for (const StagedUpload& s : plan.staged) {
            out.push_back(s.slot);
        }
        return out;
    }

    std::vector<SimSlot> slots;
    AppConfig config;
    // Must stay declared above schedule, and slots above both: members are initialised in
    // declaration order, and the schedule is built from now and the slot count.
    uint64_t now = 1000;
    UploadSchedule schedule;
    std::vector<VideoFrame> frames;
    std::vector<UploadSlotInput> inputs;
    uint32_t frameCounter = 0;
};

// A budget of 0 means no limit on v210 uploads, which leaves pacing as the only possible hold.
AppConfig makeConfig(uint32_t budget, bool pace = false, uint32_t fpsCap = 60)
{
    AppConfig config;
    config.maxV210UploadsPerFrame = budget;
    config.paceUploads = pace;
    config.fpsCap = fpsCap;
    return config;
}

// With a new version in each frame, a slot missing from the staged list was held back, not merely
// unchanged.
std::vector<SimSlot> liveSlots(std::vector<UploadSlotInput> inputs)
{
    std::vector<SimSlot> out;
    for (const UploadSlotInput& in : inputs) {
        out.push_back({in, 0, true});
    }
    return out;
}

// Two slots start at version 0 and must still be staged, so version 0 has to differ from the
// marker for "never uploaded". The budget of 1 does not matter, as all four slots are RGBA.
TEST(UploadSchedule, FirstFrameStagesEverySlotFromTheRotatedStartAndRecordsInSlotOrder)
{
    Loop loop({{rgba(), 0, false}, {rgba(), 7, false}, {rgba(), 0, false}, {rgba(), 3, false}}, makeConfig(1));
    const UploadPlan& plan = loop.frame();
    EXPECT_EQ(loop.stagedSlots(plan), (std::vector<uint32_t>{1, 2, 3, 0}));
    ASSERT_EQ(plan.recordings.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        // Recordings run 0 to 3 although staging ran 1, 2, 3, 0: the rotation decides who is
        // served first, not the recording order.
        EXPECT_EQ(plan.recordings[i].slot, i);
        EXPECT_FALSE(plan.recordings[i].decode);
        EXPECT_TRUE(loop.schedule.feedUploadNeeded[i]);
    }
    EXPECT_EQ(loop.schedule.uploadedVersions[1], 7u);
    EXPECT_EQ(plan.v210UploadsThisFrame, 0u);

    // Unchanged versions: polled, compared, nothing staged.
    EXPECT_TRUE(loop.frame().staged.empty());
    EXPECT_FALSE(loop.schedule.pendingUploadNeeded[0]);
    EXPECT_EQ(loop.schedule.pendingFrames[0], nullptr);
    EXPECT_FALSE(loop.schedule.feedUploadNeeded[0]);
}

// The start is the frame counter modulo the slot count. With four slots and a budget of 2, frame 1
// serves 1 and 2, frame 2 serves 2 and 3, and frame 3 serves 3 and wraps to 0. The start moves by
// one slot, not by the budget.
TEST(UploadSchedule, V210BudgetServesSlotsInTurnFromAStartThatMovesEveryFrame)
{
    struct Case {
        uint32_t budget;
        std::vector<std::vector<uint32_t>> stagedPerFrame;
    };
    const std::vector<Case> cases = {
        {1, {{1}, {2}, {3}, {0}, {1}}},
        {2, {{1, 2}, {2, 3}, {3, 0}, {0, 1}}},
        {4, {{1, 2, 3, 0}, {2, 3, 0, 1}}},
        {0, {{1, 2, 3, 0}, {2, 3, 0, 1}}}, // no limit
        {9, {{1, 2, 3, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "budget " << c.budget);
        Loop loop(liveSlots({v210(), v210(), v210(), v210()}), makeConfig(c.budget));
        for (const auto& expected : c.stagedPerFrame) {
            const UploadPlan& plan = loop.frame();
            EXPECT_EQ(loop.stagedSlots(plan), expected);
            EXPECT_EQ(plan.v210UploadsThisFrame, expected.size());
            EXPECT_EQ(plan.deferred.size(), 4 - expected.size());
            for (const DeferredUpload& d : plan.deferred) {
                EXPECT_EQ(d.reason, UploadHold::Budget);
            }
        }
    }
}

TEST(UploadSchedule, RgbaSlotsIgnoreTheBudgetAndPacing)
{
    Loop loop(liveSlots({v210(25.0), rgba(), v210(25.0), rgba()}), makeConfig(1, true));
    for (int f = 0; f < 6; ++f) {
        const UploadPlan& plan = loop.frame();
        int rgbaStaged = 0;
        for (const StagedUpload& s : plan.staged) {
            rgbaStaged += s.v210 ? 0 : 1;
        }
        // Both RGBA slots go out in each frame even when a v210 slot has used the single upload
        // the budget allows.
        EXPECT_EQ(rgbaStaged, 2) << "frame " << f;
        EXPECT_LE(plan.v210UploadsThisFrame, 1u);
    }
}

TEST(UploadSchedule, HeldSlotUploadsTheNewestFrameLater)
{
    Loop loop(liveSlots({v210(), v210()}), makeConfig(1));
    const UploadPlan& first = loop.frame(); // start 1: slot 1 uploads, slot 0 is held at version 1
    EXPECT_EQ(loop.stagedSlots(first), (std::vector<uint32_t>{1}));
    // Being held must not mark version 1 as uploaded, or the slot would lose its claim to a later
    // upload.
    EXPECT_EQ(loop.schedule.uploadedVersions[0], NoUploadedVersion);
    const UploadPlan& second = loop.frame(); // start 0: slot 0 uploads what it holds now
    EXPECT_EQ(loop.stagedSlots(second), (std::vector<uint32_t>{0}));
    // Version 2, not 1: the held picture was overtaken by the next poll, and no queue of old
    // pictures builds up.
    EXPECT_EQ(loop.schedule.uploadedVersions[0], 2u);
    EXPECT_EQ(loop.schedule.pendingFrames[0], &loop.frames[0]);
}

TEST(UploadSchedule, PacingHoldsA25FpsSourceToItsRateInA60FpsLoop)
{
    Loop loop(liveSlots({v210(25.0)}), makeConfig(0, true));
    std::vector<int> uploadFrames;
    for (int f = 0; f < 60; ++f) {
        const UploadPlan& plan = loop.frame();
        if (f == 0) {
            // One frame's worth of credit on top of the initial one, then one spent.
            EXPECT_NEAR(loop.schedule.feedUploadCredits[0], 1.0 + 25.0 / 60.0 - 1.0, 1e-12);
        }
        if (!plan.staged.empty()) {
            uploadFrames.push_back(f);
        } else {
            ASSERT_EQ(plan.deferred.size(), 1u);
            EXPECT_EQ(plan.deferred[0].reason, UploadHold::Pacing);
        }
    }
    // 25 uploads a second plus the initial credit.
    EXPECT_GE(uploadFrames.size(), 25u);
    // The total credit is 1 + 60 * 25/60 = 26, but rounding may leave the last one just short of
    // 1, so 25 is accepted too.
    EXPECT_LE(uploadFrames.size(), 26u);
    for (size_t i = 1; i < uploadFrames.size(); ++i) {
        const int gap = uploadFrames[i] - uploadFrames[i - 1];
        EXPECT_TRUE(gap == 2 || gap == 3) << "gap " << gap << " before frame " << uploadFrames[i];
    }
}

// The credit earned is the elapsed seconds times the lower of the source rate and the cap. A 50
// fps source under a cap of 30 earns 30 * 10/600 = 0.5, and ten seconds at 25 fps would earn 250
// but stop at 2.
TEST(UploadSchedule, PacingCreditIsLimitedByFpsCapAndStaysWithinZeroAndTwo)
{
    struct Case {
        const char* name;
        double frameRate;
        uint32_t fpsCap;
        uint64_t elapsedTicks;
        double creditBefore;
        double expected; // after the frame's credit update
    };
    const std::vector<Case> cases = {
        {"25 fps over one 60 Hz frame", 25.0, 60, TicksPerFrame, 0.0, 25.0 / 60.0},
        {"source faster than the cap is credited at the cap", 100.0, 60, TicksPerFrame, 0.0, 1.0},
        {"cap below the source rate", 50.0, 30, TicksPerFrame, 0.5, 0.5 + 30.0 / 60.0},
        {"long gap banks at most two", 25.0, 60, 10 * Frequency, 0.0, 2.0},
        {"already full", 25.0, 60, TicksPerFrame, 2.0, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop({{v210(c.frameRate), 0, false}}, makeConfig(0, true, c.fpsCap));
        loop.schedule.feedUploadCredits[0] = c.creditBefore;
        loop.now += c.elapsedTicks;
        // Called directly instead of through frame(), because the selection would spend a credit
        // before it could be checked.
        beginUploadFrame(loop.schedule, loop.now, Frequency, loop.config, std::vector<UploadSlotInput>{v210(c.frameRate)});
        EXPECT_DOUBLE_EQ(loop.schedule.feedUploadCredits[0], c.expected);
    }
}

TEST(UploadSchedule, BankedCreditsAllowTwoUploadsInARowAndNeverGoNegative)
{
    Loop loop(liveSlots({v210(25.0)}), makeConfig(0, true));
    // Ten seconds fill the credit to its limit of 2. The two following frames pass no time, so
    // they can only live on what was banked.
    EXPECT_EQ(loop.frame(10 * Frequency).staged.size(), 1u); // 2.0 banked, 1.0 left
    EXPECT_DOUBLE_EQ(loop.schedule.feedUploadCredits[0], 1.0);
    EXPECT_EQ(loop.frame(0).staged.size(), 1u);
    EXPECT_DOUBLE_EQ(loop.schedule.feedUploadCredits[0], 0.0);
    // The picture is new here as well; the slot is held because its credit is 0.
    EXPECT_TRUE(loop.frame(0).staged.empty());
    EXPECT_DOUBLE_EQ(loop.schedule.feedUploadCredits[0], 0.0);
}

TEST(UploadSchedule, SlotHeldByPacingLeavesTheBudgetToOthers)
{
    Loop loop(liveSlots({v210(), v210(25.0), v210()}), makeConfig(1, true));
    // Takes away the initial credit. With it, the slot would reach 1.417 in this frame and upload;
    // without it, 0.417 is not enough.
    loop.schedule.feedUploadCredits[1] = 0.0;
    const UploadPlan& plan = loop.frame(); // start 1: slot 1 held by pacing, slot 2 takes the budget
    EXPECT_EQ(loop.stagedSlots(plan), (std::vector<uint32_t>{2}));
    ASSERT_EQ(plan.deferred.size(), 2u);
    // Deferred slots are listed in the order they were visited, from the rotated start: slot 1
    // first, slot 0 last.
    EXPECT_EQ(plan.deferred[0].slot, 1u);
    EXPECT_EQ(plan.deferred[0].reason, UploadHold::Pacing);
    EXPECT_EQ(plan.deferred[1].slot, 0u);
    EXPECT_EQ(plan.deferred[1].reason, UploadHold::Budget);
}

TEST(UploadSchedule, WithoutPacingCreditsStayButTheClockRuns)
{
    Loop loop(liveSlots({v210(25.0), v210(25.0)}), makeConfig(0, false));
    loop.schedule.feedUploadCredits[0] = 0.0;
    const UploadPlan& plan = loop.frame(5 * Frequency);
    EXPECT_EQ(plan.staged.size(), 2u);
    // The slot uploaded without any credit and was not charged, so the value neither rises with
    // the five seconds nor drops below zero.
    EXPECT_EQ(loop.schedule.feedUploadCredits[0], 0.0);
    EXPECT_EQ(loop.schedule.feedUploadCredits[1], InitialUploadCredit);
    // The clock has to advance even while pacing is off; otherwise, turning it on later would
    // credit the whole unpaced time at once.
    EXPECT_EQ(loop.schedule.lastUploadPaceTicks, loop.now);
}

TEST(UploadSchedule, SourceReportingAZeroRateIsNotPaced)
{
    UploadSlotInput zeroRate = v210();
    // Set by hand because v210() reports a rate only when it is not zero. Were this slot paced, it
    // would earn nothing and stop after its initial credit, which is why five frames are run.
    zeroRate.hasFrameRate = true;
    zeroRate.frameRate = 0.0;
    Loop loop(liveSlots({zeroRate}), makeConfig(0, true));
    for (int f = 0; f < 5; ++f) {
        EXPECT_EQ(loop.frame().staged.size(), 1u) << "frame " << f;
    }
}

TEST(UploadSchedule, DecodeResourcesAreCreatedOnceAndRebuiltForANewGeometry)
{
    Loop loop(liveSlots({rgba(), rgba(), v210(0.0, 1920, 1080, 5120)}), makeConfig(0));
    // Returns a copy, so the entry can still be compared after further frames have been planned.
    // If no v210 slot was staged, the result is a default entry.
    auto v210Entry = [](const UploadPlan& plan) {
        for (const StagedUpload& s : plan.staged) {
            if (s.v210) {
                return s;
            }
        }
        return StagedUpload{};
    };

    StagedUpload first = v210Entry(loop.frame());
    EXPECT_EQ(first.slot, 2u);
    EXPECT_EQ(first.decodeResources, DecodeResourceAction::Create);
    // The copy covers whole rows with their padding, stride times height, here 5120 * 1080 =
    // 5529600 bytes.
    EXPECT_EQ(first.copyBytes, 5120u * 1080u);
    EXPECT_TRUE(loop.schedule.v210FeedReady[2]);
    // Slots count from 0 but the log lines count from 1, so slot 2 appears as feed 3.
    EXPECT_EQ(formatV210DecodeEnabledLine(first.slot, loop.schedule.v210Geometry[2]),
              "Feed 3: enabled GPU v210 decode 1920x1080 stride=5120");
    EXPECT_EQ(formatV210DecodeEnabledLine(first.slot, loop.schedule.v210Geometry[2], true),
              "Feed 3: enabled CPU v210 decode 1920x1080 stride=5120");
    EXPECT_EQ(v210Entry(loop.frame()).decodeResources, DecodeResourceAction::None);

    // The same slot now delivers another size, as after a reopened source. Its resources exist but
    // no longer fit, so the plan asks for Recreate once and then for None.
    loop.slots[2].input = v210(0.0, 1280, 720, 3456);
    StagedUpload reopened = v210Entry(loop.frame());
    EXPECT_EQ(reopened.decodeResources, DecodeResourceAction::Recreate);
    EXPECT_EQ(reopened.copyBytes, 3456u * 720u);
    EXPECT_EQ(loop.schedule.v210Geometry[2], (V210Geometry{1280, 720, 3456}));
    EXPECT_EQ(v210Entry(loop.frame()).decodeResources, DecodeResourceAction::None);
}

TEST(UploadSchedule, RecordingDecodesOnlySlotsThatAreV210Now)
{
    Loop loop(liveSlots({v210(), rgba()}), makeConfig(0));
    const UploadPlan& plan = loop.frame();
    ASSERT_EQ(plan.recordings.size(), 2u);
    EXPECT_TRUE(plan.recordings[0].decode);
    EXPECT_FALSE(plan.recordings[1].decode);

    // A slot that switched to decode and then delivers RGBA again keeps its resources but records a
    // texture upload.
    loop.slots[0].input = rgba();
    const UploadPlan& later = loop.frame();
    ASSERT_EQ(later.recordings.size(), 2u);
    // Decoding follows the format the slot has in this frame, not v210FeedReady, which stays true.
    EXPECT_FALSE(later.recordings[0].decode);
    EXPECT_TRUE(loop.schedule.v210FeedReady[0]);
}

class FakeFeed : public IVideoFeed {
public:
    const VideoFrame& getFrame(uint32_t) override { return frame; }
    bool hasFrameRate() const override { return true; }
    double frameRate() const override { return 50.0; }
    bool hasV210() const override { return true; }
    uint32_t v210Width() const override { return 1920; }
    uint32_t v210Height() const override { return 1080; }
    uint32_t v210Stride() const override { return 5120; }
    VideoFrame frame;
};

TEST(UploadSchedule, DescribeUploadSlotReadsTheFeed)
{
    // The temporary feed is gone after this statement, so the checks below read values copied out
    // of it.
    const UploadSlotInput in = describeUploadSlot(FakeFeed{});
    EXPECT_TRUE(in.hasV210);
    EXPECT_TRUE(in.hasFrameRate);
    EXPECT_EQ(in.frameRate, 50.0);
    EXPECT_EQ(in.v210Width, 1920u);
    EXPECT_EQ(in.v210Height, 1080u);
    EXPECT_EQ(in.v210Stride, 5120u);
}

} // namespace

// Replacing, adding or removing a slot between frames: only the new slot starts afresh (uploaded,
// its decode resources made and announced under its own number); the others keep what they had.
TEST(UploadSchedule, ChangedSlotsStartAfreshAndTheOthersKeepTheirBookkeeping)
{
    Loop loop({{v210(), 1, false}, {v210(0.0, 1280, 720, 3456), 1, false}, {rgba(), 1, false}}, makeConfig(0));
    loop.frame();
    // Versions never change in this test, so once all slots are uploaded, anything staged later
    // comes from a slot whose bookkeeping was reset or inserted.
    ASSERT_TRUE(loop.stagedSlots(loop.frame()).empty());

    resetUploadSlot(loop.schedule, 1);
    const UploadPlan& replaced = loop.frame();
    ASSERT_EQ(loop.stagedSlots(replaced), std::vector<uint32_t>{1});
    // Create and not Recreate or None, although the geometry is the same as before: the reset
    // forgets that the slot ever had resources.
    EXPECT_EQ(replaced.staged[0].decodeResources, DecodeResourceAction::Create);

    // The schedule, the slots and the frames are matched by index alone, so all three must change
    // at the same position before the next frame().
    insertUploadSlot(loop.schedule, 0);
    loop.slots.insert(loop.slots.begin(), SimSlot{v210(0.0, 640, 360, 1792), 1, false});
    // Inserting can move the frames in memory and leave earlier pointers to them stale; frame()
    // polls all slots again before it selects.
    loop.frames.emplace(loop.frames.begin());
    const UploadPlan& added = loop.frame();
    ASSERT_EQ(loop.stagedSlots(added), std::vector<uint32_t>{0});
    EXPECT_EQ(added.staged[0].decodeResources, DecodeResourceAction::Create);
    EXPECT_EQ(formatV210DecodeEnabledLine(0, loop.schedule.v210Geometry[0]),
              "Feed 1: enabled GPU v210 decode 640x360 stride=1792");
    EXPECT_EQ(loop.schedule.v210Geometry[2], (V210Geometry{1280, 720, 3456})); // moved with its slot

    // Removes the original first slot, which the insertion had moved to index 1. The 1280x720 slot
    // returns from index 2 to 1 without another upload.
    eraseUploadSlot(loop.schedule, 1);
    loop.slots.erase(loop.slots.begin() + 1);
    loop.frames.erase(loop.frames.begin() + 1);
    EXPECT_TRUE(loop.stagedSlots(loop.frame()).empty());
    EXPECT_EQ(loop.schedule.v210Geometry[1], (V210Geometry{1280, 720, 3456}));

    // Out-of-range indices change nothing.
    resetUploadSlot(loop.schedule, 3);
    // With three entries, index 3 is already outside for a reset or an erase; the insert uses 4,
    // one beyond the end position.
    insertUploadSlot(loop.schedule, 4);
    eraseUploadSlot(loop.schedule, 3);
    EXPECT_EQ(loop.schedule.uploadedVersions.size(), 3u);
    EXPECT_TRUE(loop.stagedSlots(loop.frame()).empty());
}

namespace {

// One slot's wanted sizes frame by frame (time in ms): a drag that keeps changing is followed only
// once it rests for the settle time; the first size and a return to the current one are at once.
TEST(DecodeSize, ANewSizeIsTakenOnceItHasSettled) {
    struct Step {
        uint64_t nowMs;
        PixelSize wanted;
        std::optional<PixelSize> taken;
    };
    const PixelSize a{472, 265};
    const PixelSize b{500, 281};
    const PixelSize c{640, 360};
    const std::vector<Step> steps = {
        {0, a, a},             // nothing decoded yet: at once
        {10, b, std::nullopt}, // dragging...
        {20, c, std::nullopt},
        {200, c, std::nullopt},
        {260, b, std::nullopt}, // changed again: the wait starts over
        {400, a, std::nullopt}, // back to the current size: nothing to do, and the drag is forgotten
        {700, c, std::nullopt},
        {949, c, std::nullopt},
        {950, c, c},
        {951, PixelSize{}, std::nullopt}, // no size (an empty window): keep what there is
    };
    DecodeSizeState state;
    PixelSize current{};
    for (const Step& step : steps) {
        const std::optional<PixelSize> taken = settleDecodeSize(state, current, step.wanted, step.nowMs);
        EXPECT_EQ(taken.has_value(), step.taken.has_value()) << step.nowMs;
        if (taken) {
            EXPECT_EQ(*taken, *step.taken) << step.nowMs;
            // The settle function only answers; the caller keeps the current size and must store
            // what was taken, since later steps are judged against it.
            current = *taken;
        }
    }
    EXPECT_EQ(formatDecodeSizeLine(2, a), "Feed 3: decode size 472x265");
}

} // namespace
