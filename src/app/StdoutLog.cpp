#include "app/StdoutLog.h"

#include "app/monitor/EventLog.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>

namespace {

constexpr size_t QueueCapacity = 4096; // lines: a few seconds of --perf output with every slot busy

std::unique_ptr<EventLog> g_log; // set and cleared by the main thread alone, while no other prints

// std::cout's buffer while the log runs: each thread gathers its own line, so lines printed from
// several threads at once stay whole, and a complete line goes to the queue.
class LineQueueBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::string& line = pending();
        for (std::streamsize i = 0; i < count; ++i) {
            if (text[i] != '\n') {
                line.push_back(text[i]);
                continue;
            }
            g_log->push(std::move(line));
            line.clear();
        }
        return count;
    }

private:
    static std::string& pending() {
        thread_local std::string line;
        return line;
    }
};

LineQueueBuffer g_buffer;
std::streambuf* g_previousBuffer = nullptr;

} // namespace

void startStdoutLog() {
    if (g_log) {
        return;
    }
    std::cout.flush();
    g_log = EventLog::openStandardOutput(QueueCapacity);
    g_previousBuffer = std::cout.rdbuf(&g_buffer);
}

void stopStdoutLog(uint32_t drainMs) {
    if (!g_log) {
        return;
    }
    std::cout.rdbuf(g_previousBuffer);
    g_log->close(drainMs);
    const uint64_t dropped = g_log->dropped();
    g_log.reset();
    if (dropped > 0) {
        std::cerr << formatStdoutLogSummary(dropped) << std::endl;
    }
}

std::string formatStdoutLogSummary(uint64_t dropped) {
    return "LOG dropped=" + std::to_string(dropped);
}
