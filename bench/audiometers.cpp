// gridlume-bench-audiometers [sources] [channels] [seconds] [--loudness]: what the audio meters cost.
// Publishes `sources` audio flows of `channels` 48 kHz channels (a tone each, written at the clock
// in 10 ms batches by one publishing thread), meters all of them with one AudioMonitor as the viewer
// does, and reports the CPU time of the monitor's thread over the run as a share of one core.
// Defaults: 16 sources, 8 channels, 10 seconds, loudness off.
#include "audio/AudioMonitor.h"
#include "mxl/mxl.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// utime + stime in seconds of this process's thread called name; negative when there is none.
double threadCpuSeconds(const char* name) {
    // Each directory under /proc/self/task is one live thread, so a thread can only be measured
    // while it is still running.
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1.0;
    double seconds = -1.0;
    // The scan does not stop at a match: if several threads share the name, the last one listed
    // gives the result.
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(dir + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        // A thread that exits before its comm file is opened leaves threadName empty and is passed
        // over here.
        if (threadName != name) continue;
        std::ifstream statFile(dir + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // The thread name sits in parentheses and may itself hold spaces or ')', so splitting
        // starts two characters after the last ')', at field 3.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Fields keep the 1-based numbers of the stat layout: utime is 14 and stime 15, both in
        // clock ticks.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        // With 100 ticks per second, 200 user and 50 system ticks give 2.5 s; a single tick is the
        // finest step.
        seconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    ::closedir(tasks);
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const int sources = argc > 1 ? std::atoi(argv[1]) : 16;
    const int channels = argc > 2 ? std::atoi(argv[2]) : 8;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
    const bool loudness = argc > 4 && std::strcmp(argv[4], "--loudness") == 0;
    // atoi turns non-numeric text into 0, which the lower bounds refuse; the negated comparison
    // also refuses a NaN duration.
    if (sources < 1 || sources > 64 || channels < 1 || channels > 16 || !(seconds > 0)) {
        std::fprintf(stderr, "usage: gridlume-bench-audiometers [sources 1-64] [channels 1-16] [seconds] [--loudness]\n");
        return 2;
    }
    char pattern[] = "/dev/shm/gridlume-bench-audio-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern must be a writable array and domain is copied
    // from it only afterwards.
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string domain = pattern;
    mxlInstance* instance = mxlCreateInstance(domain.c_str(), nullptr);
    std::vector<mxlAudioWriter*> writers(size_t(sources), nullptr);
    std::vector<std::string> ids;
    for (int i = 0; i < sources; ++i) {
        char id[40];
        // 24 fixed characters plus 12 hex digits make 36, which fits in 40 with the terminator; i
        // = 15 ends in 000000000010.
        std::snprintf(id, sizeof id, "5fbec3b1-1b0f-417d-9059-%012x", i + 1);
        ids.emplace_back(id);
        mxlAudioDefinition d{};
        d.id = id;
        d.channels = uint32_t(channels);
        d.sampleRate = MXL_AUDIO_SAMPLE_RATE;
        d.format = MXL_AUDIO_FLOAT32;
        d.ringSamples = 48000;
        if (mxlCreateAudioWriter(instance, &d, 0, &writers[size_t(i)]) != MXL_STATUS_OK) return 1;
    }
    std::atomic<bool> run{true};
    // The lambda captures by reference, so writers, channels and run must outlive the thread,
    // which the join below ensures.
    std::thread publisher([&] {
        const mxlRational rate{48000, 1};
        uint64_t next = mxlGetCurrentIndex(&rate);
        std::vector<float> batch;
        while (run) {
            const uint64_t now = mxlGetCurrentIndex(&rate);
            if (now > next) {
                // A pass normally covers about 480 samples. The cap is half the ring: after a
                // one-second stall, 24000 samples go out now and the rest on later passes.
                const auto count = uint32_t(std::min<uint64_t>(now - next, 24000));
                batch.resize(size_t(count) * size_t(channels));
                // Samples are interleaved by frame. Every tone is a whole number of hertz (channel
                // 0 at 440, channel 7 at 1210), so wrapping the index each 48000 samples leaves no
                // jump in the wave.
                for (uint32_t f = 0; f < count; ++f)
                    for (int c = 0; c < channels; ++c)
                        batch[size_t(f) * size_t(channels) + size_t(c)] =
                            float(0.125 * std::sin(2.0 * M_PI * double((next + f) % 48000) * (440.0 + 110.0 * c) / 48000.0));
                for (mxlAudioWriter* w : writers) mxlAudioWriterWrite(w, next, count, batch.data());
                // Advancing by count rather than to now keeps the written samples contiguous when
                // the cap applies.
                next += count;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    double cpu = 0.0;
    uint64_t passes = 0;
    {
        // The monitor lives only in this block, so it is destroyed while the publisher still runs
        // and the writers still exist.
        AudioMonitor monitor(PpmType::TypeIIa, loudness);
        monitor.setSlotCount(size_t(sources));
        for (int i = 0; i < sources; ++i) monitor.setSource(size_t(i), AudioSource{domain, "", ids[size_t(i)]});
        // Until every source is metered, then the measured stretch.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // i moves on only once its source is Live. The ten seconds are shared by all sources, and
        // measuring starts when they run out even if some are not Live.
        for (int i = 0; i < sources && std::chrono::steady_clock::now() < deadline;) {
            if (monitor.levels(size_t(i)).state == AudioState::Live) ++i;
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Differences against these two readings keep start-up work out of the result.
        const double startCpu = threadCpuSeconds("gridlume-audio");
        const uint64_t startPasses = monitor.passes();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // Read before the block ends, while the monitor's thread can still be found by name.
        cpu = threadCpuSeconds("gridlume-audio") - startCpu;
        passes = monitor.passes() - startPasses;
    }
    run = false;
    // The publisher uses the writers until it is joined, so they can be removed only after this.
    publisher.join();
    for (mxlAudioWriter* w : writers) mxlRemoveAudioWriter(instance, w);
    mxlDestroyInstance(instance);
    ::rmdir(domain.c_str());
    // The core figure is CPU time over the requested duration: 0.5 s in a 10 s run prints 0.0500.
    std::printf("AUDIOMETERS sources=%d channels=%d loudness=%s seconds=%.1f passes=%llu core=%.4f\n", sources,
                channels, loudness ? "on" : "off", seconds, static_cast<unsigned long long>(passes), cpu / seconds);
    return 0;
}
