// The L24 / L16 depacketiser: exact samples from hand-made packets, placement by timestamp (a
// sender on the epoch, a free-running one, the 32-bit wrap), the sequence wrap, loss written as
// silence, reordering, and every kind of packet refused; the packetiser read back.
#include "net/AudioRtp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Collects what the depacketiser hands on, checking that runs follow each other.
struct Collector : net::AudioSink {
    // Must equal the depacketiser's channel count before the first run arrives, since every index
    // below is a frame number times this.
    uint32_t channels = 2;
    bool started = false;
    uint64_t first = 0;
    std::vector<float> samples; // from first on
    int runs = 0;
    bool overlapped = false;

    // count is in sample frames, so s holds count * channels interleaved floats. They are copied
    // here, and the first call fixes the index that samples[0] stands for.
    void writeSamples(uint64_t at, uint32_t count, const float* s) override
    {
        if (!started) {
            started = true;
            first = at;
        }
        // Compared before the resize below, which moves the end. With first = 100, two channels
        // and 96 floats stored, the end is 148: a run at 148 follows on, one at 147 overlaps.
        if (at < first + samples.size() / channels) overlapped = true;
        samples.resize(size_t(at - first) * channels, 0.0f); // a jump forward: nothing in between
        samples.insert(samples.end(), s, s + size_t(count) * channels);
        ++runs;
    }
    uint64_t end() const { return first + samples.size() / channels; }
    // index must lie from first to end() - 1. Nothing is checked here, so tests assert end()
    // before they read.
    float at(uint64_t index, uint32_t c) const { return samples[size_t(index - first) * channels + c]; }
};

// A sample index of about today's date, so placement works with the numbers a real clock gives, just
// before a wrap of its low 32 bits.
constexpr uint64_t kNow = (uint64_t(20094) << 32) | 0xFFFFF000u;

// 0x80 is version 2 with no padding, extension or CSRC entries. pt fills the whole second byte, so
// a value below 128 leaves the marker bit clear.
std::vector<uint8_t> packet(uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload, uint8_t pt = 97,
                            uint32_t ssrc = 0x11223344)
{
    const uint8_t header[12] = {0x80,
                                pt,
                                uint8_t(seq >> 8),
                                uint8_t(seq),
                                uint8_t(ts >> 24),
                                uint8_t(ts >> 16),
                                uint8_t(ts >> 8),
                                uint8_t(ts),
                                uint8_t(ssrc >> 24),
                                uint8_t(ssrc >> 16),
                                uint8_t(ssrc >> 8),
                                uint8_t(ssrc)};
    std::vector<uint8_t> p(header, header + 12);
    for (const uint8_t b : payload) p.push_back(b);
    return p;
}

// One packet of n frames, stereo L24, every sample value (index * 2 + channel) * 1000.
std::vector<uint8_t> rampPacket(uint16_t seq, uint32_t ts, uint32_t n, uint64_t index, uint32_t ssrc = 0x11223344)
{
    std::vector<uint8_t> payload;
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t c = 0; c < 2; ++c) {
            // The remainder keeps v between -4,000,000 and 3,999,000, inside 24 bits, and
            // neighbouring values differ by at least 1000, so a slip of one channel or one frame
            // shows. Index 0, channel 1 gives 1 * 1000 - 4,000,000 = -3,999,000. The pattern
            // repeats after 4000 frames, so a slip of exactly that much shows only in the checks
            // of first and end().
            const int32_t v = int32_t(((index + k) * 2 + c) % 8000) * 1000 - 4'000'000;
            payload.push_back(uint8_t(v >> 16));
            payload.push_back(uint8_t(v >> 8));
            payload.push_back(uint8_t(v));
        }
    return packet(seq, ts, payload, 97, ssrc);
}

// Has to stay the same formula as in rampPacket. The integer fits a float's 24-bit mantissa and
// the divisor is 2^23, so the result is exact and tests can compare with EXPECT_EQ, without a
// tolerance.
float rampValue(uint64_t index, uint32_t c)
{
    return float(int32_t((index * 2 + c) % 8000) * 1000 - 4'000'000) / 8388608.0f;
}

// The clock reading in samples comes before the one in nanoseconds here, the reverse of
// AudioDepacketizer::push. With the defaults time stands still at one second, so no SSRC timeout
// can run out unless a test passes a later nowNs.
net::AudioPacketResult push(net::AudioDepacketizer& d, const std::vector<uint8_t>& p, uint64_t nowSample = kNow,
                            uint64_t nowNs = 1'000'000'000, unsigned path = 0)
{
    return d.push(p.data(), p.size(), nowNs, nowSample, path);
}

TEST(AudioDepacketizer, ExactSamplesOfL24AndL16)
{
    // Full scale both ways, the smallest steps, and zero, in wire order.
    const std::vector<uint8_t> l24 = {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01,
                                      0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
    const float want24[] = {8388607 / 8388608.0f, -1.0f, 1 / 8388608.0f, -1 / 8388608.0f, 0.0f, 0.5f};
    const std::vector<uint8_t> l16 = {0x7F, 0xFF, 0x80, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0xC0, 0x00};
    const float want16[] = {32767 / 32768.0f, -1.0f, 1 / 32768.0f, -1 / 32768.0f, 0.0f, -0.5f};
    for (const uint32_t depth : {24u, 16u}) {
        SCOPED_TRACE(depth);
        Collector sink;
        sink.channels = 3;
        net::AudioDepacketizer d({.channels = 3,
                                  .depth = depth,
                                  .payloadType = 97,
                                  .packetSamples = 2,
                                  .delaySamples = 2,
                                  .ssrcTimeoutNs = 1'000'000'000},
                                 sink);
        EXPECT_EQ(push(d, packet(1, uint32_t(kNow), depth == 24 ? l24 : l16)), net::AudioPacketResult::Accepted);
        d.flush();
        ASSERT_EQ(sink.samples.size(), 6u);
        EXPECT_EQ(sink.first, kNow); // a sender on the epoch: where its timestamp says
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(sink.samples[i], (depth == 24 ? want24 : want16)[i]) << i;
    }
}

TEST(AudioDepacketizer, PlacesByTimestampThroughBothWraps)
{
    struct Case {
        const char* name;
        uint32_t firstTimestamp;
        uint16_t firstSequence;
        uint64_t now;         // the clock at the first packet
        uint64_t expectFirst; // where the first sample lands
    };
    // 200 packets of 48 carry each case over both wraps. The epoch case starts 5056 samples before
    // the 32-bit wrap, so packet 105 (samples 5040 to 5087) straddles it, and its sequence returns
    // to 0 at packet 36. The free-running case starts 256 before the wrap, which falls inside
    // packet 5, and its sequence returns to 0 at packet 6. The low 32 bits of its clock are about
    // 2^31 away from its timestamp, so the two can't be taken for the same time.
    const Case cases[] = {
        // On the epoch, 20 ms behind the clock (the sender's latency), across the 32-bit wrap.
        {"epoch", uint32_t(kNow - 960), 65500, kNow, kNow - 960},
        // A sender that starts its timestamps at random, just before their wrap: placed at the clock.
        {"free-running", 0xFFFFFF00u, 65530, kNow + 0x80000000u, kNow + 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector sink;
        net::AudioDepacketizer d({}, sink);
        uint64_t now = c.now;
        for (uint32_t i = 0; i < 200; ++i, now += 48) {
            const uint32_t ts = c.firstTimestamp + 48 * i;
            // The payload is built from the index where the samples should land, not from the
            // timestamp, so a packet put in the wrong place brings wrong values with it. The
            // 16-bit cast makes the sequence wrap. now moves on by the same 48 as the timestamps,
            // which keeps the offset between sender and clock constant.
            ASSERT_EQ(push(d, rampPacket(uint16_t(c.firstSequence + i), ts, 48, c.expectFirst + 48 * i), now),
                      net::AudioPacketResult::Accepted);
        }
        d.flush();
        EXPECT_EQ(sink.first, c.expectFirst);
        ASSERT_EQ(sink.end(), c.expectFirst + 200 * 48);
        for (uint64_t i = c.expectFirst; i < sink.end(); i += 7) EXPECT_EQ(sink.at(i, 1), rampValue(i, 1)) << i;
        EXPECT_FALSE(sink.overlapped);
        EXPECT_EQ(d.stats().packetsLost, 0u);
        EXPECT_EQ(d.stats().samplesMissing, 0u);
        EXPECT_EQ(d.stats().timestampJumps, 0u);
    }
}

TEST(AudioDepacketizer, LossIsCountedAndWrittenAsSilenceReorderingIsNot)
{
    Collector sink;
    // The delay of 24 samples is four packets of 6, room enough for packet 2 to arrive after 3.
    // The sequence starts at 65534 and so wraps at packet 2, in the middle of the swap.
    net::AudioDepacketizer d({.channels = 2,
                              .depth = 24,
                              .payloadType = 97,
                              .packetSamples = 6,
                              .delaySamples = 24,
                              .ssrcTimeoutNs = 1'000'000'000},
                             sink);
    const uint32_t ts0 = uint32_t(kNow);
    // 0 1 3 2 (reordered within the delay) 4, then 5 and 6 lost, 7 8 ... 20.
    const uint32_t order[] = {0, 1, 3, 2, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    for (const uint32_t i : order)
        ASSERT_EQ(push(d, rampPacket(uint16_t(65534 + i), ts0 + 6 * i, 6, kNow + 6 * i)),
                  net::AudioPacketResult::Accepted)
            << i;
    // Packet 2 again (a duplicate), and packet 5 after its samples went out (late).
    EXPECT_EQ(push(d, rampPacket(uint16_t(65534 + 2), ts0 + 12, 6, kNow + 12)), net::AudioPacketResult::Duplicate);
    // By now the stream has run to sample 126, far more than the delay of 24 beyond packet 5's
    // samples 30 to 35, so their place has gone out as silence.
    EXPECT_EQ(push(d, rampPacket(uint16_t(65534 + 5), ts0 + 30, 6, kNow + 30)), net::AudioPacketResult::Late);
    d.flush();
    ASSERT_EQ(sink.end(), kNow + 21 * 6);
    for (uint64_t i = kNow; i < sink.end(); ++i) {
        // Packets 5 and 6 cover samples 30 to 41. A late packet doesn't mend its gap: the silence
        // stays and all 12 samples remain in samplesMissing below, though packetsLost counts only
        // packet 6.
        const bool lost = i >= kNow + 30 && i < kNow + 42;
        EXPECT_EQ(sink.at(i, 0), lost ? 0.0f : rampValue(i, 0)) << i - kNow;
    }
    EXPECT_EQ(d.stats().packetsLost, 1u); // 6 never came; 5 came late
    EXPECT_EQ(d.stats().late, 1u);
    EXPECT_EQ(d.stats().duplicates, 1u);
    EXPECT_EQ(d.stats().samplesMissing, 12u);
    EXPECT_FALSE(sink.overlapped);
}

TEST(AudioDepacketizer, RefusesWhatIsNotAWholePacket)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        net::AudioPacketResult result;
    };
    const std::vector<uint8_t> frame(6, 0); // one stereo L24 frame
    auto frames = [&](size_t n) { return std::vector<uint8_t>(6 * n, 0x11); };
    std::vector<uint8_t> padded = packet(1, uint32_t(kNow), frames(1));
    // The padding bit makes the last byte a count of bytes to drop. It says 200 where only 7 bytes
    // follow the header, so taking it at its word would make the payload length negative.
    padded[0] |= 0x20;
    padded.push_back(200); // more padding than the packet has
    // The order matters, as one depacketiser takes them all: the packet before last is the first
    // one accepted and ties the stream to its SSRC, without which the other sender in the last
    // case could not be refused. The default config takes stereo L24 with up to 48 frames, so 48
    // pass and 49 don't.
    const Case cases[] = {
        {"shorter than a header", std::vector<uint8_t>(11, 0x80), net::AudioPacketResult::Malformed},
        {"version 1",
         [&] {
             auto p = packet(1, 0, frame);
             p[0] = 0x40;
             return p;
         }(),
         net::AudioPacketResult::Malformed},
        {"no samples", packet(1, uint32_t(kNow), {}), net::AudioPacketResult::Malformed},
        {"half a frame", packet(1, uint32_t(kNow), std::vector<uint8_t>(3, 0)), net::AudioPacketResult::Malformed},
        {"a frame and a byte", packet(1, uint32_t(kNow), std::vector<uint8_t>(7, 0)),
         net::AudioPacketResult::Malformed},
        {"more than the packet time", packet(1, uint32_t(kNow), frames(49)), net::AudioPacketResult::Malformed},
        {"padding past the payload", padded, net::AudioPacketResult::Malformed},
        {"another payload type", packet(1, uint32_t(kNow), frame, 96), net::AudioPacketResult::WrongPayloadType},
        {"the packet time", packet(1, uint32_t(kNow), frames(48)), net::AudioPacketResult::Accepted},
        {"another sender", packet(2, uint32_t(kNow) + 48, frame, 97, 7), net::AudioPacketResult::WrongSsrc},
    };
    Collector sink;
    net::AudioDepacketizer d({}, sink);
    for (const Case& c : cases) EXPECT_EQ(push(d, c.packet), c.result) << c.name;
    EXPECT_EQ(d.stats().malformed, 7u);
    EXPECT_EQ(d.stats().wrongPayloadType, 1u);
    EXPECT_EQ(d.stats().wrongSsrc, 1u);
    EXPECT_EQ(d.stats().accepted, 1u);
    EXPECT_EQ(d.push(nullptr, 0, 0, kNow), net::AudioPacketResult::Malformed);

    // After a second of silence another SSRC is a restarted sender, with a sequence of its own.
    EXPECT_EQ(push(d, packet(5000, uint32_t(kNow) + 48000, frame, 97, 7), kNow + 48000, 2'100'000'000),
              net::AudioPacketResult::Accepted);
    EXPECT_EQ(d.stats().ssrcChanges, 1u);
    EXPECT_EQ(d.stats().packetsLost, 0u);
}

TEST(AudioDepacketizer, JumpsAndSecondPathNeverGoBackOrDuplicate)
{
    Collector sink;
    net::AudioDepacketizer d({}, sink);
    uint64_t now = kNow;
    uint32_t ts = 1000;
    uint16_t seq = 0;
    for (int i = 0; i < 10; ++i, now += 48, ts += 48) {
        const auto p = rampPacket(seq++, ts, 48, 0);
        EXPECT_EQ(push(d, p, now, 1'000'000'000, 0), net::AudioPacketResult::Accepted);
        EXPECT_EQ(push(d, p, now, 1'000'000'000, 1),
                  net::AudioPacketResult::Duplicate); // ST 2022-7's other path
    }
    // The sender's timestamps leap ten seconds ahead, then back two: placed afresh each time, after
    // what was handed on.
    ts += 480000;
    for (int i = 0; i < 10; ++i, now += 48, ts += 48) push(d, rampPacket(seq++, ts, 48, 0), now);
    ts -= 96000;
    for (int i = 0; i < 10; ++i, now += 48, ts += 48) push(d, rampPacket(seq++, ts, 48, 0), now);
    d.flush();
    EXPECT_EQ(d.stats().timestampJumps, 2u);
    EXPECT_EQ(d.stats().accepted, 30u);
    EXPECT_EQ(d.stats().pathReceived[0], 30u);
    // The ten copies on path 1 came second and were refused as duplicates, so they don't count as
    // received there.
    EXPECT_EQ(d.stats().pathReceived[1], 0u);
    EXPECT_FALSE(sink.overlapped);
    // The collector would fill a gap with zeros and so lengthen the span; 30 * 48 = 1440 therefore
    // shows that both jumps were joined on without a hole. The next check bounds how far ahead of
    // the clock the output may run: following the leap of 480000 literally would break it.
    EXPECT_EQ(sink.end() - sink.first, 30u * 48);
    EXPECT_LE(sink.end(), now + 36000);
}

TEST(AudioPacketizer, ReadsBackThroughTheDepacketizer)
{
    for (const uint32_t depth : {24u, 16u}) {
        for (const uint32_t packetSamples : {48u, 6u}) {
            SCOPED_TRACE(depth * 1000 + packetSamples);
            net::AudioPacketizer pay({.channels = 4,
                                      .depth = depth,
                                      .payloadType = 98,
                                      .ssrc = 9,
                                      .firstSequence = 65535,
                                      .packetSamples = packetSamples});
            Collector sink;
            sink.channels = 4;
            net::AudioDepacketizer d({.channels = 4,
                                      .depth = depth,
                                      .payloadType = 98,
                                      .packetSamples = packetSamples,
                                      .delaySamples = 96,
                                      .ssrcTimeoutNs = 1'000'000'000},
                                     sink);
            std::vector<float> in(size_t(packetSamples) * 4);
            std::vector<uint8_t> out(pay.packetBytes());
            EXPECT_EQ(pay.packetBytes(), 12u + packetSamples * 4 * depth / 8);
            for (uint32_t i = 0; i < 20; ++i) {
                for (size_t k = 0; k < in.size(); ++k)
                    in[k] = float(std::sin(0.01 * double(i * in.size() + k))) * (k % 4 == 3 ? 1.5f : 0.9f);
                ASSERT_EQ(pay.packetize(in.data(), uint32_t(kNow) + i * packetSamples, out.data(), out.size()),
                          out.size());
                ASSERT_EQ(d.push(out.data(), out.size(), 0, kNow + i * packetSamples),
                          net::AudioPacketResult::Accepted);
                // Flushed after every packet, as the delay of 96 samples would otherwise hold this
                // one back; the stream must carry on afterwards without counting loss.
                d.flush();
                for (size_t k = 0; k < in.size(); ++k) {
                    // The wanted value goes through the library's own conversion pair, so this
                    // checks that both ends agree. The limits of the conversion are checked after
                    // the loop: 8388607 and -8388608 at 24 bits.
                    const float want = net::audioIntToSample(net::audioSampleToInt(in[k], depth),
                                                             depth); // clipped, quantised
                    ASSERT_EQ(sink.samples[size_t(i) * in.size() + k], want) << k;
                }
            }
            EXPECT_EQ(pay.nextSequence(), 19);
            EXPECT_EQ(d.stats().packetsLost, 0u);
            EXPECT_EQ(net::audioSampleToInt(2.0f, depth), int32_t((1u << (depth - 1)) - 1));
            EXPECT_EQ(net::audioSampleToInt(-2.0f, depth), -int32_t(1u << (depth - 1)));
        }
    }
}

} // namespace
