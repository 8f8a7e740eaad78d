// ThreadCpu: per-thread CPU use of this process over a logging period, from /proc/self/task.
//
// A sample maps each readable thread to its user plus system clock ticks; the THREADCPU line compares
// two samples. Every problem (no task directory, a thread that ended mid-scan, a file that does not
// parse) shrinks the sample instead of failing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

struct ThreadCpuSample {
    uint64_t ticks = 0; // user plus system time, in clock ticks
    std::string name;   // the kernel's command name of the thread
};

using ThreadCpuSamples = std::map<int, ThreadCpuSample>; // by thread id, increasing

struct ThreadCpuReport {
    double percent = 0.0;
    int tid = 0;
    std::string name;
};

inline constexpr double ThreadCpuReportThresholdPercent = 0.1;
inline constexpr size_t ThreadCpuMaxReported = 6;

// One sample per readable thread of the process.
ThreadCpuSamples collectThreadCpuSamples();
// The same over any directory laid out like /proc/<pid>/task.
ThreadCpuSamples collectThreadCpuSamples(const std::filesystem::path& taskDir);

// Parses one task stat file into sample; on false, sample must not be used. tid is informational.
bool readThreadCpuStat(const std::filesystem::path& statPath, int tid, ThreadCpuSample& sample);
// The same on the file's first line.
bool parseThreadCpuStatLine(const std::string& line, ThreadCpuSample& sample);

// The THREADCPU line between two samples; nothing when the tick rate or the period is not positive.
// 100 percent is one processor busy for the whole period.
std::optional<std::string> formatThreadCpuLine(const ThreadCpuSamples& previous, const ThreadCpuSamples& current,
                                               double elapsedSeconds, long ticksPerSecond);
// Writes that line to standard output with the system's clock-tick rate.
void printThreadCpuPerf(const ThreadCpuSamples& previous, const ThreadCpuSamples& current, double elapsedSeconds);
