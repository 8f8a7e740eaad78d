// gridlume-gpudecode: what the compute-shader v210 decoder costs on the first Vulkan device, per
// scaler and output size, for one 1920x1080 grain.
//
// The grain is vertical stripes of period 4 (every area footprint mixes light and dark). Each round
// records a few decodes into one command buffer and waits for it; the first round is a warm-up.
// The wall time is the median round's, the CPU time the whole process's mean (on lavapipe its own
// threads run the shader, so that is where a software device's cost shows).
//
// usage: gridlume-gpudecode [--rounds N]
// prints one line per measurement:
//   gpudecode <point|area> out=<w>x<h> wall_ms=<median per decode> cpu_ms=<mean per decode>
#include "HeadlessVulkanDevice.h"
#include "gpu/VulkanUtils.h"
#include "v210/V210ComputeDecoder.h"
#include "v210/V210Encode.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* Usage = "usage: gridlume-gpudecode [--rounds N]\n";
constexpr uint32_t SrcWidth = 1920;
constexpr uint32_t SrcHeight = 1080;
constexpr uint32_t SrcStride = 5120;
constexpr int DecodesPerRound = 4;

struct Output {
    uint32_t width;
    uint32_t height;
};
constexpr Output Outputs[] = {{1920, 1080}, {960, 540}, {512, 288}, {480, 270}, {320, 180}};

std::vector<uint8_t> stripes(uint32_t period)
{
    std::vector<YCbCr10> line(SrcWidth);
    for (uint32_t x = 0; x < SrcWidth; ++x) line[x] = YCbCr10{x % period < period / 2 ? 940u : 64u, 512, 512};
    std::vector<uint8_t> bytes(size_t(SrcStride) * SrcHeight, 0);
    for (uint32_t y = 0; y < SrcHeight; ++y) encodeV210Line(line.data(), SrcWidth, bytes.data() + size_t(y) * SrcStride);
    return bytes;
}

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 9;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        char* end = nullptr;
        const long value = arg == "--rounds" && i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
        if (end == nullptr || *end != '\0' || value < 1 || value > 1000) {
            std::fprintf(stderr, "gridlume-gpudecode: bad option '%s'\n%s", arg.c_str(), Usage);
            return 2;
        }
        rounds = int(value);
        ++i;
    }

    HeadlessVulkanDevice vk;
    if (!vk.create({.compute = true})) {
        std::fprintf(stderr, "gridlume-gpudecode: %s\n", vk.setupError.c_str());
        vk.release();
        return 1;
    }
    const std::vector<uint8_t> grain = stripes(4);
    {
        V210ComputeDecoder decoder;
        decoder.init(vk.device, 512, 288);
        for (const V210Scaler scaler : {V210Scaler::Point, V210Scaler::Area}) {
            for (const Output& o : Outputs) {
                V210ComputeFeed feed;
                decoder.createFeedResources(vk.physicalDevice, vk.commandPool, vk.queue, SrcWidth, SrcHeight,
                                            SrcStride, o.width, o.height, feed);
                std::memcpy(feed.input.mapped(), grain.data(), grain.size());
                std::vector<double> wall;
                double cpu = 0;
                for (int round = 0; round <= rounds; ++round) {
                    const double cpuStart = cpuSeconds();
                    const auto start = std::chrono::steady_clock::now();
                    VkCommandBuffer cmd = beginSingleTimeCommands(vk.device, vk.commandPool);
                    for (int k = 0; k < DecodesPerRound; ++k) {
                        decoder.recordDecode(cmd, feed, SrcWidth, SrcHeight, SrcStride, o.width, o.height, scaler);
                        decoder.recordOutputReadyForSampling(cmd, feed);
                    }
                    endSingleTimeCommands(vk.device, vk.commandPool, vk.queue, cmd);
                    if (round == 0) continue;
                    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                                       .count() / DecodesPerRound);
                    cpu += (cpuSeconds() - cpuStart) * 1000.0 / DecodesPerRound;
                }
                std::sort(wall.begin(), wall.end());
                std::printf("gpudecode %s out=%ux%u wall_ms=%.3g cpu_ms=%.3g\n",
                            scaler == V210Scaler::Area ? "area" : "point", o.width, o.height, wall[wall.size() / 2],
                            cpu / rounds);
                std::fflush(stdout);
                decoder.destroyFeedResources(feed);
            }
        }
    }
    vk.release();
    return 0;
}
