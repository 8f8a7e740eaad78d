/*
 * Checks the per-thread CPU measurement from input to output: stat lines become a name and a tick
 * count, a task directory becomes samples by thread id, and two sets of samples become one
 * THREADCPU line. statLine builds well-formed lines for the parser, file and directory tests, and
 * its default counters add up to 38 ticks. The file tests work in a temporary directory laid out
 * like a process's task directory, while one test reads the running process itself. The report
 * tests build their samples by hand and touch no files.
 */
#include "app/perf/ThreadCpu.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Everything after the command name up to stime: state, ten skipped fields, utime, stime, and a tail.
std::string statLine(const std::string& comm, const std::string& utime = "25", const std::string& stime = "13")
{
    return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194304 100 0 0 0 " + utime + " " + stime
        + " 0 0 20 0 1 0 123 456 789";
}

TEST(ThreadCpu, ParsesStatLines)
{
    struct Case {
        const char* what;
        std::string line;
        bool ok;
        std::string name;
        uint64_t ticks;
    };
    // The name ends at the last closing parenthesis, since a thread's name may itself hold blanks
    // and parentheses: stopping at the first would read "a) b)" as "a". The ticks are the sum of
    // the two counters, 25 + 13 = 38 by default and 3 + 4 = 7 in the hand-written line.
    // 18446744073709551615 is the largest 64-bit value and is taken; one more is refused.
    const std::vector<Case> cases = {
        {"plain", statLine("gridlume"), true, "gridlume", 38},
        {"blanks and parentheses in the name", statLine("my (odd) name"), true, "my (odd) name", 38},
        {"name ending in a parenthesis", statLine("a) b)"), true, "a) b)", 38},
        {"empty name", statLine(""), true, "", 38},
        {"largest counters", statLine("t", "18446744073709551615", "0"), true, "t", UINT64_MAX},
        {"no trailing fields after stime", "7 (t) R 1 2 3 4 5 6 7 8 9 10 3 4", true, "t", 7},
        {"truncated before stime", "7 (t) R 1 2 3 4 5 6 7 8 9 10 3", false, "", 0},
        {"truncated after the name", "7 (t) S", false, "", 0},
        {"truncated inside the name", "7 (gridl", false, "", 0},
        {"no blank after the name", "7 (t)", false, "", 0},
        {"empty", "", false, "", 0},
        {"garbage", "hello world", false, "", 0},
        {"parentheses reversed", "7 ) S 1 2 3 4 5 6 7 8 9 10 3 4 (", false, "", 0},
        {"negative counter", statLine("t", "-5"), false, "", 0},
        {"counter not a number", statLine("t", "12a"), false, "", 0},
        {"counter out of range", statLine("t", "18446744073709551616"), false, "", 0},
        {"state longer than one character", "7 (t) SX 1 2 3 4 5 6 7 8 9 10 3 4", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sample for each case keeps values of an earlier line from passing for this one's.
        ThreadCpuSample sample;
        ASSERT_EQ(parseThreadCpuStatLine(c.line, sample), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(sample.name, c.name);
            EXPECT_EQ(sample.ticks, c.ticks);
        }
    }
}

class ThreadCpuFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes running side by side out of each other's
        // files.
        dir = fs::path(testing::TempDir()) / ("threadcpu-" + std::to_string(getpid()));
        // Entries left by an earlier process with the same id would be collected too; removing a
        // directory that does not exist is no error.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeStat(const std::string& entry, const std::string& content)
    {
        fs::create_directories(dir / entry);
        // The temporary stream is closed at the end of the statement, so the content is on file
        // before a test reads it.
        std::ofstream(dir / entry / "stat") << content;
    }

    fs::path dir;
};

TEST_F(ThreadCpuFiles, ReadsTheFirstLineOfAStatFile)
{
    // The second line has a closing parenthesis of its own: a search for the last one over the
    // whole file would carry the name into it.
    writeStat("10", statLine("worker") + "\nsecond line (ignored) S\n");
    writeStat("11", "");
    ThreadCpuSample sample;
    ASSERT_TRUE(readThreadCpuStat(dir / "10" / "stat", 10, sample));
    EXPECT_EQ(sample.name, "worker");
    EXPECT_EQ(sample.ticks, 38u);
    // The sample still holds "worker" from the read above, so the return value alone tells the
    // failure.
    EXPECT_FALSE(readThreadCpuStat(dir / "11" / "stat", 11, sample));
    EXPECT_FALSE(readThreadCpuStat(dir / "12" / "stat", 12, sample)); // a thread that has ended
}

TEST_F(ThreadCpuFiles, CollectsOnlyNumberedEntriesWithAReadableStat)
{
    writeStat("100", statLine("main", "5", "5"));
    writeStat("7", statLine("helper", "1", "2"));
    writeStat("101", "garbage");
    writeStat("abc", statLine("named"));
    writeStat("12x", statLine("suffixed"));
    // 99999999999 is above 2147483647, the largest 32-bit int, and must be left out rather than
    // wrapped to some other id. "12x" likewise must not be cut down to 12.
    writeStat("99999999999", statLine("too big for an int"));
    fs::create_directories(dir / "102"); // no stat file
    const ThreadCpuSamples samples = collectThreadCpuSamples(dir);
    ASSERT_EQ(samples.size(), 2u);
    // Samples are ordered by the number, not by the text or the order of writing: as text "100"
    // would come before "7".
    EXPECT_EQ(samples.begin()->first, 7);
    EXPECT_EQ(samples.at(7).name, "helper");
    EXPECT_EQ(samples.at(7).ticks, 3u);
    EXPECT_EQ(samples.at(100).ticks, 10u);

    EXPECT_TRUE(collectThreadCpuSamples(dir / "missing").empty());
}

TEST(ThreadCpu, SamplesThisProcess)
{
    const ThreadCpuSamples samples = collectThreadCpuSamples();
    ASSERT_FALSE(samples.empty());
    // The task directory names threads by the kernel's id, which is what this call returns; a
    // pthread_t would not match.
    const int tid = static_cast<int>(syscall(SYS_gettid));
    ASSERT_TRUE(samples.count(tid)) << "no sample for the calling thread " << tid;
    // The ticks are not checked, as a process this young may have used less than one.
    EXPECT_FALSE(samples.at(tid).name.empty());
}

ThreadCpuSamples samplesOf(std::vector<std::tuple<int, uint64_t, std::string>> entries)
{
    ThreadCpuSamples out;
    for (auto& [tid, ticks, name] : entries) {
        // The braces fill the sample by position, ticks before name, so this depends on the order
        // of its fields.
        out[tid] = {ticks, name};
    }
    return out;
}

TEST(ThreadCpu, ReportBetweenTwoSamples)
{
    struct Case {
        const char* what;
        ThreadCpuSamples previous;
        ThreadCpuSamples current;
        double elapsedSeconds;
        long ticksPerSecond;
        std::optional<std::string> line;
    };
    // A share is the tick difference over elapsed seconds times tick rate: 1389 - 1000 = 389 ticks
    // of 1000 are 38.9%, and 25 ticks in half a second at 100 per second are 50%. A count that
    // went down, 50 to 10, means the id now belongs to another thread.
    const std::vector<Case> cases = {
        {"busiest first",
         samplesOf({{4250, 100, "worker"}, {4242, 1000, "gridlume"}}),
         samplesOf({{4250, 124, "worker"}, {4242, 1389, "gridlume"}}), 1.0, 1000,
         "THREADCPU total=41.3% tid=4242(gridlume)=38.9% tid=4250(worker)=2.4%"},
        {"0.05 percent counts in the total only, 0.1 percent is listed",
         samplesOf({{1, 0, "a"}, {2, 0, "b"}}), samplesOf({{1, 1, "a"}, {2, 2, "b"}}), 2.0, 1000,
         "THREADCPU total=0.15% tid=2(b)=0.1%"},
        {"new, ended and reused threads contribute nothing",
         samplesOf({{1, 50, "reused"}, {2, 10, "ended"}}), samplesOf({{1, 10, "reused"}, {3, 90, "new"}}), 1.0, 100,
         "THREADCPU total=0%"},
        {"the name as it is now", samplesOf({{5, 0, "old"}}), samplesOf({{5, 50, "my (odd) name"}}), 1.0, 100,
         "THREADCPU total=50% tid=5(my (odd) name)=50%"},
        {"no task directory", {}, {}, 1.0, 100, "THREADCPU total=0%"},
        {"half a second", samplesOf({{9, 0, "t"}}), samplesOf({{9, 25, "t"}}), 0.5, 100,
         "THREADCPU total=50% tid=9(t)=50%"},
        {"zero period", samplesOf({{9, 0, "t"}}), samplesOf({{9, 25, "t"}}), 0.0, 100, std::nullopt},
        {"negative period", {}, {}, -1.0, 100, std::nullopt},
        {"no tick rate", {}, {}, 1.0, 0, std::nullopt},
        {"negative tick rate", {}, {}, 1.0, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(formatThreadCpuLine(c.previous, c.current, c.elapsedSeconds, c.ticksPerSecond), c.line);
    }
}

TEST(ThreadCpu, ListsTheSixBusiestOfEightThreads)
{
    ThreadCpuSamples previous;
    ThreadCpuSamples current;
    // At 100 ticks per second over one second a tick is one percent. The total of 360% includes
    // tids 3 and 5, whose 10% and 20% are not listed; the six listed make 330%.
    const std::vector<uint64_t> busy = {30, 80, 10, 70, 20, 60, 50, 40}; // by tid 1..8
    for (int i = 0; i < 8; ++i) {
        previous[i + 1] = {0, "t" + std::to_string(i + 1)};
        current[i + 1] = {busy[i], "t" + std::to_string(i + 1)};
    }
    EXPECT_EQ(formatThreadCpuLine(previous, current, 1.0, 100),
              "THREADCPU total=360% tid=2(t2)=80% tid=4(t4)=70% tid=6(t6)=60% tid=7(t7)=50% tid=8(t8)=40% "
              "tid=1(t1)=30%");
}

TEST(ThreadCpu, PrintWritesOneLineOrNothing)
{
    // The same samples on both sides give a difference of zero, so the expected line holds
    // whatever the system's tick rate is.
    const ThreadCpuSamples samples = samplesOf({{1, 0, "t"}});
    testing::internal::CaptureStdout();
    printThreadCpuPerf(samples, samples, 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "THREADCPU total=0%\n");
    testing::internal::CaptureStdout();
    printThreadCpuPerf(samples, samples, 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
