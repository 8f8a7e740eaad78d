// Hostile publishers and closed streams against the running viewer: it lives through each, shows the
// damage on the slot and comes back live once an honest publisher returns. The attacks are made by
// gridlume-flow-attack on the files gridlume-testsrc publishes.
#include "E2eSupport.h"
#include "FlowSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string Flow = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";

class HostileFlowTest : public LiveFixture {
protected:
    std::string flowFile() const { return m_domain.path() + "/" + Flow + ".mxl-flow"; }

    // Runs one attack to its end; true when it could be made.
    bool attack(const std::vector<std::string>& args) {
        std::vector<std::string> argv{GRIDLUME_FLOW_ATTACK};
        argv.insert(argv.end(), args.begin(), args.end());
        Process attacker(argv, "", "");
        return attacker.waitExit(60s) == 0;
    }

    // Inode of the flow file, 0 when there is none.
    ino_t flowInode() const {
        struct stat st {};
        return ::stat(flowFile().c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Returns once the new source's file has taken the place of whatever was there.
    void startPublishing() {
        const ino_t previous = flowInode();
        startSource(Flow, "1280x720", "50/1");
        ASSERT_TRUE(waitUntil([&] { return flowInode() != 0 && flowInode() != previous; }, 30s)) << m_source->err();
    }

    // An honest publisher takes the flow over from whatever is left of the last one.
    void republish() {
        if (m_source) {
            kill(m_source->pid(), SIGKILL);
            m_source->waitExit(20s);
            m_source.reset();
        }
        startPublishing();
    }

    bool slotLive(int slot) {
        const size_t mark = feedPerfCount();
        return waitForFeedPerf(mark, [&](const std::string& l) { return uploadsWithStatus(l, slot, "live") > 0; }, 60s);
    }

    bool slotReconnecting(int slot) {
        const size_t mark = feedPerfCount();
        return waitForFeedPerf(mark, [&](const std::string& l) { return uploadsWithStatus(l, slot, "reconnecting") >= 0; },
                               60s);
    }

    void stopViewer() {
        ASSERT_FALSE(m_viewer->exited()) << describe();
        kill(m_viewer->pid(), SIGINT);
        EXPECT_EQ(m_viewer->waitExit(60s), 0) << describe();
    }
};

// A writer that cuts its file to nothing for a millisecond, over and over, under a viewer reading it.
TEST_F(HostileFlowTest, AFileCutAndRegrownInALoopDamagesTheSlotNotTheViewer) {
    startPublishing();
    startViewer({"--fps-cap", "30", "--perf", "--domain", "0", m_domain.path(), "--flow", "0", Flow, "smpte"});
    ASSERT_TRUE(slotLive(1)) << describe();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(attack({"truncate", flowFile(), "2000"})) << round;
        ASSERT_FALSE(m_viewer->exited()) << "round " << round << describe();
        ASSERT_TRUE(slotReconnecting(1)) << describe();
        republish();
        ASSERT_TRUE(slotLive(1)) << "round " << round << describe();
    }
    EXPECT_NE(m_viewer->err().find("damaged flow file"), std::string::npos) << describe();
    stopViewer();
}

// The head index of the file is not trusted: a head at the end of the index range, or 37 s ahead of
// the clock, is damage, and an honest publisher replacing the flow brings the slot back.
TEST_F(HostileFlowTest, AHeadIndexBeyondTheClockIsShownAsDamageAndRecovers) {
    const std::vector<std::vector<std::string>> lies = {{"head", "18446744073709551614"}, {"ahead", "1850"}};
    for (const auto& lie : lies) {
        SCOPED_TRACE(lie[1]);
        republish();
        kill(m_source->pid(), SIGSTOP); // its next grain would not move the head back anyway
        ASSERT_TRUE(attack({lie[0], flowFile(), lie[1]}));
        startViewer({"--fps-cap", "30", "--perf", "--domain", "0", m_domain.path(), "--flow", "0", Flow, "smpte"});
        ASSERT_TRUE(waitUntil([&] { return m_viewer->err().find("damaged flow file (head index ") != std::string::npos; },
                              60s))
            << describe();
        ASSERT_TRUE(slotReconnecting(1)) << describe();
        kill(m_source->pid(), SIGCONT);
        republish();
        ASSERT_TRUE(slotLive(1)) << describe();
        stopViewer();
    }
}

// A name is text: escape sequences, bells and line breaks from a publisher never reach the log raw.
TEST_F(HostileFlowTest, ControlCharactersInAFlowNameNeverReachTheLog) {
    startSource(Flow, "1280x720", "50/1", "bars", "Cam\x1b[31m\x07\n3: FAKE-LABEL");
    startViewer({"--verbose", "--fps-cap", "30", "--perf", "--domain", "0", m_domain.path(), "--flow", "0", Flow});
    ASSERT_TRUE(slotLive(1)) << describe();
    const std::string err = m_viewer->err();
    // The library stores the ESC and BEL escaped, the newline as \n: only the newline comes back as
    // a control character, and it is shown as '?'.
    EXPECT_NE(err.find("MxlSdkFeed: flow name: Camu001b[31mu0007?3: FAKE-LABEL\n"), std::string::npos) << describe();
    EXPECT_EQ(err.find_first_of("\x1b\x07"), std::string::npos) << describe();
    stopViewer();
}

// A budget of 1 MiB holds a small flow's grains but not a 1280x720 one's: that slot says so and
// the small one plays.
TEST_F(HostileFlowTest, AFlowBeyondTheMemoryBudgetIsNotOpened) {
    const std::string small = "0c9e44a6-7d3f-4e0b-9a51-3b1f1c2d8e70";
    startPublishing();
    Process smallSource({GRIDLUME_TESTSRC, "--domain", m_domain.path(), "--flow", small, "--size", "192x8", "--rate",
                         "50/1"},
                        "", "");
    startViewer({"--memory-budget", "1", "--fps-cap", "30", "--perf", "--domain", "0", m_domain.path(), "--flow", "0",
                 Flow, "--domain", "1", m_domain.path(), "--flow", "1", small});
    ASSERT_TRUE(slotLive(2)) << describe();
    ASSERT_TRUE(slotReconnecting(1)) << describe();
    EXPECT_EQ(Process::count(m_viewer->err(), "MxlSdkFeed: flow " + Flow + ": over memory budget\n"), 1u) << describe();
    stopViewer();
}

TEST_F(HostileFlowTest, AMalformedFlowIdEndsStartUpWithStatusOne) {
    startViewer({"--flow", "0", "../5fbec3b1-1b0f-417d-9059-8b94a47197ed"}, GRIDLUME_BUILD_DIR, false);
    EXPECT_EQ(m_viewer->waitExit(30s), 1);
    EXPECT_EQ(m_viewer->err(), "--flow uuid must be a UUID (8-4-4-4-12 hex digits)\n");
    const std::string config = m_tempDir + "/bad.json";
    std::ofstream(config) << R"({"feeds": [{"flowId": "not-a-flow"}]})";
    startViewer({"--config", config}, GRIDLUME_BUILD_DIR, false);
    EXPECT_EQ(m_viewer->waitExit(30s), 1);
    EXPECT_EQ(m_viewer->err(), "--config " + config + ": flowId must be a UUID (8-4-4-4-12 hex digits)\n");
}

// Write system calls the process has made so far (its /proc io record).
long writeCalls(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        long value = 0;
        io >> value;
        if (key == "syscw:") {
            return value;
        }
    }
    return -1;
}

// `gridlume | head -2`, and a log collector that went away with stderr closed: logging ends, the
// viewer goes on and stops normally.
TEST_F(HostileFlowTest, ClosedStandardStreamsEndTheLoggingNotTheViewer) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t viewer = fork();
    if (viewer == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        close(STDERR_FILENO);
        setenv("DISPLAY", m_x->display().c_str(), 1);
        execl(GRIDLUME_EXECUTABLE, GRIDLUME_EXECUTABLE, "--fps-cap", "30", "--verbose", "smpte",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // Read until the first FPS line, as `head` would, then go away.
    std::string text;
    char buffer[4096];
    for (ssize_t n; text.find("FPS: ") == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    ASSERT_NE(text.find("FPS: "), std::string::npos) << text;
    // Three more writes into the closed pipe (an FPS line a second).
    const long before = writeCalls(viewer);
    const bool wrote = waitUntil([&] { return writeCalls(viewer) >= before + 3; }, 30s);
    int status = 0;
    const bool alive = waitpid(viewer, &status, WNOHANG) == 0;
    kill(viewer, SIGINT);
    if (alive) {
        waitUntil([&] { return waitpid(viewer, &status, WNOHANG) == viewer; }, 60s);
    }
    EXPECT_TRUE(wrote);
    ASSERT_TRUE(alive) << "ended with status " << status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// `gridlume --perf | slow-consumer` whose consumer has stopped reading, its pipe full from the
// start: the lines wait in a queue or are dropped, the wall is drawn all the same, SIGINT ends the
// run as usual and the lines that were lost are counted on stderr.
TEST_F(HostileFlowTest, AStdoutNobodyReadsNeitherStallsTheLoopNorHoldsOffSignals) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
    const std::string block(4096, 'f');
    while (write(out[1], block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0); // the viewer's end blocks, as a shell's pipe does
    const std::string errPath = m_tempDir + "/viewer.err";
    const pid_t viewer = fork();
    if (viewer == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, STDERR_FILENO);
        setenv("DISPLAY", m_x->display().c_str(), 1);
        execl(GRIDLUME_EXECUTABLE, GRIDLUME_EXECUTABLE, "--perf", "--verbose", "--grid", "1x1", "smpte",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    const Box pic = pictureBox(tileBox(0, 1, 1, ScreenWidth, ScreenHeight));
    const bool drawn = screenshotWhen([&](const Screenshot& s) { return showsBars(s, pic); }).has_value();
    int status = 0;
    const bool alive = waitpid(viewer, &status, WNOHANG) == 0;
    kill(viewer, SIGINT);
    const bool ended = alive && waitUntil([&] { return waitpid(viewer, &status, WNOHANG) == viewer; }, 30s);
    if (alive && !ended) {
        kill(viewer, SIGKILL);
        waitpid(viewer, &status, 0);
    }
    close(out[0]);
    std::ifstream errFile(errPath);
    const std::string err((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(drawn) << "no wall on the screen\n" << err;
    ASSERT_TRUE(alive) << "ended with status " << status << "\n" << err;
    ASSERT_TRUE(ended) << "SIGINT did not end the run\n" << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    EXPECT_NE(err.find("LOG dropped="), std::string::npos) << err;
}

}  // namespace
