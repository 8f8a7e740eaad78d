// Tests of RtpReceiver over loopback: frames sent by our packetiser (one line a packet, so a lost
// packet is a known line) become grains whose missing lines come from the previous grain and whose
// records carry the loss; both paths of a 2022-7 pair are merged; hostile packets change nothing;
// multicast in a network namespace. Also the flow id and rate rules.
#include "NetNamespace.h"
#include "Loopback.h"
#include "FlowGrains.h"
#include "TempDomain.h"
#include "net/Rfc4175.h"
#include "net/RtpReceiver.h"
#include "v210/V210Encode.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::freeUdpPort;

using namespace net;
using Clock = std::chrono::steady_clock;

// 64 is not a multiple of the six pixels in a v210 group, so each line ends in a partly used
// group. That is why pictures are compared through lineOf and not byte by byte.
constexpr uint32_t Width = 64;
constexpr uint32_t Height = 8;
// An RTP header, the extended sequence, one row header and one line of 64 pixels: a line a packet.
constexpr size_t LinePacketBytes = 12 + 2 + 6 + Width / 2 * 5;

TEST(FlowIdFromOrigin, StaysWithTheSessionNotItsVersion)
{
    SdpOrigin origin{"-", "1234567890", "1", "IN", "IP4", "192.168.1.10"};
    // A version 5 UUID of our namespace and "- 1234567890 IN IP4 192.168.1.10" (checked elsewhere).
    EXPECT_EQ(flowIdFromOrigin(origin), "09bfdf82-5710-51cc-a659-2e339f849cf9");
    // Only the session version differs here, as when a sender announces the same session again, so
    // the id must stay the same.
    SdpOrigin reannounced = origin;
    reannounced.sessionVersion = "2";
    EXPECT_EQ(flowIdFromOrigin(reannounced), flowIdFromOrigin(origin));
    // The user name does count: changing it alone must give another id.
    SdpOrigin other = origin;
    other.username = "cam";
    EXPECT_EQ(flowIdFromOrigin(other), "5db6012c-395f-580c-ae56-ad4f8b5138ca");
    SdpOrigin long_ = {std::string(100, 'x'), "", "", "", "", ""}; // spans two SHA-1 blocks
    // A version 5 UUID hashes the 16 namespace bytes and then the name, so 96 characters of user
    // name already pass the 64 bytes of one block. Only the form of the id is checked here, not
    // its value.
    long_.username.resize(96);
    EXPECT_TRUE(mxlIsValidFlowId(flowIdFromOrigin(long_).c_str()));
}

// Timestamps count a 90 kHz clock, so a step of 3600 is 90000 / 3600 = 25 frames a second and 3003
// is 30000/1001.
TEST(RateFromTimestamps, FindsTheBroadcastRateTheStepsShow)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> timestamps;
        std::optional<SdpFrameRate> expected;
    };
    // The steps cannot simply be averaged: with a frame lost they are 1800, 3600 and 1800, and
    // only the smallest gives 50. At 59.94 the true step is 1501.5, so 1501 has to be matched to
    // the nearest broadcast rate. The wrap case passes 2^32 between its second and third
    // timestamps, so differences must be taken modulo 2^32. A step of 7000 matches no broadcast
    // rate and comes back as the reduced fraction 90/7. Steps that go backwards or stand still
    // give no rate.
    const std::vector<Case> cases = {
        {"25", {0, 3600, 7200, 10800}, SdpFrameRate{25, 1}},
        {"29.97", {100, 3103, 6106, 9109}, SdpFrameRate{30000, 1001}},
        {"59.94 alternates 1501 and 1502", {0, 1501, 3003, 4504, 6006, 7507}, SdpFrameRate{60000, 1001}},
        {"60", {0, 1500, 3000, 4500}, SdpFrameRate{60, 1}},
        {"50 with a frame lost", {0, 1800, 5400, 7200}, SdpFrameRate{50, 1}},
        {"24 across the wrap", {0xFFFFF000u, 0xFFFFF000u + 3750, 0xFFFFF000u + 7500}, SdpFrameRate{24, 1}},
        {"an uncommon rate", {0, 7000, 14000}, SdpFrameRate{90, 7}},
        {"one frame", {5}, std::nullopt},
        {"no forward step", {7200, 3600, 3600}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rateFromTimestamps(c.timestamps), c.expected) << c.what;
}

// The v210 picture of frame f: each line one grey, distinct per frame and line.
std::vector<uint8_t> framePicture(uint32_t f)
{
    const uint32_t stride = mxlV210LineStride(Width);
    std::vector<uint8_t> v210(size_t(stride) * Height);
    for (uint32_t y = 0; y < Height; ++y) {
        const std::vector<YCbCr10> line(Width, YCbCr10{64 + (f * 16 + y) % 800, 512, 512});
        encodeV210Line(line.data(), Width, v210.data() + size_t(y) * stride);
    }
    return v210;
}

// What a line must hold when it was lost and no earlier frame can supply it.
std::vector<uint8_t> blackLine()
{
    std::vector<uint8_t> line(mxlV210LineStride(Width));
    const std::vector<YCbCr10> black(Width, rgbToYCbCr10(RgbColor{0, 0, 0}));
    encodeV210Line(black.data(), Width, line.data());
    return line;
}

// The 10-bit samples of line y's Width pixels, in v210 order (Cb Y Cr Y ...): what lies past the
// last pixel (the rest of its group and the stride padding) is nobody's picture.
std::vector<uint16_t> lineOf(const std::vector<uint8_t>& v210, uint32_t y)
{
    const uint8_t* line = v210.data() + size_t(y) * mxlV210LineStride(Width);
    std::vector<uint16_t> samples;
    // A line has 128 samples, two a pixel. 42 words give 126 of them and the 43rd gives the last
    // two, where the inner check stops before the word's unused third sample.
    for (uint32_t i = 0; samples.size() < 2 * Width; ++i) {
        uint32_t word = 0;
        // Copying the word avoids reading a uint32_t through a byte pointer. The first sample sits
        // in the lowest 10 bits, and the top two bits of the word are unused.
        std::memcpy(&word, line + 4 * i, sizeof(word));
        for (int k = 0; k < 3 && samples.size() < 2 * Width; ++k) samples.push_back(uint16_t(word >> (10 * k) & 0x3FF));
    }
    return samples;
}

std::vector<std::vector<uint16_t>> linesOf(const std::vector<uint8_t>& v210)
{
    std::vector<std::vector<uint16_t>> lines;
    for (uint32_t y = 0; y < Height; ++y) lines.push_back(lineOf(v210, y));
    return lines;
}

// A sending socket bound to a chosen local address, so a test can decide which source the receiver
// sees. It owns the descriptor and closes it when destroyed.
class UdpOut {
public:
    explicit UdpOut(const char* from = "127.0.0.1")
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one and several senders can exist side
        // by side.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        // Multicast leaves by loopback whatever the routing table says; unicast sends are not
        // affected by this option.
        in_addr lo{};
        ::inet_pton(AF_INET, "127.0.0.1", &lo);
        ::setsockopt(mFd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)); // only ever used in a namespace
    }
    ~UdpOut() { ::close(mFd); }
    void send(const std::string& to, uint16_t port, const uint8_t* data, size_t size) const
    {
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(port);
        ::inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
        ::sendto(mFd, data, size, 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest));
    }

private:
    int mFd = -1;
};

SdpStream stream(const std::string& address, uint16_t port)
{
    SdpStream s;
    s.port = port;
    s.payloadType = 96;
    s.connection.address = address;
    s.sampling = "YCbCr-4:2:2";
    s.depth = 10;
    s.width = Width;
    s.height = Height;
    // 100 frames a second is 10 ms or 900 ticks of the 90 kHz clock. The timestamps in
    // framePackets and the sleep in pace() use the same period, so the three must change together.
    s.frameRate = SdpFrameRate{100, 1};
    return s;
}

// Every packet of frame f, one line each, in order.
std::vector<std::vector<uint8_t>> framePackets(Rfc4175Packetizer& pay, uint32_t f)
{
    // The packetiser carries its sequence numbers from one call to the next, so call this once a
    // frame and in frame order. Every packet is built even if the test then withholds it, which is
    // what leaves a gap in the sequence for the receiver to count.
    const std::vector<uint8_t> picture = framePicture(f);
    std::vector<std::vector<uint8_t>> packets;
    pay.packetizeFrame(picture.data(), mxlV210LineStride(Width), f * 900,
                       [&](const uint8_t* p, size_t n) { packets.emplace_back(p, p + n); });
    return packets;
}

// Each test builds a setup, starts a receiver in the temporary domain, sends frames, waits for the
// commit count and only then reads the grains back from the flow.
class RtpReceiverTest : public TempDomainTest {
protected:
    RtpReceiverTest() : TempDomainTest("/dev/shm/rtp-receiver-test.XXXXXX") {}

    RtpReceiverSetup setupFor(std::vector<SdpStream> streams)
    {
        RtpReceiverSetup setup;
        // The flow id derives from this origin, so two receivers in the same domain need different
        // origins; the multicast test changes the session id for that.
        setup.session.origin = SdpOrigin{"-", "42", "1", "IN", "IP4", "127.0.0.1"};
        setup.session.name = "Loopback camera";
        setup.session.streams = std::move(streams);
        setup.sdpName = "cam1.sdp";
        setup.domain = domain;
        setup.grainCount = MXL_MAX_GRAIN_COUNT; // the whole test stream stays readable afterwards
        return setup;
    }

    std::unique_ptr<RtpReceiver> startReceiver(const RtpReceiverSetup& setup)
    {
        std::string error;
        auto rx = RtpReceiver::create(setup, error);
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here with its reason and the caller must assert that the pointer is not null.
        EXPECT_NE(rx, nullptr) << error;
        if (rx) rx->start();
        return rx;
    }

    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is tested before the deadline, so it is tried at least once and a result
        // that is already there is never reported as a timeout.
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    using Grain = testsupport::FlowGrain;

    // Every grain the flow still holds, oldest first.
    std::vector<Grain> grains(const std::string& flowId) { return testsupport::heldGrains(instance, flowId); }

    // Sends frames one flow period apart, so none runs ahead of the flow's clock.
    static void pace() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
};


TEST_F(RtpReceiverTest, LostLinesKeepThePreviousFrameAndGrainsCountTheLoss)
{
    const uint16_t port = freeUdpPort();
    auto rx = startReceiver(setupFor({stream("127.0.0.1", port)}));
    ASSERT_NE(rx, nullptr);
    // The version is left empty here while the setup has "1"; the ids agree because the version
    // takes no part in them.
    EXPECT_EQ(rx->flowId(), flowIdFromOrigin(SdpOrigin{"-", "42", "", "IN", "IP4", "127.0.0.1"}));
    EXPECT_EQ(rx->destination(), "127.0.0.1:" + std::to_string(port));

    PacketizerConfig pc;
    pc.width = Width;
    pc.height = Height;
    pc.ssrc = 0x1234;
    pc.maxPacketBytes = LinePacketBytes;
    Rfc4175Packetizer pay(pc);
    // The rest of the test uses the packet index as the line number, which holds only with exactly
    // one line a packet.
    ASSERT_EQ(pay.packetsPerFrame(), Height);

    struct Frame {
        std::set<uint32_t> dropped; // lines whose packet never arrives
        // Where each line of the grain must come from: the frame itself, an earlier frame, or black.
        std::vector<int> source;
    };
    const std::vector<Frame> frames = {
        {{3}, {0, 0, 0, -1, 0, 0, 0, 0}},         // the first: black
        {{}, {1, 1, 1, 1, 1, 1, 1, 1}},
        {{0, 7}, {1, 2, 2, 2, 2, 2, 2, 1}},       // the first packet and the one with the marker
        {{4, 5}, {3, 3, 3, 3, 2, 2, 3, 3}},
        {{}, {4, 4, 4, 4, 4, 4, 4, 4}},
    };
    UdpOut out;
    for (uint32_t f = 0; f < frames.size(); ++f) {
        const auto packets = framePackets(pay, f);
        for (uint32_t y = 0; y < packets.size(); ++y)
            if (!frames[f].dropped.count(y)) out.send("127.0.0.1", port, packets[y].data(), packets[y].size());
        pace();
    }
    // Sending and receiving are not in step, so the grains may be read only once every frame has
    // been committed.
    ASSERT_TRUE(waitFor([&] { return rx->totals().framesCommitted == frames.size(); }))
        << "committed " << rx->totals().framesCommitted;

    const auto got = grains(rx->flowId());
    ASSERT_EQ(got.size(), frames.size());
    for (uint32_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ(got[f].lostPackets, frames[f].dropped.size()) << "frame " << f;
        for (uint32_t y = 0; y < Height; ++y) {
            const int from = frames[f].source[y];
            EXPECT_EQ(lineOf(got[f].v210, y), from < 0 ? lineOf(blackLine(), 0) : lineOf(framePicture(uint32_t(from)), y))
                << "frame " << f << " line " << y;
        }
    }
    const RtpReceiverTotals t = rx->totals();
    // The table drops 1 + 2 + 2 = 5 packets in three frames. That leaves 40 - 5 = 35 received, or
    // 35 * 180 = 6300 bytes, counted without UDP and IP headers.
    EXPECT_EQ(t.lost, 5u);
    EXPECT_EQ(t.framesWithLoss, 3u);
    EXPECT_EQ(t.packets, frames.size() * Height - 5);
    EXPECT_EQ(t.bytes, t.packets * LinePacketBytes);
    // The counters are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(t.malformed + t.wrongSsrc + t.wrongPayloadType + t.kernelDrops, 0u);
}

TEST_F(RtpReceiverTest, TwoPathsMergeIntoWholeFrames)
{
    const uint16_t portA = freeUdpPort(), portB = freeUdpPort();
    RtpReceiverSetup setup = setupFor({stream("127.0.0.1", portA), stream("127.0.0.1", portB)});
    // These are indices into session.streams, and they make the two streams one flow instead of
    // two.
    setup.session.duplicatePaths = {0, 1};
    auto rx = startReceiver(setup);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->destination(), "127.0.0.1:" + std::to_string(portA) + ",127.0.0.1:" + std::to_string(portB));

    PacketizerConfig pc;
    pc.width = Width;
    pc.height = Height;
    pc.maxPacketBytes = LinePacketBytes;
    Rfc4175Packetizer pay(pc);
    UdpOut out;
    // Path A loses lines 1 and 2 of every frame, path B line 2 and 6: only line 2 is lost on both.
    const std::set<uint32_t> lostA = {1, 2}, lostB = {2, 6};
    const uint32_t frameCount = 4;
    for (uint32_t f = 0; f < frameCount; ++f) {
        const auto packets = framePackets(pay, f);
        for (uint32_t y = 0; y < packets.size(); ++y) {
            // Both ports get the same packet with the same sequence number, which is what lets the
            // receiver fill a gap on one path from the other.
            if (!lostA.count(y)) out.send("127.0.0.1", portA, packets[y].data(), packets[y].size());
            if (!lostB.count(y)) out.send("127.0.0.1", portB, packets[y].data(), packets[y].size());
        }
        pace();
    }
    ASSERT_TRUE(waitFor([&] { return rx->totals().framesCommitted == frameCount; }));
    const auto got = grains(rx->flowId());
    ASSERT_EQ(got.size(), frameCount);
    for (uint32_t f = 0; f < frameCount; ++f) {
        EXPECT_EQ(got[f].lostPackets, 1u) << "frame " << f;
        for (uint32_t y = 0; y < Height; ++y) {
            if (y == 2) continue; // lost on both paths
            EXPECT_EQ(lineOf(got[f].v210, y), lineOf(framePicture(f), y)) << "frame " << f << " line " << y;
        }
    }
    const RtpReceiverTotals t = rx->totals();
    EXPECT_EQ(t.lost, frameCount);
    EXPECT_EQ(t.pathReceived[0], frameCount * (Height - 2));
    EXPECT_EQ(t.pathReceived[1], frameCount * (Height - 2));
    EXPECT_EQ(t.pathLost[0], 2 * frameCount);
    EXPECT_EQ(t.pathLost[1], 2 * frameCount);
}

TEST_F(RtpReceiverTest, GarbageAndForeignStreamsDoNotDisturbTheRealOne)
{
    const uint16_t port = freeUdpPort();
    auto rx = startReceiver(setupFor({stream("127.0.0.1", port)}));
    ASSERT_NE(rx, nullptr);
    PacketizerConfig real;
    real.width = Width;
    real.height = Height;
    real.ssrc = 0xAAAA;
    real.maxPacketBytes = LinePacketBytes;
    PacketizerConfig foreign = real;
    foreign.ssrc = 0xBBBB; // same geometry and payload type: only the SSRC tells it apart
    // The foreign stream numbers its packets from its own starting point, so its sequence has
    // nothing to do with the real one.
    foreign.firstSequence = 30000;
    PacketizerConfig otherType = real;
    otherType.payloadType = 97;
    Rfc4175Packetizer pay(real), intruder(foreign), typed(otherType);
    UdpOut out;
    const uint32_t frameCount = 5;
    // Counts the short and the lying packets, two a line in frames 1 to 4, so 64 in the end. It is
    // the upper bound for the malformed counter.
    uint32_t garbage = 0;
    for (uint32_t f = 0; f < frameCount; ++f) {
        const auto packets = framePackets(pay, f);
        const auto flood = framePackets(intruder, f + 100);
        const auto wrongType = framePackets(typed, f + 200);
        for (uint32_t y = 0; y < Height; ++y) {
            out.send("127.0.0.1", port, packets[y].data(), packets[y].size());
            if (f == 0) continue; // the real sender is heard first
            // Twenty foreign copies follow each real packet, 640 over the test, so the real stream
            // is far outnumbered.
            for (int k = 0; k < 20; ++k) out.send("127.0.0.1", port, flood[y].data(), flood[y].size());
            out.send("127.0.0.1", port, wrongType[y].data(), wrongType[y].size());
            // The first two bytes are a proper start, RTP version 2 and payload type 96, so only
            // the length gives this packet away.
            const uint8_t junk[] = {0x80, 0x60, uint8_t(y), 1, 2, 3}; // shorter than an RTP header
            out.send("127.0.0.1", port, junk, sizeof(junk));
            std::vector<uint8_t> lying = packets[y];
            lying[12 + 2 + 2] = 0x7F; // row number far past the picture
            out.send("127.0.0.1", port, lying.data(), lying.size());
            garbage += 2;
        }
        pace();
    }
    ASSERT_TRUE(waitFor([&] { return rx->totals().framesCommitted == frameCount; }));
    const auto got = grains(rx->flowId());
    ASSERT_EQ(got.size(), frameCount);
    for (uint32_t f = 0; f < frameCount; ++f) {
        EXPECT_EQ(got[f].lostPackets, 0u) << "frame " << f;
        EXPECT_EQ(linesOf(got[f].v210), linesOf(framePicture(f))) << "frame " << f;
    }
    const RtpReceiverTotals t = rx->totals();
    // Only the presence of each kind is required, not an exact number. What must be exact is
    // above: no loss and unchanged pictures in every grain.
    EXPECT_GT(t.wrongSsrc, 0u);
    EXPECT_GT(t.wrongPayloadType, 0u);
    EXPECT_GT(t.malformed, 0u);
    EXPECT_EQ(t.framesWithLoss, 0u);
    EXPECT_LE(t.malformed, garbage);
}

TEST_F(RtpReceiverTest, RefusesWhatItCannotReceive)
{
    struct Case {
        // Changes one thing in a setup that is otherwise valid, so the refusal can only come from
        // that change.
        std::function<void(RtpReceiverSetup&)> change;
        std::string error;
        RtpReceiverError kind;
    };
    const std::vector<Case> cases = {
        {[](auto& s) { s.session.streams[0].interlaced = true; }, "cam1.sdp: interlaced video is not supported",
         RtpReceiverError::Session},
        {[](auto& s) { s.session.streams[0].segmented = true; }, "cam1.sdp: segmented video is not supported",
         RtpReceiverError::Session},
        {[](auto& s) { s.session.streams[0].connection.address = "239.1.2.3"; s.interfaceName = "nosuch0"; },
         "unknown interface nosuch0", RtpReceiverError::Socket},
        {[&](auto& s) { s.domain = root + "/missing/domain"; },
         "cannot create flow " + flowIdFromOrigin(SdpOrigin{"-", "42", "", "IN", "IP4", "127.0.0.1"}) + " in '" +
             root + "/missing/domain': No such file or directory",
         RtpReceiverError::Domain},
    };
    for (const Case& c : cases) {
        RtpReceiverSetup setup = setupFor({stream("127.0.0.1", freeUdpPort())});
        c.change(setup);
        std::string error;
        // Starts as None, so a create that fails without reporting a kind is caught by the
        // comparison below.
        RtpReceiverError kind = RtpReceiverError::None;
        EXPECT_EQ(RtpReceiver::create(setup, error, &kind), nullptr) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(kind, c.kind) << c.error;
    }
}

TEST_F(RtpReceiverTest, MulticastAnySourceAndSourceSpecific)
{
    // Outside a namespace the test only starts itself again inside one and returns that outcome.
    // The string is the name it is started by, so it must be changed whenever the test is renamed.
    if (!insideNetNamespace()) return runInNetNamespace("RtpReceiverTest.MulticastAnySourceAndSourceSpecific");
    // A fixed port is possible because a network namespace has its own ports. Both receivers use
    // it and differ only in their group, so each must take just the packets of its own.
    const uint16_t port = 5004;
    SdpStream ssm = stream("232.1.1.1", port);
    ssm.sourceFilter = SdpSourceFilter{false, false, "232.1.1.1", {"127.0.0.2"}};
    RtpReceiverSetup asmSetup = setupFor({stream("239.1.1.1", port)});
    RtpReceiverSetup ssmSetup = setupFor({ssm});
    // Both receivers write into one domain, so the second needs its own flow id.
    ssmSetup.session.origin.sessionId = "43";
    auto any = startReceiver(asmSetup);
    auto specific = startReceiver(ssmSetup);
    ASSERT_TRUE(any && specific);

    PacketizerConfig pc;
    pc.width = Width;
    pc.height = Height;
    pc.maxPacketBytes = LinePacketBytes;
    // One packetiser a stream, so that each has unbroken sequence numbers of its own.
    Rfc4175Packetizer payAny(pc), payGood(pc), payBad(pc);
    // Both addresses are on loopback; from2 has the source that the filter lists and from1 has
    // not.
    UdpOut from1("127.0.0.1"), from2("127.0.0.2");
    for (uint32_t f = 0; f < 3; ++f) {
        for (const auto& p : framePackets(payAny, f)) from1.send("239.1.1.1", port, p.data(), p.size());
        for (const auto& p : framePackets(payBad, f + 50)) from1.send("232.1.1.1", port, p.data(), p.size());
        for (const auto& p : framePackets(payGood, f)) from2.send("232.1.1.1", port, p.data(), p.size());
        pace();
    }
    // The two receivers run independently, so both must have finished before either flow is read.
    ASSERT_TRUE(waitFor([&] { return any->totals().framesCommitted == 3 && specific->totals().framesCommitted == 3; }));
    for (RtpReceiver* rx : {any.get(), specific.get()}) {
        const auto got = grains(rx->flowId());
        ASSERT_EQ(got.size(), 3u);
        for (uint32_t f = 0; f < 3; ++f) EXPECT_EQ(linesOf(got[f].v210), linesOf(framePicture(f))) << rx->destination() << " frame " << f;
        EXPECT_EQ(rx->totals().wrongSsrc, 0u) << "the other sender never reached " << rx->destination();
    }
}

} // namespace
