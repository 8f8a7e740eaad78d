// The event log writer: lines appended in order and flushed, a start-up error for a path it cannot
// open, and a reader that never drains costing dropped lines, never a blocked caller or exit.
#include "app/monitor/EventLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "gridlume-events-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        mPath = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    std::string file(const char* name) const { return (mPath / name).string(); }

private:
    std::filesystem::path mPath;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string numbered(size_t i) {
    return "{\"line\":" + std::to_string(i) + ",\"pad\":\"" + std::string(100, 'x') + "\"}";
}

// Waits until the writer has dealt with count lines, written or dropped.
bool settled(const EventLog& log, uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.written() + log.dropped() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What an earlier run left: a last line it could not end (a full disk, a crash) is ended first.
TEST(EventLog, AppendsLinesInOrder) {
    const std::pair<std::string, std::string> earlierRuns[] = {
        {"", ""}, {"earlier run\n", "earlier run\n"}, {"earlier run\n{\"torn", "earlier run\n{\"torn\n"}, {"x", "x\n"}};
    for (const auto& [earlier, kept] : earlierRuns) {
    ScratchDir dir;
    const std::string path = dir.file("events.jsonl");
    std::ofstream(path) << earlier;
    std::string error;
    std::unique_ptr<EventLog> log = EventLog::open(path, error);
    ASSERT_NE(log, nullptr) << error;
    std::string expected = kept;
    for (size_t i = 0; i < 200; ++i) {
        EXPECT_TRUE(log->push(numbered(i)));
        expected += numbered(i) + "\n";
    }
    log->close();
    EXPECT_EQ(log->written(), 200u);
    EXPECT_EQ(log->dropped(), 0u);
    EXPECT_FALSE(log->push("after close"));
    EXPECT_EQ(log->dropped(), 1u);
    EXPECT_EQ(readAll(path), expected);
    EXPECT_EQ(formatEventLogSummary(log->written(), log->dropped()), "EVENTS written=200 dropped=1");
    }
}

TEST(EventLog, DashIsStandardOutputLeftOpen) {
    testing::internal::CaptureStdout();
    std::string error;
    std::unique_ptr<EventLog> log = EventLog::open("-", error);
    ASSERT_NE(log, nullptr) << error;
    log->push("{\"a\":1}");
    log->push("{\"b\":2}");
    log->close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST(EventLog, PathsThatCannotBeOpenedAreAStartUpError) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.file("missing/events.jsonl"), "--events " + dir.file("missing/events.jsonl") + ": No such file or directory"},
        {dir.file(""), "--events " + dir.file("") + ": Is a directory"},
        {"", "--events : No such file or directory"},
        // Nobody reads the FIFO yet: refusing beats waiting for a reader forever at start-up.
        {fifo, "--events " + fifo + ": No such device or address"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(EventLog::open(c.path, error), nullptr) << c.path;
        EXPECT_EQ(error, c.error);
    }
}

// A reader that holds the pipe open but never reads, and a pipe already full: every line waits in the
// queue or is dropped and counted at once, and closing gives up after its drain time.
TEST(EventLog, AFullPipeNobodyDrainsDropsLinesWithoutBlocking) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(filler, block.data(), block.size())) > 0;) {
        filled += static_cast<size_t>(n);
    }
    ASSERT_EQ(errno, EAGAIN);

    std::string error;
    std::unique_ptr<EventLog> log = EventLog::open(fifo, error, 64);
    ASSERT_NE(log, nullptr) << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    constexpr size_t Lines = 2000;
    size_t accepted = 0;
    for (size_t i = 0; i < Lines; ++i) {
        accepted += log->push(numbered(i)) ? 1 : 0;
    }
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "push waited for the reader";
    EXPECT_LE(accepted, 65u); // the queue, and the one line the writer holds
    EXPECT_EQ(log->dropped(), Lines - accepted);
    log->close(50);
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "close waited for the reader";
    EXPECT_EQ(log->written(), 0u);
    EXPECT_EQ(log->dropped(), Lines);

    // Nothing but the filler reached the pipe: no line, and no piece of one.
    size_t got = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, filled);
    ::close(filler);
    ::close(reader);
}

TEST(EventLog, AReaderThatGoesAwayCostsLinesNotTheProcess) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string error;
    std::unique_ptr<EventLog> log = EventLog::open(fifo, error);
    ASSERT_NE(log, nullptr) << error;
    ::close(reader);
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < 10; ++i) {
        log->push(numbered(i));
    }
    log->close();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log->written(), 0u);
    EXPECT_EQ(log->dropped(), 10u);
    EXPECT_EQ(err, "EventLog: write failed path=" + fifo + " error=Broken pipe\n");
}

// A reader that leaves and another that comes: the lines in between are dropped, and logging goes
// on for the new reader instead of stopping for the rest of the run.
TEST(EventLog, AFifoIsOpenedAgainWhenANewReaderComes) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string error;
    std::unique_ptr<EventLog> log = EventLog::open(fifo, error);
    ASSERT_NE(log, nullptr) << error;
    auto readLines = [&] {
        char buffer[4096];
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    log->push("first");
    ASSERT_TRUE(settled(*log, 1));
    EXPECT_EQ(readLines(), "first\n");

    ::close(reader);
    testing::internal::CaptureStderr();
    log->push("nobody reads this");
    ASSERT_TRUE(settled(*log, 2));
    log->push("nor this");
    ASSERT_TRUE(settled(*log, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "EventLog: write failed path=" + fifo + " error=Broken pipe\n");

    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    log->push("second");
    ASSERT_TRUE(settled(*log, 4));
    EXPECT_EQ(readLines(), "second\n");
    log->close();
    EXPECT_EQ(log->written(), 2u);
    EXPECT_EQ(log->dropped(), 2u);
    ::close(reader);
}

// A disk that fills (here the file-size limit, which fails writes as a full disk does, and which the
// test can lift again): the line that does not fit is cut off whole, and once there is room the
// next lines are written.
TEST(EventLog, AFullDiskCostsWholeLinesAndWritingResumes) {
    ScratchDir dir;
    const std::string path = dir.file("events.jsonl");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const size_t lineBytes = numbered(0).size() + 1;
        const rlimit full{static_cast<rlim_t>(2 * lineBytes + lineBytes / 2), RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &full);
        std::string error;
        std::unique_ptr<EventLog> log = EventLog::open(path, error);
        if (!log) {
            ::_exit(10);
        }
        for (size_t i = 0; i < 4; ++i) {
            log->push(numbered(i));
        }
        if (!settled(*log, 4)) {
            ::_exit(11);
        }
        const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &room);
        log->push(numbered(4));
        log->close();
        ::_exit(log->written() == 3 && log->dropped() == 2 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not opened, 11: writer stuck, 12: wrong counts";
    EXPECT_EQ(readAll(path), numbered(0) + "\n" + numbered(1) + "\n" + numbered(4) + "\n");
}

// A symlink another user planted in a world-writable sticky directory is refused at start-up; the
// user's own link there is followed.
TEST(EventLog, APlantedSymlinkInASharedDirectoryIsRefused) {
    ScratchDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), S_ISVTX | 0777), 0);
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "precious\n";
    const std::string link = shared + "/events.jsonl";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    std::string error;
    std::unique_ptr<EventLog> own = EventLog::open(link, error);
    ASSERT_NE(own, nullptr) << error;
    own->close();

    if (::geteuid() != 0 || ::lchown(link.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "making a link another user owns needs root";
    }
    EXPECT_EQ(EventLog::open(link, error), nullptr);
    EXPECT_EQ(error, "--events " + link + ": a symlink owned by another user in a world-writable sticky directory");
    EXPECT_EQ(readAll(victim), "precious\n");
}

} // namespace
