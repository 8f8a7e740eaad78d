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
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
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

TEST(EventLog, AppendsLinesInOrder) {
    ScratchDir dir;
    const std::string path = dir.file("events.jsonl");
    {
        std::ofstream earlier(path);
        earlier << "earlier run\n";
    }
    std::string error;
    std::unique_ptr<EventLog> log = EventLog::open(path, error);
    ASSERT_NE(log, nullptr) << error;
    std::string expected = "earlier run\n";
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

} // namespace
