// Shared by the window tests that publish flows: a private domain under /dev/shm, a fixture with a
// test source publishing into it, and the readers of the viewer's FEEDPERF lines.
#pragma once

#include "E2eSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

inline std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Upload count of slot (1-based) in a FEEDPERF line whose status for it is status; -1 otherwise.
inline long uploadsWithStatus(const std::string& feedPerfLine, int slot, const std::string& status) {
    const std::regex field(" f" + std::to_string(slot) + ":status=" + status + ":upd=[0-9]+,upl=([0-9]+)");
    std::smatch match;
    if (!std::regex_search(feedPerfLine, match, field)) {
        return -1;
    }
    return std::stol(match[1]);
}

// In the line a slot prints once it decodes a live flow, on either path ("Feed N: enabled GPU v210
// decode WxH stride=S", or CPU): a test that does not care which path decodes looks for this, with
// the source's size when it wants a particular flow.
inline std::string v210DecodeEnabled(const std::string& size = "") {
    return " v210 decode " + size;
}

// The eight bars of the test source after the round trip through v210 (v210roundtrip's "got"
// column): the decode must reproduce them exactly.
inline const Rgb DecodedBars[BarCount] = {{191, 191, 191}, {189, 191, 0}, {0, 191, 190}, {0, 191, 0},
                                          {190, 0, 189},   {190, 0, 0},   {0, 0, 190},   {0, 0, 0}};
inline bool showsDecodedBars(const Screenshot& shot, const Box& pic) {
    return showsBars(shot, pic, DecodedBars);
}

// A private mxl domain, removed with everything in it.
class Domain {
public:
    Domain() {
        char pattern[] = "/dev/shm/gridlume-live-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot make a domain under /dev/shm");
        }
        m_path = pattern;
    }
    ~Domain() { std::filesystem::remove_all(m_path); }
    Domain(const Domain&) = delete;
    Domain& operator=(const Domain&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};


// A viewer fixture with a private domain and at most one test source publishing into it.
class LiveFixture : public ViewerFixture {
protected:
    void TearDown() override {
        m_source.reset();
        ViewerFixture::TearDown();
    }

    // grains: the ring's length, or 0 for the source's default.
    Process& startSource(const std::string& flow, const std::string& size, const std::string& rate,
                         const std::string& pattern = "bars", const std::string& name = "Live test",
                         uint32_t grains = 0) {
        std::vector<std::string> command{GRIDLUME_TESTSRC, "--domain", m_domain.path(), "--flow", flow,
                                         "--size", size, "--rate", rate, "--pattern", pattern, "--name", name};
        if (grains != 0) {
            command.insert(command.end(), {"--grains", std::to_string(grains)});
        }
        m_source = std::make_unique<Process>(command, "", "");
        return *m_source;
    }

    // Stops the source the way an operator would; it removes its flow on the way out.
    void stopSource() {
        ASSERT_TRUE(m_source);
        kill(m_source->pid(), SIGTERM);
        ASSERT_EQ(m_source->waitExit(20s), 0) << m_source->err();
        m_source.reset();
    }

    // Waits for a FEEDPERF line written after the first `after` ones that satisfies accept.
    bool waitForFeedPerf(size_t after, const std::function<bool(const std::string&)>& accept,
                         std::chrono::milliseconds timeout = 30s) {
        return waitUntil(
            [&] {
                const std::vector<std::string> lines = linesStartingWith(m_viewer->out(), "FEEDPERF ");
                for (size_t i = after; i < lines.size(); ++i) {
                    if (accept(lines[i])) {
                        return true;
                    }
                }
                return m_viewer->exited();
            },
            timeout) &&
               !m_viewer->exited();
    }

    size_t feedPerfCount() { return linesStartingWith(m_viewer->out(), "FEEDPERF ").size(); }

    Domain m_domain;
    std::unique_ptr<Process> m_source;
};

}  // namespace e2e
