// Fuzz target: the RFC 4175 depacketiser on a sequence of arbitrary packets into a small frame.
//
// Input: four bytes of set-up (width 1..64, height 1..16, depth and stride padding), then records
// of [path/time byte][length 16 bits big-endian][bytes]. The frame buffer is an allocation of
// exactly stride * height bytes, so a write past it lands in AddressSanitizer's red zone; the
// stride padding is filled with a pattern that must survive. Every finished frame and the totals
// are checked for consistency.
#include "PacketStream.h"
#include "net/Rfc4175.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_rfc4175: %s\n", what);
    std::abort();
}

constexpr uint8_t kPad = 0xA5;

class Sink : public net::FrameSink {
public:
    Sink(uint32_t width, uint32_t height, uint32_t stride)
        : width(width), height(height), stride(stride), frame(new uint8_t[size_t(stride) * height])
    {
        for (size_t i = 0; i < size_t(stride) * height; ++i) {
            frame[i] = kPad;
        }
    }
    net::FrameTarget beginFrame(uint32_t) override
    {
        if (open) {
            fail("beginFrame twice");
        }
        open = true;
        // Every fourth frame gets no buffer.
        return {(++begun % 4 == 0) ? nullptr : frame.get(), stride};
    }
    void endFrame(const net::FrameDone& f) override
    {
        if (!open) {
            fail("endFrame without beginFrame");
        }
        open = false;
        if (f.linePixels.size() != height || f.width != width) {
            fail("frame account of the wrong geometry");
        }
        uint32_t complete = 0;
        for (uint32_t y = 0; y < height; ++y) {
            if (f.linePixels[y] > width) {
                fail("more pixels than the width");
            }
            complete += f.lineComplete(y) ? 1 : 0;
        }
        if (complete != f.linesComplete) {
            fail("linesComplete disagrees with the lines");
        }
        if (f.packetsReceived == 0) {
            fail("a frame without packets");
        }
        received += f.packetsReceived;
        lost += f.packetsLost;
        ++frames;
    }

    uint32_t width, height, stride;
    std::unique_ptr<uint8_t[]> frame;
    bool open = false;
    uint64_t begun = 0, received = 0, lost = 0, frames = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    const uint32_t width = 1 + data[0] % 64;
    const uint32_t height = 1 + data[1] % 16;
    net::DepacketizerConfig config;
    config.width = width;
    config.height = height;
    config.depth = (data[2] & 1) ? 8 : 10;
    config.payloadType = 96;
    config.ssrcTimeoutNs = 1000;
    const uint32_t lineBytes = net::v210LineBytes(width);
    const uint32_t stride = lineBytes + 4 * (data[3] % 4);
    Sink sink(width, height, stride);
    net::Rfc4175Depacketizer depay(config, sink);

    uint64_t now = 0;
    forEachFuzzPacket(data, size, 4, [&](uint8_t control, const uint8_t* packet, size_t length) {
        now += (control >> 1) * 100;
        depay.push(packet, length, now, control & 1);
    });
    depay.flush();
    if (sink.open) {
        fail("frame left open after flush");
    }
    const net::DepacketizerStats& s = depay.stats();
    if (s.accepted + s.malformed + s.wrongPayloadType + s.wrongSsrc + s.duplicates + s.late != s.packets) {
        fail("packets not accounted for");
    }
    if (sink.received != s.accepted || sink.lost != s.packetsLost || sink.frames != s.frames) {
        fail("frame accounts disagree with the totals");
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t i = lineBytes; i < stride; ++i) {
            if (sink.frame[size_t(y) * stride + i] != kPad) {
                fail("stride padding written");
            }
        }
    }
    return 0;
}
