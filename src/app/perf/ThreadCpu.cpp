// ThreadCpu: /proc task stat parsing and the THREADCPU line.
#include "app/perf/ThreadCpu.h"

#include "app/perf/PerfLog.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// Whole-token unsigned decimal: no sign, no trailing characters.
bool parseU64(std::string_view text, uint64_t& value)
{
    const char* end = text.data() + text.size();
    // A number past 64 bits fails through ec, and "12x" fails because ptr stops at the x.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && ptr == end && !text.empty();
}

// Next blank-separated field of text starting at pos; empty at the end of the text.
std::string_view nextField(std::string_view text, size_t& pos)
{
    // A run of blanks counts as one separator, and pos ends just behind the field, so repeated
    // calls walk along the line.
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    const size_t start = pos;
    while (pos < text.size() && text[pos] != ' ') {
        ++pos;
    }
    return text.substr(start, pos - start);
}

} // namespace

bool parseThreadCpuStatLine(const std::string& line, ThreadCpuSample& sample)
{
    // The command name may itself hold blanks and parentheses; the numeric fields after it cannot,
    // so the name ends at the last ") ".
    const size_t lparen = line.find('(');
    const size_t rparen = line.rfind(") ");
    // Without this check a missing or misplaced parenthesis would make the name's length below
    // wrap around.
    if (lparen == std::string::npos || rparen == std::string::npos || lparen >= rparen) {
        return false;
    }
    const std::string_view rest = std::string_view(line).substr(rparen + 2);
    size_t pos = 0;
    // The state is a single letter; an empty or longer field means the line is not laid out as
    // expected.
    if (nextField(rest, pos).size() != 1) { // the thread state
        return false;
    }
    // Ten fields lie between the state and the user time; their values do not matter, but each
    // must be present or the count is off.
    for (int skipped = 0; skipped < 10; ++skipped) {
        if (nextField(rest, pos).empty()) {
            return false;
        }
    }
    uint64_t utime = 0;
    uint64_t stime = 0;
    // Both numbers must parse before sample is touched, so a false return leaves it as it was. A
    // line that ends early yields an empty field, which parseU64 refuses.
    if (!parseU64(nextField(rest, pos), utime) || !parseU64(nextField(rest, pos), stime)) {
        return false;
    }
    // For "7 (a) b) S ..." lparen is 2 and rparen is 7, so four characters from index 3 give the
    // name "a) b".
    sample.name = line.substr(lparen + 1, rparen - lparen - 1);
    sample.ticks = utime + stime;
    return true;
}

bool readThreadCpuStat(const std::filesystem::path& statPath, int /*tid*/, ThreadCpuSample& sample)
{
    std::ifstream file(statPath);
    if (!file) {
        return false;
    }
    std::string line;
    if (!std::getline(file, line)) {
        return false;
    }
    return parseThreadCpuStatLine(line, sample);
}

ThreadCpuSamples collectThreadCpuSamples(const std::filesystem::path& taskDir)
{
    ThreadCpuSamples samples;
    std::error_code ec;
    std::filesystem::directory_iterator it(taskDir, ec);
    // A directory that cannot be opened sets ec and skips the loop; an error while advancing ends
    // it and keeps the samples gathered so far.
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string tidText = it->path().filename().string();
        int tid = 0;
        const char* last = tidText.data() + tidText.size();
        const auto [ptr, convError] = std::from_chars(tidText.data(), last, tid);
        if (convError != std::errc{} || ptr != last || tidText.empty()) {
            continue;
        }
        ThreadCpuSample sample;
        // A thread can end between the listing and this read; it is then left out.
        if (readThreadCpuStat(it->path() / "stat", tid, sample)) {
            samples[tid] = std::move(sample);
        }
    }
    return samples;
}

ThreadCpuSamples collectThreadCpuSamples()
{
    return collectThreadCpuSamples("/proc/self/task");
}

std::optional<std::string> formatThreadCpuLine(const ThreadCpuSamples& previous, const ThreadCpuSamples& current,
                                               double elapsedSeconds, long ticksPerSecond)
{
    // The negated comparison also turns away a NaN period.
    if (ticksPerSecond <= 0 || !(elapsedSeconds > 0.0)) {
        return std::nullopt;
    }
    // The ticks one fully busy processor would use: at 100 ticks per second over 5 seconds that is
    // 500, so a thread that used 50 shows 10 percent.
    const double tickBudget = static_cast<double>(ticksPerSecond) * elapsedSeconds;
    double totalPercent = 0.0;
    std::vector<ThreadCpuReport> reports;
    for (const auto& [tid, sample] : current) {
        const auto before = previous.find(tid);
        // A new thread has no baseline yet; a counter that went down belongs to a reused thread id.
        if (before == previous.end() || sample.ticks < before->second.ticks) {
            continue;
        }
        // The subtraction is unsigned and relies on the check above to keep it from wrapping.
        const double percent = static_cast<double>(sample.ticks - before->second.ticks) * 100.0 / tickBudget;
        // Added before the threshold test, so the total also covers threads too idle to be listed.
        totalPercent += percent;
        if (percent >= ThreadCpuReportThresholdPercent) {
            reports.push_back({percent, tid, sample.name});
        }
    }
    // Busiest first, so that the cut to ThreadCpuMaxReported drops the least busy ones.
    std::sort(reports.begin(), reports.end(),
              [](const ThreadCpuReport& a, const ThreadCpuReport& b) { return a.percent > b.percent; });

    std::ostringstream out;
    out << "THREADCPU total=" << totalPercent << "%";
    const size_t listed = std::min(reports.size(), ThreadCpuMaxReported);
    for (size_t i = 0; i < listed; ++i) {
        out << " tid=" << reports[i].tid << "(" << reports[i].name << ")=" << reports[i].percent << "%";
    }
    return out.str();
}

void printThreadCpuPerf(const ThreadCpuSamples& previous, const ThreadCpuSamples& current, double elapsedSeconds)
{
    // If sysconf fails it returns -1, which the formatter answers with no line at all.
    if (const auto line = formatThreadCpuLine(previous, current, elapsedSeconds, sysconf(_SC_CLK_TCK))) {
        writeLogLine(*line);
    }
}
