// gridlume-bench-lines: the viewer's performance lines, written by the viewer's own formatters, for
// checking the benchmark's parser and its process handling without a window.
//
//   gridlume-bench-lines fixtures          a fixed set of lines from known records (the parser test
//                                          knows the values they hold)
//   gridlume-bench-lines viewer ARGS...    a stand-in for "gridlume --perf ARGS": reads --grid and
//                                          --flow, opens a window like the viewer's where there is
//                                          a display (nothing is drawn in it), then writes FPS,
//                                          PERF, FEEDPERF, JITTER and a real THREADCPU line once a
//                                          second until SIGINT/SIGTERM
#include "app/perf/PerfLog.h"
#include "app/perf/ThreadCpu.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

constexpr uint64_t Frequency = 1000000; // one tick per microsecond keeps the fixture values readable
constexpr double InvMs = 1000.0 / Frequency;

void printFixtures()
{
    PerfStats perf;
    perf.frames = 60;
    perf.feedReadTicks = 60 * 1500;      // 1.5 ms a frame
    perf.uploadDecodeTicks = 60 * 2250;  // 2.25
    perf.stageCopyTicks = 60 * 2000;     // 2
    perf.uploadRecordTicks = 60 * 250;   // 0.25
    perf.submitPresentTicks = 3;         // 5e-05: the exponent form
    perf.idleDelayTicks = 60 * 12000;    // 12
    perf.frameTicks = 60 * 16667;        // 16.667
    writeLogLine(formatPerfLine(perf, InvMs));

    std::vector<FeedPerfStats> feeds(3);
    feeds[0].updates = 50;
    feeds[0].uploads = 50;
    feeds[0].repeats = 10;
    feeds[0].skippedGrains = 2;
    feeds[0].lastGrain = 88512345678;
    feeds[0].hasLastGrain = true;
    feeds[0].uploadIntervals = 49;
    feeds[0].uploadIntervalTicks = 49 * 20000; // 20 ms
    feeds[0].minUploadIntervalTicks = 19000;
    feeds[0].maxUploadIntervalTicks = 21500;
    feeds[1].repeats = 60;
    feeds[2].updates = 3;
    feeds[2].uploads = 1;
    feeds[2].deferredUploads = 2;
    feeds[2].repeats = 57;
    const std::vector<FeedLogInfo> info{{"live", true, 50.0}, {"nosignal", false, 0.0}, {"connecting", true, 25.0}};
    writeLogLine(formatFeedPerfLine(feeds, info));
    writeLogLine(formatJitterLine(feeds, info, InvMs));

    const ThreadCpuSamples before{{100, {1000, "gridlume"}}, {101, {50, "my (odd) name"}}, {102, {0, "llvmpipe-0"}}};
    const ThreadCpuSamples after{{100, {1038, "gridlume"}}, {101, {52, "my (odd) name"}}, {102, {25, "llvmpipe-0"}}};
    writeLogLine(*formatThreadCpuLine(before, after, 1.0, 100));
    writeLogLine(*formatThreadCpuLine({}, {}, 1.0, 100));
    writeLogLine(formatFpsLine(59.9401));

    FramePerfStats spike;
    spike.fenceWaitTicks = 20000;
    spike.submitPresentTicks = 21000;
    spike.stageCopies = 4;
    spike.v210StageCopies = 4;
    spike.maxStageCopyFeed = 2;
    spike.maxStageCopyTicks = 1200;
    spike.maxStageCopyBytes = 5529600;
    writeLogLine(formatSpikeLine(spike, 31000, InvMs));
}

int standInViewer(int argc, char** argv)
{
    uint32_t cols = 2, rows = 2;
    std::vector<bool> flowSlots(16, false);
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--grid") == 0 && i + 1 < argc) {
            std::sscanf(argv[i + 1], "%ux%u", &cols, &rows);
        } else if (std::strcmp(argv[i], "--flow") == 0 && i + 1 < argc) {
            const unsigned long slot = std::strtoul(argv[i + 1], nullptr, 10);
            if (slot < flowSlots.size()) flowSlots[slot] = true;
        }
    }
    const size_t slots = std::min<size_t>(size_t(cols) * rows, flowSlots.size());

    // The viewer's title and first size, so the benchmark can find and size it the same way.
    SDL_Window* window = nullptr;
    if (SDL_Init(SDL_INIT_VIDEO)) {
        window = SDL_CreateWindow("Gridlume", 1280, 720, SDL_WINDOW_RESIZABLE);
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    ThreadCpuSamples previous = collectThreadCpuSamples();
    uint64_t grain = 1000;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (g_stop) break;
        SDL_PumpEvents();
        writeLogLine(formatFpsLine(60.0));
        PerfStats perf;
        perf.frames = 60;
        perf.feedReadTicks = 60 * 400 * slots;
        perf.stageCopyTicks = 60 * 300 * slots;
        perf.uploadRecordTicks = 60 * 50;
        perf.uploadDecodeTicks = perf.stageCopyTicks + perf.uploadRecordTicks;
        perf.submitPresentTicks = 60 * 2000;
        perf.frameTicks = 1000000;
        perf.idleDelayTicks = perf.frameTicks - perf.feedReadTicks - perf.uploadDecodeTicks - perf.submitPresentTicks;
        writeLogLine(formatPerfLine(perf, InvMs));

        grain += 50;
        std::vector<FeedPerfStats> feeds(slots);
        std::vector<FeedLogInfo> info(slots, FeedLogInfo{"nosignal", false, 0.0});
        for (size_t s = 0; s < slots; ++s) {
            if (!flowSlots[s]) continue;
            FeedPerfStats& f = feeds[s];
            f.updates = f.uploads = 50;
            f.repeats = 10;
            f.hasLastGrain = true;
            f.lastGrain = grain;
            f.uploadIntervals = 49;
            f.uploadIntervalTicks = 49 * 20000;
            f.minUploadIntervalTicks = 16000;
            f.maxUploadIntervalTicks = 34000;
            info[s] = FeedLogInfo{"live", true, 50.0};
        }
        writeLogLine(formatFeedPerfLine(feeds, info));
        writeLogLine(formatJitterLine(feeds, info, InvMs));
        const ThreadCpuSamples current = collectThreadCpuSamples();
        printThreadCpuPerf(previous, current, 1.0);
        previous = current;
    }
    if (window != nullptr) SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "fixtures") == 0) {
        printFixtures();
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "viewer") == 0) return standInViewer(argc - 2, argv + 2);
    std::fputs("usage: gridlume-bench-lines fixtures | viewer [gridlume options...]\n", stderr);
    return 2;
}
