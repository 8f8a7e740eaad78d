// The rtp slot kind end to end without a window: frames packetised by our own sender code go over
// loopback to the SDP's port, the feed's receiver publishes them into its private domain, and the
// feed hands on the very v210 bytes that were sent, with the packets a frame lacked; an SDP that
// cannot be read or received leaves the slot in its error state saying why.
#include "feeds/RtpFeed.h"
#include "Loopback.h"
#include "mxl/mxl.h"
#include "net/AudioRtp.h"
#include "net/Rfc4175.h"
#include "net/Sdp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::freeUdpPort;

using namespace std::chrono_literals;

constexpr uint32_t Width = 96;
constexpr uint32_t Height = 6;
constexpr uint32_t Stride = 256; // v210: ceil(96 / 48) * 128

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class RtpFeedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/gridlume-rtpfeed-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        port = freeUdpPort();
        sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
    }
    void TearDown() override
    {
        ::close(sock);
        std::filesystem::remove_all(dir);
    }

    std::string writeFile(const std::string& name, const std::string& text)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string streamSdp(const std::string& name = "cam.sdp", uint16_t toPort = 0)
    {
        net::SdpStreamDescription d;
        d.sessionName = "Loopback camera";
        d.sessionId = 42;
        d.primary.destination = "127.0.0.1";
        d.primary.port = toPort != 0 ? toPort : port;
        d.primary.source = "127.0.0.1";
        d.width = Width;
        d.height = Height;
        d.frameRate = {50, 1};
        return writeFile(name, net::writeSdp(d));
    }

    static net::Rfc4175Packetizer linePacketizer()
    {
        net::PacketizerConfig pc;
        pc.width = Width;
        pc.height = Height;
        pc.ssrc = 0x1234;
        pc.maxPacketBytes = 12 + 2 + 6 + Width / 2 * 5; // a line a packet
        return net::Rfc4175Packetizer(pc);
    }

    // One frame's packets, each line a packet of its own.
    static std::vector<std::vector<uint8_t>> packets(net::Rfc4175Packetizer& packetizer,
                                                     const std::vector<uint8_t>& frame, uint32_t timestamp)
    {
        std::vector<std::vector<uint8_t>> out;
        packetizer.packetizeFrame(frame.data(), Stride, timestamp,
                                  [&](const uint8_t* data, size_t size) { out.emplace_back(data, data + size); });
        return out;
    }

    // The packets to toPort, those listed in skip left out.
    void sendPackets(const std::vector<std::vector<uint8_t>>& sent, uint16_t toPort, const std::vector<size_t>& skip)
    {
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(toPort);
        dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t n = 0; n < sent.size(); ++n) {
            if (std::find(skip.begin(), skip.end(), n) == skip.end())
                ::sendto(sock, sent[n].data(), sent[n].size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
        }
    }

    void send(net::Rfc4175Packetizer& packetizer, const std::vector<uint8_t>& frame, uint32_t timestamp,
              const std::vector<size_t>& skip = {})
    {
        sendPackets(packets(packetizer, frame, timestamp), port, skip);
    }

    static std::vector<uint8_t> pattern(uint8_t seed)
    {
        std::vector<uint8_t> frame(size_t(Stride) * Height, 0);
        for (uint32_t y = 0; y < Height; ++y) {
            for (uint32_t w = 0; w < Width / 6 * 4; ++w) { // the words that hold pixels
                const uint32_t a = (seed + y * 7 + w * 3) % 1024, b = (seed * 5 + w) % 1024, c = (y + w * 11) % 1024;
                const uint32_t word = a | b << 10 | c << 20;
                std::memcpy(&frame[size_t(y) * Stride + w * 4], &word, 4);
            }
        }
        return frame;
    }

    static std::vector<uint8_t> shown(const IVideoFeed& feed)
    {
        if (!feed.hasV210() || feed.v210Bytes() < size_t(Stride) * Height) return {};
        return std::vector<uint8_t>(feed.v210Data(), feed.v210Data() + size_t(Stride) * Height);
    }

    std::string dir;
    uint16_t port = 0;
    int sock = -1;
};

TEST_F(RtpFeedTest, ShowsTheFramesSentToItsSdpWithThePacketsTheyLacked)
{
    std::string domain;
    {
        RtpFeed feed(streamSdp(), "", "", "", 1, 64, 36, false);
        ASSERT_TRUE(feed.error().empty()) << feed.error();
        domain = feed.domain();
        EXPECT_EQ(std::filesystem::status(domain).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << "nobody else may publish under the slot's flow";
        EXPECT_FALSE(feed.flowId().empty());

        net::Rfc4175Packetizer packetizer = linePacketizer();

        const std::vector<uint8_t> first = pattern(1);
        uint32_t timestamp = 1000;
        uint32_t frame = 0;
        // The first frame goes out again until the feed shows it, since its first packets may come
        // before the receiver's flow is there to take them; a frame at a time, so the ring the feed
        // reads holds no newer frame than the one looked at.
        auto showsAfterSending = [&](const std::vector<uint8_t>& sent, const std::vector<uint8_t>& seen,
                                     const std::vector<size_t>& skip, std::chrono::milliseconds timeout) {
            const uint64_t version = feed.frameVersion();
            send(packetizer, sent, timestamp += 1800, skip);
            return waitFor(
                [&] {
                    feed.getFrame(frame++);
                    return feed.frameVersion() != version && shown(feed) == seen;
                },
                timeout);
        };
        bool shownFirst = false;
        for (int attempt = 0; attempt < 60 && !shownFirst; ++attempt) shownFirst = showsAfterSending(first, first, {}, 300ms);
        ASSERT_TRUE(shownFirst) << "the feed never showed the frame sent";
        EXPECT_EQ(feed.status(), FeedRuntimeStatus::Live);
        EXPECT_EQ(feed.v210Width(), Width);
        EXPECT_EQ(feed.v210Height(), Height);
        EXPECT_EQ(feed.grainLostPackets(), 0u);
        EXPECT_NE(feed.sourceInfo().find("Loopback camera"), std::string::npos) << feed.sourceInfo();

        // A frame lacking lines 2 and 4: those lines keep the previous frame's, and the grain says
        // two packets were lost. Its last packet carries the marker, which closes the frame.
        const std::vector<uint8_t> second = pattern(2);
        std::vector<uint8_t> expected = second;
        for (uint32_t y : {2u, 4u})
            std::memcpy(&expected[size_t(y) * Stride], &first[size_t(y) * Stride], Stride);
        ASSERT_TRUE(showsAfterSending(second, expected, {2, 4}, 20s)) << "the lossy frame was never shown";
        EXPECT_EQ(feed.grainLostPackets(), 2u);
    }
    EXPECT_FALSE(std::filesystem::exists(domain)) << "the private domain goes with the slot";
}

// The stream's sound from an SDP of its own: an audio flow in the slot's domain, grouped with the
// picture (which is how the meters find it), holding the samples sent where their timestamps say;
// the slot's audio totals when it goes.
TEST_F(RtpFeedTest, TheSoundOfItsOwnSdpIsPublishedBesideThePicture)
{
    const uint16_t audioPort = freeUdpPort();
    const std::string audioSdp =
        writeFile("cam-sound.sdp", "v=0\r\no=- 43 1 IN IP4 127.0.0.1\r\ns=Loopback sound\r\nt=0 0\r\nm=audio " +
                                       std::to_string(audioPort) +
                                       " RTP/AVP 97\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n");
    constexpr uint32_t Packets = 100;
    auto value = [](uint64_t i) { return float(int32_t(i % 4000) * 2000 - 4'000'000) / 8388608.0f; };
    testing::internal::CaptureStdout();
    {
        RtpFeed feed(streamSdp(), "", audioSdp, "", 1, 64, 36, false);
        ASSERT_TRUE(feed.error().empty()) << feed.error();
        EXPECT_EQ(feed.audioDomain(), feed.domain());
        ASSERT_FALSE(feed.audioFlowId().empty());
        mxlInstance* instance = mxlCreateInstance(feed.domain().c_str(), nullptr);
        ASSERT_NE(instance, nullptr);
        mxlAudioReader* reader = nullptr;
        ASSERT_EQ(mxlCreateAudioReader(instance, feed.audioFlowId().c_str(), nullptr, &reader), MXL_STATUS_OK);
        mxlAudioConfigInfo info{};
        mxlAudioReaderGetConfigInfo(reader, &info);
        EXPECT_EQ(std::string(info.groupId), feed.flowId());

        net::AudioPacketizer pay({.channels = 2, .depth = 24, .payloadType = 97, .ssrc = 5, .firstSequence = 65500,
                                  .packetSamples = 48});
        const mxlRational rate{48000, 1};
        const uint64_t first = mxlGetCurrentIndex(&rate);
        std::vector<std::vector<uint8_t>> sent;
        std::vector<float> samples(96);
        for (uint32_t p = 0; p < Packets; ++p) {
            for (uint32_t k = 0; k < 96; ++k) samples[k] = value(p * 96 + k);
            std::vector<uint8_t> packet(pay.packetBytes());
            pay.packetize(samples.data(), uint32_t(first + p * 48), packet.data(), packet.size());
            sent.push_back(std::move(packet));
        }
        sendPackets(sent, audioPort, {});
        uint64_t head = 0;
        ASSERT_TRUE(waitFor([&] { return mxlAudioReaderGetHead(reader, &head) == MXL_STATUS_OK && head >= first + Packets * 48; }))
            << head - first;
        std::vector<float> got(Packets * 96);
        ASSERT_EQ(mxlAudioReaderRead(reader, first, Packets * 48, got.data()), MXL_STATUS_OK);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], value(i)) << "sample " << i;
        mxlReleaseAudioReader(instance, reader);
        mxlDestroyInstance(instance);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("RXAUDIO feed=1 packets=100 lost=0 malformed=0 drops=0 samples=4800\n"), std::string::npos)
        << out;
}

// Two SDP files for one slot: the same packets go to two ports, each path losing others. The
// frame is whole where each packet came on one path at least; a packet neither brought is lost.
// The paths are sent in step: the receiver merges what both sockets hold when it reads them, so a
// packet the second path brings after the first path's marker is too late for its frame.
TEST_F(RtpFeedTest, TwoPathsFromTwoSdpFilesFillEachOthersLosses)
{
    const uint16_t port2 = freeUdpPort();
    ASSERT_NE(port2, port);
    RtpFeed feed(streamSdp("cam-a.sdp"), streamSdp("cam-b.sdp", port2), "", "", 1, 64, 36, false);
    ASSERT_TRUE(feed.error().empty()) << feed.error();

    net::Rfc4175Packetizer packetizer = linePacketizer();
    uint32_t timestamp = 1000;
    uint32_t frame = 0;
    auto showsAfterSending = [&](const std::vector<uint8_t>& sent, const std::vector<uint8_t>& seen,
                                 const std::vector<size_t>& skipA, const std::vector<size_t>& skipB,
                                 std::chrono::milliseconds timeout) {
        const uint64_t version = feed.frameVersion();
        // Packet by packet on both paths, as a sender of a protected pair sends them.
        const auto frameOut = packets(packetizer, sent, timestamp += 1800);
        for (size_t n = 0; n < frameOut.size(); ++n) {
            const std::vector<std::vector<uint8_t>> one{frameOut[n]};
            if (std::find(skipA.begin(), skipA.end(), n) == skipA.end()) sendPackets(one, port, {});
            if (std::find(skipB.begin(), skipB.end(), n) == skipB.end()) sendPackets(one, port2, {});
        }
        return waitFor(
            [&] {
                feed.getFrame(frame++);
                return feed.frameVersion() != version && shown(feed) == seen;
            },
            timeout);
    };
    const std::vector<uint8_t> first = pattern(1);
    bool shownFirst = false;
    for (int attempt = 0; attempt < 60 && !shownFirst; ++attempt)
        shownFirst = showsAfterSending(first, first, {}, {}, 300ms);
    ASSERT_TRUE(shownFirst) << "the feed never showed the frame sent";

    const std::vector<uint8_t> second = pattern(2);
    ASSERT_TRUE(showsAfterSending(second, second, {1, 3}, {0, 4, 5}, 20s)) << "the paths did not fill each other's losses";
    EXPECT_EQ(feed.grainLostPackets(), 0u);

    // Line 2 lost on both paths keeps the previous frame's and is the one packet lost.
    const std::vector<uint8_t> third = pattern(3);
    std::vector<uint8_t> expected = third;
    std::memcpy(&expected[2 * Stride], &second[2 * Stride], Stride);
    ASSERT_TRUE(showsAfterSending(third, expected, {2, 3}, {1, 2}, 20s)) << "the frame lacking line 2 was never shown";
    EXPECT_EQ(feed.grainLostPackets(), 1u);
}

TEST_F(RtpFeedTest, AnSdpThatCannotBeReceivedLeavesTheSlotInErrorSayingWhy)
{
    const std::string missing = dir + "/missing.sdp";
    const std::string noWidth = writeFile("nowidth.sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\n"
                                                         "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                                         "m=video 5004 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\n"
                                                         "a=fmtp:96 sampling=YCbCr-4:2:2; height=4; depth=10\r\n");
    struct Case {
        const char* what;
        std::string path;
        std::string path2;
        std::string error; // the start of the message
    };
    const std::string good = streamSdp();
    const std::vector<Case> cases = {
        {"a missing file", missing, "", missing + ": "},
        {"a file without the width", noWidth, "", noWidth + ":8: fmtp lacks width"},
        {"a missing second file", good, missing, missing + ": "},
        {"a second file without the width", good, noWidth, noWidth + ":8: fmtp lacks width"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        RtpFeed feed(c.path, c.path2, "", "", 3, 64, 36, false);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(feed.error().rfind(c.error, 0), 0u) << c.what << ": " << feed.error();
        EXPECT_EQ(feed.status(), FeedRuntimeStatus::Error) << c.what;
        EXPECT_EQ(feed.sourceInfo(), feed.error()) << c.what;
        EXPECT_TRUE(feed.flowId().empty()) << c.what << ": nothing to alarm about";
        EXPECT_EQ(err, "Feed 3: rtp: " + feed.error() + "\n") << c.what;
        EXPECT_FALSE(feed.hasV210());
        EXPECT_EQ(feed.getFrame(0).pixels.size(), 64u * 36u);
    }
}

} // namespace
