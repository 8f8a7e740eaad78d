// gridlume-testsrc --rtp against a receiver nobody here wrote: GStreamer's rtpvrawdepay, set up
// from the fmtp line of the SDP file the sender wrote (as GStreamer's own SDP demuxer copies it
// into caps), turns the stream back into 10-bit 4:2:2 pictures that must hold exactly the samples
// of the grain the same run publishes into a domain. Also the SDP read back by our own parser,
// and the sender's command-line errors.
#include "ChildProcess.h"
#include "FlowGrains.h"
#include "Loopback.h"
#include "NetNamespace.h"
#include "TempDomain.h"
#include "mxl/mxl.h"
#include "net/Sdp.h"
#include "v210/V210Encode.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <variant>

namespace {

using testsupport::freeUdpPort;

using Process = testsupport::ChildProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

constexpr const char* Flow = "7b3e5a10-2c4d-4e6f-8a9b-0c1d2e3f4a5b";

bool haveGstreamer()
{
    Process probe({"gst-inspect-1.0", "rtpvrawdepay"});
    return probe.waitExit(20s) == 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The caps GStreamer's SDP demuxer makes of a video m= section: the rtpmap, then every fmtp
// parameter as a string field under its lower-case name.
std::string capsFromSdp(const std::string& sdp)
{
    std::string caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,payload=96";
    const size_t at = sdp.find("a=fmtp:96 ");
    if (at == std::string::npos) return caps;
    const std::string line = sdp.substr(at + 10, sdp.find_first_of("\r\n", at) - at - 10);
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(';', pos);
        if (end == std::string::npos) end = line.size();
        std::string item = line.substr(pos, end - pos);
        pos = end + 1;
        item.erase(0, item.find_first_not_of(' '));
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string key = item.substr(0, eq);
        for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
        caps += "," + key + "=(string)\"" + item.substr(eq + 1) + "\"";
    }
    return caps;
}

// GStreamer's UYVP: U Y0 V Y1, ten bits each, most significant first, rows padded to four bytes.
uint32_t uyvpStride(uint32_t width) { return (width * 5 / 2 + 3) / 4 * 4; }

// One UYVP row as a v210 line: each pixel pair shares the chroma it was sent with.
std::vector<uint8_t> uyvpRowToV210(const uint8_t* row, uint32_t width)
{
    std::vector<YCbCr10> pixels(width);
    for (uint32_t pair = 0; pair < width / 2; ++pair) {
        const uint8_t* p = row + pair * 5;
        const uint64_t bits = (uint64_t(p[0]) << 32) | (uint64_t(p[1]) << 24) | (uint64_t(p[2]) << 16) |
                              (uint64_t(p[3]) << 8) | uint64_t(p[4]);
        const uint32_t u = uint32_t(bits >> 30) & 0x3FF, y0 = uint32_t(bits >> 20) & 0x3FF;
        const uint32_t v = uint32_t(bits >> 10) & 0x3FF, y1 = uint32_t(bits) & 0x3FF;
        pixels[2 * pair] = {y0, u, v};
        pixels[2 * pair + 1] = {y1, u, v};
    }
    std::vector<uint8_t> line(mxlV210LineStride(width), 0);
    encodeV210Line(pixels.data(), width, line.data());
    return line;
}

struct StreamCase;

constexpr const char* NoGstreamer =
    "gst-launch-1.0 with rtpvrawdepay is not installed (gstreamer1.0-tools, gstreamer1.0-plugins-good)";

class TestsrcRtpTest : public TempDomainTest {
protected:
    TestsrcRtpTest() : TempDomainTest("/dev/shm/testsrc-rtp.XXXXXX") {}

    void sendAndCompare(const StreamCase& c);

    // The newest grain of the flow the sender publishes besides its stream.
    std::vector<uint8_t> awaitGrain(uint32_t* stride)
    {
        return testsupport::awaitNewestGrain(instance, Flow, *stride, std::chrono::milliseconds(10000));
    }
};

struct StreamCase {
    const char* size;
    const char* pattern;
    const char* mtu;
    std::string host;          // where the stream goes
    bool ipv6 = false;
    std::vector<std::string> extra = {}; // more sender options
    uint32_t ttl = 0;          // what the SDP must say, for a group
    std::string source = "127.0.0.1"; // the sender's address it must give
};

// Sends one stream to GStreamer and to the domain, and checks the SDP and the pixels.
void TestsrcRtpTest::sendAndCompare(const StreamCase& c)
{
    SCOPED_TRACE(std::string(c.size) + " " + c.pattern + " mtu " + c.mtu + " to " + c.host);
    const uint16_t port = freeUdpPort(c.ipv6);
    ASSERT_NE(port, 0);
    uint32_t width = 0, height = 0;
    ASSERT_EQ(std::sscanf(c.size, "%ux%u", &width, &height), 2);
    const std::string destination = (c.ipv6 ? "[" + c.host + "]:" : c.host + ":") + std::to_string(port);
    const std::string sdpPath = root + "/stream.sdp";
    const std::string outPath = root + "/out.uyvp";
    bool multicast = false;
    {
        in_addr a{};
        multicast = !c.ipv6 && ::inet_pton(AF_INET, c.host.c_str(), &a) == 1 && IN_MULTICAST(ntohl(a.s_addr));
    }

    std::vector<std::string> args = {GRIDLUME_TESTSRC_BIN, "--rtp", destination, "--sdp-out", sdpPath, "--size",
                                     c.size, "--rate", "10/1", "--pattern", c.pattern, "--mtu", c.mtu, "--name",
                                     "Loop test", "--domain", domain, "--flow", Flow};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Process src(args);
    ASSERT_TRUE(src.waitForOutput("TESTSRC rtp=" + destination + " sdp=" + sdpPath, 10s)) << src.err();
    const std::string sdp = readFile(sdpPath);
    ASSERT_FALSE(sdp.empty());

    // Our own parser reads back what the sender announced.
    const net::SdpResult parsed = net::parseSdp(sdp, "stream.sdp");
    ASSERT_TRUE(std::holds_alternative<net::SdpSession>(parsed)) << std::get<net::SdpError>(parsed).message;
    const net::SdpSession& session = std::get<net::SdpSession>(parsed);
    EXPECT_EQ(session.name, "Loop test");
    ASSERT_EQ(session.streams.size(), 1u);
    const net::SdpStream& stream = session.streams[0];
    EXPECT_EQ(stream.port, port);
    EXPECT_EQ(stream.payloadType, 96);
    EXPECT_EQ(stream.connection.address, c.host);
    EXPECT_EQ(stream.connection.ipv6, c.ipv6);
    EXPECT_EQ(stream.connection.multicast, multicast);
    EXPECT_EQ(stream.width, width);
    EXPECT_EQ(stream.height, height);
    EXPECT_EQ(stream.depth, 10u);
    EXPECT_EQ(stream.sampling, "YCbCr-4:2:2");
    EXPECT_EQ(stream.frameRate, (net::SdpFrameRate{10, 1}));
    EXPECT_EQ(stream.transmitPattern, "2110TPNL") << "packets spread over the whole frame period";
    EXPECT_EQ(session.origin.address, c.source) << "the sender's own address";
    if (multicast) {
        EXPECT_EQ(stream.connection.ttl, c.ttl);
        if (c.source == "0.0.0.0") {
            EXPECT_FALSE(stream.sourceFilter) << "no filter on a source the packets do not carry\n" << sdp;
        } else {
            ASSERT_TRUE(stream.sourceFilter) << sdp;
            EXPECT_EQ(stream.sourceFilter->sources, std::vector<std::string>{c.source});
        }
    }

    std::vector<std::string> gst = {"gst-launch-1.0", "-q", "udpsrc", "address=" + c.host,
                                    "port=" + std::to_string(port)};
    if (multicast) gst.push_back("multicast-iface=lo");
    for (const std::string& a : {"caps=" + capsFromSdp(sdp), std::string("!"), std::string("rtpvrawdepay"),
                                 std::string("!"), std::string("video/x-raw,format=UYVP"), std::string("!"),
                                 std::string("filesink"), "location=" + outPath, std::string("buffer-mode=unbuffered")})
        gst.push_back(a);
    Process depay(gst);
    // The first picture may have begun before GStreamer listened; three more make the check.
    const size_t frameBytes = size_t(uyvpStride(width)) * height;
    ASSERT_TRUE(waitUntil(
        [&] { return std::filesystem::exists(outPath) && std::filesystem::file_size(outPath) >= 5 * frameBytes; },
        20000))
        << "GStreamer wrote no pictures: " << depay.err();
    const std::string pictures = readFile(outPath);
    uint32_t stride = 0;
    const std::vector<uint8_t> grain = awaitGrain(&stride);
    ASSERT_EQ(grain.size(), size_t(stride) * height);

    // Pictures 1 to 3 against the grain: every sample bit for bit (the pattern is the same on
    // every frame); the last one written may be incomplete.
    for (size_t picture = 1; picture < 4; ++picture) {
        for (uint32_t y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const uint8_t*>(pictures.data()) + picture * frameBytes +
                              size_t(y) * uyvpStride(width);
            const std::vector<uint8_t> line = uyvpRowToV210(row, width);
            for (uint32_t x = 0; x < width; ++x) {
                const V210Pixel got = readV210Pixel(line.data(), x);
                const V210Pixel want = readV210Pixel(grain.data() + size_t(y) * stride, x);
                ASSERT_TRUE(got.y == want.y && got.cb == want.cb && got.cr == want.cr)
                    << "picture " << picture << " pixel " << x << "," << y << ": " << got.y << "/" << got.cb << "/"
                    << got.cr << " instead of " << want.y << "/" << want.cb << "/" << want.cr;
            }
        }
    }

    src.signal(SIGINT);
    EXPECT_EQ(src.waitExit(10s), 0) << src.err();
    EXPECT_NE(src.out().find("TESTSRC sent frames="), std::string::npos) << src.out();
    EXPECT_EQ(src.err(), "");
    std::filesystem::remove(outPath);
}

TEST_F(TestsrcRtpTest, GstreamerDepayloadsThePicturePublishedBesideIt)
{
    if (!haveGstreamer()) GTEST_SKIP() << NoGstreamer;
    // A line that ends inside a v210 group; packets that span lines; rows cut mid-line by a small
    // packet; the IPv6 loopback.
    const StreamCase cases[] = {
        {"64x16", "bars", "1220", "127.0.0.1"},
        {"320x180", "stripes", "1220", "127.0.0.1"},
        {"100x20", "bars", "400", "127.0.0.1"},
        {"64x16", "stripes", "1220", "::1", true, {}, 0, "::1"},
    };
    for (const StreamCase& c : cases) {
        if (c.ipv6 && freeUdpPort(true) == 0) {
            std::printf("skipping the IPv6 case: no ::1 here\n");
            continue;
        }
        sendAndCompare(c);
        if (HasFatalFailure()) return;
    }
}

TEST_F(TestsrcRtpTest, GstreamerJoinsTheGroupTheSdpNames)
{
    if (!insideNetNamespace()) return runInNetNamespace("TestsrcRtpTest.GstreamerJoinsTheGroupTheSdpNames");
    if (!haveGstreamer()) GTEST_SKIP() << NoGstreamer;
    // Sent through lo, from lo's address: a source a receiver can filter on.
    sendAndCompare({"320x180", "bars", "1220", "239.20.0.1", false, {"--ttl", "4", "--interface", "lo"}, 4});
    // Without --ttl a group gets one hop. Lo's only address is of host scope, so the kernel sends
    // the group from 0.0.0.0 unless told the interface: the SDP then names no source to filter on.
    sendAndCompare({"64x16", "stripes", "1220", "239.20.0.2", false, {}, 1, "0.0.0.0"});
}

TEST_F(TestsrcRtpTest, RejectsWhatItCannotSend)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const std::string sdpInMissingDir = root + "/no/such/stream.sdp";
    const Case cases[] = {
        {{"--rtp", "localhost:5004"}, 1,
         "gridlume-testsrc: invalid destination 'localhost:5004': expected ADDR:PORT or [ADDR]:PORT, a numeric "
         "address and a port from 1 to 65535\n"},
        {{"--rtp", "127.0.0.1:0"}, 1, "gridlume-testsrc: invalid destination '127.0.0.1:0'"},
        {{"--rtp", "127.0.0.1:5004", "--mtu", "24"}, 1, "gridlume-testsrc: invalid mtu '24': expected 25 to 9000 bytes\n"},
        {{"--rtp", "127.0.0.1:5004", "--mtu", "9001"}, 1, "gridlume-testsrc: invalid mtu '9001'"},
        {{"--rtp", "127.0.0.1:5004", "--ttl", "0"}, 1, "gridlume-testsrc: invalid ttl '0': expected 1 to 255\n"},
        {{"--rtp", "127.0.0.1:5004", "--ttl", "256"}, 1, "gridlume-testsrc: invalid ttl '256'"},
        {{"--rtp", "127.0.0.1:5004", "--size", "63x16"}, 1,
         "gridlume-testsrc: invalid size '63x16' for --rtp: the width must be even\n"},
        {{"--rtp", "127.0.0.1:5004", "--interface", "nosuch0"}, 1,
         "gridlume-testsrc: cannot send to 127.0.0.1:5004: no interface named nosuch0\n"},
        {{"--rtp", "127.0.0.1:5004", "--sdp-out", sdpInMissingDir}, 1,
         "gridlume-testsrc: cannot write SDP '" + sdpInMissingDir + "': No such file or directory\n"},
        {{"--rtp", "127.0.0.1:5004", "--domain", domain}, 2, "gridlume-testsrc: --domain and --flow go together\n"},
        {{"--sdp-out", root + "/x.sdp", "--domain", domain, "--flow", Flow}, 2,
         "gridlume-testsrc: --sdp-out needs --rtp\n"},
        {{"--ttl", "4"}, 2, "gridlume-testsrc: --ttl needs --rtp\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {GRIDLUME_TESTSRC_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process src(args);
        EXPECT_EQ(src.waitExit(10s), c.exitCode) << c.err;
        EXPECT_EQ(src.err().substr(0, c.err.size()), c.err);
        EXPECT_EQ(src.out(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(domain)) << "no failed run created anything";
}

} // namespace
