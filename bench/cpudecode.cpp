// gridlume-cpudecode: what the CPU v210 decoder costs on this machine, per SIMD target and on the
// worker pool, for 1920x1080 grains decoded to tile-sized outputs.
//
// The grains rotate over a pool of sixteen (88 MB), so every decode reads main memory as the decodes
// of sixteen live sources do. Rounds of at least 0.1 s run until the time is up; the best round is
// the figure, the median shows how steady it was.
//
// usage: gridlume-cpudecode [--seconds S] [--threads N]   (N: most pool workers, default the CPUs
// this process may use less one for the loop; 0 measures one thread per target only)
// prints one line per measurement:
//   cpudecode <point|area> target=<name> out=<w>x<h> ms=<best per grain> median=<ms>
//   cpudecode pool scaler=<point|area> threads=<n> out=<w>x<h> ms=<best wall ms per grain> median=<ms>
//     grains_per_s=<best>
#include "v210/DecodePool.h"
#include "v210/V210CpuDecoder.h"

#include <hwy/targets.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* Usage = "usage: gridlume-cpudecode [--seconds S] [--threads N]\n";
constexpr uint32_t SrcWidth = 1920;
constexpr uint32_t SrcHeight = 1080;
constexpr uint32_t SrcStride = 5120;
constexpr size_t Grains = 16;

struct Output {
    uint32_t width;
    uint32_t height;
};
constexpr Output Outputs[] = {{1920, 1080}, {1280, 720}, {960, 540}, {640, 360}, {512, 288}, {480, 270},
                              {426, 240}, {320, 180}, {309, 174}};

bool parseNumber(const char* text, double minValue, double maxValue, double& value)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= minValue) || !(v <= maxValue)) return false;
    value = v;
    return true;
}

// Times rounds of `grainsPerRound` decodes for `seconds`; best and median ms per grain.
std::pair<double, double> measure(double seconds, size_t grainsPerRound, const std::function<void()>& round)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> perGrain;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    do {
        const auto start = Clock::now();
        size_t grains = 0;
        do {
            round();
            grains += grainsPerRound;
        } while (Clock::now() - start < std::chrono::milliseconds(100));
        perGrain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / double(grains));
    } while (Clock::now() < end);
    std::sort(perGrain.begin(), perGrain.end());
    return {perGrain.front(), perGrain[perGrain.size() / 2]};
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 1.0;
    double maxThreads = decodeWorkerCount(allowedCpuCount());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        bool parsed = false;
        if (arg == "--seconds" && i + 1 < argc) parsed = parseNumber(argv[i + 1], 0.1, 60, seconds);
        if (arg == "--threads" && i + 1 < argc) parsed = parseNumber(argv[i + 1], 0, 256, maxThreads);
        if (!parsed) {
            std::fprintf(stderr, "gridlume-cpudecode: bad option '%s'\n%s", arg.c_str(), Usage);
            return 2;
        }
        ++i;
    }

    std::mt19937 random(1);
    std::vector<std::vector<uint8_t>> grains(Grains, std::vector<uint8_t>(size_t(SrcStride) * SrcHeight));
    for (auto& grain : grains) {
        for (size_t i = 0; i < grain.size(); i += 4) {
            const uint32_t word = random() & 0x3FFFFFFFu;
            std::copy_n(reinterpret_cast<const uint8_t*>(&word), 4, grain.data() + i);
        }
    }

    for (const Output& o : Outputs) {
        if (getenv("ONLY") && std::to_string(o.width) != getenv("ONLY")) continue;
        const V210CpuGeometry g{SrcWidth, SrcHeight, SrcStride, grains[0].size(), o.width, o.height, size_t(o.width) * 4};
        std::vector<std::vector<uint8_t>> outs(Grains, std::vector<uint8_t>(g.dstPitch * g.dstHeight));
        for (const V210CpuScaler scaler : {V210CpuScaler::Point, V210CpuScaler::Area}) {
            const char* scalerName = scaler == V210CpuScaler::Point ? "point" : "area";
            std::vector<V210CpuDecoder> decoders(Grains);
            for (auto& decoder : decoders) {
                decoder.configure(g, scaler);
            }
            auto single = [&] {
                size_t next = 0;
                return measure(seconds, 1, [&] {
                    decoders[0].decodeRows(grains[next].data(), outs[next].data(), 0, g.dstHeight);
                    next = (next + 1) % Grains;
                });
            };
            for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
                if (getenv("ONLY") && target != hwy::SupportedAndGeneratedTargets()[0]) continue;
                hwy::SetSupportedTargetsForTest(target);
                const auto [best, median] = single();
                std::printf("cpudecode %s target=%s out=%ux%u ms=%.3f median=%.3f\n", scalerName,
                            v210CpuDecodeTargetName(), o.width, o.height, best, median);
                std::fflush(stdout);
            }
            hwy::SetSupportedTargetsForTest(0);

            // A frame of sixteen slots, each grain in a few bands, submitted at once; the loop polls
            // for completion instead of wait(), which would lend the pool its own thread.
            for (unsigned threads = 1; threads <= unsigned(maxThreads); ++threads) {
                DecodePool pool(threads);
                std::vector<std::unique_ptr<DecodeJob>> jobs;
                for (size_t i = 0; i < Grains; ++i) {
                    auto job = std::make_unique<DecodeJob>();
                    job->decoder = &decoders[i];
                    job->src = grains[i].data();
                    job->dst = outs[i].data();
                    job->bands = 4;
                    jobs.push_back(std::move(job));
                }
                const auto [best, median] = measure(seconds, Grains, [&] {
                    for (auto& job : jobs) pool.submit(*job);
                    for (auto& job : jobs) {
                        while (!job->done()) std::this_thread::yield();
                    }
                });
                std::printf("cpudecode pool scaler=%s threads=%u out=%ux%u ms=%.3f median=%.3f grains_per_s=%.0f\n",
                            scalerName, threads, o.width, o.height, best, median, 1000.0 / best);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
