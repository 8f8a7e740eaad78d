// The packetiser and depacketiser against each other and against hostile packets. Frames are
// random 10-bit samples; the fields of a last v210 group past the line's end are zero, so a
// round trip into a zeroed buffer must give the same bytes.
#include "net/Rfc4175.h"
#include "v210/PixelFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

// stride is the distance in bytes between lines and may exceed what the samples need; the bytes
// between stay zero, so a whole-buffer comparison also shows a write into them.
struct Frame {
    uint32_t width, height, stride;
    std::vector<uint8_t> bytes;
};

// The same seed gives the same frame on every run. Each 16-byte v210 group holds 6 pixels, three
// pairs sharing their chroma, and an odd width is rounded up to a whole pair.
Frame randomFrame(uint32_t width, uint32_t height, uint32_t stride, uint32_t seed)
{
    Frame f{width, height, stride, std::vector<uint8_t>(size_t(stride) * height, 0)};
    std::mt19937 rng(seed);
    const uint32_t pairs = (width + 1) / 2;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* line = f.bytes.data() + size_t(y) * stride;
        for (uint32_t g = 0; g < net::v210LineBytes(width) / 16; ++g) {
            uint32_t w[4];
            for (uint32_t& v : w) {
                // A v210 word holds three 10-bit samples; the top two bits stay zero, because the
                // packets don't carry them and the comparison would otherwise fail.
                v = rng() & 0x3FFFFFFF;
            }
            // Pair k of the group holds fields past the end: clear them.
            const uint32_t inGroup = std::min<uint32_t>(3, pairs - 3 * g);
            // Width 8 has 4 pairs, so its second group has 4 - 3 = 1. Two pairs end after the
            // first two samples of word 2, hence the 20-bit mask; one pair ends after the first
            // sample of word 1, hence the 10-bit mask.
            if (inGroup < 3) {
                w[2] &= 0x000FFFFF;
                w[3] = 0;
            }
            if (inGroup < 2) {
                w[1] &= 0x3FF;
                w[2] = 0;
            }
            std::memcpy(line + 16 * g, w, 16);
        }
    }
    return f;
}

// p is taken by reference as its sequence numbers run on from frame to frame; a fresh packetiser
// for each frame would break the stream. The bytes are copied inside the callback, so the packets
// can be reordered, dropped or patched afterwards.
std::vector<Packet> packetize(const Frame& f, uint32_t ts, net::Rfc4175Packetizer& p)
{
    std::vector<Packet> out;
    p.packetizeFrame(f.bytes.data(), f.stride, ts,
                     [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
    return out;
}

// Lines a packet's row headers name.
std::set<uint32_t> linesOf(const Packet& p)
{
    // Row headers are 6 bytes each: length, line with the field bit on top, offset with the
    // continuation bit on top. The loop stops at the first one with that last bit clear. Nothing
    // is checked against the packet's size, so pass in only whole packets from the packetiser.
    std::set<uint32_t> lines;
    for (size_t pos = net::kRtpHeaderBytes + net::kExtendedSeqBytes;; pos += 6) {
        lines.insert(((p[pos + 2] << 8) | p[pos + 3]) & 0x7FFF);
        if ((p[pos + 4] & 0x80) == 0) {
            break;
        }
    }
    return lines;
}

// Keeps a finished frame after endFrame returns. info.linePixels is a view, so it is pointed at
// the vector here; copying a Done would leave the copy's view on the original.
struct Done {
    net::FrameDone info;
    std::vector<uint32_t> linePixels;
};

// Hands out one buffer surrounded by guard bytes; records every finished frame.
class TestSink : public net::FrameSink {
public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;

    // The frame sits between two guard strips of 64 bytes and starts as zeros, which the round
    // trips rely on for the stride padding that no packet fills.
    TestSink(uint32_t height, uint32_t stride)
        : m_stride(stride), m_storage(size_t(stride) * height + 2 * kGuard, 0)
    {
        std::fill_n(m_storage.begin(), kGuard, kGuardByte);
        std::fill_n(m_storage.end() - kGuard, kGuard, kGuardByte);
    }
    net::FrameTarget beginFrame(uint32_t ts) override
    {
        begun.push_back(ts);
        // Each frame gets the same buffer and nothing here clears it, so a round trip over an old
        // picture shows fields that weren't replaced. With giveBuffer off the pointer is null, and
        // the depacketiser must count without writing.
        return {giveBuffer ? m_storage.data() + kGuard : nullptr, m_stride};
    }
    void endFrame(const net::FrameDone& f) override
    {
        done.push_back({f, {f.linePixels.begin(), f.linePixels.end()}});
        done.back().info.linePixels = done.back().linePixels;
    }
    std::vector<uint8_t> frame() const { return {m_storage.begin() + kGuard, m_storage.end() - kGuard}; }
    bool guardsIntact() const
    {
        auto isGuard = [](uint8_t b) { return b == kGuardByte; };
        return std::all_of(m_storage.begin(), m_storage.begin() + kGuard, isGuard) &&
               std::all_of(m_storage.end() - kGuard, m_storage.end(), isGuard);
    }

    bool giveBuffer = true;
    std::vector<uint32_t> begun;
    std::vector<Done> done;

private:
    uint32_t m_stride;
    std::vector<uint8_t> m_storage;
};

net::DepacketizerConfig depayConfig(uint32_t width, uint32_t height)
{
    net::DepacketizerConfig c;
    c.width = width;
    c.height = height;
    c.payloadType = 96;
    return c;
}

net::PacketizerConfig payConfig(uint32_t width, uint32_t height, size_t mtu = net::kDefaultMaxPacketBytes,
                                uint32_t firstSeq = 1000)
{
    net::PacketizerConfig c;
    c.width = width;
    c.height = height;
    c.payloadType = 96;
    c.ssrc = 0x12345678;
    c.firstSequence = firstSeq;
    c.maxPacketBytes = mtu;
    return c;
}

uint64_t ms(uint64_t n) { return n * 1'000'000; }

TEST(Rfc4175RoundTrip, GivesTheSameV210Bytes)
{
    struct Case {
        uint32_t width, height, stride;
        size_t mtu;
    };
    // In the first case 14 bytes of headers and a 6-byte row header leave 1200 of the 1220 bytes,
    // and a line of 1920 is 960 pgroups of 5, or 4800 bytes. With 25 bytes just one pgroup fits,
    // so the 50 by 3 frame takes 25 packets a line.
    const Case cases[] = {
        {1920, 3, 5120, 1220},                    // 4 packets per line, 128-byte aligned stride
        {1280, 3, net::v210LineBytes(1280), 1220}, // segments end mid line, continue next line
        {720, 4, 1920, 1220},
        {2, 5, 16, 1220},                          // many lines per packet, one pair per group
        {6, 5, 16, 1220},
        {46, 7, net::v210LineBytes(46) + 32, 1220}, // stride padding left alone
        {50, 7, net::v210LineBytes(50), 64},       // tiny packets: a few pairs each
        {50, 3, net::v210LineBytes(50), 25},       // the smallest packet: one pgroup
        {7, 3, 32, 1220},                          // odd width: the last pgroup half padding
        {8192, 2, net::v210LineBytes(8192), 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " stride " << c.stride << " mtu "
                                        << c.mtu);
        // The second frame lands on the first one's samples: every field must be replaced.
        const Frame before = randomFrame(c.width, c.height, c.stride, c.width);
        const Frame src = randomFrame(c.width, c.height, c.stride, c.width * 31 + c.height);
        net::Rfc4175Packetizer pay(payConfig(c.width, c.height, c.mtu));
        // One packetiser makes both frames, so the second continues the first's sequence and the
        // counters see a single stream without gaps.
        const auto first = packetize(before, 0, pay);
        const auto packets = packetize(src, 3600, pay);
        ASSERT_EQ(packets.size(), pay.packetsPerFrame());

        TestSink sink(c.height, c.stride);
        net::Rfc4175Depacketizer depay(depayConfig(c.width, c.height), sink);
        for (const Packet& p : first) {
            ASSERT_EQ(depay.push(p.data(), p.size(), 0), net::PacketResult::Accepted);
        }
        // Makes sure that the old picture is in the buffer; otherwise a sample the second frame
        // failed to write could go unnoticed. done is then emptied so that it describes the second
        // frame alone.
        ASSERT_TRUE(sink.frame() == before.bytes);
        sink.done.clear();
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_LE(packets[i].size(), std::max<size_t>(c.mtu, 25));
            net::RtpHeader h;
            ASSERT_TRUE(net::parseRtpHeader(packets[i].data(), packets[i].size(), h));
            // The marker belongs on the last packet of a frame and nowhere else: the depacketiser
            // closes the frame on it, which is why no flush is needed before the checks.
            EXPECT_EQ(h.marker, i + 1 == packets.size());
            EXPECT_EQ(h.timestamp, 3600u);
            ASSERT_EQ(depay.push(packets[i].data(), packets[i].size(), ms(i)), net::PacketResult::Accepted);
        }
        ASSERT_EQ(sink.done.size(), 1u);
        const net::FrameDone& f = sink.done[0].info;
        EXPECT_TRUE(f.markerSeen);
        EXPECT_TRUE(f.written);
        EXPECT_EQ(f.rtpTimestamp, 3600u);
        EXPECT_EQ(f.packetsReceived, packets.size());
        EXPECT_EQ(f.packetsLost, 0u);
        EXPECT_EQ(f.linesComplete, c.height);
        EXPECT_TRUE(sink.frame() == src.bytes);
        EXPECT_TRUE(sink.guardsIntact());
    }
}

// GStreamer's rtpvrawpay leaves the extended half at zero: the RTP half alone is unwrapped once a
// wrap shows it, with loss still counted across the wrap.
TEST(Rfc4175RoundTrip, ASenderThatLeavesTheExtendedHalfAtZeroIsFollowedAcrossTheWrap)
{
    const Frame src = randomFrame(64, 8, net::v210LineBytes(64), 5);
    // From 0xFFF0 the low half reaches 0 after 16 packets, and with the upper half held at zero
    // the number seems to fall from 65535 to 0.
    net::Rfc4175Packetizer pay(payConfig(64, 8, 60, 0xFFF0u));
    TestSink sink(8, src.stride);
    net::Rfc4175Depacketizer depay(depayConfig(64, 8), sink);
    size_t dropped = 0;
    for (uint32_t frame = 0; frame < 6; ++frame) {
        std::vector<Packet> packets = packetize(src, 1800 * frame, pay);
        for (size_t i = 0; i < packets.size(); ++i) {
            Packet& p = packets[i];
            // Bytes 12 and 13, straight after the RTP header, are the upper 16 bits of the
            // extended sequence number.
            p[12] = p[13] = 0;
            // One packet of the fourth frame is lost, after the wrap.
            if (frame == 3 && i == 2) {
                ++dropped;
                continue;
            }
            EXPECT_EQ(depay.push(p.data(), p.size(), 0), net::PacketResult::Accepted) << frame << " " << i;
        }
    }
    // The lost packet is in the fourth frame, so three full frames must reach past those 16
    // packets for the loss to come after the wrap.
    ASSERT_GT(pay.packetsPerFrame() * 3, 16u) << "the wrap falls inside the run";
    ASSERT_EQ(sink.done.size(), 6u);
    EXPECT_EQ(depay.stats().packetsLost, dropped);
    EXPECT_EQ(depay.stats().sequenceResets, 0u);
    EXPECT_EQ(depay.stats().duplicates, 0u);
    EXPECT_TRUE(sink.frame() == src.bytes);
}

TEST(Rfc4175RoundTrip, SequenceNumbersWrapWithoutLossOrReset)
{
    // Across the 16-bit wrap (carried into the extended half) and the 32-bit wrap.
    for (uint32_t first : {0x0000FFF0u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(first);
        const Frame src = randomFrame(64, 8, net::v210LineBytes(64), 5);
        net::Rfc4175Packetizer pay(payConfig(64, 8, 60, first));
        TestSink sink(8, src.stride);
        net::Rfc4175Depacketizer depay(depayConfig(64, 8), sink);
        for (uint32_t frame = 0; frame < 3; ++frame) {
            for (const Packet& p : packetize(src, 1800 * frame, pay)) {
                EXPECT_EQ(depay.push(p.data(), p.size(), 0), net::PacketResult::Accepted);
            }
        }
        EXPECT_GT(pay.packetsPerFrame() * 3, 16u);
        ASSERT_EQ(sink.done.size(), 3u);
        EXPECT_EQ(depay.stats().packetsLost, 0u);
        EXPECT_EQ(depay.stats().sequenceResets, 0u);
        EXPECT_TRUE(sink.frame() == src.bytes);
    }
}

TEST(Rfc4175Depacketizer, CountsLostPacketsAndMarksTheirLines)
{
    const uint32_t width = 200, height = 20;
    const Frame src = randomFrame(width, height, net::v210LineBytes(width), 9);
    net::Rfc4175Packetizer pay(payConfig(width, height, 200));
    std::vector<std::vector<Packet>> frames;
    for (uint32_t i = 0; i < 4; ++i) {
        frames.push_back(packetize(src, 1800 * i, pay));
    }
    const size_t n = frames[0].size();
    ASSERT_GT(n, 20u);

    // Frame 0: a scattered few. Frame 1: its marker packet, so frame 2's first packet closes it.
    // Frame 2: two near its start. Frame 3: its first two (counted there, as frame 2 ended cleanly).
    const std::vector<std::set<size_t>> drops = {{3, 4, 11, n - 5}, {n - 1}, {1, 2}, {0, 1}};
    TestSink sink(height, src.stride);
    net::Rfc4175Depacketizer depay(depayConfig(width, height), sink);
    for (size_t f = 0; f < frames.size(); ++f) {
        for (size_t i = 0; i < n; ++i) {
            if (!drops[f].count(i)) {
                depay.push(frames[f][i].data(), frames[f][i].size(), 0);
            }
        }
    }
    ASSERT_EQ(sink.done.size(), 4u);
    for (size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        const net::FrameDone& d = sink.done[f].info;
        // A gap is charged to the frame still open when it is found, or to the next one when the
        // frame before had closed on its marker. So the lost marker of frame 1 belongs to frame 1,
        // though it is frame 2's first packet that shows it.
        EXPECT_EQ(d.packetsLost, drops[f].size());
        EXPECT_EQ(d.packetsReceived, n - drops[f].size());
        EXPECT_EQ(d.markerSeen, f != 1);
        std::set<uint32_t> hit;
        // A packet can carry parts of several lines, and a line is complete only when all its
        // packets came, so every line named in a dropped packet must be reported incomplete, and
        // no other.
        for (size_t i : drops[f]) {
            for (uint32_t line : linesOf(frames[f][i])) {
                hit.insert(line);
            }
        }
        for (uint32_t y = 0; y < height; ++y) {
            EXPECT_EQ(d.lineComplete(y), !hit.count(y)) << "line " << y;
        }
        EXPECT_EQ(d.linesComplete, height - hit.size());
    }
    // 4 + 1 + 2 + 2, all on path 0, which push takes when no path is given.
    EXPECT_EQ(depay.stats().packetsLost, 9u);
    EXPECT_EQ(depay.stats().framesWithLoss, 4u);
    EXPECT_EQ(depay.stats().pathLost[0], 9u);
}

TEST(Rfc4175Depacketizer, RandomLossGivesExactCounts)
{
    const uint32_t width = 1280, height = 12;
    const Frame src = randomFrame(width, height, net::v210LineBytes(width), 4);
    net::Rfc4175Packetizer pay(payConfig(width, height));
    TestSink sink(height, src.stride);
    net::Rfc4175Depacketizer depay(depayConfig(width, height), sink);
    std::mt19937 rng(77);
    uint64_t dropped = 0;
    for (uint32_t f = 0; f < 20; ++f) {
        const auto packets = packetize(src, 1800 * f, pay);
        for (size_t i = 0; i < packets.size(); ++i) {
            // Never the first packet nor the last: nothing tells that they are missing.
            const bool edge = (f == 0 && i == 0) || (f == 19 && i + 1 == packets.size());
            if (rng() % 10 == 0 && !edge) {
                ++dropped;
                continue;
            }
            depay.push(packets[i].data(), packets[i].size(), 0);
        }
    }
    depay.flush();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(depay.stats().packetsLost, dropped);
    EXPECT_EQ(depay.stats().frames, 20u);
}

TEST(Rfc4175Depacketizer, ReorderedPacketsAndDuplicatesWithinAFrame)
{
    const uint32_t width = 96, height = 16;
    const Frame src = randomFrame(width, height, net::v210LineBytes(width), 12);
    net::Rfc4175Packetizer pay(payConfig(width, height, 80));
    auto packets = packetize(src, 90, pay);
    ASSERT_GT(packets.size(), 10u);
    // The first packet arrives third, a few swap places, one comes twice; the marker stays last.
    std::swap(packets[0], packets[2]);
    std::swap(packets[5], packets[9]);
    // The last element is left out of the reversal, since the marker is what ends a frame and the
    // other packets must come before it.
    std::reverse(packets.begin() + 10, packets.end() - 1);
    // Packet 4 has already arrived at position 4, so the copy at position 7 is the duplicate
    // expected below; later packets move up by one.
    packets.insert(packets.begin() + 7, packets[4]);

    TestSink sink(height, src.stride);
    net::Rfc4175Depacketizer depay(depayConfig(width, height), sink);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(depay.push(packets[i].data(), packets[i].size(), 0),
                  i == 7 ? net::PacketResult::Duplicate : net::PacketResult::Accepted)
            << i;
    }
    ASSERT_EQ(sink.done.size(), 1u);
    EXPECT_EQ(sink.done[0].info.packetsLost, 0u);
    EXPECT_EQ(sink.done[0].info.linesComplete, height);
    EXPECT_EQ(depay.stats().duplicates, 1u);
    EXPECT_TRUE(sink.frame() == src.bytes);
}

TEST(Rfc4175Depacketizer, StragglersOfAClosedFrameAreLate)
{
    const Frame src = randomFrame(64, 8, net::v210LineBytes(64), 3);
    net::Rfc4175Packetizer pay(payConfig(64, 8, 60));
    const auto a = packetize(src, 100, pay);
    const auto b = packetize(src, 200, pay);
    TestSink sink(8, src.stride);
    net::Rfc4175Depacketizer depay(depayConfig(64, 8), sink);
    // Holds back the last two packets, one of them the marker, so that the frame is still open
    // when b begins.
    for (size_t i = 0; i + 2 < a.size(); ++i) {
        depay.push(a[i].data(), a[i].size(), 0);
    }
    depay.push(b[0].data(), b[0].size(), 0); // closes the first frame, its tail counted lost
    // The frame was handed to the sink when b[0] came, so its count of 2 lost stays although both
    // packets turn up after all; they are counted as late instead. They must not touch b, whose
    // own count stays 0.
    EXPECT_EQ(depay.push(a[a.size() - 2].data(), a[a.size() - 2].size(), 0), net::PacketResult::Late);
    depay.push(a.back().data(), a.back().size(), 0);
    for (size_t i = 1; i < b.size(); ++i) {
        depay.push(b[i].data(), b[i].size(), 0);
    }
    ASSERT_EQ(sink.done.size(), 2u);
    EXPECT_EQ(sink.done[0].info.packetsLost, 2u);
    EXPECT_FALSE(sink.done[0].info.markerSeen);
    EXPECT_EQ(sink.done[1].info.packetsLost, 0u);
    EXPECT_EQ(sink.done[1].info.rtpTimestamp, 200u);
    EXPECT_EQ(depay.stats().late, 2u);
}

// Builds RTP packets by hand for the cases the packetiser never makes.
struct RawPacket {
    uint8_t pt = 96;
    bool marker = false;
    // The full 32-bit extended number: build() puts the low half in the RTP header and the high
    // half in the two bytes after it.
    uint32_t seq = 1;
    uint32_t ts = 1000;
    uint32_t ssrc = 0x12345678;
    struct Row {
        // length is in bytes of pgroup data, offset in pixels. None of them is checked, so a row
        // can point outside the frame.
        uint32_t length, line, offset;
        bool field = false;
    };
    std::vector<Row> rows;
    // Set it apart from the sum to make a packet whose headers promise more than it holds, such as
    // 29 bytes for a length of 30.
    size_t dataBytes = SIZE_MAX; // default: the sum of the lengths

    Packet build() const
    {
        Packet p(12, 0);
        p[0] = 0x80;
        p[1] = uint8_t((marker ? 0x80 : 0) | pt);
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        for (int i = 0; i < 4; ++i) {
            p[4 + i] = uint8_t(ts >> (24 - 8 * i));
            p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
        }
        p.push_back(uint8_t(seq >> 24));
        p.push_back(uint8_t(seq >> 16));
        size_t total = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            const uint32_t off = r.offset | (i + 1 < rows.size() ? 0x8000 : 0);
            const uint32_t line = r.line | (r.field ? 0x8000 : 0);
            for (uint32_t v : {r.length, line, off}) {
                p.push_back(uint8_t(v >> 8));
                p.push_back(uint8_t(v));
            }
            total += r.length;
        }
        p.resize(p.size() + (dataBytes == SIZE_MAX ? total : dataBytes), 0x5A);
        return p;
    }
};

TEST(Rfc4175Depacketizer, HostilePacketsAreCountedAndWriteNothing)
{
    const uint32_t width = 12, height = 4; // lines of two v210 groups, 30 bytes of pgroups
    const RawPacket good{.rows = {{30, 1, 0}}};
    const Packet goodBytes = good.build();
    // with() changes the fields before the bytes are built, so the rest of the packet stays
    // consistent; bytes() damages the finished packet, for cases that the fields can't express.
    auto with = [&](auto change) {
        RawPacket r = good;
        change(r);
        return r.build();
    };
    auto bytes = [&](auto change) {
        Packet p = good.build();
        change(p);
        return p;
    };
    struct Case {
        const char* name;
        Packet packet;
        net::PacketResult result;
    };
    // The good packet is 12 + 2 + 6 + 30 = 50 bytes. Fifteen CSRCs need 60 bytes after the 12-byte
    // header, 72 in all, more than the 60 it is resized to. 19 bytes stop one short of a full row
    // header. 10 bytes at offset 10 are two pairs, reaching pixel 14 of 12. Byte 18 holds the
    // continuation bit, set with no room for a second header.
    const Case cases[] = {
        {"empty", {}, net::PacketResult::Malformed},
        {"shorter than RTP", Packet(goodBytes.begin(), goodBytes.begin() + 11),
         net::PacketResult::Malformed},
        {"RTP version 1", bytes([](Packet& p) { p[0] = 0x40; }), net::PacketResult::Malformed},
        {"CSRC list past the end", bytes([](Packet& p) { p[0] |= 0x0F; p.resize(60); }),
         net::PacketResult::Malformed},
        {"extension past the end", bytes([](Packet& p) { p[0] |= 0x10; p[14] = 0xFF; }),
         net::PacketResult::Malformed},
        {"padding longer than the payload", bytes([](Packet& p) { p[0] |= 0x20; p.back() = 0xFF; }),
         net::PacketResult::Malformed},
        {"zero padding", bytes([](Packet& p) { p[0] |= 0x20; p.back() = 0; }), net::PacketResult::Malformed},
        {"no row header", Packet(goodBytes.begin(), goodBytes.begin() + 19), net::PacketResult::Malformed},
        {"data shorter than the length", with([](RawPacket& r) { r.dataBytes = 29; }),
         net::PacketResult::Malformed},
        {"length not whole pgroups", with([](RawPacket& r) { r.rows[0].length = 29; r.dataBytes = 30; }),
         net::PacketResult::Malformed},
        {"odd offset", with([](RawPacket& r) { r.rows[0] = {20, 1, 1}; }), net::PacketResult::Malformed},
        {"offset past the width", with([](RawPacket& r) { r.rows[0] = {5, 1, 12}; }),
         net::PacketResult::Malformed},
        {"length past the width", with([](RawPacket& r) { r.rows[0] = {35, 1, 0}; }),
         net::PacketResult::Malformed},
        {"length past the width from an offset", with([](RawPacket& r) { r.rows[0] = {10, 1, 10}; }),
         net::PacketResult::Malformed},
        {"line past the height", with([](RawPacket& r) { r.rows[0].line = 4; }), net::PacketResult::Malformed},
        {"line 32767", with([](RawPacket& r) { r.rows[0].line = 0x7FFF; }), net::PacketResult::Malformed},
        {"continuation with no next header", bytes([](Packet& p) { p[18] |= 0x80; p.resize(20); }),
         net::PacketResult::Malformed},
        {"a bad second row spoils the first", with([](RawPacket& r) { r.rows.push_back({5, 9, 0}); }),
         net::PacketResult::Malformed},
        {"payload type 97", with([](RawPacket& r) { r.pt = 97; }), net::PacketResult::WrongPayloadType},
        {"another SSRC", with([](RawPacket& r) { r.ssrc = 7; }), net::PacketResult::WrongSsrc},
    };
    TestSink sink(height, 32);
    net::Rfc4175Depacketizer depay(depayConfig(width, height), sink);
    // Lock the stream's SSRC with a packet that writes nothing (line 0, no pixels).
    const Packet lock = RawPacket{.seq = 0, .rows = {{0, 0, 0}}}.build();
    // Without a sender locked in, the packet with another SSRC would be taken as the first of the
    // stream. Sequence 0 leaves 1 free for the packets that follow.
    ASSERT_EQ(depay.push(lock.data(), lock.size(), 0), net::PacketResult::Accepted);
    const std::vector<uint8_t> before = sink.frame();
    uint64_t malformed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(depay.push(c.packet.data(), c.packet.size(), ms(1)), c.result);
        malformed += c.result == net::PacketResult::Malformed;
        // Compared after every case, so a packet whose first row is good and second bad must be
        // judged whole before anything is written.
        EXPECT_TRUE(sink.frame() == before);
        EXPECT_TRUE(sink.guardsIntact());
    }
    EXPECT_EQ(depay.stats().malformed, malformed);
    EXPECT_EQ(depay.stats().wrongPayloadType, 1u);
    EXPECT_EQ(depay.stats().wrongSsrc, 1u);
    EXPECT_EQ(depay.stats().accepted, 1u);

    // The good packet itself goes in, and after it the last pair of the frame at the edge.
    const Packet ok = good.build();
    // It has the same sequence number 1 as the refused packets made from it, so acceptance here
    // shows that a refused packet doesn't use up its number.
    EXPECT_EQ(depay.push(ok.data(), ok.size(), ms(2)), net::PacketResult::Accepted);
    const Packet edge = RawPacket{.seq = 2, .rows = {{5, 3, 10}}}.build();
    EXPECT_EQ(depay.push(edge.data(), edge.size(), ms(2)), net::PacketResult::Accepted);
    EXPECT_TRUE(sink.guardsIntact());
    EXPECT_TRUE(sink.frame() != before);
}

TEST(Rfc4175Depacketizer, ReadsPastCsrcsExtensionAndPadding)
{
    // 10 bytes at offset 2 are two pairs, pixels 2 to 5, so the first pair of the six-pixel line
    // stays empty.
    RawPacket r{.marker = true, .rows = {{10, 0, 2}}};
    Packet plain = r.build();
    // Two CSRCs, a one-word extension, then four bytes of padding.
    Packet p(plain.begin(), plain.begin() + 12);
    // Padding bit, extension bit and a CSRC count of 2. The lengths must match what is inserted: 2
    // * 4 = 8 bytes of CSRCs, a 4-byte extension header giving 1 word of 4 bytes, and padding
    // whose last byte counts itself.
    p[0] |= 0x20 | 0x10 | 0x02;
    p.insert(p.end(), 8, 0xEE);
    p.insert(p.end(), {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4});
    p.insert(p.end(), plain.begin() + 12, plain.end());
    p.insert(p.end(), {0, 0, 0, 4});
    // Samples: Cb=0x155 Y0=0x2AA Cr=0x0FF Y1=0x300 for both pairs.
    const uint8_t pg[5] = {0x55, 0x6A, 0xA3, 0xFF, 0x00};
    // Counted from the end, past the 4 padding bytes: 50 - 4 - 10 = 36, which is also 12 + 8 + 8 +
    // 2 + 6 from the front.
    const size_t dataAt = p.size() - 4 - 10;
    std::memcpy(&p[dataAt], pg, 5);
    std::memcpy(&p[dataAt + 5], pg, 5);

    TestSink sink(1, 16);
    net::Rfc4175Depacketizer depay(depayConfig(6, 1), sink);
    ASSERT_EQ(depay.push(p.data(), p.size(), 0), net::PacketResult::Accepted);
    const std::vector<uint8_t> f = sink.frame();
    EXPECT_EQ(readV210Pixel(f.data(), 0).y, 0u); // pair 0 untouched
    for (uint32_t x = 2; x < 6; ++x) {
        const V210Pixel px = readV210Pixel(f.data(), x);
        EXPECT_EQ(px.cb, 0x155u) << x;
        EXPECT_EQ(px.cr, 0x0FFu) << x;
        EXPECT_EQ(px.y, x % 2 ? 0x300u : 0x2AAu) << x;
    }
    ASSERT_EQ(sink.done.size(), 1u);
    EXPECT_EQ(sink.done[0].info.linePixels[0], 4u);
    EXPECT_FALSE(sink.done[0].info.lineComplete(0));
}

TEST(Rfc4175Depacketizer, EightBitSamplesBecomeTenBit)
{
    net::DepacketizerConfig c = depayConfig(8, 1);
    // At 8 bits a pgroup is 4 bytes for two pixels, Cb Y Cr Y, so 8 pixels take 16 bytes.
    c.depth = 8;
    RawPacket r{.marker = true, .rows = {{16, 0, 0}}};
    Packet p = r.build();
    for (size_t i = 0; i < 16; ++i) {
        p[p.size() - 16 + i] = uint8_t(16 + i);
    }
    TestSink sink(1, 32);
    net::Rfc4175Depacketizer depay(c, sink);
    ASSERT_EQ(depay.push(p.data(), p.size(), 0), net::PacketResult::Accepted);
    const std::vector<uint8_t> f = sink.frame();
    for (uint32_t x = 0; x < 8; ++x) {
        // Pixel 5 is in the pair starting at byte value 16 + 4 * 2 = 24: Cb 24, Y 24 + 1 + 2 = 27,
        // Cr 26, each shifted up two bits to 96, 108 and 104.
        const uint32_t base = 16 + 4 * (x / 2);
        const V210Pixel px = readV210Pixel(f.data(), x);
        EXPECT_EQ(px.cb, base << 2);
        EXPECT_EQ(px.y, (base + 1 + 2 * (x % 2)) << 2);
        EXPECT_EQ(px.cr, (base + 2) << 2);
    }
    EXPECT_EQ(sink.done[0].info.linesComplete, 1u);
    // A 10-bit length is no multiple of 4 bytes.
    const Packet tenBit = RawPacket{.seq = 2, .rows = {{5, 0, 0}}}.build();
    EXPECT_EQ(depay.push(tenBit.data(), tenBit.size(), 0), net::PacketResult::Malformed);
}

TEST(Rfc4175Depacketizer, NewSsrcIsTakenOnlyAfterSilence)
{
    const Frame src = randomFrame(32, 4, net::v210LineBytes(32), 1);
    net::Rfc4175Packetizer a(payConfig(32, 4, 40, 500));
    net::PacketizerConfig bc = payConfig(32, 4, 40, 90000);
    bc.ssrc = 0xCAFE;
    net::Rfc4175Packetizer b(bc);
    TestSink sink(4, src.stride);
    net::DepacketizerConfig c = depayConfig(32, 4);
    c.ssrcTimeoutNs = ms(500);
    net::Rfc4175Depacketizer depay(c, sink);

    const Packet first = packetize(src, 10, a)[0];
    ASSERT_EQ(depay.push(first.data(), first.size(), ms(1000)), net::PacketResult::Accepted);
    const Packet other = packetize(src, 20, b)[0];
    // 499 ms after the locked sender's packet is still too soon; 500 ms, the timeout itself, is
    // enough further down. A refused packet doesn't restart the wait.
    EXPECT_EQ(depay.push(other.data(), other.size(), ms(1499)), net::PacketResult::WrongSsrc);
    // Still within the timeout of the last packet of the locked sender, not of the first try.
    EXPECT_EQ(depay.push(other.data(), other.size(), ms(1400)), net::PacketResult::WrongSsrc);
    EXPECT_EQ(depay.push(other.data(), other.size(), ms(1500)), net::PacketResult::Accepted);
    EXPECT_EQ(depay.stats().ssrcChanges, 1u);
    EXPECT_EQ(depay.stats().wrongSsrc, 2u);
    // b starts at 90000 where a was at 500, but a change of sender begins a new numbering, not a
    // jump in the old one.
    EXPECT_EQ(depay.stats().sequenceResets, 0u);
    // The old sender's frame closed when the new one was taken; the old one is now the stranger.
    ASSERT_EQ(sink.done.size(), 1u);
    EXPECT_EQ(depay.push(first.data(), first.size(), ms(1501)), net::PacketResult::WrongSsrc);
}

TEST(Rfc4175Depacketizer, SequenceJumpsAndTimestampsGoingBack)
{
    const Frame src = randomFrame(32, 4, net::v210LineBytes(32), 2);
    TestSink sink(4, src.stride);
    net::Rfc4175Depacketizer depay(depayConfig(32, 4), sink);
    auto sendFrame = [&](uint32_t firstSeq, uint32_t ts) {
        net::Rfc4175Packetizer pay(payConfig(32, 4, 40, firstSeq));
        for (const Packet& p : packetize(src, ts, pay)) {
            EXPECT_EQ(depay.push(p.data(), p.size(), 0), net::PacketResult::Accepted);
        }
    };
    sendFrame(100, 9000);
    sendFrame(5'000'000, 9000 + 1800); // a restart under the same SSRC: not millions lost
    sendFrame(5'000'000 + 1000, 100);  // timestamp back
    // Only the leap from about 100 to 5,000,000 is a reset. The step of 1000 is small enough to
    // count as loss, so the limit lies between the two.
    EXPECT_EQ(depay.stats().sequenceResets, 1u);
    EXPECT_EQ(depay.stats().timestampsBackwards, 1u);
    EXPECT_EQ(depay.stats().frames, 3u);
    // Only the gap before the third frame is loss: 1000 numbers, one frame's worth of them sent.
    const uint32_t perFrame = net::Rfc4175Packetizer(payConfig(32, 4, 40)).packetsPerFrame();
    // A 40-byte packet has 20 bytes for 4 pgroups, 8 pixels, so 4 lines of 32 take 16 packets and
    // 1000 - 16 = 984 are missing.
    EXPECT_EQ(depay.stats().packetsLost, 1000u - perFrame);
}

TEST(Rfc4175Depacketizer, TimestampBackWithoutMarkerStartsANewFrame)
{
    const Frame src = randomFrame(32, 4, net::v210LineBytes(32), 2);
    net::Rfc4175Packetizer pay(payConfig(32, 4, 40));
    auto a = packetize(src, 5000, pay);
    auto b = packetize(src, 1000, pay);
    // Takes off the marker, so that only the timestamp change can end the first frame. Its number
    // is still used up, which is the one loss counted.
    a.pop_back();
    TestSink sink(4, src.stride);
    net::Rfc4175Depacketizer depay(depayConfig(32, 4), sink);
    for (const auto* frame : {&a, &b}) {
        for (const Packet& p : *frame) {
            EXPECT_EQ(depay.push(p.data(), p.size(), 0), net::PacketResult::Accepted);
        }
    }
    ASSERT_EQ(sink.done.size(), 2u);
    EXPECT_EQ(sink.done[0].info.packetsLost, 1u);
    EXPECT_EQ(sink.done[1].info.rtpTimestamp, 1000u);
    EXPECT_EQ(depay.stats().timestampsBackwards, 1u);
}

TEST(Rfc4175Depacketizer, FrameWithoutBufferIsCountedNotWritten)
{
    const Frame src = randomFrame(32, 4, net::v210LineBytes(32), 6);
    net::Rfc4175Packetizer pay(payConfig(32, 4));
    TestSink sink(4, src.stride);
    sink.giveBuffer = false;
    net::Rfc4175Depacketizer depay(depayConfig(32, 4), sink);
    for (const Packet& p : packetize(src, 1, pay)) {
        // Packets are accepted as usual, so sequence and loss tracking go on while there is no
        // buffer.
        EXPECT_EQ(depay.push(p.data(), p.size(), 0), net::PacketResult::Accepted);
    }
    ASSERT_EQ(sink.done.size(), 1u);
    EXPECT_FALSE(sink.done[0].info.written);
    EXPECT_EQ(depay.stats().framesWithoutBuffer, 1u);
    const std::vector<uint8_t> f = sink.frame();
    EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Rfc4175SeamlessMerge, APacketIsLostOnlyWhenBothPathsLostIt)
{
    const uint32_t width = 128, height = 16;
    const Frame src = randomFrame(width, height, net::v210LineBytes(width), 8);
    net::Rfc4175Packetizer pay(payConfig(width, height, 120));
    std::vector<std::vector<Packet>> frames;
    for (uint32_t i = 0; i < 3; ++i) {
        frames.push_back(packetize(src, 1800 * i, pay));
    }
    const size_t n = frames[0].size();
    ASSERT_GT(n, 30u);

    struct Case {
        const char* name;
        std::set<size_t> lostA, lostB; // packet numbers over all frames
        uint64_t lost;
        size_t skew = 3; // packets path B runs behind path A
    };
    // Only numbers in both sets are lost for good. In the common case 3, n + 1 and 2 * n + 5 are
    // in both, which makes 3; 9 is filled in by path B and 10 by path A.
    const Case cases[] = {
        {"disjoint", {3, 9, n + 1, 2 * n - 5}, {4, 10, n + 2, 2 * n + 5}, 0},
        {"common", {3, 9, n + 1, 2 * n + 5}, {3, 10, n + 1, 2 * n + 5}, 3},
        {"one path silent", {}, [n] { std::set<size_t> all; for (size_t i = 0; i < 3 * n; ++i) all.insert(i); return all; }(), 0},
        // Path A's marker comes before path B's copy of what A lost just before it: the frame waits
        // for B to reach the marker too.
        {"lost just before the marker", {n - 2, 2 * n - 2, 3 * n - 3}, {}, 0, 1},
        {"lost just before the marker on both", {n - 2}, {n - 2}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSink sink(height, src.stride);
        net::Rfc4175Depacketizer depay(depayConfig(width, height), sink);
        size_t k = 0;
        for (const auto& frame : frames) {
            for (const Packet& p : frame) {
                // Path B runs a few packets behind path A.
                if (!c.lostA.count(k)) {
                    depay.push(p.data(), p.size(), 0, 0);
                }
                // k >= c.skew comes first, as the unsigned subtraction would wrap. With a skew of
                // 3, at k = n + 1 path B sends number n - 2, still the next to last of frame 0
                // while path A is in frame 1.
                if (k >= c.skew && !c.lostB.count(k - c.skew)) {
                    const Packet& q = frames[(k - c.skew) / n][(k - c.skew) % n];
                    depay.push(q.data(), q.size(), 0, 1);
                }
                ++k;
            }
        }
        // Path B is skew packets short when the loop ends; its tail is sent here, so those packets
        // aren't counted lost on path B.
        for (size_t j = k - c.skew; j < k; ++j) {
            if (!c.lostB.count(j)) {
                depay.push(frames[j / n][j % n].data(), frames[j / n][j % n].size(), 0, 1);
            }
        }
        depay.flush();
        EXPECT_EQ(depay.stats().packetsLost, c.lost);
        EXPECT_EQ(depay.stats().frames, 3u);
        EXPECT_EQ(depay.stats().pathLost[0], c.lostA.size());
        // A path that never sent a packet has no sequence number to measure gaps from, so its
        // count isn't checked.
        if (c.lostB.size() < 3 * n) {
            EXPECT_EQ(depay.stats().pathLost[1], c.lostB.size());
        }
        if (c.lost == 0) {
            EXPECT_TRUE(sink.frame() == src.bytes);
        }
    }
}

} // namespace
