// The flow feed on the real mxl library: an in-process writer for the feed's decisions (geometry,
// definition scraping, due grains, ring jumps, invalidation, the retry schedule, short grains) and a
// publisher in a child process for the end-to-end path.
#include "feeds/LiveFlowFeed.h"

#include "feeds/DomainTrust.h"
#include "feeds/GrainBudget.h"

#include "FlowLayout.h"
#include "TempDomain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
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

constexpr const char* FlowId = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
// What the default 96x4 flow costs its slot beyond the ring: the GPU path's two decode targets of
// a 1024-byte input buffer and a 96x4 RGBA image each, more than the CPU path's two images.
constexpr uint64_t SlotBytes = 2 * (1024 + 96 * 4 * 4);

// Every byte of grain `index` is derived from it, so a stale, mixed or shifted copy shows.
void fillGrain(uint8_t* payload, uint64_t size, uint64_t index)
{
    for (uint64_t i = 0; i < size; ++i) payload[i] = uint8_t((index * 131 + i * 7 + i / 251) % 256);
}

std::vector<uint8_t> grainBytes(uint64_t size, uint64_t index)
{
    std::vector<uint8_t> bytes(size);
    fillGrain(bytes.data(), size, index);
    return bytes;
}

struct FlowShape {
    uint32_t width = 96; // stride 256
    uint32_t height = 4;
    mxlRational rate{50, 1};
    uint32_t grainCount = 3;
    const char* name = "Cam 1";
    const char* pictureAspect = nullptr;
};

// The flow's definition for a writer of that shape.
mxlFlowDefinition flowDefinition(const FlowShape& shape = {})
{
    mxlFlowDefinition d{};
    d.id = FlowId;
    d.name = shape.name;
    d.width = shape.width;
    d.height = shape.height;
    d.grainRate = shape.rate;
    d.grainCount = shape.grainCount;
    d.pictureAspect = shape.pictureAspect;
    return d;
}

class LiveFlowFeedLiveTest : public TempDomainTest {
protected:
    LiveFlowFeedLiveTest() : TempDomainTest("/dev/shm/gridlume-feed-test.XXXXXX") {}
    void TearDown() override
    {
        if (writer != nullptr) mxlRemoveFlowWriter(instance, writer);
        TempDomainTest::TearDown();
    }

    // A feed whose retry clock only moves when the test says so.
    std::unique_ptr<LiveFlowFeed> makeFeed(bool verbose = false, const std::string& flow = FlowId)
    {
        return std::make_unique<LiveFlowFeed>(domain, flow, 64, 36, verbose, [this] { return now; });
    }

    void publish(const FlowShape& shape = {})
    {
        if (writer != nullptr) removeFlow();
        mxlFlowDefinition d = flowDefinition(shape);
        d.label = "";
        // Room for the replacement definitions some tests write over the library's own.
        static const std::string padding(900, 'p');
        d.description = padding.c_str();
        ASSERT_EQ(mxlCreateFlowWriter(instance, &d, 0, &writer), MXL_STATUS_OK);
        mxlFlowConfigInfo config{};
        ASSERT_EQ(mxlFlowWriterGetConfigInfo(writer, &config), MXL_STATUS_OK);
        grainSize = config.grainSize;
        rate = shape.rate;
    }

    void removeFlow()
    {
        ASSERT_EQ(mxlRemoveFlowWriter(instance, writer), MXL_STATUS_OK);
        writer = nullptr;
    }

    void writeGrain(uint64_t index)
    {
        uint8_t* payload = nullptr;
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
        ASSERT_LE(json.size(), header.defSize);
        std::string text = json;
        text.resize(header.defSize, ' ');
        EXPECT_EQ(::pwrite(fd, text.data(), text.size(), off_t(header.defOffset)), ssize_t(text.size()));
        ::close(fd);
    }

    // A grain index that is long due at the flow's rate, with room for a few more after it.
    uint64_t pastIndex() const { return mxlGetCurrentIndex(&rate) - 100; }

    // Publishes the flow with one grain, long due; its index.
    uint64_t publishDueGrain(const FlowShape& shape = {})
    {
        publish(shape);
        const uint64_t index = pastIndex();
        writeGrain(index);
        return index;
    }

    static std::vector<uint8_t> held(const LiveFlowFeed& feed)
    {
        const uint8_t* data = feed.v210Data();
        return std::vector<uint8_t>(data, data + size_t(feed.v210Height()) * feed.v210Stride());
    }

    mxlFlowWriter* writer = nullptr;
    uint64_t grainSize = 0;
    mxlRational rate{50, 1};
    SteadyTime now{std::chrono::hours(1)};
};

TEST_F(LiveFlowFeedLiveTest, BeforeTheFirstPollItIsConnectingWithTheDefaultRate)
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

TEST_F(LiveFlowFeedLiveTest, OpensTakesDueGrainsOneAtATimeAndHandsThemOnUnchanged)
{
    publish();
    const uint64_t base = pastIndex();
    writeGrain(base - 1);
    writeGrain(base);
    size_t defSize = 0;
    ASSERT_EQ(mxlGetFlowDef(instance, FlowId, nullptr, &defSize), MXL_STATUS_OK);

    testing::internal::CaptureStderr();
    auto feed = makeFeed(true);
    const VideoFrame& frame = feed->getFrame(0);
    const std::string d = std::to_string(defSize);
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
    EXPECT_EQ(feed->frameVersion(), 1u);
    EXPECT_EQ(feed->v210Width(), 96u);
    EXPECT_EQ(feed->v210Height(), 4u);
    EXPECT_EQ(feed->v210Stride(), 256u);
    EXPECT_EQ(held(*feed), grainBytes(grainSize, base));
    EXPECT_EQ(feed->displayName(), "Cam 1");
    EXPECT_EQ(feed->sourceInfo(), "Cam 1 96x4@50p");
    EXPECT_DOUBLE_EQ(feed->frameRate(), 50.0);
    EXPECT_FLOAT_EQ(feed->srcAspectRatio(), 24.0f);
    // The RGBA frame is never drawn into.
    EXPECT_EQ(frame.width, 64u);
    EXPECT_EQ(frame.height, 36u);
    EXPECT_EQ(frame.pixels, std::vector<uint32_t>(64 * 36, 0u));

    // Nothing committed after the head: nothing new, however often it is asked.
    EXPECT_EQ(&feed->getFrame(1), &frame);
    feed->getFrame(2);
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

// The picture's shape travels from the writer's definition to the tile: a 720x576 flow is 4:3 unless
// it says 16:9, and a republished flow is read afresh.
TEST_F(LiveFlowFeedLiveTest, StandardDefinitionFlowsShowTheirDefinitionsPictureAspect)
{
    const struct {
        const char* aspect;
        float expected;
    } cases[] = {{"16:9", 16.0f / 9.0f}, {nullptr, 4.0f / 3.0f}, {"4:3", 4.0f / 3.0f}};
    for (const auto& c : cases) {
        FlowShape shape;
        shape.width = 720;
        shape.height = 576;
        shape.pictureAspect = c.aspect;
        publish(shape);
        writeGrain(pastIndex());
        auto feed = makeFeed();
        feed->getFrame(0);
        ASSERT_EQ(feed->status(), FeedRuntimeStatus::Live) << (c.aspect != nullptr ? c.aspect : "none");
        EXPECT_EQ(feed->v210Width(), 720u) << "the samples stay as they are";
        EXPECT_FLOAT_EQ(feed->srcAspectRatio(), c.expected) << (c.aspect != nullptr ? c.aspect : "none");
    }
}

struct GrainCopy {
    const uint8_t* src;
    size_t bytes;
    uint8_t* out;
};

void copyGrain(void* context)
{
    const auto* copy = static_cast<const GrainCopy*>(context);
    std::memcpy(copy->out, copy->src, copy->bytes);
}

// The grain is handed on where it lies in the ring: a read of it is whole until the writer begins
// to reuse its slot, torn from then on, and a read of a file cut under the reader faults, which
// the feed takes as a damaged flow.
TEST_F(LiveFlowFeedLiveTest, ReadsOfTheGrainInTheRingAreWholeTornOrFaulted)
{
    publish();
    const uint64_t base = pastIndex();
    writeGrain(base - 1);
    writeGrain(base);
    auto feed = makeFeed();
    feed->getFrame(0);
    ASSERT_EQ(feed->grainIndex(), base);
    ASSERT_EQ(feed->v210Bytes(), grainSize);
    std::vector<uint8_t> out(grainSize);
    GrainCopy copy{feed->v210Data(), grainSize, out.data()};
    EXPECT_EQ(feed->readGrain(base, copyGrain, &copy), GrainRead::Whole);
    EXPECT_EQ(out, grainBytes(grainSize, base));

    // The writer laps the ring into the grain's slot (three grains on): whatever is read now may
    // be a mixture.
    uint8_t* payload = nullptr;
    ASSERT_EQ(mxlFlowWriterOpenGrain(writer, base + 3, &payload), MXL_STATUS_OK);
    EXPECT_EQ(feed->readGrain(base, copyGrain, &copy), GrainRead::Torn);
    fillGrain(payload, grainSize, base + 3);
    ASSERT_EQ(mxlFlowWriterCommitGrain(writer), MXL_STATUS_OK);
    EXPECT_EQ(feed->readGrain(base, copyGrain, &copy), GrainRead::Torn);

    const std::string path = domain + "/" + FlowId + ".mxl-flow";
    const auto fileSize = off_t(std::filesystem::file_size(path));
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    EXPECT_EQ(feed->readGrain(base, copyGrain, &copy), GrainRead::Faulted);
    testing::internal::CaptureStderr();
    feed->grainFaulted();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(feed->lossReason(), "damaged flow file");
    EXPECT_FALSE(feed->hasV210());
    // The writer's own mapping must be whole again before it removes the flow.
    ASSERT_EQ(::truncate(path.c_str(), fileSize), 0);
}

TEST_F(LiveFlowFeedLiveTest, AGrainIsNotReadBeforeItIsDue)
{
    // One grain a second, so the grains a little ahead stay ahead for as long as the test runs.
    publish({96, 4, {1, 1}, 3, "Cam 1"});
    const uint64_t future = mxlGetCurrentIndex(&rate) + 3;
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
    EXPECT_EQ(feed->lossReason(), "");
}

TEST_F(LiveFlowFeedLiveTest, GeometryNameAndRateFromTheConfigurationAndTheDefinition)
{
    struct Case {
        const char* what;
        FlowShape shape;
        std::optional<std::string> definition; // replaces the library's own
        uint32_t width, height;
        std::string displayName;
        std::string sourceInfo;
        std::string log;
    };
    const Case cases[] = {
        {"own definition, 1280 wide in 3456-byte lines", {1280, 720, {50, 1}, 3, "Cam 1"}, {}, 1280,
         720, "Cam 1", "Cam 1 1280x720@50p", ""},
        {"no frame_width: width from the stride", {1920, 2, {30000, 1001}, 3, ""},
         R"({"frame_height": 2})", 1920, 2, "MXL LIVE", "1920x2@29.97p", ""},
        {"padded stride without frame_width: the flow's own width", {1280, 2, {25, 1}, 3, ""},
         R"({"frame_height": 2})", 1280, 2, "MXL LIVE", "1280x2@25p", ""},
        {"a definition claiming 8192x8192 for a 48x1 flow", {48, 1, {50, 1}, 3, ""},
         R"({"frame_width": 8192, "frame_height": 8192})", 48, 1, "MXL LIVE", "48x1@50p", ""},
        {"a definition claiming less than the flow", {}, R"({"frame_width": 48, "frame_height": 2})", 96, 4,
         "MXL LIVE", "96x4@50p", ""},
        {"name wins over an earlier label", {}, R"({"label": "L", "name": "N", "frame_height": 4})",
         96, 4, "N", "N 96x4@50p", ""},
        {"empty name: the label", {}, R"({"name": "", "label": "Lab", "frame_height": 4})", 96, 4,
         "Lab", "Lab 96x4@50p", ""},
        {"only a description", {}, R"({"description": "Desc", "frame_height": 4})", 96, 4, "Desc",
         "Desc 96x4@50p", ""},
        {"flow_name before description", {}, R"({"description": "D", "flow_name": "F"})", 96, 4, "F",
         "F 96x4@50p", ""},
        {"escapes in the label; control characters shown as ?", {},
         R"({"name": "", "label": "a\"b\\c\nd\t\u001b", "frame_height": 4})", 96, 4, "a\"b\\c?d?u001b",
         "a\"b\\c?d?u001b 96x4@50p", ""},
        {"raw escape, bell and DEL bytes in the name", {}, "{\"name\": \"x\x1b[2J\x07\x7f" "3: FAKE\"}", 96, 4,
         "x?[2J??3: FAKE", "x?[2J??3: FAKE 96x4@50p", ""},
        {"unterminated name", {}, R"({"frame_height": 4, "name": "abc)", 96, 4, "MXL LIVE",
         "96x4@50p", ""},
        {"no frame_height", {}, R"({"name": "N"})", 96, 4, "N", "N 96x4@50p", ""},
        {"impossible frame size is ignored", {}, R"({"frame_width": 99999, "frame_height": 4000000000})",
         96, 4, "MXL LIVE", "96x4@50p", ""},
        {"not JSON at all", {}, "\x01\x02\xff", 96, 4, "MXL LIVE", "96x4@50p", ""},
    };
    for (const Case& c : cases) {
        publish(c.shape);
        if (c.definition) replaceDefinition(*c.definition);
        rate = c.shape.rate;
        writeGrain(pastIndex());
        testing::internal::CaptureStderr();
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

TEST_F(LiveFlowFeedLiveTest, InvalidationReconnectsAtOnceAndKeepsCounting)
{
    publish();
    replaceDefinition(R"({"name": "First", "frame_height": 1080})"); // ignored: the flow has 4 lines
    uint64_t base = pastIndex();
    writeGrain(base);
    testing::internal::CaptureStderr();
    auto feed = makeFeed();
    feed->getFrame(0);
    ASSERT_EQ(feed->status(), FeedRuntimeStatus::Live);
    ASSERT_EQ(feed->frameVersion(), 1u);

    removeFlow();
    feed->getFrame(1);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
    EXPECT_FALSE(feed->hasV210());
    EXPECT_FALSE(feed->hasGrainIndex());
    EXPECT_EQ(feed->frameVersion(), 1u);
    EXPECT_EQ(feed->v210Height(), 4u) << "geometry outlives the reader";
    EXPECT_EQ(feed->displayName(), "First");

    // Republished, and reopened at the very next poll: the retry clock has not moved at all.
    publish();
    replaceDefinition(R"({"label": ""})");
    base = pastIndex();
    writeGrain(base);
    feed->getFrame(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MxlSdkFeed: flow invalidated, reconnecting\n");
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    EXPECT_EQ(feed->frameVersion(), 2u);
    EXPECT_EQ(feed->grainIndex(), base);
    EXPECT_EQ(feed->displayName(), "First") << "an empty name does not replace a known one";
}

// The frozen and black alarms' sample comes with the grain read: the probe of exactly the bytes the
// feed now holds, black for a black grain, and gone with the flow.
TEST_F(LiveFlowFeedLiveTest, EachGrainReadCarriesItsPictureSample)
{
    const uint64_t base = publishDueGrain();
    auto feed = makeFeed();
    PictureProbe probe;
    EXPECT_FALSE(feed->pictureProbe(probe)) << "no grain yet";
    feed->getFrame(0);
    ASSERT_EQ(feed->frameVersion(), 1u);
    ASSERT_TRUE(feed->pictureProbe(probe));
    const PictureProbe first = probeV210Picture(held(*feed).data(), 96, 4, 256);
    ASSERT_TRUE(first.valid);
    EXPECT_EQ(probe.signature, first.signature);
    EXPECT_FALSE(probe.black);

    // Video black in every group: Y 64, Cb and Cr 512.
    uint8_t* payload = nullptr;
    ASSERT_EQ(mxlFlowWriterOpenGrain(writer, base + 1, &payload), MXL_STATUS_OK);
    const uint32_t words[4] = {512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20,
                               512u | 64u << 10 | 512u << 20, 64u | 512u << 10 | 64u << 20};
    for (uint64_t at = 0; at + 16 <= grainSize; at += 16) std::memcpy(payload + at, words, 16);
    // And the count of packets its publisher lost from it, which the packet loss alarm reads.
    EXPECT_EQ(feed->grainLostPackets(), 0u);
    ASSERT_EQ(mxlFlowWriterSetGrainLostPackets(writer, 7), MXL_STATUS_OK);
    ASSERT_EQ(mxlFlowWriterCommitGrain(writer), MXL_STATUS_OK);
    feed->getFrame(1);
    ASSERT_EQ(feed->frameVersion(), 2u);
    EXPECT_EQ(feed->grainLostPackets(), 7u);
    ASSERT_TRUE(feed->pictureProbe(probe));
    EXPECT_TRUE(probe.black);
    EXPECT_NE(probe.signature, first.signature);
    EXPECT_EQ(probe.signature, probeV210Picture(held(*feed).data(), 96, 4, 256).signature);

    testing::internal::CaptureStderr();
    removeFlow();
    feed->getFrame(2);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(feed->pictureProbe(probe));
}

TEST_F(LiveFlowFeedLiveTest, FallingOutOfTheRingJumpsToTheGrainBeforeTheHead)
{
    const uint64_t base = publishDueGrain(); // ring of 3
    auto feed = makeFeed();
    feed->getFrame(0);
    ASSERT_EQ(feed->grainIndex(), base);

    // base + 1 is overwritten: the feed moves on to head - 1 and reads it in the same poll.
    for (uint64_t i = base + 1; i <= base + 6; ++i) writeGrain(i);
    feed->getFrame(1);
    EXPECT_EQ(feed->grainIndex(), base + 5);
    EXPECT_EQ(feed->frameVersion(), 2u);
    EXPECT_EQ(held(*feed), grainBytes(grainSize, base + 5));

    // The head grain is being rewritten (its slot taken by an older index): the feed already holds
    // head - 1, so nothing is read.
    uint8_t* payload = nullptr;
    ASSERT_EQ(mxlFlowWriterOpenGrain(writer, base + 3, &payload), MXL_STATUS_OK);
    feed->getFrame(2);
    EXPECT_EQ(feed->grainIndex(), base + 5);
    EXPECT_EQ(feed->frameVersion(), 2u);
    ASSERT_EQ(mxlFlowWriterCancelGrain(writer), MXL_STATUS_OK);

    // A grain the writer skipped sits right before the head: the feed takes the head itself rather
    // than asking for the hole for ever, also when every other index is a hole (a receiver whose
    // sender runs at half the declared rate).
    writeGrain(base + 8);
    feed->getFrame(3);
    EXPECT_EQ(feed->grainIndex(), base + 8);
    EXPECT_EQ(feed->frameVersion(), 3u);
    EXPECT_EQ(held(*feed), grainBytes(grainSize, base + 8));
    for (uint64_t i = base + 10; i <= base + 16; i += 2) {
        writeGrain(i);
        feed->getFrame(uint32_t(i));
        EXPECT_EQ(feed->grainIndex(), i);
        EXPECT_EQ(held(*feed), grainBytes(grainSize, i));
    }
    EXPECT_EQ(feed->frameVersion(), 7u);
}

// Pause after the n-th failed attempt: the schedule, whose last step repeats for ever.
std::chrono::nanoseconds pauseAfter(int attempt)
{
    return attempt <= 5 ? 100ms : attempt <= 20 ? 500ms : std::chrono::nanoseconds(2s);
}

TEST_F(LiveFlowFeedLiveTest, RetriesFollowTheScheduleForEverWithoutEverWaiting)
{
    // The flow appears just before attempt n is due: it is opened by attempt n, not a poll earlier.
    for (int n : {2, 6, 7, 21, 22, 300, 301, 420}) {
        SCOPED_TRACE(n);
        testing::internal::CaptureStderr();
        auto feed = makeFeed();
        feed->getFrame(0);
        for (int attempt = 2; attempt < n; ++attempt) {
            now += pauseAfter(attempt - 1);
            feed->getFrame(1);
        }
        ASSERT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
        now += pauseAfter(n - 1) - 1ns;
        publishDueGrain();
        feed->getFrame(2);
        feed->getFrame(3);
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting) << "attempt " << n << " came early";
        now += 1ns;
        feed->getFrame(4);
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live) << "attempt " << n << " was not made";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a missing flow is waited for quietly";
        removeFlow();
    }
}

TEST_F(LiveFlowFeedLiveTest, APublisherStartedTwelveMinutesLaterIsShown)
{
    std::filesystem::create_directory(domain);
    testing::internal::CaptureStderr();
    auto feed = makeFeed();
    uint32_t counter = 0;
    // The frame loop's polls at 10 Hz of feed time: about 370 failed attempts in twelve minutes.
    for (const SteadyTime end = now + 12min; now < end; now += 100ms) feed->getFrame(counter++);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
    EXPECT_EQ(feed->lossReason(), "no such flow");
    publishDueGrain();
    for (const SteadyTime end = now + 2s; now <= end && feed->status() != FeedRuntimeStatus::Live; now += 100ms)
        feed->getFrame(counter++);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    EXPECT_EQ(feed->lossReason(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each state without a picture names its cause, on the tile and (for faults) once in the log, however
// many attempts it lasts.
TEST_F(LiveFlowFeedLiveTest, EveryStateWithoutAPictureSaysWhyAndLogsItOnce)
{
    const std::string notADirectory = root + "/file";
    std::ofstream(notADirectory) << "x";
    const std::string unreadable = root + "/unreadable";
    std::filesystem::create_directory(unreadable);
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string domain;
        std::string flow;
        std::string reason;
        std::string log;
    };
    const std::string flowFile = domain + "/" + FlowId + ".mxl-flow";
    std::vector<Case> cases = {
        {"no domain", [] {}, root + "/absent", FlowId, "no domain", ""},
        {"domain not a directory", [] {}, notADirectory, FlowId, "domain not a directory",
         "MxlSdkFeed: failed to create MXL instance for domain: " + notADirectory + "\n"},
        {"no such flow", [&] { std::filesystem::create_directory(domain); }, domain, FlowId, "no such flow", ""},
        {"bad flow id", [] {}, domain, "not-a-flow", "bad flow id",
         "MxlSdkFeed: failed to open flow not-a-flow (status=12)\n"},
        {"control characters in an id are not written raw", [] {}, domain, "a\x1b]0;x\x07\n",
         "bad flow id", "MxlSdkFeed: failed to open flow a?]0;x?? (status=12)\n"},
        {"stale flow",
         [&] {
             // A writer that ends without removing its flow leaves an unlocked file behind.
             const pid_t child = ::fork();
             if (child == 0) {
                 mxlInstance* other = mxlCreateInstance(domain.c_str(), nullptr);
                 const mxlFlowDefinition d = flowDefinition();
                 mxlFlowWriter* w = nullptr;
                 _exit(mxlCreateFlowWriter(other, &d, 0, &w) == MXL_STATUS_OK ? 0 : 1);
             }
             int status = 1;
             ::waitpid(child, &status, 0);
             ASSERT_EQ(status, 0);
         },
         domain, FlowId, "stale flow", "MxlSdkFeed: flow " + std::string(FlowId) + ": stale flow\n"},
        {"damaged flow file",
         [&] {
             publish();
             ASSERT_EQ(::truncate(flowFile.c_str(), 700), 0);
         },
         domain, FlowId, "damaged flow file",
         "MxlSdkFeed: failed to open flow " + std::string(FlowId) + " (status=14)\n"},
        {"over memory budget",
         [&] {
             publishDueGrain();
             GrainBudget::instance().setLimit(SlotBytes - 1);
         },
         domain, FlowId, "over memory budget",
         "MxlSdkFeed: flow " + std::string(FlowId) + ": over memory budget\n"},
    };
    cases.push_back({"sparse flow file",
                     [&] {
                         publishDueGrain();
                         const int fd = ::open(flowFile.c_str(), O_RDWR);
                         ASSERT_GE(fd, 0);
                         const off_t size = ::lseek(fd, 0, SEEK_END);
                         ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size - 4096, 4096), 0);
                         ::close(fd);
                     },
                     domain, FlowId, "damaged flow file",
                     "MxlSdkFeed: failed to open flow " + std::string(FlowId) + " (status=14)\n"});
    if (::geteuid() == 0) { // only root can give a file away
        cases.push_back({"foreign flow file",
                         [&] {
                             publishDueGrain();
                             ASSERT_EQ(::chown(flowFile.c_str(), 4242, 4242), 0);
                         },
                         domain, FlowId, "foreign flow file",
                         "MxlSdkFeed: flow " + std::string(FlowId) + ": foreign flow file\n"});
    } else { // and root reads every directory
        cases.push_back({"domain unreadable", [] {}, unreadable + "/domain", FlowId, "domain unreadable",
                         "MxlSdkFeed: failed to create MXL instance for domain: " + unreadable + "/domain\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        testing::internal::CaptureStderr();
        {
            auto feed = std::make_unique<LiveFlowFeed>(c.domain, c.flow, 64, 36, false, [this] { return now; });
            for (int attempt = 0; attempt < 30; ++attempt) {
                feed->getFrame(uint32_t(attempt));
                now += 2s;
            }
            EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
            EXPECT_EQ(feed->lossReason(), c.reason);
            // The caption says it, after what is known of the flow.
            EXPECT_EQ(feed->sourceInfo(), c.reason == "over memory budget" ? "Cam 1 96x4@50p (over memory budget)"
                                                                           : c.reason);
            EXPECT_FALSE(feed->hasV210());
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        GrainBudget::instance().setLimit(0);
        if (writer != nullptr) removeFlow();
        std::filesystem::remove(flowFile);
    }
    std::filesystem::permissions(unreadable, std::filesystem::perms::owner_all);
}

TEST(DomainTrustRule, OursRootsAndNamedUsersDomainsAreTrusted)
{
    struct Case {
        uid_t owner, viewer;
        std::vector<uid_t> trusted;
        bool expected;
    };
    const Case cases[] = {
        {1000, 1000, {}, true},         {0, 1000, {}, true},           {1001, 1000, {}, false},
        {1001, 1000, {1001}, true},     {1002, 1000, {1001}, false},   {1001, 0, {}, false},
        {1001, 1000, {7, 1001}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(domainOwnerTrusted(c.owner, c.viewer, c.trusted), c.expected)
            << "owner " << c.owner << " viewer " << c.viewer;
}

// A user who made the domain's directory first publishes her own flow under the camera's id: the
// library trusts it (her file in her domain), the viewer does not, unless the operator named her.
TEST_F(LiveFlowFeedLiveTest, AnotherUsersDomainIsLostAsUntrustedUnlessSheIsTrusted)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
    constexpr uid_t Squatter = 4242;
    publishDueGrain();
    ASSERT_EQ(::chown(domain.c_str(), Squatter, Squatter), 0);
    ASSERT_EQ(::chown((domain + "/" + FlowId + ".mxl-flow").c_str(), Squatter, Squatter), 0);
    testing::internal::CaptureStderr();
    {
        auto feed = makeFeed();
        for (int attempt = 0; attempt < 10; ++attempt, now += 2s) feed->getFrame(uint32_t(attempt));
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
        EXPECT_EQ(feed->lossReason(), "untrusted domain");
        EXPECT_FALSE(feed->hasV210());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MxlSdkFeed: flow " + std::string(FlowId) + ": untrusted domain (owner 4242)\n");
    DomainTrust::instance().setTrustedUsers({Squatter});
    auto trusted = makeFeed();
    for (int attempt = 0; attempt < 10 && trusted->status() != FeedRuntimeStatus::Live; ++attempt, now += 2s)
        trusted->getFrame(uint32_t(attempt));
    DomainTrust::instance().setTrustedUsers({});
    EXPECT_EQ(trusted->status(), FeedRuntimeStatus::Live);
    ASSERT_EQ(::chown(domain.c_str(), 0, 0), 0);
}

// A device reads a ring in place on threads where a fault cannot be caught, so only a flow file that
// nobody else can cut under it is handed over; another user's flow (in a domain the operator trusts)
// is copied instead.
TEST_F(LiveFlowFeedLiveTest, OnlyARingNobodyElseCanCutIsHandedToTheDevice)
{
    struct Case {
        uid_t owner;
        mode_t mode;
        bool expected;
    };
    for (const Case& c : {Case{1000, 0644, true}, Case{1000, 0600, true}, Case{1001, 0644, false},
                          Case{1000, 0664, false}, Case{1000, 0646, false}, Case{0, 0644, false}})
        EXPECT_EQ(ringFileOurOwn(c.owner, c.mode, 1000), c.expected) << c.owner << " " << std::oct << c.mode;

    publishDueGrain();
    {
        auto feed = makeFeed();
        feed->getFrame(0);
        GrainRing ring;
        EXPECT_TRUE(feed->grainRing(ring)) << "our own flow";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a flow away";
    constexpr uid_t Publisher = 4242;
    ASSERT_EQ(::chown(domain.c_str(), Publisher, Publisher), 0);
    ASSERT_EQ(::chown((domain + "/" + FlowId + ".mxl-flow").c_str(), Publisher, Publisher), 0);
    DomainTrust::instance().setTrustedUsers({Publisher});
    auto feed = makeFeed();
    feed->getFrame(0);
    DomainTrust::instance().setTrustedUsers({});
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    GrainRing ring;
    EXPECT_FALSE(feed->grainRing(ring)) << "another user's flow";
    ASSERT_EQ(::chown(domain.c_str(), 0, 0), 0);
}

// A wrong domain path is not a verdict: once a directory with the flow takes its place, it is shown.
TEST_F(LiveFlowFeedLiveTest, ADomainPathThatWasWrongIsTriedAgain)
{
    const std::string path = root + "/later";
    std::ofstream(path) << "not a directory";
    testing::internal::CaptureStderr();
    auto feed = std::make_unique<LiveFlowFeed>(path, FlowId, 64, 36, false, [this] { return now; });
    feed->getFrame(0);
    EXPECT_EQ(feed->lossReason(), "domain not a directory");
    std::filesystem::remove(path);
    now += 100ms;
    feed->getFrame(1);
    EXPECT_EQ(feed->lossReason(), "no domain");

    mxlInstance* later = mxlCreateInstance(path.c_str(), nullptr);
    ASSERT_NE(later, nullptr);
    const mxlFlowDefinition d = flowDefinition();
    mxlFlowWriter* laterWriter = nullptr;
    ASSERT_EQ(mxlCreateFlowWriter(later, &d, 0, &laterWriter), MXL_STATUS_OK);
    uint8_t* payload = nullptr;
    ASSERT_EQ(mxlFlowWriterOpenGrain(laterWriter, pastIndex(), &payload), MXL_STATUS_OK);
    ASSERT_EQ(mxlFlowWriterCommitGrain(laterWriter), MXL_STATUS_OK);
    now += 100ms;
    feed->getFrame(2);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    EXPECT_EQ(feed->lossReason(), "");
    feed.reset();
    mxlRemoveFlowWriter(later, laterWriter);
    mxlDestroyInstance(later);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MxlSdkFeed: failed to create MXL instance for domain: " + path + "\n");
}

// Two feeds share one budget: the second is refused while the first holds its share and is opened
// once the first has given it back; a share is exactly what the slot holds.
TEST_F(LiveFlowFeedLiveTest, TheMemoryBudgetIsSharedAndGivenBackOnClose)
{
    publishDueGrain();
    GrainBudget::instance().setLimit(SlotBytes * 3 / 2);
    testing::internal::CaptureStderr();
    auto first = makeFeed();
    auto second = makeFeed();
    first->getFrame(0);
    EXPECT_EQ(GrainBudget::instance().reserved(), SlotBytes);
    second->getFrame(0);
    EXPECT_EQ(first->status(), FeedRuntimeStatus::Live);
    EXPECT_EQ(second->lossReason(), "over memory budget");
    first.reset();
    now += 100ms;
    second->getFrame(1);
    EXPECT_EQ(second->status(), FeedRuntimeStatus::Live);
    second.reset();
    EXPECT_EQ(GrainBudget::instance().reserved(), 0u);
    GrainBudget::instance().setLimit(0);
    testing::internal::GetCapturedStderr();
}

// On the CPU path the decode reads the grain in the ring and holds only its two images, so a budget
// too small for the GPU path's inputs as well still opens the flow, and counts only the images.
TEST_F(LiveFlowFeedLiveTest, TheBudgetCountsOnlyWhatTheDecodePathHolds)
{
    constexpr uint64_t Images = 2 * 96 * 4 * 4;
    publishDueGrain();
    GrainBudget::instance().setSlotGrainBuffers(0);
    GrainBudget::instance().setLimit(SlotBytes - 1);
    testing::internal::CaptureStderr();
    auto feed = makeFeed();
    feed->getFrame(0);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    EXPECT_EQ(GrainBudget::instance().reserved(), Images);
    feed.reset();
    EXPECT_EQ(GrainBudget::instance().reserved(), 0u);
    GrainBudget::instance().setSlotGrainBuffers(2);
    GrainBudget::instance().setLimit(0);
    testing::internal::GetCapturedStderr();
}

TEST_F(LiveFlowFeedLiveTest, AMissingFlowIsWaitedForQuietlyAndOpenedAfterThePause)
{
    testing::internal::CaptureStderr();
    auto feed = makeFeed();
    feed->getFrame(0);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
    publishDueGrain();
    now += 99ms;
    feed->getFrame(1);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting) << "still inside the first pause";
    now += 1ms;
    feed->getFrame(2);
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LiveFlowFeedLiveTest, HostileFlowIdsAndDomainsAreReportedNotFollowed)
{
    const std::string longId(5000, 'a');
    const char* ids[] = {"", "../../../etc/passwd", "%s%n%s", "5FBEC3B1-1B0F-417D-9059-8B94A47197ED/x",
                         "5fbec3b1-1b0f-417d-9059-8b94a47197e", longId.c_str()};
    for (const char* id : ids) {
        testing::internal::CaptureStderr();
        auto feed = makeFeed(true, id);
        feed->getFrame(0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("MxlSdkFeed: failed to open flow ") + id + " (status=12)\n"),
                  std::string::npos)
            << id;
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting) << id;
    }

    // A domain the library refuses: the feed says so once and never calls on the SDK.
    const std::string notADirectory = root + "/file";
    std::ofstream(notADirectory) << "x";
    testing::internal::CaptureStderr();
    auto feed = std::make_unique<LiveFlowFeed>(notADirectory, FlowId, 64, 36, false);
    feed->getFrame(0);
    feed->getFrame(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MxlSdkFeed: failed to create MXL instance for domain: " + notADirectory + "\n");
    EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
}

// ---- files that lie ------------------------------------------------------------------------------

// No content of a flow file can hold the feed in Connecting: a head far beyond the clock is damage,
// and the feed comes back once an honest publisher takes the flow over.
TEST_F(LiveFlowFeedLiveTest, AHeadBeyondTheClockIsDamageNotAWait)
{
    const std::string flowFile = domain + "/" + FlowId + ".mxl-flow";
    const auto setHead = [&](uint64_t head) {
        const int fd = ::open(flowFile.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &head, sizeof(head), off_t(offsetof(mxl::detail::FlowHeader, headIndex))),
                  ssize_t(sizeof(head)));
        ::close(fd);
    };
    struct Case {
        const char* what;
        std::function<void()> lie;
    };
    const Case cases[] = {
        {"head index UINT64_MAX - 1", [&] { setHead(UINT64_MAX - 1); }},
        {"a publisher 37 s ahead (1850 grains at 50/1)", [&] { writeGrain(mxlGetCurrentIndex(&rate) + 1850); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // At open.
        publishDueGrain();
        c.lie();
        testing::internal::CaptureStderr();
        auto feed = makeFeed();
        feed->getFrame(0);
        feed->getFrame(1);
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
        EXPECT_EQ(feed->lossReason(), "damaged flow file");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.rfind("MxlSdkFeed: flow " + std::string(FlowId) + ": damaged flow file (head index ", 0), 0u)
            << log;

        // An honest publisher replaces the flow: live again at the next attempt.
        publishDueGrain();
        now += 100ms;
        feed->getFrame(2);
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
        EXPECT_EQ(feed->lossReason(), "");

        // While live: the next due grain is missing and the head claims the future.
        c.lie();
        testing::internal::CaptureStderr();
        feed->getFrame(3);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "MxlSdkFeed: flow " + std::string(FlowId) + ": damaged flow file (head index ahead of the clock)\n");
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting);
        EXPECT_EQ(feed->lossReason(), "damaged flow file");
        EXPECT_EQ(feed->sourceInfo(), "Cam 1 96x4@50p (damaged flow file)");
        publishDueGrain();
        feed->getFrame(4);
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Reconnecting) << "a damaged flow waits out the pause";
        now += 100ms;
        feed->getFrame(5);
        EXPECT_EQ(feed->status(), FeedRuntimeStatus::Live);
    }
}

// At one grain in 1000 s the next grain is never due during the test; the flow being replaced, its
// file cut short or its writer gone is noticed all the same, within a quarter second of feed time.
TEST_F(LiveFlowFeedLiveTest, AFlowChangedWhileNoGrainIsDueIsNoticed)
{
    const FlowShape slow{96, 4, {1, 1000}, 3, "Slow"};
    const std::string flowFile = domain + "/" + FlowId + ".mxl-flow";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string reason;
    };
    mxlInstance* other = mxlCreateInstance(domain.c_str(), nullptr);
    ASSERT_NE(other, nullptr);
    mxlFlowWriter* replacement = nullptr;
    const Case cases[] = {
        {"replaced by another writer",
         [&] {
             const mxlFlowDefinition d = flowDefinition(slow);
             ASSERT_EQ(mxlCreateFlowWriter(other, &d, 0, &replacement), MXL_STATUS_OK);
         },
         "no such flow"},
        {"truncated", [&] { ASSERT_EQ(::truncate(flowFile.c_str(), 600), 0); }, "damaged flow file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        publish(slow);
        writeGrain(mxlGetCurrentIndex(&rate));
        testing::internal::CaptureStderr();
        auto feed = makeFeed();
        feed->getFrame(0);
        ASSERT_EQ(feed->status(), FeedRuntimeStatus::Live);
        c.change();
        now += 250ms;
        feed->getFrame(1);
        EXPECT_NE(feed->status(), FeedRuntimeStatus::Live);
        EXPECT_FALSE(feed->hasV210());
        testing::internal::GetCapturedStderr();
        feed.reset();
        if (replacement != nullptr) {
            mxlRemoveFlowWriter(other, replacement);
            replacement = nullptr;
        }
    }
    mxlDestroyInstance(other);
}

// A reader that has fallen out of the ring when its writer dies must see the flow go, not keep
// asking for a grain that is gone while it says Live.
TEST_F(LiveFlowFeedLiveTest, AWriterThatDiesWhileTheReaderLagsLeavesAStaleFlow)
{
    int go[2];
    int ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const uint64_t base = pastIndex();
    const pid_t child = ::fork();
    if (child == 0) {
        mxlInstance* other = mxlCreateInstance(domain.c_str(), nullptr);
        const mxlFlowDefinition d = flowDefinition();
        mxlFlowWriter* w = nullptr;
        if (other == nullptr || mxlCreateFlowWriter(other, &d, 0, &w) != MXL_STATUS_OK) _exit(1);
        auto write = [w](uint64_t index) {
            uint8_t* payload = nullptr;
            if (mxlFlowWriterOpenGrain(w, index, &payload) != MXL_STATUS_OK) _exit(2);
            mxlFlowWriterCommitGrain(w);
        };
        write(base);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(3);
        for (uint64_t index = base + 1; index <= base + 6; ++index) write(index);
        _exit(0); // without removing the flow: its writer is simply gone
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    testing::internal::CaptureStderr();
    auto feed = makeFeed();
    feed->getFrame(0);
    ASSERT_EQ(feed->status(), FeedRuntimeStatus::Live);
    ASSERT_EQ(feed->grainIndex(), base);
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    int status = 1;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    for (int close : {go[0], go[1], ready[0], ready[1]}) ::close(close);

    // The ring moved three grains past the one asked for next, and no writer holds the flow. The
    // library looks for a dead writer at most every 100 ms; past that, the first query it answers
    // is the one the lagging reader makes.
    std::this_thread::sleep_for(150ms);
    for (uint32_t counter = 1; counter < 5 && feed->status() == FeedRuntimeStatus::Live; ++counter) {
        feed->getFrame(counter);
    }
    EXPECT_NE(feed->status(), FeedRuntimeStatus::Live);
    feed->getFrame(9);
    EXPECT_EQ(feed->lossReason(), "stale flow");
    testing::internal::GetCapturedStderr();
}

// ---- a publisher in another process -------------------------------------------------------------

// Publishes grains as they fall due, each filled from its index, until killed.
pid_t startPublisher(const std::string& domain, const FlowShape& shape, int readyPipe)
{
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    mxlInstance* instance = mxlCreateInstance(domain.c_str(), nullptr);
    const mxlFlowDefinition d = flowDefinition(shape);
    mxlFlowWriter* writer = nullptr;
    if (instance == nullptr || mxlCreateFlowWriter(instance, &d, 0, &writer) != MXL_STATUS_OK) _exit(2);
    mxlFlowConfigInfo config{};
    mxlFlowWriterGetConfigInfo(writer, &config);
    const char ready = 'r';
    if (::write(readyPipe, &ready, 1) != 1) _exit(3);
    const auto giveUp = std::chrono::steady_clock::now() + 60s; // never outlive a broken test
    uint64_t last = 0;
    while (std::chrono::steady_clock::now() < giveUp) {
        const uint64_t due = mxlGetCurrentIndex(&shape.rate);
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
bool pollUntil(LiveFlowFeed& feed, Pred pred, std::chrono::seconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint32_t counter = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        feed.getFrame(counter++);
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(LiveFlowFeedLiveTest, FollowsAPublisherInAnotherProcessThroughARestart)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const FlowShape shape{192, 8, {100, 1}, 4, "Remote"};
    const uint64_t size = uint64_t(shape.height) * mxlV210LineStride(shape.width);
    char byte = 0;

    pid_t publisher = startPublisher(domain, shape, fds[1]);
    ASSERT_GT(publisher, 0);
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    testing::internal::CaptureStderr();
    LiveFlowFeed feed(domain, FlowId, 64, 36, false); // the real retry clock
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
    EXPECT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Reconnecting; }));
    EXPECT_FALSE(feed.hasV210());

    publisher = startPublisher(domain, shape, fds[1]);
    ASSERT_GT(publisher, 0);
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    EXPECT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Live; }));
    checkGrains(20);
    ::kill(publisher, SIGKILL);
    ::waitpid(publisher, nullptr, 0);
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
    _exit(127);
}

TEST_F(LiveFlowFeedLiveTest, ShowsTheTestSourceAndFollowsItsRestart)
{
    testing::internal::CaptureStderr();
    LiveFlowFeed feed(domain, FlowId, 64, 36, false);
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
    info.version = MXL_GRAIN_INFO_VERSION;
    info.size = sizeof(info);
    const uint8_t* payload = nullptr;
    ASSERT_EQ(mxlFlowReaderGetGrainNonBlocking(reader, runtime.headIndex, &info, &payload), MXL_STATUS_OK);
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Reconnecting; }));
    source = startTestSource(domain);
    ASSERT_GT(source, 0);
    EXPECT_TRUE(pollUntil(feed, [&] { return feed.status() == FeedRuntimeStatus::Live; }));
    EXPECT_EQ(held(feed), bars);
    ::kill(source, SIGTERM);
    ::waitpid(source, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MxlSdkFeed: flow invalidated, reconnecting\n");
}
#endif

} // namespace
