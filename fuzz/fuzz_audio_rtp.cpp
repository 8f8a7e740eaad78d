// Fuzz target: the L24 / L16 depacketiser on a sequence of arbitrary packets.
//
// Input: four bytes of set-up (channels 1..16, depth, packet time, delay), then records of
// [control byte][length 16 bits big-endian][bytes]. The control byte picks the path and moves both
// clocks on. Every run handed to the sink must follow the last without overlap, hold samples within
// full scale, and end no further ahead of the clock than the flow would take; the totals must
// account for every packet and every sample.
#include "PacketStream.h"
#include "net/AudioRtp.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_audio_rtp: %s\n", what);
    std::abort();
}

// About today's date on the 48 kHz clock.
constexpr uint64_t kStartSample = 86'300'000'000'000ull;

class Sink : public net::AudioSink {
public:
    explicit Sink(uint32_t channels) : channels(channels) {}
    void writeSamples(uint64_t first, uint32_t count, const float* samples) override
    {
        if (count == 0 || count > net::AudioDepacketizer::kMaxRunSamples) {
            fail("run of a bad length");
        }
        if (started && first < end) {
            fail("run overlaps what was handed on");
        }
        if (first + count > nowSample + 48000) {
            fail("run further ahead of the clock than a flow takes");
        }
        for (size_t i = 0; i < size_t(count) * channels; ++i) {
            if (!(samples[i] >= -1.0f && samples[i] < 1.0f)) {
                fail("sample outside full scale");
            }
        }
        started = true;
        end = first + count;
        total += count;
    }

    uint32_t channels;
    uint64_t nowSample = kStartSample;
    bool started = false;
    uint64_t end = 0;
    uint64_t total = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    net::AudioDepacketizerConfig config;
    config.channels = 1 + data[0] % 16;
    config.depth = (data[1] & 1) ? 16 : 24;
    config.payloadType = 97;
    config.packetSamples = 1 + data[2] % 48;
    config.delaySamples = data[3];
    config.ssrcTimeoutNs = 1000;
    Sink sink(config.channels);
    net::AudioDepacketizer depay(config, sink);

    uint64_t nowNs = 0;
    forEachFuzzPacket(data, size, 4, [&](uint8_t control, const uint8_t* packet, size_t length) {
        nowNs += (control >> 1) * 100;
        sink.nowSample += (control >> 1) * 7;
        depay.push(packet, length, nowNs, sink.nowSample, control & 1);
    });
    depay.flush();
    const net::AudioDepacketizerStats& s = depay.stats();
    if (s.accepted + s.malformed + s.wrongPayloadType + s.wrongSsrc + s.duplicates + s.late != s.packets) {
        fail("packets not accounted for");
    }
    if (sink.total != s.samplesWritten || s.samplesMissing > s.samplesWritten) {
        fail("samples not accounted for");
    }
    if (s.pathReceived[0] + s.pathReceived[1] != s.accepted + s.late) {
        fail("paths do not add up");
    }
    if (sink.started && depay.written() != sink.end) {
        fail("written() disagrees with the sink");
    }
    return 0;
}
