// Tests of the two mxl tools as programs: gridlume-flows' listing and errors, and gridlume-testsrc
// publishing real grains that the library reads back and the reference decoder turns into bars.
#include "ChildProcess.h"
#include "TempDomain.h"
#include "mxl/mxl.h"
#include "v210/PixelFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The listing test publishes A, C, then B and expects B, A, C, so these ids also check that flows
// are sorted by id and not by age.
constexpr const char* FlowA = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
constexpr const char* FlowB = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* FlowC = "c0ffee00-0000-4000-8000-000000000001";

using Process = testsupport::ChildProcess;

// Fixture for running the tools as child processes against a temporary domain, while the test
// itself reads that domain through `instance`. The domain directory does not exist when a test
// begins; the first tool or writer creates it, or the test does so itself.
class MxlToolsTest : public TempDomainTest {
protected:
    MxlToolsTest() : TempDomainTest("/dev/shm/mxl-tools.XXXXXX") {}
    void TearDown() override
    {
        // A test locks a folder to read; it must be open again for the directory to go.
        std::error_code ec;
        // The error_code overload matters because few tests create this folder: a missing path
        // sets ec, which is ignored, where the other overload would throw out of TearDown.
        std::filesystem::permissions(root + "/locked", std::filesystem::perms::owner_all, ec);
        TempDomainTest::TearDown();
    }

    // Builds only the argument list, program path first, and starts nothing. The domain and flow
    // are already valid, so a test that passes one bad option in `extra` sees that option's error
    // and no other.
    std::vector<std::string> testsrc(const std::vector<std::string>& extra, const char* flow = FlowA) const
    {
        std::vector<std::string> args = {GRIDLUME_TESTSRC_BIN, "--domain", domain, "--flow", flow};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // gridlume-flows' first line: whose the domain is (the test's own user made it).
    std::string ownerLine() const
    {
        // A user id without a passwd entry, as can happen in containers, gives a null record; the
        // expected owner is then the plain number.
        const passwd* user = ::getpwuid(::geteuid());
        return "domain " + domain + "  owner " + (user != nullptr ? user->pw_name : std::to_string(::geteuid())) +
               "\n";
    }

    // Opens the flow once its publisher has it ready, and waits for its first grain.
    mxlFlowReader* awaitFlow(const char* id, int timeoutMs = 5000)
    {
        // Polls until the deadline instead of sleeping once, because the child needs an unknown
        // time to create its flow. On success the caller owns the reader and must release it; on
        // timeout the result is null.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        mxlFlowReader* reader = nullptr;
        while (Clock::now() < deadline) {
            // Once the reader is open it is kept and only its head is polled further. A failed
            // open resets the pointer so that the next turn tries again.
            if (reader == nullptr && mxlCreateFlowReader(instance, id, nullptr, &reader) != MXL_STATUS_OK)
                reader = nullptr;
            // Head index 0 counts as "nothing written yet": a flow can be opened before its first
            // grain is committed.
            mxlFlowRuntimeInfo runtime{};
            if (reader != nullptr && mxlFlowReaderGetRuntimeInfo(reader, &runtime) == MXL_STATUS_OK &&
                runtime.headIndex != 0)
                return reader;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Timed out with a flow that opened but never got a grain, so the reader must be released
        // here; the caller only sees null.
        if (reader != nullptr) mxlReleaseFlowReader(instance, reader);
        return nullptr;
    }

    // Copies a grain newer than `after`, waiting for the publisher to write one.
    std::vector<uint8_t> awaitGrain(mxlFlowReader* reader, uint64_t after, uint64_t* index, int timeoutMs = 5000)
    {
        // Returns the newest grain, not the one right after `after`, so indexes may jump between
        // calls. Passing 0 accepts whatever grain is current.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            mxlFlowRuntimeInfo runtime{};
            mxlFlowReaderGetRuntimeInfo(reader, &runtime);
            if (runtime.headIndex > after) {
                mxlGrainInfo info{};
                // The version and size fields tell the library which layout of the struct the
                // caller was built with, so they are filled in before the call.
                info.version = MXL_GRAIN_INFO_VERSION;
                info.size = sizeof(info);
                const uint8_t* payload = nullptr;
                // A read that fails is not an error here: the loop fetches the head again and
                // tries with that grain until the deadline.
                if (mxlFlowReaderGetGrainNonBlocking(reader, runtime.headIndex, &info, &payload) == MXL_STATUS_OK) {
                    *index = runtime.headIndex;
                    // The bytes are copied out because the publisher goes on writing to the flow,
                    // while tests compare this grain with later ones.
                    return std::vector<uint8_t>(payload, payload + info.grainSize);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // An empty vector means timeout, and *index is left untouched. Callers notice it through
        // their checks on size or emptiness.
        return {};
    }
};

// Creates a 1280x720 flow inside the calling process and commits one grain at the chosen index,
// which becomes the flow's head. The picture is left unfilled since only the listing looks at it.
// The writer is returned open, and the caller must remove it; null means the flow could not be
// created.
mxlFlowWriter* publish(mxlInstance* instance, const char* id, const char* name, mxlRational rate, uint64_t grain)
{
    mxlFlowDefinition d{};
    d.id = id;
    d.name = name;
    d.width = 1280;
    d.height = 720;
    d.grainRate = rate;
    d.grainCount = 3;
    mxlFlowWriter* writer = nullptr;
    if (mxlCreateFlowWriter(instance, &d, 0, &writer) != MXL_STATUS_OK) return nullptr;
    uint8_t* payload = nullptr;
    mxlFlowWriterOpenGrain(writer, grain, &payload);
    mxlFlowWriterCommitGrain(writer);
    return writer;
}

TEST_F(MxlToolsTest, FlowsListsEveryFlowWithItsState)
{
    // The name mixes a newline, a control character encoded in two bytes (C2 9B), a lone byte 9B
    // that is not valid UTF-8, and a proper two-byte letter (C3 A9). The listing must show one
    // question mark for each of the first three and keep the quotes and the letter. The literal is
    // split because a hex escape would otherwise swallow the digits that follow it.
    mxlFlowWriter* live = publish(instance, FlowA, "Cam \"1\"\nsecond\xC2\x9B" "31m\x9B" "1m line \xC3\xA9", {30000, 1001}, 42);
    ASSERT_NE(live, nullptr);
    mxlFlowWriter* unnamed = publish(instance, FlowC, nullptr, {50, 1}, 7);
    ASSERT_NE(unnamed, nullptr);
    // A flow turns stale when its publisher's process is gone, so the third flow needs a process
    // of its own that ends without removing its writer.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own instance instead of using the inherited one. It leaves through
        // _exit, which skips destructors and exit handlers that belong to the parent's test run,
        // and reports success by exit code because a gtest assertion here would not reach the
        // parent.
        mxlInstance* own = mxlCreateInstance(domain.c_str(), nullptr);
        ::_exit(publish(own, FlowB, "Old feed", {25, 1}, 99) != nullptr ? 0 : 1); // leaves its flow behind
    }
    int status = 0;
    // Waiting for the child guarantees that it is dead before the listing runs; otherwise its flow
    // could still show as live.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);

    Process flows({GRIDLUME_FLOWS_BIN, domain});
    ASSERT_EQ(flows.waitExit(5s), 0) << flows.err();
    // The whole output is compared, so column spacing counts too: the unnamed flow's line must end
    // right after "live", with no trailing blanks.
    EXPECT_EQ(flows.out(), ownerLine() +
                               std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d  1280x720  25/1  head=99  stale  Old feed\n"
                                       "5fbec3b1-1b0f-417d-9059-8b94a47197ed  1280x720  30000/1001  head=42  live  "
                                       "Cam \"1\"?second?31m?1m line \xC3\xA9\n"
                                       "c0ffee00-0000-4000-8000-000000000001  1280x720  50/1  head=7  live\n"));
    EXPECT_EQ(flows.err(), "");
    // The writers are held until the listing is done, since removing them earlier would take away
    // the flows expected as live.
    mxlRemoveFlowWriter(instance, live);
    mxlRemoveFlowWriter(instance, unnamed);
}

TEST_F(MxlToolsTest, FlowsRejectsPathsThatAreNoReadableDirectory)
{
    // The domain must exist and be empty for the last cases, which expect exit code 0 and a "no
    // flows" line instead of a read error.
    std::filesystem::create_directories(domain);
    const std::string file = root + "/file";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    const std::string locked = root + "/locked";
    // Mode 0 is set after the folder is created, which makes it unreadable to its own owner;
    // TearDown restores the access.
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
        std::string out = "";
    };
    // Exit code 1 stands for a path that cannot be read and 2 for a wrong command line. The wait
    // limits are tested just outside the range (-1 and 86401) and at its lower end (0), and an
    // empty value is refused, not taken as 0.
    std::vector<Case> cases = {
        {{root + "/missing"}, 1, "gridlume-flows: cannot read domain '" + root + "/missing': No such file or directory\n"},
        {{file}, 1, "gridlume-flows: cannot read domain '" + file + "': Not a directory\n"},
        {{}, 2, "usage: gridlume-flows [--wait SECONDS] DIR\n"},
        {{domain, domain}, 2, "usage: gridlume-flows [--wait SECONDS] DIR\n"},
        {{"--wait", "5"}, 2, "usage: gridlume-flows [--wait SECONDS] DIR\n"},
        {{"--bogus", domain}, 2, "usage: gridlume-flows [--wait SECONDS] DIR\n"},
        {{"--wait", "-1", domain}, 2, "gridlume-flows: --wait must be 0-86400 seconds\n"},
        {{"--wait", "86401", domain}, 2, "gridlume-flows: --wait must be 0-86400 seconds\n"},
        {{"--wait", "", domain}, 2, "gridlume-flows: --wait must be 0-86400 seconds\n"},
        {{domain}, 0, "", ownerLine() + "no flows in " + domain + "\n"},
        {{"--wait", "0", domain}, 0, "", ownerLine() + "no flows in " + domain + "\n"},
    };
    if (::geteuid() != 0) // root reads any directory
        cases.push_back({{locked}, 1, "gridlume-flows: cannot read domain '" + locked + "': Permission denied\n"});
    for (const Case& c : cases) {
        std::vector<std::string> args = {GRIDLUME_FLOWS_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process flows(args);
        EXPECT_EQ(flows.waitExit(5s), c.exitCode) << c.err;
        EXPECT_EQ(flows.err(), c.err);
        EXPECT_EQ(flows.out(), c.out);
    }
}

// Run right after a source is started, as a walkthrough does: the domain is not even there yet.
TEST_F(MxlToolsTest, FlowsWaitsForTheFirstFlow)
{
    // The listing starts before the source on purpose, so it has to wait through a missing domain
    // as well as a missing flow.
    Process flows({GRIDLUME_FLOWS_BIN, "--wait", "60", domain});
    Process src(testsrc({"--size", "64x32", "--name", "Late"}));
    ASSERT_EQ(flows.waitExit(60s), 0) << flows.err();
    // rfind with position 0 matches only at the start of the text, so this is a prefix test. The
    // output is cut off after "head=" because the index follows the clock and cannot be known;
    // 50/1 is the rate used when none is given.
    EXPECT_EQ(flows.out().rfind(ownerLine() + FlowA + "  64x32  50/1  head=", 0), 0u) << flows.out();
    EXPECT_NE(flows.out().find("  Late\n"), std::string::npos) << flows.out();
    EXPECT_EQ(flows.err(), "");
}

TEST_F(MxlToolsTest, TestsrcPublishesBarsUntilTerminated)
{
    Process src(testsrc({"--size", "1280x720", "--rate", "50/1", "--name", "Bars", "--grains", "3"}));
    EXPECT_EQ(src.firstLine(5s), std::string("publishing ") + FlowA + " 1280x720 50/1 into " + domain);
    mxlFlowReader* reader = awaitFlow(FlowA);
    ASSERT_NE(reader, nullptr) << src.err();
    mxlFlowConfigInfo config{};
    ASSERT_EQ(mxlFlowReaderGetConfigInfo(reader, &config), MXL_STATUS_OK);
    // v210 stores 48 pixels in 128 bytes and pads each line to whole groups: 1280 pixels need 27
    // groups, and 27 * 128 = 3456.
    EXPECT_EQ(config.lineStride, 3456u);
    EXPECT_EQ(config.grainCount, 3u);
    EXPECT_EQ(config.grainRate.numerator, 50);

    uint64_t first = 0, second = 0;
    const std::vector<uint8_t> grain = awaitGrain(reader, 0, &first);
    ASSERT_EQ(grain.size(), 720u * 3456u);
    // Indexed by the shared clock: the grain due about now (a second of slack for a busy machine).
    EXPECT_LE(mxlGetCurrentIndex(&config.grainRate) - first, 50u);

    std::vector<uint32_t> rgba(1280);
    convertV210ToRgba(grain.data() + 719 * 3456, 1280, 1, 3456, rgba.data(), 1280, 1);
    // White, yellow, cyan, green, magenta, red, blue and black at about three quarters of full
    // level. The decoded values must match exactly, without tolerance.
    const RgbColor expected[8] = {{191, 191, 191}, {189, 191, 0}, {0, 191, 190}, {0, 191, 0},
                                  {190, 0, 189},   {190, 0, 0},   {0, 0, 190},   {0, 0, 0}};
    // Each bar is 1280 / 8 = 160 pixels wide and is sampled near both edges and in the middle,
    // leaving out its outermost columns. Bar 1, for example, is checked at x = 161, 240 and 318.
    for (int bar = 0; bar < 8; ++bar)
        for (uint32_t x : {uint32_t(bar * 160 + 1), uint32_t(bar * 160 + 80), uint32_t(bar * 160 + 158)})
            EXPECT_EQ(rgba[x], packRgba8(expected[bar])) << "bar " << bar << " x " << x;
    // ASSERT stops at the first differing line, which avoids hundreds of failures for a single
    // cause.
    for (uint32_t y = 1; y < 720; ++y)
        ASSERT_EQ(std::memcmp(grain.data(), grain.data() + y * 3456, 3456), 0) << "line " << y;
    EXPECT_EQ(awaitGrain(reader, first, &second), grain) << "bars are the same on every grain";
    EXPECT_GT(second, first);

    // The first call passes no buffer and only asks for the size; the second fills a string of
    // that length.
    size_t size = 0;
    ASSERT_EQ(mxlGetFlowDef(instance, FlowA, nullptr, &size), MXL_STATUS_OK);
    std::string json(size, '\0');
    ASSERT_EQ(mxlGetFlowDef(instance, FlowA, json.data(), &size), MXL_STATUS_OK);
    EXPECT_NE(json.find("\"name\": \"Bars\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"frame_width\": 1280"), std::string::npos) << json;

    src.signal(SIGTERM);
    EXPECT_EQ(src.waitExit(5s), 0) << src.err();
    EXPECT_EQ(src.err(), "");
    // An orderly stop removes the flow's file, unlike a kill, which leaves it behind for the
    // listing to call stale.
    EXPECT_FALSE(std::filesystem::exists(domain + "/" + FlowA + ".mxl-flow"));
    // The reader opened earlier outlives the publisher. Asking it for a grain after the flow was
    // withdrawn must report the flow as invalid, which tells a client to reopen, not to keep
    // waiting.
    mxlGrainInfo info{};
    info.version = MXL_GRAIN_INFO_VERSION;
    info.size = sizeof(info);
    const uint8_t* payload = nullptr;
    EXPECT_EQ(mxlFlowReaderGetGrainNonBlocking(reader, second + 1, &info, &payload), MXL_ERR_FLOW_INVALID);
    mxlReleaseFlowReader(instance, reader);
}

TEST_F(MxlToolsTest, TestsrcMotionChangesEveryGrain)
{
    Process src(testsrc({"--size", "384x216", "--pattern", "motion", "--rate", "100/1"}));
    mxlFlowReader* reader = awaitFlow(FlowA);
    ASSERT_NE(reader, nullptr) << src.err();
    const uint32_t stride = mxlV210LineStride(384);
    uint64_t previousIndex = 0;
    std::vector<uint8_t> previous = awaitGrain(reader, 0, &previousIndex);
    ASSERT_FALSE(previous.empty());
    // The grains compared may lie several indexes apart, since awaitGrain takes the newest one;
    // the block must have moved between any two that are sampled.
    for (int i = 0; i < 3; ++i) {
        uint64_t index = 0;
        const std::vector<uint8_t> grain = awaitGrain(reader, previousIndex, &index);
        // This also catches a timeout, because awaitGrain then returns an empty vector.
        ASSERT_EQ(grain.size(), 216u * stride);
        EXPECT_NE(grain, previous) << "grains " << previousIndex << " and " << index;
        // The moving block is white, whole lines high, on top of the bars.
        std::vector<uint32_t> rgba(384);
        convertV210ToRgba(grain.data() + 100 * stride, 384, 1, stride, rgba.data(), 384, 1);
        // Full white is found only in the block: the brightest bar reaches 191, so a single 255
        // pixel on this line proves the block is there.
        EXPECT_NE(std::find(rgba.begin(), rgba.end(), packRgba8({255, 255, 255})), rgba.end());
        // The first and last lines, 0 and 215, must be identical, which would fail if the block
        // covered only part of the height.
        EXPECT_EQ(std::memcmp(grain.data(), grain.data() + 215 * stride, stride), 0);
        previous = grain;
        previousIndex = index;
    }
    // SIGINT must lead to the same orderly end as SIGTERM: exit code 0 and no file left.
    src.signal(SIGINT);
    EXPECT_EQ(src.waitExit(5s), 0) << src.err();
    EXPECT_FALSE(std::filesystem::exists(domain + "/" + FlowA + ".mxl-flow"));
    mxlReleaseFlowReader(instance, reader);
}

TEST_F(MxlToolsTest, TestsrcStopsAfterItsSecondsAndYieldsToANewPublisher)
{
    // A fraction of a second is accepted, and the source ends by itself with code 0 and removes
    // its flow.
    Process timed(testsrc({"--size", "64x36", "--seconds", "0.3"}, FlowB));
    EXPECT_EQ(timed.waitExit(5s), 0) << timed.err();
    EXPECT_FALSE(std::filesystem::exists(domain + "/" + FlowB + ".mxl-flow"));

    Process first(testsrc({"--size", "64x36"}));
    // The second source may start only when the first is known to be publishing; without this wait
    // either of them could end up replacing the other.
    mxlFlowReader* reader = awaitFlow(FlowA);
    ASSERT_NE(reader, nullptr) << first.err();
    mxlReleaseFlowReader(instance, reader);
    // The width of 96 instead of 64 lets the check below tell whose flow is there.
    Process second(testsrc({"--size", "96x36"}));
    // Being replaced counts as a failure, so the exit code is 1, while a stop by signal or by
    // --seconds gives 0.
    EXPECT_EQ(first.waitExit(5s), 1);
    EXPECT_EQ(first.err(), std::string("gridlume-testsrc: flow ") + FlowA + " was replaced by another writer\n");
    reader = awaitFlow(FlowA);
    ASSERT_NE(reader, nullptr);
    mxlFlowConfigInfo config{};
    mxlFlowReaderGetConfigInfo(reader, &config);
    EXPECT_EQ(config.width, 96u) << "the replaced publisher left the new flow alone";
    mxlReleaseFlowReader(instance, reader);
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitExit(5s), 0);
}

TEST_F(MxlToolsTest, KilledPublisherLeavesAStaleFlowThatARestartTakesOver)
{
    Process src(testsrc({"--size", "64x36", "--name", "Doomed"}));
    mxlFlowReader* reader = awaitFlow(FlowA);
    ASSERT_NE(reader, nullptr) << src.err();
    // SIGKILL cannot be caught, so the publisher gets no chance to remove its flow.
    src.signal(SIGKILL);
    EXPECT_EQ(src.waitExit(5s), std::nullopt) << "killed, no exit status";

    // The open reader is told to reopen as soon as it waits for a grain that will never come...
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    mxlStatus status = MXL_STATUS_OK;
    while (Clock::now() < deadline) {
        mxlFlowRuntimeInfo runtime{};
        ASSERT_EQ(mxlFlowReaderGetRuntimeInfo(reader, &runtime), MXL_STATUS_OK);
        mxlGrainInfo info{};
        info.version = MXL_GRAIN_INFO_VERSION;
        info.size = sizeof(info);
        const uint8_t* payload = nullptr;
        // Asks for the grain after the head, which the dead publisher will not write. "Too early"
        // means the flow still counts as alive, so polling goes on; any other status ends the loop
        // and is checked after it.
        status = mxlFlowReaderGetGrainNonBlocking(reader, runtime.headIndex + 1, &info, &payload);
        if (status != MXL_ERR_OUT_OF_RANGE_TOO_EARLY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(status, MXL_ERR_FLOW_INVALID);
    mxlReleaseFlowReader(instance, reader);
    // ...a new reader finds nothing to open, and the listing shows the leftover as stale.
    EXPECT_EQ(mxlCreateFlowReader(instance, FlowA, nullptr, &reader), MXL_ERR_FLOW_NOT_FOUND);
    Process flows({GRIDLUME_FLOWS_BIN, domain});
    ASSERT_EQ(flows.waitExit(5s), 0);
    EXPECT_NE(flows.out().find("  stale  Doomed\n"), std::string::npos) << flows.out();

    // The same flow id is used again over the leftover, without any cleaning up first. The new
    // name proves that the later listing shows the new flow and not the old one.
    Process restarted(testsrc({"--size", "64x36", "--name", "Back"}));
    reader = awaitFlow(FlowA);
    ASSERT_NE(reader, nullptr) << restarted.err();
    mxlReleaseFlowReader(instance, reader);
    Process again({GRIDLUME_FLOWS_BIN, domain});
    ASSERT_EQ(again.waitExit(5s), 0);
    EXPECT_NE(again.out().find("  live  Back\n"), std::string::npos) << again.out();
    restarted.signal(SIGTERM);
    EXPECT_EQ(restarted.waitExit(5s), 0);
}

// The audio flow testsrc publishes beside FlowA by default.
constexpr const char* AudioOfA = "5fbec3b1-1b0f-417d-9059-746b5b8e6812";

// Opens the audio flow once its publisher has written `samples` of it.
mxlAudioReader* awaitAudio(mxlInstance* instance, uint64_t samples, int timeoutMs = 5000)
{
    // Works like awaitFlow, but waits for a given amount of audio and not just a first write. The
    // caller must release the returned reader; null means timeout.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    mxlAudioReader* reader = nullptr;
    while (Clock::now() < deadline) {
        if (reader == nullptr && mxlCreateAudioReader(instance, AudioOfA, nullptr, &reader) != MXL_STATUS_OK)
            reader = nullptr;
        uint64_t head = 0;
        mxlAudioConfigInfo config{};
        if (reader != nullptr && mxlAudioReaderGetHead(reader, &head) == MXL_STATUS_OK &&
            mxlAudioReaderGetConfigInfo(reader, &config) == MXL_STATUS_OK) {
            // Room for one sample of every channel, as the read below fetches a single sample
            // position. The test head >= samples comes first there because the subtraction is
            // unsigned and would wrap.
            std::vector<float> probe(size_t(config.channels));
            // Written for long enough when the window `samples` back is still held and whole.
            if (head >= samples && mxlAudioReaderRead(reader, head - samples, 1, probe.data()) == MXL_STATUS_OK)
                return reader;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader != nullptr) mxlReleaseAudioReader(instance, reader);
    return nullptr;
}

TEST_F(MxlToolsTest, TestsrcAudioPatternsHaveTheirLevels)
{
    struct Case {
        std::vector<std::string> args;
        float peak;
    };
    // The peaks follow from 10^(dB/20): -18 gives 0.12589 and -9 gives 0.35481. The first case
    // passes no --level and so pins the default.
    const std::vector<Case> cases = {
        {{"--audio", "2"}, 0.12589f},                                      // -18 dBFS
        {{"--audio", "2", "--level", "-9", "--tone", "440"}, 0.35481f},   // -9 dBFS
        {{"--audio", "2", "--audio-pattern", "silence"}, 0.0f},
        {{"--audio", "2", "--audio-pattern", "clip"}, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--size", "96x54"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process src(testsrc(args));
        // 4800 samples are 0.1 s at 48 kHz. Waiting for that many first means the window read
        // below holds no stretch from before the source began.
        mxlAudioReader* reader = awaitAudio(instance, 4800);
        ASSERT_NE(reader, nullptr) << src.err();
        mxlAudioConfigInfo config{};
        ASSERT_EQ(mxlAudioReaderGetConfigInfo(reader, &config), MXL_STATUS_OK);
        // The audio flow names its video flow's id as its group, which is how a reader can pair
        // the two.
        EXPECT_STREQ(config.groupId, FlowA);
        EXPECT_EQ(config.channels, 2u);
        std::vector<float> window(4800 * 2);
        uint64_t first = 0;
        ASSERT_EQ(mxlAudioReaderReadLatest(reader, 4800, window.data(), &first), MXL_STATUS_OK);
        // Indexed by the shared clock: the samples due about now (a second of slack).
        const mxlRational rate{48000, 1};
        // The subtraction is unsigned, so a window that starts ahead of the clock would wrap to a
        // huge number and fail as well.
        EXPECT_LE(mxlGetCurrentIndex(&rate) - first, 48000u);
        float peak = 0.0f;
        // The window spans 44 cycles of the 440 Hz tone, so it is sure to contain crests and the
        // largest magnitude is the tone's level.
        for (float v : window) peak = std::max(peak, std::fabs(v));
        EXPECT_NEAR(peak, c.peak, 1e-3f);
        src.signal(SIGTERM);
        EXPECT_EQ(src.waitExit(5s), 0) << src.err();
        EXPECT_FALSE(std::filesystem::exists(domain + "/" + AudioOfA + ".mxl-audio"));
        mxlReleaseAudioReader(instance, reader);
    }
}

TEST_F(MxlToolsTest, TestsrcIdentBeepsEachChannelsNumber)
{
    Process src(testsrc({"--size", "96x54", "--audio", "4", "--audio-pattern", "ident"}));
    mxlAudioReader* reader = awaitAudio(instance, 100);
    ASSERT_NE(reader, nullptr) << src.err();
    // One whole period of the ident (4 s) holds every beep exactly once, wherever it starts; the
    // 100 samples before it tell whether its first sample starts a beep.
    uint64_t head = 0;
    ASSERT_EQ(mxlAudioReaderGetHead(reader, &head), MXL_STATUS_OK);
    // awaitAudio returned only once head had reached 100, so the subtraction cannot wrap. The
    // range covers 100 + 192000 samples per channel.
    const uint64_t start = head - 100, end = head + 4 * 48000;
    std::vector<float> stream;
    // Follows the live stream piece by piece, since most of the range has not been written yet
    // when the loop starts.
    for (uint64_t next = start; next < end;) {
        uint64_t now = 0;
        ASSERT_EQ(mxlAudioReaderGetHead(reader, &now), MXL_STATUS_OK);
        // Takes the smallest of what is written, what is still needed and half a second. Zero
        // means the loop has caught up with the publisher and must wait a little.
        const auto count = uint32_t(std::min<uint64_t>({now - next, end - next, 24000}));
        if (count == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        std::vector<float> window(size_t(count) * 4);
        // Each piece must still be held in full: a single lost or overwritten stretch would make
        // the beep count meaningless.
        ASSERT_EQ(mxlAudioReaderRead(reader, next, count, window.data()), MXL_STATUS_OK);
        stream.insert(stream.end(), window.begin(), window.end());
        next += count;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        int beeps = 0, quiet = 0;
        for (size_t s = 0; s < stream.size() / 4; ++s) {
            const bool sound = stream[s * 4 + c] != 0.0f;
            // A beep is counted where sound follows at least 100 silent samples, so a tone's own
            // zero crossings do not split it. With samples 0 to 99 silent, quiet is 100 at s = 100
            // and a beep starting there counts. A beep already sounding at that point is not
            // counted here, but its start comes round again before the period ends.
            if (sound && quiet >= 100 && s >= 100) ++beeps;
            quiet = sound ? 0 : quiet + 1;
        }
        // Samples are interleaved and c starts at 0, so c = 0 must beep once and c = 3 four times.
        EXPECT_EQ(beeps, int(c + 1)) << "channel " << c + 1;
    }
    mxlReleaseAudioReader(instance, reader);
}

TEST_F(MxlToolsTest, TestsrcRejectsWhatItCannotPublish)
{
    const std::string file = root + "/file";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string errStart;
    };
    // The id becomes part of a file name inside the domain, so ids that look like paths must be
    // refused.
    const std::string flowError = "gridlume-testsrc: invalid flow id '";
    // Code 1 is for a value that cannot be used, 2 for a command line that is incomplete or
    // unknown. Several cases sit right beside a limit: 2 grains where 3 is the least, 0 and 17
    // channels around 1 to 16, and a name of 256 bytes where 255 fit. Argument lists are written
    // out in full where the domain or flow itself is at fault.
    const std::vector<Case> cases = {
        {{GRIDLUME_TESTSRC_BIN, "--domain", domain, "--flow", "../x"}, 1, flowError + "../x'"},
        {{GRIDLUME_TESTSRC_BIN, "--domain", domain, "--flow", "/etc/passwd"}, 1, flowError + "/etc/passwd'"},
        {testsrc({"--size", "0x10"}), 1, "gridlume-testsrc: invalid size '0x10'"},
        {testsrc({"--size", "1920"}), 1, "gridlume-testsrc: invalid size '1920'"},
        {testsrc({"--size", "9000x10"}), 1, "gridlume-testsrc: invalid size '9000x10'"},
        {testsrc({"--size", "-5x10"}), 1, "gridlume-testsrc: invalid size '-5x10'"},
        {testsrc({"--rate", "0/1"}), 1, "gridlume-testsrc: invalid rate '0/1'"},
        {testsrc({"--rate", "50/0"}), 1, "gridlume-testsrc: invalid rate '50/0'"},
        {testsrc({"--rate", "2000/1"}), 1, "gridlume-testsrc: invalid rate '2000/1'"},
        {testsrc({"--rate", "fast"}), 1, "gridlume-testsrc: invalid rate 'fast'"},
        {testsrc({"--pattern", "checkers"}), 1, "gridlume-testsrc: invalid pattern 'checkers': expected bars, motion, stripes or black"},
        {testsrc({"--seconds", "0"}), 1, "gridlume-testsrc: invalid seconds '0'"},
        {testsrc({"--grains", "2"}), 1, "gridlume-testsrc: invalid grains '2': expected 3 to 64"},
        {testsrc({"--name", std::string(256, 'n')}), 1, "gridlume-testsrc: name longer than 255 bytes"},
        {{GRIDLUME_TESTSRC_BIN, "--domain", file, "--flow", FlowA}, 1, "gridlume-testsrc: cannot use domain '" + file},
        {{GRIDLUME_TESTSRC_BIN, "--domain", root + "/no/such", "--flow", FlowA}, 1,
         "gridlume-testsrc: cannot create flow " + std::string(FlowA) + " in '" + root +
             "/no/such': No such file or directory"},
        {{GRIDLUME_TESTSRC_BIN, "--domain", domain}, 2, "gridlume-testsrc: --domain and --flow are required"},
        {testsrc({"--colour", "red"}), 2, "gridlume-testsrc: unknown option '--colour'"},
        {testsrc({"--size"}), 2, "gridlume-testsrc: --size needs a value"},
        {testsrc({"--audio", "0"}), 1, "gridlume-testsrc: invalid audio channels '0': expected 1 to 16"},
        {testsrc({"--audio", "17"}), 1, "gridlume-testsrc: invalid audio channels '17': expected 1 to 16"},
        {testsrc({"--audio", "2", "--tone", "5"}), 1, "gridlume-testsrc: invalid tone '5': expected 20 to 20000 Hz"},
        {testsrc({"--audio", "2", "--level", "3"}), 1, "gridlume-testsrc: invalid level '3': expected -120 to 0 dBFS"},
        {testsrc({"--audio", "2", "--audio-pattern", "noise"}), 1,
         "gridlume-testsrc: invalid audio pattern 'noise': expected tone, ident, silence or clip"},
        {testsrc({"--audio", "2", "--audio-flow", FlowA}), 1, "gridlume-testsrc: the audio flow needs an id of its own"},
        {testsrc({"--tone", "440"}), 2, "gridlume-testsrc: --tone needs --audio"},
    };
    for (const Case& c : cases) {
        Process src(c.args);
        EXPECT_EQ(src.waitExit(5s), c.exitCode) << c.errStart;
        // Only the start of the message is compared, so text after it, such as a hint or a system
        // error, may differ.
        EXPECT_EQ(src.err().rfind(c.errStart, 0), 0u) << src.err();
        EXPECT_EQ(src.out(), "");
    }
    // The domain is absent at the start of the test and most cases name it, so its absence now
    // shows that options are checked before any directory is made.
    EXPECT_FALSE(std::filesystem::exists(domain)) << "no failed run created anything";
}

} // namespace
