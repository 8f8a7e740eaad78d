/*
 * Feeds hand-picked tick values to the performance log, so no clock is read and the expected
 * figures can be worked out on paper. A frame is opened with beginPerfFrame, filled by the
 * recorders for sections, events, polls and uploads, and closed with finishPerfFrame, which tells
 * whether it was a spike and whether the period is due. The recorders share the frame, period and
 * feed records inside PerfLog; the frame record starts empty with each frame, the other two last
 * until resetPerfPeriod. Formatters turn the records into text lines, where feeds are numbered
 * from one although calls index them from zero.
 */
#include "app/perf/PerfLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Microsecond ticks: 1500 ticks print as 1.5 ms.
constexpr uint64_t MicroFrequency = 1000000;
// Milliseconds per tick, 0.001 here; the formatters multiply by it, so it must belong to the same
// frequency as the ticks.
constexpr double MicroInvMs = 1000.0 / MicroFrequency;

TEST(PerfLog, FpsLineOncePerSecondOfTicks)
{
    // The counter's ticks are milliseconds, unlike the microseconds used for most of the tests
    // below.
    FpsCounter counter = makeFpsCounter(10000);
    // The 59 frames end at 10000 + 59 * 16 = 10944, still inside the first second.
    for (int f = 1; f < 60; ++f) {
        EXPECT_FALSE(countFpsFrame(counter, 10000 + static_cast<uint64_t>(f) * 16));
    }
    EXPECT_FALSE(countFpsFrame(counter, 10999).has_value()) << "999 ms is not yet a second";
    // Sets the count back to 59 after the extra probe at 10999, so the next call is the 60th
    // frame: 60 frames in 1001 ms are 59.9401 a second.
    counter.framesSinceLastLog = 59;
    const auto fps = countFpsFrame(counter, 11001);
    ASSERT_TRUE(fps.has_value());
    EXPECT_EQ(formatFpsLine(*fps), "FPS: 59.9401");
    EXPECT_EQ(counter.framesSinceLastLog, 0u);
    EXPECT_EQ(counter.lastFpsLogTicks, 11001u);

    // The next period counts from the line just written, at exactly 1000 ms.
    counter.framesSinceLastLog = 29;
    // This call adds the 30th frame, and 12001 - 11001 is exactly 1000 ms, which is enough for a
    // line.
    const auto next = countFpsFrame(counter, 12001);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(formatFpsLine(*next), "FPS: 30");
}

// A frame in microsecond ticks with a different value in nearly every field, so that a swapped
// field shows up in the text. The values also try the number format: 1234567 ticks are 1234.567 ms
// and print with six significant digits as 1234.57.
FramePerfStats sampleFrame()
{
    FramePerfStats f;
    f.eventTicks = 2000;
    f.eventPumpTicks = 250;
    f.eventPollTicks = 1125;
    f.eventProcessTicks = 500;
    f.emptyPollTicks = 125;
    f.maxEventPollTicks = 1000;
    f.maxEventProcessTicks = 300;
    f.fenceWaitTicks = 4000;
    f.feedReadTicks = 123456;
    f.stageCopyTicks = 3000;
    f.maxStageCopyTicks = 2500;
    // 5,529,600 bytes, printed as 5.27344 MiB after division by 1,048,576.
    f.maxStageCopyBytes = 5120 * 1080;
    // Already numbered from one, so the line shows it unchanged as f3.
    f.maxStageCopyFeed = 3;
    f.stageCopies = 2;
    f.v210StageCopies = 1;
    f.uploadRecordTicks = 700;
    f.layoutTicks = 50;
    f.imguiTicks = 1234567;
    f.drawRecordTicks = 10;
    f.acquireTicks = 1;
    f.submitPresentTicks = 6000;
    f.idleDelayTicks = 0;
    f.events = 5;
    f.windowEvents = 2;
    f.resizeEvents = 1;
    f.mouseMotionEvents = 1;
    f.keyboardEvents = 1;
    f.otherEvents = 1;
    f.maxPollEventType = 1024;
    f.maxProcessEventType = 768;
    return f;
}

TEST(PerfLog, SpikeLineText)
{
    // The accounted time takes eventTicks whole: its pump, poll and process parts are not added
    // again. The fence wait counts twice because submitPresentTicks already contains it.
    const FramePerfStats f = sampleFrame();
    // 3,000,000 frame ticks less 1,373,784 accounted (the fence wait twice).
    EXPECT_EQ(spikeOtherTicks(f, 3000000), 1626216u);
    EXPECT_EQ(formatSpikeLine(f, 3000000, MicroInvMs),
              "SPIKE frame=3000ms event=2ms events=5 pump=0.25ms peep=1.125ms process=0.5ms emptyPoll=0.125ms "
              "maxPoll=1ms/type=1024 maxProcess=0.3ms/type=768 win=2 resize=1 motion=1 button=0 wheel=0 key=1 "
              "text=0 quit=0 otherEvents=1 fence=4ms feedRead=123.456ms stageCopy=3ms stageCopies=2 v210Copies=1 "
              "maxCopy=f3:2.5ms/5.27344MiB uploadRecord=0.7ms layout=0.05ms imgui=1234.57ms drawRecord=0.01ms "
              "acquire=0.001ms submitPresent=6ms idleDelay=0ms other=1626.22ms");
}

TEST(PerfLog, SpikeOtherTimeIsZeroWhenSectionsOverlapTheFrame)
{
    const FramePerfStats f = sampleFrame();
    // The sections add up to far more than 1000 ticks; the unsigned difference has to stop at zero
    // instead of wrapping round to a huge number.
    EXPECT_EQ(spikeOtherTicks(f, 1000), 0u);
    EXPECT_EQ(spikeOtherTicks(FramePerfStats{}, 1000), 1000u);
    const std::string line = formatSpikeLine(FramePerfStats{}, 26000, MicroInvMs);
    EXPECT_EQ(line.substr(0, 20), "SPIKE frame=26ms eve");
    // A frame without copies still prints the field; f0 can stand for no feed because real feeds
    // start at f1.
    EXPECT_NE(line.find(" maxCopy=f0:0ms/0MiB uploadRecord=0ms"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" idleDelay=0ms other=26ms")) << line;
}

TEST(PerfLog, SpikeOnlyAboveTwentyFiveMilliseconds)
{
    struct Case {
        uint64_t frequency;
        uint64_t frameTicks;
        bool spike;
    };
    // The limit itself is no spike, but a single tick above it is, even when that tick is a
    // nanosecond. Rounding to whole milliseconds before comparing would break the second row.
    const std::vector<Case> cases = {
        {1000000000, 25000000, false}, // exactly 25.0 ms in nanoseconds
        {1000000000, 25000001, true},
        {1000000000, 25100000, true},
        {1000000000, 24999999, false},
        {MicroFrequency, 25000, false},
        {MicroFrequency, 25001, true},
        {1000, 26, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frameTicks << " ticks at " << c.frequency);
        // Starting at tick 100 instead of zero shows that the frame's length is a difference, not
        // the end tick.
        PerfLog log = makePerfLog(true, c.frequency, 100, 0);
        beginPerfFrame(log, 100);
        const PerfFrameEnd end = finishPerfFrame(log, 100 + c.frameTicks);
        EXPECT_EQ(end.currentFrameTicks, c.frameTicks);
        EXPECT_EQ(end.spike, c.spike);
    }
}

TEST(PerfLog, PerfLineAveragesOverFrames)
{
    // The record holds sums and the line shows them per frame: 33332 idle ticks over 4 frames are
    // 8333 ticks, or 8.333 ms.
    PerfStats s;
    s.frames = 4;
    s.feedReadTicks = 2000;
    s.uploadDecodeTicks = 10000;
    s.stageCopyTicks = 6000;
    s.uploadRecordTicks = 4000;
    s.submitPresentTicks = 40000;
    s.idleDelayTicks = 33332;
    s.frameTicks = 66664;
    EXPECT_EQ(formatPerfLine(s, MicroInvMs),
              "PERF frames=4 feedRead=0.5ms uploadDecode=2.5ms stageCopy=1.5ms uploadRecord=1ms submitPresent=10ms "
              "idleDelay=8.333ms frame=16.666ms");
}

TEST(PerfLog, FeedPerfLineShowsGrainsOnlyForFeedsWithAGrainIndex)
{
    std::vector<FeedPerfStats> feeds(3);
    feeds[0].repeats = 59;
    feeds[1].repeats = 59;
    // Only this feed has hasLastGrain set, and that flag is what brings skip and grain into its
    // part of the line.
    feeds[2] = {.updates = 3, .uploads = 2, .deferredUploads = 1, .repeats = 4, .skippedGrains = 3, .lastGrain = 15,
                .hasLastGrain = true};
    const std::vector<FeedLogInfo> info = {{"nosignal"}, {"nosignal"}, {"live"}};
    // Two feed records go with three info entries; the records decide how many feeds are printed.
    EXPECT_EQ(formatFeedPerfLine(std::span(feeds).first(2), info),
              "FEEDPERF f1:status=nosignal:upd=0,upl=0,def=0,rep=59 f2:status=nosignal:upd=0,upl=0,def=0,rep=59");
    EXPECT_EQ(formatFeedPerfLine(feeds, info),
              "FEEDPERF f1:status=nosignal:upd=0,upl=0,def=0,rep=59 f2:status=nosignal:upd=0,upl=0,def=0,rep=59 "
              "f3:status=live:upd=3,upl=2,def=1,rep=4,skip=3,grain=15");
    EXPECT_EQ(formatFeedPerfLine({}, {}), "FEEDPERF");
}

TEST(PerfLog, TornGrainsCountAsSkippedAndHaveALineOnlyWhenThereAreAny)
{
    PerfLog log = makePerfLog(true, 1000000, 0, 3);
    EXPECT_EQ(formatTornLine(log.feedPerfStats), "");
    // Index 2 is torn twice and index 0 once. The line then names feeds 3 and 1 and leaves out
    // feed 2, which has nothing to report.
    recordTornGrain(log, 2);
    recordTornGrain(log, 2);
    recordTornGrain(log, 0);
    EXPECT_EQ(log.feedPerfStats[2].skippedGrains, 2u);
    EXPECT_EQ(formatTornLine(log.feedPerfStats), "TORN feed=1 grains=1 feed=3 grains=2");

    PerfLog quiet = makePerfLog(false, 1000000, 0, 1);
    recordTornGrain(quiet, 0);
    EXPECT_EQ(formatTornLine(quiet.feedPerfStats), "");
}

TEST(PerfLog, JitterLineFromRecordedUploads)
{
    PerfLog log = makePerfLog(true, MicroFrequency, 1, 4);
    recordStagedUpload(log, 1, 90000, 100000, 589824, false); // a single upload starts no interval
    // Three uploads make two intervals, 20000 and 40000 ticks: least 20 ms, most 40 ms, average 30
    // ms.
    for (uint64_t at : {100000, 120000, 160000}) {
        recordStagedUpload(log, 2, at - 10, at, 5529600, true);
    }
    // The expected interval comes from the feed's rate, not from its uploads: 1000 / 50 is 20 ms
    // and 1000 / 25 is 40 ms. A rate of zero gives no exp at all, as for f4.
    const std::vector<FeedLogInfo> info = {
        {"nosignal"}, {"live", true, 50.0}, {"live", true, 25.0}, {"connecting", true, 0.0}};
    EXPECT_EQ(formatJitterLine(log.feedPerfStats, info, log.invMs),
              "JITTER f1:upl=0 f2:upl=1,exp=20ms f3:upl=3,avg=30ms,min=20ms,max=40ms,exp=40ms f4:upl=0");
}

TEST(PerfLog, StagedUploadKeepsTheLongestCopyOfTheFrame)
{
    PerfLog log = makePerfLog(true, MicroFrequency, 1, 3);
    beginPerfFrame(log, 1);
    // The three copies last 200, 500 and 500 ticks, 1200 together.
    recordStagedUpload(log, 0, 100, 300, 589824, false);
    recordStagedUpload(log, 2, 400, 900, 5529600, true);
    recordStagedUpload(log, 1, 1000, 1500, 589824, false); // as long as the longest: not a new maximum
    const FramePerfStats& f = log.framePerf;
    EXPECT_EQ(f.stageCopies, 3u);
    EXPECT_EQ(f.v210StageCopies, 1u);
    EXPECT_EQ(f.stageCopyTicks, 1200u);
    EXPECT_EQ(f.maxStageCopyTicks, 500u);
    // Index 2 is stored as 3. Had the equally long copy of index 1 replaced it, this would be 2
    // and the byte count 589824.
    EXPECT_EQ(f.maxStageCopyFeed, 3u);
    EXPECT_EQ(f.maxStageCopyBytes, 5529600u);
    EXPECT_EQ(log.perfStats.stageCopyTicks, 1200u);
    // Staging counts towards the period's decode time too; the upload record section adds to the
    // same sum, as the next test shows.
    EXPECT_EQ(log.perfStats.uploadDecodeTicks, 1200u);
    EXPECT_EQ(log.feedPerfStats[2].uploads, 1u);
    EXPECT_EQ(log.feedPerfStats[2].lastUploadTicks, 900u);
}

TEST(PerfLog, SectionsAddToTheirFields)
{
    // Each case fills in blank records with what the section should leave behind. Comparing whole
    // records also catches a section that adds to a field it should not touch.
    struct Case {
        PerfSection section;
        std::function<void(FramePerfStats&, PerfStats&)> expect;
    };
    // Two sections reach beyond their own field: the fence wait is also submit and present time,
    // in the frame and in the period, and upload recording is also decode time in the period.
    const std::vector<Case> cases = {
        {PerfSection::Event, [](FramePerfStats& f, PerfStats&) { f.eventTicks = 7; }},
        {PerfSection::EventPump, [](FramePerfStats& f, PerfStats&) { f.eventPumpTicks = 7; }},
        {PerfSection::FenceWait,
         [](FramePerfStats& f, PerfStats& p) { f.fenceWaitTicks = f.submitPresentTicks = p.submitPresentTicks = 7; }},
        {PerfSection::Layout, [](FramePerfStats& f, PerfStats&) { f.layoutTicks = 7; }},
        {PerfSection::Overlay, [](FramePerfStats& f, PerfStats&) { f.imguiTicks = 7; }},
        {PerfSection::UploadRecord,
         [](FramePerfStats& f, PerfStats& p) { f.uploadRecordTicks = p.uploadRecordTicks = p.uploadDecodeTicks = 7; }},
        {PerfSection::Acquire, [](FramePerfStats& f, PerfStats&) { f.acquireTicks = 7; }},
        {PerfSection::DrawRecord, [](FramePerfStats& f, PerfStats&) { f.drawRecordTicks = 7; }},
        {PerfSection::SubmitPresent,
         [](FramePerfStats& f, PerfStats& p) { f.submitPresentTicks = p.submitPresentTicks = 7; }},
        {PerfSection::IdleDelay, [](FramePerfStats& f, PerfStats& p) { f.idleDelayTicks = p.idleDelayTicks = 7; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.section));
        PerfLog log = makePerfLog(true, MicroFrequency, 0, 1);
        addPerfSection(log, c.section, 100, 107);
        FramePerfStats frame;
        PerfStats period;
        c.expect(frame, period);
        EXPECT_EQ(log.framePerf, frame);
        EXPECT_EQ(log.perfStats, period);
    }
}

TEST(PerfLog, EventBatchesAndHandlingKeepTheirLongestTypes)
{
    PerfLog log = makePerfLog(true, MicroFrequency, 0, 0);
    // The batches with events last 30, 50 and 40 ticks, 120 in all with 50 as the longest. The two
    // empty calls, 5 and 1 ticks, go to emptyPollTicks instead.
    addEventBatch(log, 0, 30, 3, 1024);
    addEventBatch(log, 30, 80, 1, 768);
    addEventBatch(log, 80, 120, 2, 256); // shorter: keeps 768
    addEventBatch(log, 120, 125, 0, 0);  // the empty call that ends the drain
    addEventBatch(log, 125, 126, -1, 0); // an error is an empty queue too
    // Handling takes 9, 11 and 11 ticks; the first of the two equal ones keeps its type, 1027.
    addEventProcess(log, 0, 9, 512);
    addEventProcess(log, 9, 20, 1027);
    addEventProcess(log, 20, 31, 256); // equal: not a new maximum
    const FramePerfStats& f = log.framePerf;
    EXPECT_EQ(f.eventPollTicks, 120u);
    EXPECT_EQ(f.emptyPollTicks, 6u);
    EXPECT_EQ(f.maxEventPollTicks, 50u);
    EXPECT_EQ(f.maxPollEventType, 768u);
    EXPECT_EQ(f.eventProcessTicks, 31u);
    EXPECT_EQ(f.maxEventProcessTicks, 11u);
    EXPECT_EQ(f.maxProcessEventType, 1027u);
}

TEST(PerfLog, EventStatsCountByType)
{
    struct Case {
        uint32_t type;
        // A pointer to member picks the one type counter that the event should raise.
        uint32_t FramePerfStats::*counter;
        bool resize;
    };
    // The rows sit on the edges of the ranges: 514 and 538 are window events while 513 and 539 are
    // not, and 772 counts as other although 771 and 775 are text.
    const std::vector<Case> cases = {
        {513, &FramePerfStats::otherEvents, false},
        {514, &FramePerfStats::windowEvents, false},
        {518, &FramePerfStats::windowEvents, true},
        {519, &FramePerfStats::windowEvents, true},
        {538, &FramePerfStats::windowEvents, false},
        {539, &FramePerfStats::otherEvents, false},
        {256, &FramePerfStats::quitEvents, false},
        {768, &FramePerfStats::keyboardEvents, false},
        {769, &FramePerfStats::keyboardEvents, false},
        {770, &FramePerfStats::textEvents, false},
        {771, &FramePerfStats::textEvents, false},
        {775, &FramePerfStats::textEvents, false},
        {772, &FramePerfStats::otherEvents, false},
        {1024, &FramePerfStats::mouseMotionEvents, false},
        {1025, &FramePerfStats::mouseButtonEvents, false},
        {1026, &FramePerfStats::mouseButtonEvents, false},
        {1027, &FramePerfStats::mouseWheelEvents, false},
        {0x8000, &FramePerfStats::otherEvents, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        FramePerfStats f;
        recordEventStats(f, c.type);
        FramePerfStats expected;
        expected.events = 1;
        // The member access c.counter binds tighter than the .* operator, so no brackets are
        // needed.
        expected.*c.counter = 1;
        expected.resizeEvents = c.resize ? 1 : 0;
        EXPECT_EQ(f, expected);
    }
}

TEST(PerfLog, FeedPollCountsUpdatesRepeatsAndSkippedGrains)
{
    PerfLog log = makePerfLog(true, MicroFrequency, 0, 2);
    // The first grain has no predecessor, so starting at 10 counts as no skip. Going from 10 to 11
    // skips none either, while 11 to 15 skips 12, 13 and 14.
    recordFeedPoll(log, 0, 0, 4, true, true, 10);
    recordFeedPoll(log, 0, 4, 6, false, true, 10);
    recordFeedPoll(log, 0, 6, 7, true, true, 11);
    recordFeedPoll(log, 0, 7, 10, true, true, 15);
    recordFeedPoll(log, 1, 10, 11, true, false, 99); // no grain index: never shows grains
    const FeedPerfStats& f = log.feedPerfStats[0];
    EXPECT_EQ(f.updates, 3u);
    EXPECT_EQ(f.repeats, 1u);
    EXPECT_EQ(f.skippedGrains, 3u);
    EXPECT_EQ(f.lastGrain, 15u);
    EXPECT_TRUE(f.hasLastGrain);
    EXPECT_FALSE(log.feedPerfStats[1].hasLastGrain);
    // Reading time adds up over both feeds and over repeats as well: 4 + 2 + 1 + 3 + 1.
    EXPECT_EQ(log.framePerf.feedReadTicks, 11u);
    EXPECT_EQ(log.perfStats.feedReadTicks, 11u);
}

TEST(PerfLog, PeriodIsDueAfterOneSecondAndResetStartsAfresh)
{
    // At 1000 ticks a second a tick is a millisecond, and the period starts at 5000, so 5999 is
    // one tick short of being due.
    PerfLog log = makePerfLog(true, 1000, 5000, 1);
    beginPerfFrame(log, 5000);
    recordFeedPoll(log, 0, 5000, 5001, true, true, 40);
    recordStagedUpload(log, 0, 5001, 5002, 589824, false);
    EXPECT_FALSE(finishPerfFrame(log, 5999).periodDue);

    beginPerfFrame(log, 5999);
    EXPECT_EQ(log.framePerf, FramePerfStats{}); // the frame record starts empty every iteration
    const PerfFrameEnd end = finishPerfFrame(log, 6000);
    EXPECT_TRUE(end.periodDue);
    EXPECT_DOUBLE_EQ(end.elapsedSeconds, 1.0);
    EXPECT_EQ(log.perfStats.frames, 2u); // every complete frame since start-up
    // The two frames lasted 999 and 1 ticks; the sum outlives the frame record, which was emptied
    // in between.
    EXPECT_EQ(log.perfStats.frameTicks, 1000u);

    // The reset also forgets each feed's last grain and last upload. Without that, the grain 90
    // below would count as 49 skipped after 40, and its upload would form an interval with the one
    // at 5002.
    resetPerfPeriod(log, 6000);
    EXPECT_EQ(log.perfStats, PerfStats{});
    EXPECT_EQ(log.feedPerfStats[0], FeedPerfStats{});
    EXPECT_EQ(log.lastPerfLogTicks, 6000u);

    // No interval and no skipped grains across the period boundary.
    recordFeedPoll(log, 0, 6000, 6001, true, true, 90);
    recordStagedUpload(log, 0, 6001, 6500, 589824, false);
    EXPECT_EQ(log.feedPerfStats[0].skippedGrains, 0u);
    EXPECT_EQ(log.feedPerfStats[0].uploadIntervals, 0u);
    beginPerfFrame(log, 6000);
    // The new period runs from the reset at 6000, so 6999 is again one tick short.
    EXPECT_FALSE(finishPerfFrame(log, 6999).periodDue);
}

TEST(PerfLog, WithoutPerfNothingIsRecorded)
{
    // The calls are the same as with recording on, since the switch lies inside the log and
    // callers need not test it.
    PerfLog log = makePerfLog(false, MicroFrequency, 0, 1);
    beginPerfFrame(log, 0);
    addPerfSection(log, PerfSection::FenceWait, 0, 100);
    addEventBatch(log, 0, 10, 2, 256);
    addEventProcess(log, 0, 10, 256);
    recordFeedPoll(log, 0, 0, 10, true, true, 5);
    recordDeferredUpload(log, 0);
    recordStagedUpload(log, 0, 0, 10, 589824, false);
    // Five seconds is far past both the spike limit and the period, so the two false results come
    // from the switch alone.
    const PerfFrameEnd end = finishPerfFrame(log, 5 * MicroFrequency);
    EXPECT_FALSE(end.spike);
    EXPECT_FALSE(end.periodDue);
    EXPECT_EQ(log.framePerf, FramePerfStats{});
    EXPECT_EQ(log.perfStats, PerfStats{});
    EXPECT_EQ(log.feedPerfStats[0], FeedPerfStats{});
}

} // namespace
