// The flow feed on the real mxl library: an in-process writer for the feed's decisions (geometry,
// definition scraping, due grains, ring jumps, invalidation, the retry schedule, short grains) and a
// publisher in a child process for the end-to-end path.
#include "feeds/MxlSdkFeed.h"

#include "FlowLayout.h"
#include "TempDomain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Drives the feed against real flows in a temporary domain. The fixture publishes a flow, writes
// grains whose bytes follow from their index and polls the feed through getFrame, then compares
// status, geometry, version, held bytes and stderr text. A poll is what makes the feed open, read,
// notice a lost flow or retry, so tests steer it by the order of writes and polls and by moving
// the fixture's clock. The later tests put the writer in a child process and poll in real time.
constexpr const char* FlowId = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";

// Every byte of grain `index` is derived from it, so a stale, mixed or shifted copy shows.
void fillGrain(uint8_t* payload, uint64_t size, uint64_t index)
{
    // Neighbouring indexes differ by 131 in every byte. The i / 251 term keeps 256-byte lines
    // apart: i * 7 alone repeats after 256 bytes, but byte 256 comes out one higher than byte 0
    // (1792 + 1, modulo 256), so a copy shifted by a whole line shows too.
    for (uint64_t i = 0; i < size; ++i) payload[i] = uint8_t((index * 131 + i * 7 + i / 251) % 256);
}

std::vector<uint8_t> grainBytes(uint64_t size, uint64_t index)
{
    std::vector<uint8_t> bytes(size);
    fillGrain(bytes.data(), size, index);
    return bytes;
}

// Describes the flow a publisher creates. The defaults give 4 lines of 256 bytes, so a grain is
// 1024 bytes, and a ring of 3 grains is small enough for a test to overrun with a few writes.
struct FlowShape {
    uint32_t width = 96; // stride 256
    uint32_t height = 4;
    mxlRational rate{50, 1};
    uint32_t grainCount = 3;
    const char* name = "Cam 1";
};

// Owns at most one flow writer at a time, along with the grain size and rate that belong to it,
// and the clock read by the feeds from makeFeed. The usual order is publish, perhaps
// replaceDefinition, writeGrain, then the first getFrame, because the feed opens the flow and
// reads its definition during a poll.
class MxlSdkFeedLiveTest : public TempDomainTest {
protected:
    MxlSdkFeedLiveTest() : TempDomainTest("/dev/shm/gridlume-feed-test.XXXXXX") {}
    void TearDown() override
    {
        // The writer was created from the instance, so it goes before the base class tears down.
        // It is null if no flow was published or removeFlow already ran.
        if (writer != nullptr) mxlRemoveFlowWriter(instance, writer);
        TempDomainTest::TearDown();
    }

    // A feed whose retry clock only moves when the test says so.
    std::unique_ptr<MxlSdkFeed> makeFeed(bool verbose = false, const std::string& flow = FlowId)
    {
        // The lambda captures this and reads now on each call, so adding to now moves time for a
        // feed that already exists; the feed must not outlive the fixture. 64x36 is the size of
        // the RGBA frame and has nothing to do with the flow's own size.
        return std::make_unique<MxlSdkFeed>(domain, flow, 64, 36, verbose, [this] { return now; });
    }

    void publish(const FlowShape& shape = {})
    {
        // Every flow here uses the same id, so the previous one is removed before another is
        // created. A failed ASSERT in this helper returns from the helper alone; the calling test
        // carries on.
        if (writer != nullptr) removeFlow();
        mxlFlowDefinition d{};
        d.id = FlowId;
        d.name = shape.name;
        d.label = "";
        // Room for the replacement definitions some tests write over the library's own.
        static const std::string padding(900, 'p');
        d.description = padding.c_str();
        d.width = shape.width;
        d.height = shape.height;
        d.grainRate = shape.rate;
        d.grainCount = shape.grainCount;
        ASSERT_EQ(mxlCreateFlowWriter(instance, &d, 0, &writer), MXL_STATUS_OK);
        mxlFlowConfigInfo config{};
        ASSERT_EQ(mxlFlowWriterGetConfigInfo(writer, &config), MXL_STATUS_OK);
        // Kept for writeGrain, which fills exactly this many bytes, and for building the expected
        // contents. The rate stored next to it is what pastIndex counts with.
        grainSize = config.grainSize;
        rate = shape.rate;
    }

    void removeFlow()
    {
        ASSERT_EQ(mxlRemoveFlowWriter(instance, writer), MXL_STATUS_OK);
        // Clearing the pointer keeps TearDown and the next publish from removing the same writer
        // twice.
        writer = nullptr;
    }

    void writeGrain(uint64_t index)
    {
        uint8_t* payload = nullptr;
        // Open, fill and commit form one unit. A test that needs a slot taken but not finished
        // calls the open step itself and cancels it later.
        ASSERT_EQ(mxlFlowWriterOpenGrain(writer, index, &payload), MXL_STATUS_OK) << index;
        fillGrain(payload, grainSize, index);
        ASSERT_EQ(mxlFlowWriterCommitGrain(writer), MXL_STATUS_OK) << index;
    }

    // Puts json in place of the flow's definition, padded with blanks to the stored length.
    void replaceDefinition(const std::string& json)
    {
        const std::string path = domain + "/" + FlowId + ".mxl-flow";
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        mxl::detail::FlowHeader header{};
        ASSERT_EQ(::pread(fd, &header, sizeof(header), 0), ssize_t(sizeof(header)));
        // The text is overwritten in place and the stored size is left alone, so the new text has
        // to fit. The long description set in publish provides that room.
        ASSERT_LE(json.size(), header.defSize);
        std::string text = json;
        // Blanks after the closing brace are plain JSON whitespace, so the padding adds nothing to
        // the definition, and no tail of the old text is left behind.
        text.resize(header.defSize, ' ');
        EXPECT_EQ(::pwrite(fd, text.data(), text.size(), off_t(header.defOffset)), ssize_t(text.size()));
        ::close(fd);
    }

    // A grain index that is long due at the flow's rate, with room for a few more after it.
    uint64_t pastIndex() const { return mxlGetCurrentIndex(&rate) - 100; }

    // Copies height times stride bytes, so a wrong geometry makes the comparison fail as surely as
    // wrong contents. The pointer is used unchecked: the feed must be holding a grain.
    static std::vector<uint8_t> held(const MxlSdkFeed& feed)
    {
        const uint8_t* data = feed.v210Data();
        return std::vector<uint8_t>(data, data + size_t(feed.v210Height()) * feed.v210Stride());
    }

    // Null means that no flow is published by this process; publish, removeFlow and TearDown keep
    // to that.
    mxlFlowWriter* writer = nullptr;
    uint64_t grainSize = 0;
    mxlRational rate{50, 1};
    SteadyTime now{std::chrono::hours(1)};
};

// Construction alone must neither print nor open anything. Until a flow is known, the rate falls
// back to 30000/1001, about 29.97, and the aspect ratio to 16:9, while width, height and stride
// stay zero.
TEST_F(MxlSdkFeedLiveTest, BeforeTheFirstPollItIsConnectingWithTheDefaultRate)
{
    testing::internal::CaptureStderr();
    auto feed = makeFeed();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Connecting);
    EXPECT_FALSE(feed->hasV210());
    EXPECT_FALSE(feed->hasGrainIndex());
    EXPECT_EQ(feed->frameVersion(), 0u);
    EXPECT_FLOAT_EQ(feed->srcAspectRatio(), 16.0f / 9.0f);
    EXPECT_EQ(feed->sourceInfo(), "");
    EXPECT_EQ(feed->displayName(), "MXL LIVE");
    EXPECT_TRUE(feed->hasFrameRate());
    EXPECT_DOUBLE_EQ(feed->frameRate(), 30000.0 / 1001.0);
    EXPECT_EQ(feed->v210Width(), 0u);
    EXPECT_EQ(feed->v210Height(), 0u);
    EXPECT_EQ(feed->v210Stride(), 0u);
}

TEST_F(MxlSdkFeedLiveTest, OpensTakesDueGrainsOneAtATimeAndHandsThemOnUnchanged)
{
    publish();
    const uint64_t base = pastIndex();
    writeGrain(base - 1);
    writeGrain(base);
    size_t defSize = 0;
    // With a null buffer the call just reports the size it needs. That size depends on the
    // library's own text, so the expected log is built from it instead of from a fixed number.
    ASSERT_EQ(mxlGetFlowDef(instance, FlowId, nullptr, &defSize), MXL_STATUS_OK);

    testing::internal::CaptureStderr();
    auto feed = makeFeed(true);
    const VideoFrame& frame = feed->getFrame(0);
    const std::string d = std::to_string(defSize);
    // The expected text also pins the order of opening: instance, stride and rate from the
    // configuration, definition size, definition text, picture size and name, and the summary line
    // last.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MxlInstanceCache: created instance for domain: " + domain + "\n" +
                  "MxlSdkFeed: stride=256 grainRate=50/1 grainsPerFrame=3\n"
                  "MxlSdkFeed: mxlGetFlowDef status=0 bufSize=" + d + "\n" +
                  "MxlSdkFeed: mxlGetFlowDef(read) status=0 readSize=" + d + "\n" +
                  "MxlSdkFeed: flow definition: 96x4\n"
                  "MxlSdkFeed: flow name: Cam 1\n"
                  "MxlSdkFeed: opened flow " + FlowId + " stride=256 grainRate=50/1 src=96x4\n");
    // Opened one grain before the head, then took the head in the same poll.
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    EXPECT_TRUE(feed->hasV210());
    EXPECT_TRUE(feed->hasGrainIndex());
    EXPECT_EQ(feed->grainIndex(), base);
    // Two grains were written but the version is 1: base - 1 served as the starting position and
    // was not handed on as a frame.
    EXPECT_EQ(feed->frameVersion(), 1u);
    EXPECT_EQ(feed->v210Width(), 96u);
    EXPECT_EQ(feed->v210Height(), 4u);
    EXPECT_EQ(feed->v210Stride(), 256u);
    EXPECT_EQ(held(*feed), grainBytes(grainSize, base));
    EXPECT_EQ(feed->displayName(), "Cam 1");
    EXPECT_EQ(feed->sourceInfo(), "Cam 1 96x4@50p");
    EXPECT_DOUBLE_EQ(feed->frameRate(), 50.0);
    // 96 / 4 = 24, taken from the flow and not from the 64x36 output frame.
    EXPECT_FLOAT_EQ(feed->srcAspectRatio(), 24.0f);
    // The RGBA frame is never drawn into.
    EXPECT_EQ(frame.width, 64u);
    EXPECT_EQ(frame.height, 36u);
    EXPECT_EQ(frame.pixels, std::vector<uint32_t>(64 * 36, 0u));

    // Nothing committed after the head: nothing new, however often it is asked.
    EXPECT_EQ(&feed->getFrame(1), &frame);
    feed->getFrame(2);
    // The version counts grains taken, not polls, so a caller can tell from it whether there is
    // something new.
    EXPECT_EQ(feed->frameVersion(), 1u);

    // Two more grains: one per poll, in order.
    writeGrain(base + 1);
    writeGrain(base + 2);
    feed->getFrame(3);
    EXPECT_EQ(feed->grainIndex(), base + 1);
    EXPECT_EQ(feed->frameVersion(), 2u);
    EXPECT_EQ(held(*feed), grainBytes(grainSize, base + 1));
    feed->getFrame(4);
    EXPECT_EQ(feed->grainIndex(), base + 2);
    EXPECT_EQ(feed->frameVersion(), 3u);
    EXPECT_EQ(held(*feed), grainBytes(grainSize, base + 2));
}

// The index must be due by the clock as well as committed. Opening sets the position to the grain
// before the head, which is why there is a grain index while the version is still 0 and no data is
// held.
TEST_F(MxlSdkFeedLiveTest, AGrainIsNotReadBeforeItIsDue)
{
    publish();
    // Committed, but 20 s ahead of the clock at 50 grains per second.
    const uint64_t future = mxlGetCurrentIndex(&rate) + 1000;
    writeGrain(future - 1);
    writeGrain(future);
    auto feed = makeFeed();
    feed->getFrame(0);
    feed->getFrame(1);
    EXPECT_TRUE(feed->hasGrainIndex());
    EXPECT_EQ(feed->grainIndex(), future - 1);
    EXPECT_EQ(feed->frameVersion(), 0u);
    EXPECT_FALSE(feed->hasV210());
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Connecting) << "open, waiting for a grain";
}

// Each case publishes a flow, may swap its definition, and checks what the feed makes of the two
// sources: stride and rate come from the configuration, names and picture size from the definition
// where it is usable.
TEST_F(MxlSdkFeedLiveTest, GeometryNameAndRateFromTheConfigurationAndTheDefinition)
{
    struct Case {
        const char* what;
        FlowShape shape;
        // Left empty, the definition written by the library stays in place.
        std::optional<std::string> definition; // replaces the library's own
        uint32_t width, height;
        std::string displayName;
        std::string sourceInfo;
        std::string log;
    };
    // Expected in the cases whose definition gives no usable frame_height; the feed then takes
    // 1080 lines.
    const std::string assumed = "MxlSdkFeed: assuming height=1080\n";
    // V210 packs 48 pixels into 128 bytes and pads lines to that unit. 1280 pixels need 27 units,
    // or 3456 bytes; read back from the stride alone this becomes 27 * 48 = 1296, not 1280. 1920
    // is exactly 40 units and survives the round trip. The name cases put name before label and
    // flow_name before description, and sourceInfo leaves the name out when the display name is
    // the MXL LIVE fallback.
    const Case cases[] = {
        {"own definition, 1280 wide in 3456-byte lines", {1280, 720, {50, 1}, 3, "Cam 1"}, {}, 1280,
         720, "Cam 1", "Cam 1 1280x720@50p", ""},
        {"no frame_width: width from the stride", {1920, 2, {30000, 1001}, 3, ""},
         R"({"frame_height": 2})", 1920, 2, "MXL LIVE", "1920x2@29.97p", ""},
        {"padded stride without frame_width", {1280, 2, {25, 1}, 3, ""}, R"({"frame_height": 2})",
         1296, 2, "MXL LIVE", "1296x2@25p", ""},
        {"name wins over an earlier label", {}, R"({"label": "L", "name": "N", "frame_height": 4})",
         96, 4, "N", "N 96x4@50p", ""},
        {"empty name: the label", {}, R"({"name": "", "label": "Lab", "frame_height": 4})", 96, 4,
         "Lab", "Lab 96x4@50p", ""},
        {"only a description", {}, R"({"description": "Desc", "frame_height": 4})", 96, 4, "Desc",
         "Desc 96x4@50p", ""},
        {"flow_name before description", {}, R"({"description": "D", "flow_name": "F"})", 96,
         1080, "F", "F 96x1080@50p", assumed},
        {"escapes in the label", {}, R"({"name": "", "label": "a\"b\\c\nd", "frame_height": 4})",
         96, 4, "a\"b\\c\nd", "a\"b\\c\nd 96x4@50p", ""},
        {"unterminated name", {}, R"({"frame_height": 4, "name": "abc)", 96, 4, "MXL LIVE",
         "96x4@50p", ""},
        {"no frame_height", {}, R"({"name": "N"})", 96, 1080, "N", "N 96x1080@50p", assumed},
        {"impossible frame size is ignored", {}, R"({"frame_width": 99999, "frame_height": 4000000000})",
         96, 1080, "MXL LIVE", "96x1080@50p", assumed},
        {"not JSON at all", {}, "\x01\x02\xff", 96, 1080, "MXL LIVE", "96x1080@50p", assumed},
    };
    for (const Case& c : cases) {
        publish(c.shape);
        if (c.definition) replaceDefinition(*c.definition);
        rate = c.shape.rate;
        // One grain is enough to go live: the feed starts just before the head and takes the head
        // in the same poll.
        writeGrain(pastIndex());
        testing::internal::CaptureStderr();
        // A new feed for each case, because a feed keeps its learned name and height when it
        // reopens a flow, and one case would leak into the next.
        auto feed = makeFeed();
        feed->getFrame(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.what;
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live) << c.what;
        EXPECT_EQ(feed->v210Width(), c.width) << c.what;
        EXPECT_EQ(feed->v210Height(), c.height) << c.what;
        EXPECT_EQ(feed->displayName(), c.displayName) << c.what;
        EXPECT_EQ(feed->sourceInfo(), c.sourceInfo) << c.what;
        EXPECT_DOUBLE_EQ(feed->frameRate(), double(c.shape.rate.numerator) / double(c.shape.rate.denominator))
            << c.what;
    }
}

TEST_F(MxlSdkFeedLiveTest, AGrainShorterThanTheAssumedHeightIsCopiedAndTheRestBlanked)
{
    publish(); // 4 lines of 256 bytes
    replaceDefinition(R"({"name": "Short"})");
    const uint64_t base = pastIndex();
    writeGrain(base);
    testing::internal::CaptureStderr();
    auto feed = makeFeed();
    feed->getFrame(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MxlSdkFeed: assuming height=1080\n");
    ASSERT_TRUE(feed->hasV210());
    ASSERT_EQ(feed->v210Height(), 1080u);
    ASSERT_EQ(feed->v210Stride(), 256u);
    std::vector<uint8_t> expected = grainBytes(grainSize, base);
    // The grain has 4 * 256 = 1024 bytes, but the assumed height asks for 1080 * 256 = 276480.
    // Everything after the first 1024 must be zero, not leftovers or memory past the grain.
    expected.resize(1080 * 256, 0);
    EXPECT_EQ(held(*feed), expected);
}

// Losing the flow drops the reader and the held grain but keeps what was learned: height, name and
// version count. The second definition offers neither a height nor a usable name, so both must
// come from the first connection.
TEST_F(MxlSdkFeedLiveTest, InvalidationReconnectsAtOnceAndKeepsCounting)
{
    publish();
    replaceDefinition(R"({"name": "First"})"); // no frame_height: 1080 assumed
    uint64_t base = pastIndex();
    writeGrain(base);
    testing::internal::CaptureStderr();
    auto feed = makeFeed();
    feed->getFrame(0);
    ASSERT_EQ(feed->status(), FeedRuntimeStatus::Live);
    ASSERT_EQ(feed->frameVersion(), 1u);

    removeFlow();
    // A single poll is enough to notice that the flow is gone.
    feed->getFrame(1);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
    EXPECT_FALSE(feed->hasV210());
    EXPECT_FALSE(feed->hasGrainIndex());
    EXPECT_EQ(feed->frameVersion(), 1u);
    EXPECT_EQ(feed->v210Height(), 1080u) << "geometry outlives the reader";
    EXPECT_EQ(feed->displayName(), "First");

    // Republished, and reopened at the very next poll: the retry clock has not moved at all.
    publish();
    replaceDefinition(R"({"label": ""})");
    base = pastIndex();
    writeGrain(base);
    feed->getFrame(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MxlSdkFeed: assuming height=1080\n"
              "MxlSdkFeed: flow invalidated, reconnecting\n")
        << "the learned height stays in force, so no second assumption line";
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    // The count goes on from 1 instead of starting again, so a caller comparing versions sees the
    // first grain of the new flow as new.
    EXPECT_EQ(feed->frameVersion(), 2u);
    EXPECT_EQ(feed->grainIndex(), base);
    EXPECT_EQ(feed->displayName(), "First") << "an empty name does not replace a known one";
}

TEST_F(MxlSdkFeedLiveTest, FallingOutOfTheRingJumpsToTheGrainBeforeTheHead)
{
    publish(); // ring of 3
    const uint64_t base = pastIndex();
    writeGrain(base);
    auto feed = makeFeed();
    feed->getFrame(0);
    ASSERT_EQ(feed->grainIndex(), base);

    // base + 1 is overwritten: the feed moves on to head - 1 and reads it in the same poll.
    for (uint64_t i = base + 1; i <= base + 6; ++i) writeGrain(i);
    feed->getFrame(1);
    // The ring of 3 now holds base + 4 to base + 6, so head - 1 is base + 5. The grains passed
    // over do not count: the version rises by one.
    EXPECT_EQ(feed->grainIndex(), base + 5);
    EXPECT_EQ(feed->frameVersion(), 2u);
    EXPECT_EQ(held(*feed), grainBytes(grainSize, base + 5));

    // The head grain is being rewritten (its slot taken by an older index): the feed already holds
    // head - 1, so nothing is read.
    uint8_t* payload = nullptr;
    // In a ring of 3, base + 3 and base + 6 share a slot, so opening the older index takes away
    // the very grain the feed wants next.
    ASSERT_EQ(mxlFlowWriterOpenGrain(writer, base + 3, &payload), MXL_STATUS_OK);
    feed->getFrame(2);
    EXPECT_EQ(feed->grainIndex(), base + 5);
    EXPECT_EQ(feed->frameVersion(), 2u);
    ASSERT_EQ(mxlFlowWriterCancelGrain(writer), MXL_STATUS_OK);

    // A grain the writer skipped sits right before the head: the poll gives up instead of asking
    // for it forever, and the next grain gets the feed going again.
    writeGrain(base + 8);
    // The head is base + 8 and base + 7 was not written, so the jump to head - 1 finds nothing.
    // Index, version and held grain must stay as they were.
    feed->getFrame(3);
    EXPECT_EQ(feed->grainIndex(), base + 5);
    EXPECT_EQ(feed->frameVersion(), 2u);
    writeGrain(base + 9);
    feed->getFrame(4);
    // With base + 9 as the head, head - 1 is base + 8, which exists and can be read.
    EXPECT_EQ(feed->grainIndex(), base + 8);
    EXPECT_EQ(feed->frameVersion(), 3u);
    EXPECT_EQ(held(*feed), grainBytes(grainSize, base + 8));
}

TEST_F(MxlSdkFeedLiveTest, RetriesFollowTheScheduleWithoutEverWaiting)
{
    // A malformed id fails every attempt with a message, so each real attempt is visible.
    const std::string line = "MxlSdkFeed: failed to open flow not-a-flow (status=12)\n";
    testing::internal::CaptureStderr();
    auto feed = makeFeed(false, "not-a-flow");
    // Each call takes the captured text and starts a new capture, so it counts the attempts since
    // the previous call. A capture must be running when it is called, and the last one is closed
    // at the end of the test.
    const auto attemptsSoFar = [&] {
        const std::string log = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        // Equal lengths prove that the log holds whole attempt lines and no other text.
        EXPECT_EQ(log.size(), n * line.size()) << "nothing but attempt lines";
        return n;
    };

    feed->getFrame(0);
    EXPECT_EQ(attemptsSoFar(), 1u) << "the first attempt is made at once";
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
    size_t attempts = 1;
    for (int next = 2; next <= 300; ++next) {
        // Attempts 2 to 6 come after 100 ms each, 7 to 21 after 500 ms and 22 to 300 after 2 s:
        // 0.5 + 7.5 + 558 = 566 s on the fixture's clock, with no real waiting.
        const auto pause = next <= 6 ? 100ms : next <= 21 ? 500ms : std::chrono::milliseconds(2s);
        // Stopping 1 ns short and then adding it checks both sides of the limit. The two polls
        // before it must not attempt anything, however often the feed is asked.
        now += pause - 1ns;
        feed->getFrame(1);
        feed->getFrame(2);
        ASSERT_EQ(attemptsSoFar(), 0u) << "attempt " << next << " before its pause ended";
        now += 1ns;
        feed->getFrame(3);
        ASSERT_EQ(attemptsSoFar(), 1u) << "attempt " << next << " once its pause ended";
        ++attempts;
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
    }
    EXPECT_EQ(attempts, 300u);
    // Even a day later nothing is tried: the limit is on the number of attempts, not on elapsed
    // time.
    now += std::chrono::hours(24);
    feed->getFrame(4);
    feed->getFrame(5);
    EXPECT_EQ(attemptsSoFar(), 0u) << "no attempts after 300";
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
    testing::internal::GetCapturedStderr();
}

// Unlike a malformed id, a flow that does not exist yet prints nothing. The failed first poll
// starts the 100 ms pause, so publishing the flow does not shorten it: 99 ms is too early and 100
// ms opens it.
TEST_F(MxlSdkFeedLiveTest, AMissingFlowIsWaitedForQuietlyAndOpenedAfterThePause)
{
    testing::internal::CaptureStderr();
    auto feed = makeFeed();
    feed->getFrame(0);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
    publish();
    writeGrain(pastIndex());
    now += 99ms;
    feed->getFrame(1);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting) << "still inside the first pause";
    now += 1ms;
    feed->getFrame(2);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(MxlSdkFeedLiveTest, HostileFlowIdsAndDomainsAreReportedNotFollowed)
{
    const std::string longId(5000, 'a');
    // Covers an empty id, a path, format specifiers, upper case with a trailing part, a last group
    // one digit short and 5000 characters.
    const char* ids[] = {"", "../../../etc/passwd", "%s%n%s", "5FBEC3B1-1B0F-417D-9059-8B94A47197ED/x",
                         "5fbec3b1-1b0f-417d-9059-8b94a47197e", longId.c_str()};
    for (const char* id : ids) {
        testing::internal::CaptureStderr();
        auto feed = makeFeed(true, id);
        feed->getFrame(0);
        const std::string log = testing::internal::GetCapturedStderr();
        // The id must appear unchanged and in full: %s%n%s is printed as text, not used as a
        // format. The message is searched for because verbose mode may print other lines around
        // it.
        EXPECT_NE(log.find(std::string("MxlSdkFeed: failed to open flow ") + id + " (status=12)\n"),
                  std::string::npos)
            << id;
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting) << id;
    }

    // A domain the library refuses: the feed says so once and never calls on the SDK.
    const std::string notADirectory = root + "/file";
    std::ofstream(notADirectory) << "x";
    testing::internal::CaptureStderr();
    auto feed = std::make_unique<MxlSdkFeed>(notADirectory, FlowId, 64, 36, false);
    feed->getFrame(0);
    feed->getFrame(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MxlSdkFeed: failed to create MXL instance for domain: " + notADirectory + "\n");
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
}

// ---- a publisher in another process -------------------------------------------------------------

// Publishes grains as they fall due, each filled from its index, until killed.
pid_t startPublisher(const std::string& domain, const FlowShape& shape, int readyPipe)
{
    const pid_t child = ::fork();
    // Only the child goes on from here. It leaves through _exit in every branch, so it does not
    // return into the test runner or run the fixture's teardown on state copied from the parent.
    if (child != 0) return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    mxlInstance* instance = mxlCreateInstance(domain.c_str(), nullptr);
    mxlFlowDefinition d{};
    d.id = FlowId;
    d.name = shape.name;
    d.width = shape.width;
    d.height = shape.height;
    d.grainRate = shape.rate;
    d.grainCount = shape.grainCount;
    mxlFlowWriter* writer = nullptr;
    if (instance == nullptr || mxlCreateFlowWriter(instance, &d, 0, &writer) != MXL_STATUS_OK) _exit(2);
    mxlFlowConfigInfo config{};
    mxlFlowWriterGetConfigInfo(writer, &config);
    const char ready = 'r';
    // Sent once the flow exists, so a parent blocked in read knows that the feed can open it from
    // then on.
    if (::write(readyPipe, &ready, 1) != 1) _exit(3);
    const auto giveUp = std::chrono::steady_clock::now() + 60s; // never outlive a broken test
    uint64_t last = 0;
    while (std::chrono::steady_clock::now() < giveUp) {
        const uint64_t due = mxlGetCurrentIndex(&shape.rate);
        // The loop wakes about every millisecond, much more often than grains fall due at 100 per
        // second, so the same index comes up repeatedly and is written once. If the process is
        // held up, the indexes in between are skipped.
        if (due != last) {
            uint8_t* payload = nullptr;
            if (mxlFlowWriterOpenGrain(writer, due, &payload) != MXL_STATUS_OK) _exit(4);
            fillGrain(payload, config.grainSize, due);
            mxlFlowWriterCommitGrain(writer);
            last = due;
        }
        ::usleep(1000);
    }
    _exit(0);
}

// Polls the feed like the frame loop does (about 200 Hz) until pred holds or the deadline passes.
template <class Pred>
bool pollUntil(MxlSdkFeed& feed, Pred pred, std::chrono::seconds limit = 10s)
{
    // Uses real time, so a feed on the fixture's frozen clock would not get past a retry pause in
    // here. The condition is checked after each poll, and running out of time returns false for
    // the caller to assert on.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint32_t counter = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        feed.getFrame(counter++);
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(MxlSdkFeedLiveTest, FollowsAPublisherInAnotherProcessThroughARestart)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const FlowShape shape{192, 8, {100, 1}, 4, "Remote"};
    // 192 pixels are 4 units of 128 bytes, so a grain is 8 * 512 = 4096 bytes. It is computed here
    // because the writer and its configuration live in the child.
    const uint64_t size = uint64_t(shape.height) * mxlV210LineStride(shape.width);
    char byte = 0;

    pid_t publisher = startPublisher(domain, shape, fds[1]);
    ASSERT_GT(publisher, 0);
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    testing::internal::CaptureStderr();
    MxlSdkFeed feed(domain, FlowId, 64, 36, false); // the real retry clock
    // Waits for the version to change, then rebuilds the expected bytes from the index the feed
    // reports. Skipped grains are acceptable, but a grain that is torn or carries the wrong index
    // is not.
    const auto checkGrains = [&](int count) {
        uint64_t version = feed.frameVersion();
        for (int seen = 0; seen < count;) {
            ASSERT_TRUE(pollUntil(feed, [&] { return feed.frameVersion() != version; })) << seen;
            version = feed.frameVersion();
            ASSERT_TRUE(feed.hasV210());
            ASSERT_EQ(held(feed), grainBytes(size, feed.grainIndex())) << "grain " << feed.grainIndex();
            ++seen;
        }
    };

    ASSERT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Live; }));
    EXPECT_EQ(feed.sourceInfo(), "Remote 192x8@100p");
    checkGrains(20);

    ::kill(publisher, SIGKILL);
    ::waitpid(publisher, nullptr, 0);
    // SIGKILL gives the publisher no chance to remove its flow, so the feed has to notice the dead
    // writer without that help.
    EXPECT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Reconnecting; }));
    EXPECT_FALSE(feed.hasV210());

    publisher = startPublisher(domain, shape, fds[1]);
    ASSERT_GT(publisher, 0);
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    EXPECT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Live; }));
    checkGrains(20);
    ::kill(publisher, SIGKILL);
    ::waitpid(publisher, nullptr, 0);
    // One line for the whole run: the retries while the flow was away and the reopening are
    // silent.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MxlSdkFeed: flow invalidated, reconnecting\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

#ifdef GRIDLUME_TESTSRC_BIN
// The project's own publisher: colour bars are the same in every grain, so each grain the feed
// hands on must equal the one a plain reader of the flow sees.
pid_t startTestSource(const std::string& domain)
{
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl(GRIDLUME_TESTSRC_BIN, GRIDLUME_TESTSRC_BIN, "--domain", domain.c_str(), "--flow", FlowId,
            "--size", "1280x720", "--rate", "50/1", "--name", "Bars", "--pattern", "bars", "--seconds",
            "60", static_cast<char*>(nullptr));
    // Reached only if execl fails, since a successful call replaces this process.
    _exit(127);
}

// Here the feed exists before the source, so it has to find the flow through its own retries, with
// no ready signal.
TEST_F(MxlSdkFeedLiveTest, ShowsTheTestSourceAndFollowsItsRestart)
{
    testing::internal::CaptureStderr();
    MxlSdkFeed feed(domain, FlowId, 64, 36, false);
    pid_t source = startTestSource(domain);
    ASSERT_GT(source, 0);
    ASSERT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Live; }));
    EXPECT_EQ(feed.sourceInfo(), "Bars 1280x720@50p");
    EXPECT_EQ(feed.v210Width(), 1280u);
    EXPECT_EQ(feed.v210Stride(), 3456u);

    mxlFlowReader* reader = nullptr;
    ASSERT_EQ(mxlCreateFlowReader(instance, FlowId, nullptr, &reader), MXL_STATUS_OK);
    mxlFlowRuntimeInfo runtime{};
    ASSERT_EQ(mxlFlowReaderGetRuntimeInfo(reader, &runtime), MXL_STATUS_OK);
    mxlGrainInfo info{};
    // The caller fills in version and size before the call, to tell the library which layout of
    // the structure it was built with.
    info.version = MXL_GRAIN_INFO_VERSION;
    info.size = sizeof(info);
    const uint8_t* payload = nullptr;
    ASSERT_EQ(mxlFlowReaderGetGrainNonBlocking(reader, runtime.headIndex, &info, &payload), MXL_STATUS_OK);
    // Copied before the reader is released, because payload points to memory reached through that
    // reader.
    const std::vector<uint8_t> bars(payload, payload + info.grainSize);
    mxlReleaseFlowReader(instance, reader);
    uint64_t version = feed.frameVersion();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pollUntil(feed, [&] { return feed.frameVersion() != version; }));
        version = feed.frameVersion();
        ASSERT_EQ(held(feed), bars) << "grain " << feed.grainIndex();
    }

    // A stopped source removes its flow.
    ::kill(source, SIGTERM);
    int status = 0;
    ::waitpid(source, &status, 0);
    // SIGTERM lets the source shut down in order: it must exit by itself with code 0, not die from
    // the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Reconnecting; }));
    source = startTestSource(domain);
    ASSERT_GT(source, 0);
    EXPECT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Live; }));
    // Live implies that a grain is held, so its bytes can be compared at once; the restarted
    // source draws the same bars.
    EXPECT_EQ(held(feed), bars);
    ::kill(source, SIGTERM);
    ::waitpid(source, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MxlSdkFeed: flow invalidated, reconnecting\n");
}
#endif

} // namespace
