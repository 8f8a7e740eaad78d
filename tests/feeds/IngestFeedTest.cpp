// The ingest slot kind without a window: gridlume-ingest started as the slot's child on a clip that
// the ffmpeg tool makes at test time, the grains read back through the slot's private domain, the
// child restarted when it dies (its last stderr line the loss reason) and gone, reaped, with its
// domain once the slot is.
#include "feeds/IngestFeed.h"
#include "ingest/IngestInput.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#ifdef GRIDLUME_INGEST_BIN

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether pid names no process at all: a zombie still does, until its parent reaps it.
bool processGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Luma of pixel 0 of a v210 line.
uint32_t firstLuma(const uint8_t* line)
{
    uint32_t word = 0;
    std::memcpy(&word, line, sizeof word);
    return (word >> 10) & 0x3FF;
}

class IngestFeedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
        char pattern[] = "/tmp/gridlume-ingestfeed-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // A flat picture of luma 120, Cb 100 and Cr 160 (8-bit codes), H.264 at 25 fps.
    std::string flatClip(const std::string& name)
    {
        const std::string path = dir + "/" + name;
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"color=c=black:s=160x90:r=25,format=yuv444p,"
            "geq=lum=120:cb=100:cr=160,format=yuv420p\" -frames:v 25 -c:v libx264 -qp 0 '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    // Polls the feed as the frame loop does until it shows a grain.
    static bool showsPicture(IngestFeed& feed, uint32_t& frame)
    {
        return waitFor([&] {
            feed.getFrame(frame++);
            return feed.status() == FeedRuntimeStatus::Live && feed.hasV210() && feed.v210Data() != nullptr;
        });
    }

    std::string dir;
};

TEST_F(IngestFeedTest, ShowsTheIngestedFlowAndRestartsAPublisherThatDies)
{
    const std::string clip = flatClip("flat.mp4");
    testing::internal::CaptureStderr();
    auto feed = std::make_unique<IngestFeed>(clip, 1, 64, 36, false, GRIDLUME_INGEST_BIN);
    uint32_t frame = 0;
    ASSERT_TRUE(showsPicture(*feed, frame)) << feed->lossReason();

    EXPECT_EQ(feed->displayName(), "flat.mp4");
    EXPECT_EQ(feed->flowId(), ingest::flowIdForInput(clip));
    EXPECT_EQ(feed->v210Width(), 160u);
    EXPECT_EQ(feed->v210Height(), 90u);
    EXPECT_NEAR(double(firstLuma(feed->v210Data())), 120.0 * 4, 8.0);
    EXPECT_EQ(feed->lossReason(), "");
    EXPECT_NE(feed->grainCommitTime(), 0u) << "the grain's commit time reaches the slot, for its latency";
    struct stat st {};
    ASSERT_EQ(::stat(feed->domain().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "nobody else may publish into the slot's domain";

    // A publisher that dies is started again, and the slot shows its picture once more.
    const pid_t first = feed->childPid();
    ASSERT_NE(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return feed->childStarts() >= 2 && feed->childPid() != 0; }));
    EXPECT_NE(feed->childPid(), first);
    EXPECT_TRUE(processGone(first)) << "the dead child was reaped";
    ASSERT_TRUE(showsPicture(*feed, frame)) << feed->lossReason();

    // The slot goes at once; its child and domain follow, the child reaped.
    const pid_t second = feed->childPid();
    const std::string domain = feed->domain();
    const auto before = std::chrono::steady_clock::now();
    feed.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the loop thread waits for no child";
    EXPECT_TRUE(waitFor([&] { return processGone(second); }, 10s));
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(domain); }, 10s)) << domain;
    testing::internal::GetCapturedStderr();
}

// An input the publisher cannot open: it ends, is started again after its back-off, and the slot's
// loss reason is its last line. A name that looks like an option is still the input.
TEST_F(IngestFeedTest, APublisherThatFailsIsRetriedWithItsLastLineAsTheReason)
{
    for (const std::string& input : {dir + "/missing.mp4", std::string("--loop")}) {
        SCOPED_TRACE(input);
        testing::internal::CaptureStderr();
        IngestFeed feed(input, 3, 64, 36, false, GRIDLUME_INGEST_BIN);
        uint32_t frame = 0;
        ASSERT_TRUE(waitFor([&] {
            feed.getFrame(frame++);
            return feed.childStarts() >= 2 && !feed.lossReason().empty() && feed.lossReason() != "no such flow";
        }));
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string reason = feed.lossReason();
        EXPECT_EQ(reason.rfind("gridlume-ingest: cannot open '" + input + "'", 0), 0u) << reason;
        EXPECT_NE(log.find("IngestFeed: feed 3: " + reason + "\n"), std::string::npos) << log;
        EXPECT_NE(feed.status(), FeedRuntimeStatus::Live);
    }
}

TEST(IngestFeed, AProgramThatCannotBeFoundLeavesTheSlotInError)
{
    // Not beside this test's executable, and PATH searched: empty, and with a relative entry only.
    const char* saved = std::getenv("PATH");
    const std::string path = saved != nullptr ? saved : "";
    for (const char* entries : {"", "tools:."}) {
        ::setenv("PATH", entries, 1);
        testing::internal::CaptureStderr();
        IngestFeed feed("cam.mp4", 2, 64, 36, false);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, "Feed 2: ingest: gridlume-ingest not found beside the viewer or on PATH\n");
        EXPECT_EQ(feed.status(), FeedRuntimeStatus::Error);
        EXPECT_EQ(feed.displayName(), "cam.mp4");
        EXPECT_EQ(feed.childStarts(), 0u);
    }
    ::setenv("PATH", path.c_str(), 1);
}

} // namespace

#endif // GRIDLUME_INGEST_BIN
