// gridlume-bench-rfc4175: what the RFC 4175 depacketiser costs per packet, without sockets, on a
// 1080p 10-bit stream cut as ST 2110 senders cut it (1220-byte packets, 4 per line, 4320 per
// frame). The packets are made once; each iteration pushes one frame of them into a v210 grain.
// Reported: packets_per_s (one core), and the same for the packetiser.
//
// usage: gridlume-bench-rfc4175 [Google Benchmark options]
#include "net/Rfc4175.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr uint32_t Width = 1920;
constexpr uint32_t Height = 1080;
constexpr uint32_t Stride = 5120;

std::vector<uint8_t> randomFrame()
{
    std::vector<uint8_t> f(size_t(Stride) * Height);
    std::mt19937 rng(1);
    for (size_t i = 0; i < f.size(); i += 4) {
        const uint32_t w = rng() & 0x3FFFFFFF;
        f[i] = uint8_t(w);
        f[i + 1] = uint8_t(w >> 8);
        f[i + 2] = uint8_t(w >> 16);
        f[i + 3] = uint8_t(w >> 24);
    }
    return f;
}

net::PacketizerConfig payConfig()
{
    net::PacketizerConfig c;
    c.width = Width;
    c.height = Height;
    c.ssrc = 1;
    return c;
}

class GrainSink : public net::FrameSink {
public:
    std::vector<uint8_t> grain = std::vector<uint8_t>(size_t(Stride) * Height);
    uint64_t frames = 0;
    net::FrameTarget beginFrame(uint32_t) override { return {grain.data(), Stride}; }
    void endFrame(const net::FrameDone&) override { ++frames; }
};

void depacketize(benchmark::State& state)
{
    const std::vector<uint8_t> frame = randomFrame();
    net::Rfc4175Packetizer pay(payConfig());
    std::vector<std::vector<uint8_t>> packets;
    pay.packetizeFrame(frame.data(), Stride, 0,
                       [&](const uint8_t* d, size_t n) { packets.emplace_back(d, d + n); });
    GrainSink sink;
    net::DepacketizerConfig c;
    c.width = Width;
    c.height = Height;
    net::Rfc4175Depacketizer depay(c, sink);
    uint64_t now = 0;
    uint32_t ts = 0;
    for (auto _ : state) {
        // Each round is the next frame: rewrite the timestamp and sequence in place.
        ts += 1800;
        for (auto& p : packets) {
            p[4] = uint8_t(ts >> 24);
            p[5] = uint8_t(ts >> 16);
            p[6] = uint8_t(ts >> 8);
            p[7] = uint8_t(ts);
            const uint32_t seq = ((uint32_t(p[12]) << 24) | (uint32_t(p[13]) << 16) | (uint32_t(p[2]) << 8) | p[3]) +
                                 uint32_t(packets.size());
            p[2] = uint8_t(seq >> 8);
            p[3] = uint8_t(seq);
            p[12] = uint8_t(seq >> 24);
            p[13] = uint8_t(seq >> 16);
        }
        for (const auto& p : packets) {
            benchmark::DoNotOptimize(depay.push(p.data(), p.size(), ++now));
        }
        benchmark::ClobberMemory();
    }
    if (depay.stats().packetsLost != 0 || depay.stats().accepted != depay.stats().packets) {
        state.SkipWithError("packets were refused or lost");
    }
    state.counters["packets_per_s"] =
        benchmark::Counter(double(packets.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packets.size()) * 1200);
}
BENCHMARK(depacketize)->Unit(benchmark::kMillisecond);

void packetize(benchmark::State& state)
{
    const std::vector<uint8_t> frame = randomFrame();
    net::Rfc4175Packetizer pay(payConfig());
    std::vector<uint8_t> packet(pay.maxPacketBytes());
    const uint32_t perFrame = pay.packetsPerFrame();
    uint32_t ts = 0;
    for (auto _ : state) {
        pay.beginFrame(frame.data(), Stride, ts += 1800);
        while (const size_t n = pay.nextPacket(packet.data(), packet.size())) {
            benchmark::DoNotOptimize(n);
            benchmark::ClobberMemory();
        }
    }
    state.counters["packets_per_s"] =
        benchmark::Counter(double(perFrame), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(packetize)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
