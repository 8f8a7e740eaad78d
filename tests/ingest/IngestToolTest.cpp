// gridlume-ingest as a program, against media made at test time by the ffmpeg tool: the grains it
// publishes (levels within the codec's error), its pace, --loop, a UDP stream that stops and
// returns, and bad input. Pictures are small and slow, so the tests keep up under sanitizers.
#include "ChildProcess.h"
#include "Loopback.h"
#include "TempDomain.h"
#include "ingest/Ingest.h"
#include "mxl/mxl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <random>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using testsupport::freeUdpPort;

using testsupport::ChildProcess;
using testsupport::waitUntil;
using namespace std::chrono_literals;

bool haveFfmpeg()
{
    // The shell exits with 0 only when it found the program and the program succeeded. A missing
    // ffmpeg gives a nonzero status, which SetUp turns into a skip instead of a failure.
    return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
}

// One published grain, reduced to what the tests look at: the samples of one pixel pair.
struct Grain {
    // Indices follow the clock rather than starting at zero, so the tests compare them with the
    // first grain collected or with a neighbour.
    uint64_t index = 0;
    // Set by the writer and read back from the grain's info; the pacing test compares it with the
    // time at which the index falls due.
    uint64_t commitTime = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t y = 0;  // luma of the pixel at (x, line)
    uint32_t cb = 0;
    uint32_t cr = 0;
    uint32_t lastY = 0; // luma of the last pixel of that line
};

// The 10-bit samples of pixel x of a v210 line (x even, so it carries its own chroma).
void samplesAt(const uint8_t* line, uint32_t x, uint32_t& y, uint32_t& cb, uint32_t& cr)
{
    // v210 packs six pixels into 16 bytes: four 32-bit words of three 10-bit samples each. Pixel
    // 160 is in group 26, at byte 416, as the fifth pixel of that group (160 % 6 = 4).
    const uint8_t* group = line + size_t(x / 6) * 16;
    uint32_t w[4];
    // Copying the words out avoids an unaligned or wrongly typed access through the byte pointer.
    std::memcpy(w, group, sizeof(w));
    auto field = [&](int word, int slot) { return (w[word] >> (10 * slot)) & 0x3FF; };
    switch (x % 6) {
    case 0: y = field(0, 1), cb = field(0, 0), cr = field(0, 2); break;
    case 2: y = field(1, 2), cb = field(1, 1), cr = field(2, 0); break;
    // Serves remainder 4. An odd x would also land here or in no matching case of its own and get
    // pixel 4's samples, hence the rule that x is even.
    default: y = field(3, 0), cb = field(2, 2), cr = field(3, 1); break;
    }
}

uint32_t lumaAt(const uint8_t* line, uint32_t x)
{
    const uint8_t* group = line + size_t(x / 6) * 16;
    uint32_t w[4];
    std::memcpy(w, group, sizeof(w));
    // Where each of the six lumas of a group sits. Unlike samplesAt this takes odd pixels too: x =
    // 319 has remainder 1, so its luma is slot 0 of word 1; x = 320 has remainder 2, slot 2 of the
    // same word.
    static const int word[6] = {0, 1, 1, 2, 3, 3};
    static const int slot[6] = {1, 0, 2, 1, 0, 2};
    return (w[word[x % 6]] >> (10 * slot[x % 6])) & 0x3FF;
}

// Takes every grain of one flow as it is published, on a thread of its own, following the flow
// when it is replaced.
class GrainCollector {
public:
    // Create the collector before the publisher starts. The thread then polls for the flow and
    // joins it at its first grain, and the tests rely on that when they take the first entry to be
    // frame 0.
    GrainCollector(const std::string& domain, const std::string& flowId) : mDomain(domain), mFlowId(flowId)
    {
        mThread = std::thread([this] { run(); });
    }
    ~GrainCollector()
    {
        // The flag must be set before the join, or run() would never leave its loop. The join must
        // happen before the members go, because the thread uses them and a joinable std::thread
        // terminates the program when destroyed.
        mStop = true;
        mThread.join();
    }
    std::vector<Grain> grains()
    {
        // Returns a copy taken under the lock, so a test can walk the list while the thread goes
        // on appending.
        std::lock_guard lock(mMutex);
        return mGrains;
    }
    size_t count()
    {
        std::lock_guard lock(mMutex);
        return mGrains.size();
    }
    // Counts grains reported as too late. A grain whose samples were overwritten during the copy
    // is dropped without being counted here.
    uint64_t missed() const { return mMissed; }

private:
    // Opens the flow, takes each grain up to the head, sleeps briefly and repeats. When the flow
    // turns invalid it drops the reader and opens the same id again, so one list spans a flow and
    // its replacement.
    void run()
    {
        mxlInstance* instance = mxlCreateInstance(mDomain.c_str(), nullptr);
        mxlFlowReader* reader = nullptr;
        // Zero means that no position has been chosen yet; the first nonzero head sets it.
        uint64_t next = 0;
        while (!mStop) {
            if (reader == nullptr) {
                // Fails for as long as no flow with this id exists. At 10 pictures a second a
                // retry every 2 ms leaves plenty of time to open the flow before its second grain.
                if (mxlCreateFlowReader(instance, mFlowId.c_str(), nullptr, &reader) != MXL_STATUS_OK) {
                    reader = nullptr;
                    std::this_thread::sleep_for(2ms);
                    continue;
                }
                // A reopened flow is joined at its own head; a position kept from the old flow
                // could ask for grains the new one never held.
                next = 0;
            }
            mxlFlowRuntimeInfo runtime{};
            // Failure here means the reader is of no more use, so it is released and the next
            // round tries to open the flow afresh.
            if (mxlFlowReaderGetRuntimeInfo(reader, &runtime) != MXL_STATUS_OK) {
                mxlReleaseFlowReader(instance, reader);
                reader = nullptr;
                continue;
            }
            // Starts at the newest grain, not the oldest in the ring. A head of zero means nothing
            // has been published, so the position stays unset.
            if (runtime.headIndex != 0 && next == 0) next = runtime.headIndex;
            bool lost = false;
            // Catches up through the head itself, so grains committed during the sleep are all
            // visited in order.
            while (next != 0 && next <= runtime.headIndex) {
                mxlGrainInfo info{};
                // The caller states which layout of the info structure it was built with before
                // the library fills it in.
                info.version = MXL_GRAIN_INFO_VERSION;
                info.size = sizeof(info);
                const uint8_t* payload = nullptr;
                const mxlStatus s = mxlFlowReaderGetGrainNonBlocking(reader, next, &info, &payload);
                // The flow was removed or replaced. Leaving the inner loop first lets the reader
                // be released in one place below.
                if (s == MXL_ERR_FLOW_INVALID) {
                    lost = true;
                    break;
                }
                if (s == MXL_STATUS_OK) {
                    Grain g;
                    g.index = info.index;
                    g.commitTime = info.commitTime;
                    g.width = info.width;
                    g.height = info.height;
                    const uint8_t* line = payload + size_t(info.height / 2) * info.lineStride;
                    // Clearing the lowest bit keeps x even, as samplesAt needs. Widths of 320 and
                    // 321 both give 160.
                    samplesAt(line, (info.width / 2) & ~1u, g.y, g.cb, g.cr);
                    g.lastY = lumaAt(line, info.width - 1);
                    // The payload lies in a ring that the writer reuses, so the samples may have
                    // changed while they were read. They are kept only if the grain is still
                    // intact after the last read; asking before the read would prove nothing.
                    if (mxlFlowReaderGrainIntact(reader, next) == MXL_STATUS_OK) {
                        std::lock_guard lock(mMutex);
                        mGrains.push_back(g);
                    }
                } else if (s == MXL_ERR_OUT_OF_RANGE_TOO_LATE) {
                    ++mMissed; // skipped by the writer, or fell out of the ring
                }
                // Moves on whatever the status was, so a grain that could not be had is not tried
                // again and cannot stall the loop.
                ++next;
            }
            if (lost) {
                mxlReleaseFlowReader(instance, reader);
                reader = nullptr;
                continue;
            }
            std::this_thread::sleep_for(2ms);
        }
        // The reader belongs to the instance and has to be released before it.
        if (reader != nullptr) mxlReleaseFlowReader(instance, reader);
        mxlDestroyInstance(instance);
    }

    std::string mDomain;
    std::string mFlowId;
    std::atomic<bool> mStop{false};
    // Atomic because the test thread reads it without taking mMutex.
    std::atomic<uint64_t> mMissed{0};
    std::mutex mMutex;
    std::vector<Grain> mGrains;
    std::thread mThread;
};

class IngestToolTest : public TempDomainTest {
protected:
    // The domain lives on the memory-backed file system, under a unique directory name made from
    // the template.
    IngestToolTest() : TempDomainTest("/dev/shm/ingest-test.XXXXXX") {}

    void SetUp() override
    {
        // Skipping returns from SetUp at once, before the base class prepares a domain, and gtest
        // then leaves out the test body.
        if (!haveFfmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
        TempDomainTest::SetUp();
    }

    // Makes media with the ffmpeg tool: args after the input options' "-y".
    std::string make(const std::string& name, const std::string& args)
    {
        // root is the fixture's temporary directory. The name must not contain a single quote,
        // because the path is quoted that way for the shell.
        const std::string path = root + "/" + name;
        const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " '" + path + "'";
        // A nonfatal check, since gtest's fatal assertions cannot be used in a function that
        // returns a value. The command is printed so a failure can be repeated by hand.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    // A picture whose luma steps with the frame number (16 + 20 * (n mod 10), 8-bit) over fixed
    // chroma, so every grain says which frame it shows.
    std::string steppedClip(const std::string& name, int frames, const std::string& size = "320x180",
                            const std::string& codec = "-c:v libx264 -qp 0 -pix_fmt yuv420p")
    {
        // Frame 3 gets luma 16 + 60 = 76 and frame 13 the same. The backslash keeps the comma
        // inside mod() from ending the filter. One step is 20 codes, or 80 in 10 bits, ten times
        // the tolerance, so neighbouring frames cannot be confused. The default codec options are
        // lossless.
        return make(name, "-f lavfi -i \"color=c=black:s=" + size +
                              ":r=10,format=yuv444p,geq=lum='16+20*mod(N\\,10)':cb=100:cr=160,format=yuv420p\" -frames:v " +
                              std::to_string(frames) + " " + codec);
    }

    std::vector<std::string> ingest(const std::vector<std::string>& extra)
    {
        // The input comes first, then the test's own options, and last the domain, which keeps
        // every run inside the temporary directory.
        std::vector<std::string> argv = {GRIDLUME_INGEST_BIN};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"--domain", domain});
        return argv;
    }
};

// 8-bit codes come out as 10-bit codes four times as large; the codec's and the conversion's error
// stays within a few codes.
constexpr uint32_t Tolerance = 8;

uint32_t steppedLuma(uint64_t frame)
{
    // Frame 13 gives (16 + 20 * 3) * 4 = 304. The pattern repeats every ten frames, so a shift by
    // exactly ten would not show in the luma; the checks on indices and counts cover that.
    return (16 + 20 * uint32_t(frame % 10)) * 4;
}

TEST_F(IngestToolTest, PublishesEveryFrameOfAFileAtItsPaceNeverFaster)
{
    const std::string clip = steppedClip("steps.mp4", 20);
    // The tool runs without --flow here, so it derives the id from the input; the test has to
    // derive the same one to find the flow.
    const std::string id = ingest::flowIdForInput(clip);
    GrainCollector collector(domain, id);
    // The measured time includes starting the process, so it can only serve as a lower bound on
    // the pace.
    const auto started = std::chrono::steady_clock::now();
    ChildProcess tool(ingest({clip}));
    ASSERT_EQ(tool.waitExit(60s), 0) << tool.err();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(tool.firstLine(1s), "INGEST input=" + clip + " video=320x180@10 codec=h264 flow=" + id);
    EXPECT_EQ(tool.err(), "");
    // The tool has exited, but the collector's thread may still be catching up, so the count is
    // waited for before the list is taken.
    ASSERT_TRUE(waitUntil([&] { return collector.count() >= 20; }, 5s)) << collector.count() << " grains";
    const std::vector<Grain> grains = collector.grains();
    ASSERT_EQ(grains.size(), 20u);
    for (size_t k = 0; k < grains.size(); ++k) {
        const Grain& g = grains[k];
        // The first index depends on when the tool started, so the others are checked relative to
        // it.
        EXPECT_EQ(g.index, grains[0].index + k) << "grain indices have no gap";
        EXPECT_EQ(g.width, 320u);
        EXPECT_EQ(g.height, 180u);
        EXPECT_NEAR(g.y, steppedLuma(k), Tolerance) << "frame " << k;
        EXPECT_NEAR(g.cb, 100u * 4, Tolerance) << "frame " << k;
        EXPECT_NEAR(g.cr, 160u * 4, Tolerance) << "frame " << k;
        // Never faster than real time: no grain is committed before it falls due.
        const mxlRational rate{10, 1};
        // The index fixes the due time: at 10/1 one step of the index is 100 ms. A commit may come
        // late on a busy machine, but an early one fails.
        EXPECT_GE(g.commitTime, mxlIndexToTimestamp(&rate, g.index)) << "frame " << k;
    }
    // Between the first and the last of twenty grains lie nineteen intervals of 100 ms, which
    // gives the 1.9 s.
    EXPECT_GE(elapsed, 1.9) << "twenty frames at 10 fps take two seconds";
    // The flow goes with the publisher.
    mxlFlowSummary summary{};
    EXPECT_EQ(mxlInspectFlow(instance, id.c_str(), &summary), MXL_ERR_FLOW_NOT_FOUND);
}

// The in-process drive the fuzz target uses: the file as fast as it decodes, stopped after the cap
// as if it ended there, every grain shown to the caller before it is committed, nothing said.
TEST_F(IngestToolTest, ADrivenRunIsUnpacedCappedAndShowsEachGrain) {
    const std::string clip = steppedClip("steps.mkv", 10, "64x36");
    ingest::IngestOptions options;
    options.input = clip;
    options.domain = domain;
    ingest::IngestDrive drive;
    // Without pacing the run takes only as long as decoding does, so no test time is spent waiting
    // for due times.
    drive.pace = false;
    // Fewer than the ten pictures in the clip, so stopping after three shows that the cap ended
    // the run and not the end of the file.
    drive.maxPictures = 3;
    drive.quiet = true;
    drive.protocols = "file";
    std::vector<mxlFlowConfigInfo> flows;
    std::vector<uint32_t> lumas;
    // The flow's description is copied and one sample is read during the call; the payload pointer
    // is not kept after it.
    drive.onGrain = [&](const mxlFlowConfigInfo& flow, const uint8_t* payload) {
        flows.push_back(flow);
        lumas.push_back(lumaAt(payload, 0));
    };
    // Stays false throughout, so the run has to end by itself.
    const std::atomic<bool> stop{false};
    // The run happens in this process, so its output is captured through gtest instead of a
    // child's pipes. The captures must be ended before the checks below report anything.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ingest::runIngest(options, stop, drive), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(flows.size(), 3u);
    for (size_t k = 0; k < flows.size(); ++k) {
        EXPECT_EQ(flows[k].width, 64u);
        EXPECT_EQ(flows[k].height, 36u);
        EXPECT_EQ(flows[k].lineStride, mxlV210LineStride(64));
        // A grain holds all 36 lines at full stride, including any padding at the line ends.
        EXPECT_EQ(flows[k].grainSize, uint64_t(flows[k].lineStride) * 36);
        // The three expected values are 64, 144 and 224, so a repeated or skipped picture shows.
        EXPECT_NEAR(lumas[k], steppedLuma(k), Tolerance) << "frame " << k;
    }
    mxlFlowSummary summary{};
    EXPECT_EQ(mxlInspectFlow(instance, ingest::flowIdForInput(clip).c_str(), &summary),
              MXL_ERR_FLOW_NOT_FOUND);

    // Outside the allowed protocols nothing is opened, not even a file.
    flows.clear();
    drive.protocols = "pipe";
    EXPECT_EQ(ingest::runIngest(options, stop, drive), 1);
    // The list was cleared before this run, so an empty one proves that the callback was not
    // called.
    EXPECT_TRUE(flows.empty());
}

TEST_F(IngestToolTest, LoopStartsOverWithTheNextGrainIndex)
{
    // Ten frames are exactly one period of the luma pattern, so grain 10, which is frame 0 again,
    // continues the sequence and steppedLuma(k) holds across restarts.
    const std::string clip = steppedClip("loop.mp4", 10);
    GrainCollector collector(domain, "7d1c0f36-3c39-4a9e-9a53-1f2d0f4b8e21");
    ChildProcess tool(ingest({clip, "--loop", "--flow", "7d1c0f36-3c39-4a9e-9a53-1f2d0f4b8e21", "--name", "Loop"}));
    // Watching for an exit as well makes a tool that ends early fail at once instead of after a
    // minute. Twenty-five grains cover the restarts at 10 and 20.
    ASSERT_TRUE(waitUntil([&] { return collector.count() >= 25 || tool.exited(); }, 60s));
    // A looping input has no end of its own, so the signal is what stops it, and that must count
    // as success.
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.waitExit(10s), 0) << tool.err();
    const std::vector<Grain> grains = collector.grains();
    ASSERT_GE(grains.size(), 25u) << tool.err();
    // The first grain seen is frame 0; indices run on through two restarts and the pictures follow.
    for (size_t k = 0; k < 25; ++k) {
        EXPECT_EQ(grains[k].index, grains[0].index + k);
        EXPECT_NEAR(grains[k].y, steppedLuma(k), Tolerance) << "grain " << k;
    }
    EXPECT_EQ(collector.missed(), 0u);
}

TEST_F(IngestToolTest, OddSizedPlanarSourcesKeepTheirSizeAndLastColumn)
{
    // FFV1 keeps an odd size and 8-bit 4:2:0 exactly.
    const std::string clip = steppedClip("odd.mkv", 5, "321x179", "-c:v ffv1 -pix_fmt yuv420p");
    const std::string id = ingest::flowIdForInput(clip);
    GrainCollector collector(domain, id);
    ChildProcess tool(ingest({clip}));
    ASSERT_EQ(tool.waitExit(60s), 0) << tool.err();
    EXPECT_NE(tool.out().find(" video=321x179@10 codec=ffv1 "), std::string::npos) << tool.out();
    ASSERT_TRUE(waitUntil([&] { return collector.count() >= 5; }, 5s));
    for (const Grain& g : collector.grains()) {
        EXPECT_EQ(g.width, 321u);
        EXPECT_EQ(g.height, 179u);
        // The clip is flat, so pixel 320 must match pixel 160; four 10-bit codes are one 8-bit
        // code. Frame 0 has black's luma of 64, so a black padding column would show only from
        // frame 1 on, where the picture is at 144.
        EXPECT_NEAR(g.lastY, g.y, 4u) << "the last column is a picture column, not padding";
    }
}

TEST_F(IngestToolTest, InterlacedAndHdrSourcesSayWhatTheyAre)
{
    struct Case {
        std::string clip;
        // %ID% stands for the flow id, which depends on the clip's path and is filled in later.
        std::string lineEnd;     // what the status line ends with
        std::string colorspace;  // in the flow definition
        std::string transfer;
    };
    // The HDR clips are plain test patterns that carry PQ or HLG tags, so the tool has to go by
    // the stream's metadata, not the picture. The first clip is both flagged and coded as
    // interlaced.
    const std::vector<Case> cases = {
        {make("interlaced.ts", "-f lavfi -i testsrc=s=320x180:r=10 -frames:v 10 -vf setfield=tff "
                               "-flags +ilme+ildct -top 1 -c:v mpeg2video -q:v 2"),
         " codec=mpeg2video flow=%ID% deinterlace=bwdif", "BT709", "SDR"},
        {make("pq.mp4", "-f lavfi -i testsrc=s=320x180:r=10 -frames:v 10 -c:v libx264 -color_trc smpte2084 "
                        "-color_primaries bt2020 -colorspace bt2020nc"),
         " codec=h264 flow=%ID% hdr=PQ", "BT2100", "PQ"},
        {make("hlg.mp4", "-f lavfi -i testsrc=s=320x180:r=10 -frames:v 10 -c:v libx264 -color_trc arib-std-b67 "
                         "-color_primaries bt2020 -colorspace bt2020nc"),
         " codec=h264 flow=%ID% hdr=HLG", "BT2100", "HLG"},
    };
    for (const Case& c : cases) {
        const std::string id = ingest::flowIdForInput(c.clip);
        std::string lineEnd = c.lineEnd;
        lineEnd.replace(lineEnd.find("%ID%"), 4, id);
        ChildProcess tool(ingest({c.clip}));
        // The status line is the sign that the flow exists. The clip plays for about one second,
        // and the definition has to be read within that time.
        const std::string line = tool.firstLine(60s);
        // Compares the end of the line. Taking the smaller size keeps the start position from
        // wrapping below zero: an empty line gives an empty string, which simply differs.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), lineEnd.size())), lineEnd) << line;
        std::vector<char> json(MXL_MAX_FLOW_DEF_SIZE + 1, '\0');
        // Holds the buffer's capacity going in and the length of the definition coming out.
        size_t size = MXL_MAX_FLOW_DEF_SIZE;
        ASSERT_EQ(mxlGetFlowDef(instance, id.c_str(), json.data(), &size), MXL_STATUS_OK) << c.clip;
        const std::string text(json.data(), size);
        EXPECT_NE(text.find("\"colorspace\": \"" + c.colorspace + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"transfer_characteristic\": \"" + c.transfer + "\""), std::string::npos) << text;
        // Waited for last, because the flow disappears when the publisher exits.
        EXPECT_EQ(tool.waitExit(60s), 0) << tool.err();
    }
}

TEST_F(IngestToolTest, ASizeChangeReplacesTheFlowUnderItsId)
{
    const std::string big = make("a.ts", "-f lavfi -i testsrc=s=320x180:r=10 -frames:v 10 -g 5 -c:v libx264");
    const std::string small = make("b.ts", "-f lavfi -i testsrc=s=160x90:r=10 -frames:v 10 -g 5 -c:v libx264");
    const std::string joined = root + "/joined.ts";
    // MPEG transport streams can be joined byte by byte, so the result is a single input whose
    // picture size changes after ten frames.
    ASSERT_EQ(std::system(("cat '" + big + "' '" + small + "' > '" + joined + "'").c_str()), 0);
    const std::string id = ingest::flowIdForInput(joined);
    GrainCollector collector(domain, id);
    ChildProcess tool(ingest({joined}));
    ASSERT_EQ(tool.waitExit(60s), 0) << tool.err();
    EXPECT_NE(tool.out().find("INGEST resize input=" + joined + " video=160x90@10 codec=h264 flow=" + id + "\n"),
              std::string::npos)
        << tool.out();
    ASSERT_TRUE(waitUntil([&] { return collector.count() >= 20; }, 5s)) << collector.count();
    const std::vector<Grain> grains = collector.grains();
    for (size_t k = 0; k < grains.size(); ++k) {
        // Checks each grain on its own side of the change; the first at the new size is number 10.
        EXPECT_EQ(grains[k].width, k < 10 ? 320u : 160u) << "grain " << k;
        if (k > 0) {
            // Between grains 9 and 10 this compares indices from two different flows, the case in
            // which the collector had to reopen its reader.
            EXPECT_EQ(grains[k].index, grains[k - 1].index + 1) << "the new flow carries on the indices";
        }
    }
}

TEST_F(IngestToolTest, InputsItCannotUseEndWithTheReason)
{
    // A codec nobody knows: an MPEG-4 AVI with its FourCC changed.
    const std::string mpeg4 = make("mpeg4.avi", "-f lavfi -i testsrc=s=64x64:r=5 -frames:v 5 -c:v mpeg4");
    // Read and patched as binary. The replacement is as long as the original, so the offsets and
    // sizes stored in the AVI stay right and only the codec becomes unknown.
    std::ifstream in(mpeg4, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = bytes.find("FMP4"); at != std::string::npos; at = bytes.find("FMP4", at)) bytes.replace(at, 4, "ZZZZ");
    const std::string noCodec = root + "/nocodec.avi";
    std::ofstream(noCodec, std::ios::binary) << bytes;
    const std::string audio = make("tone.wav", "-f lavfi -i sine=d=0.2");
    // A header without any frames is enough, since the size is to be refused before a picture is
    // decoded. The width of 12000 breaks the limit; the height of 4000 does not.
    const std::string huge = root + "/huge.y4m";
    std::ofstream(huge) << "YUV4MPEG2 W12000 H4000 F10:1 Ip A1:1 C420jpeg\n";
    // Within the 8192 limit on both sides, so it is the memory budget that must refuse it.
    const std::string large = root + "/large.y4m";
    std::ofstream(large) << "YUV4MPEG2 W4096 H2160 F25:1 Ip A1:1 C420jpeg\n";

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{root + "/missing.mp4"}, "cannot open '" + root + "/missing.mp4': No such file or directory"},
        {{noCodec}, "cannot open '" + noCodec + "': no decoder for its video codec"},
        {{audio}, "cannot open '" + audio + "': it has no video stream"},
        {{audio, "--stream", "3"}, "cannot open '" + audio + "': it has no stream 3 (1 streams)"},
        {{huge}, "cannot ingest '" + huge + "': its picture of 12000x4000 is larger than 8192x8192"},
        {{large, "--memory", "64"},
         "cannot ingest '" + large + "': 4096x2160 needs 440 MiB, more than the memory budget of 64 MiB"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        ChildProcess tool(ingest(args));
        EXPECT_EQ(tool.waitExit(30s), 1) << c.message;
        // Searching backwards from position 0 can match only at the start, so this tests the
        // beginning of the message and allows more text after it.
        EXPECT_EQ(tool.err().rfind("gridlume-ingest: " + c.message, 0), 0u) << tool.err();
        // No status line may appear for an input that is refused.
        EXPECT_EQ(tool.out(), "") << c.message;
    }
    // Nothing was published on the way.
    size_t flows = 0;
    // The comma operator counts the flow and then returns 0 to the walk.
    mxlForEachFlow(instance, [](const char*, void* n) { return ++*static_cast<size_t*>(n), 0; }, &flows);
    EXPECT_EQ(flows, 0u);
}

TEST_F(IngestToolTest, DamagedFilesPublishWhatDecodesAndEndCleanly)
{
    // A key frame every five pictures gives the decoder places to pick up again after the damage.
    const std::string clip = make("clip.ts", "-f lavfi -i testsrc=s=160x90:r=10 -frames:v 30 -g 5 -c:v libx264");
    std::ifstream in(clip, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes sure there is enough material: a file of 4000 bytes has a middle third of about 1333,
    // which the loop below hits roughly every 49 bytes.
    ASSERT_GT(bytes.size(), 4000u);

    std::string corrupt = bytes;
    // The fixed seed gives the same damage positions and values for the same clip.
    std::mt19937 random(25);
    // Steps of 1 to 97 bytes through the middle third; the first and last thirds stay whole, so
    // the stream can be recognised and has good data at both ends.
    for (size_t i = bytes.size() / 3; i < bytes.size() * 2 / 3; i += 1 + random() % 97)
        corrupt[i] = char(random());
    const std::string corruptPath = root + "/corrupt.ts";
    std::ofstream(corruptPath, std::ios::binary) << corrupt;
    const std::string truncatedPath = root + "/truncated.ts";
    std::ofstream(truncatedPath, std::ios::binary) << bytes.substr(0, bytes.size() * 3 / 5 + 77);

    for (const std::string& path : {corruptPath, truncatedPath}) {
        GrainCollector collector(domain, ingest::flowIdForInput(path));
        ChildProcess tool(ingest({path, "--progress"}));
        EXPECT_EQ(tool.waitExit(60s), 0) << path << ": " << tool.err();
        EXPECT_NE(tool.out().find("INGEST input="), std::string::npos) << path;
        // Only a low floor is demanded, since how many of the thirty pictures survive depends on
        // the decoder. The size of those that do must not change.
        EXPECT_TRUE(waitUntil([&] { return collector.count() >= 5; }, 5s)) << path;
        for (const Grain& g : collector.grains()) {
            EXPECT_EQ(g.width, 160u);
            EXPECT_EQ(g.height, 90u);
        }
    }
}

// A TCP port that completes the handshake (the kernel does, from the backlog) and never says a word.
class SilentServer {
public:
    // Port 0 asks the kernel for a free port, which getsockname reads back once the socket is
    // bound. There is no accept: clients connect through the listen backlog alone.
    SilentServer()
    {
        // Close-on-exec keeps the listening socket out of the programs started while the server
        // lives.
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(mFd, 8);
        socklen_t len = sizeof(a);
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(mFd); }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(mPort); }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

TEST_F(IngestToolTest, AnInputThatNeverAnswersTimesOutAndNeverHoldsUpAStop)
{
    SilentServer server;
    // The connection itself succeeds, so it is the missing data that must run into the timeout.
    // That ends with 1, while the stop below ends with 0.
    ChildProcess timed(ingest({server.url(), "--timeout", "1"}));
    EXPECT_EQ(timed.waitExit(30s), 1);
    EXPECT_EQ(timed.err().rfind("gridlume-ingest: cannot open '" + server.url() + "': ", 0), 0u) << timed.err();

    ChildProcess waiting(ingest({server.url(), "--timeout", "3600"}));
    std::this_thread::sleep_for(300ms); // let it reach the blocking open; it ends the same either way
    waiting.signal(SIGTERM);
    EXPECT_EQ(waiting.waitExit(10s), 0) << "a stop ends an open that waits for an hour";
}

TEST_F(IngestToolTest, AUdpStreamThatStopsIsReconnectedWhenItReturns)
{
    const uint16_t port = freeUdpPort();
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    // Passes the arguments directly, without a shell. -re sends at the pictures' own pace, and a
    // key frame every half second lets a late listener start decoding soon. 1316 bytes are seven
    // transport packets of 188.
    auto sender = [&] {
        return std::make_unique<ChildProcess>(std::vector<std::string>{
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
            "testsrc=s=160x90:r=10", "-c:v", "libx264", "-tune", "zerolatency", "-g", "5", "-f", "mpegts",
            url + "?pkt_size=1316"});
    };
    const std::string id = ingest::flowIdForInput(url);
    GrainCollector collector(domain, id);
    auto first = sender(); // sends into the void until the publisher listens
    ChildProcess tool(ingest({url, "--timeout", "1"}));
    ASSERT_TRUE(tool.waitForOutput("INGEST input=" + url + " video=160x90@10 codec=h264 flow=" + id, 60s))
        << tool.out() << tool.err();
    ASSERT_TRUE(waitUntil([&] { return collector.count() >= 5; }, 30s));
    // Destroying the object ends the sender, which is why it is held through a pointer.
    first.reset(); // the stream stops

    ASSERT_TRUE(tool.waitForOutput("INGEST lost input=" + url, 30s)) << tool.out();
    mxlFlowSummary summary{};
    ASSERT_EQ(mxlInspectFlow(instance, id.c_str(), &summary), MXL_STATUS_OK);
    EXPECT_TRUE(summary.live) << "the flow stays while the input is away";
    const uint64_t before = collector.count();
    // At least five grains were waited for above, so the list has a last element.
    const uint64_t lastBefore = collector.grains().back().index;

    auto second = sender();
    ASSERT_TRUE(tool.waitForOutput("INGEST reconnected input=" + url, 60s)) << tool.out();
    ASSERT_TRUE(waitUntil([&] { return collector.count() >= before + 5; }, 30s));
    EXPECT_NE(tool.out().find("INGEST reconnect input=" + url + " attempt=1\n"), std::string::npos);
    const std::vector<Grain> grains = collector.grains();
    // An index that merely carried on would be lastBefore + 1. A larger one shows that the missing
    // time was left out of the sequence and not closed up.
    EXPECT_GT(grains.back().index, lastBefore + 1) << "the clock ran on while the stream was away";
    // Gaps are allowed here, unlike in the file tests, but no index may repeat or go back.
    for (size_t k = 1; k < grains.size(); ++k) EXPECT_GT(grains[k].index, grains[k - 1].index);
    // A UDP input does not end on its own, so the tool has to be told to stop.
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.waitExit(10s), 0);
}

} // namespace
