// Tests of gridlume-rx as a program: its errors and exit codes, and GStreamer (a sender nobody here
// wrote) feeding it through a small relay in the test, which can drop a known set of packets. The
// grains it publishes are compared with GStreamer's own picture, converted to v210 by our encoder.
#include "E2eSupport.h"
#include "FlowGrains.h"
#include "Loopback.h"
#include "TempDomain.h"
#include "mxl/mxl.h"
#include "v210/V210Encode.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::freeUdpPort;

using e2e::Process;
using namespace std::chrono_literals;

// 192 pixels are four v210 groups of 48 pixels and 128 bytes, so a line is exactly 512 bytes. The
// width must also stay even, because referenceV210 reads two pixels at a time.
constexpr uint32_t Width = 192; // a whole number of v210 blocks: no padding to compare around
constexpr uint32_t Height = 108;
// Must stay at or below the 64 grains that runGStreamer asks the receiver to keep, since the
// bit-exact test expects every frame to be held still when the grains are read. It must also give
// enough packets for the highest dropped ordinal, 900: a frame is 51840 bytes, so at under 1500
// bytes a packet 40 frames take at least 1400.
constexpr int Frames = 40;

// Asks the shell to run the tool and throws its output away; a missing program gives a nonzero
// status. This finds the launcher only, so a missing plugin shows up later as a failed test and
// not as a skip.
bool haveGStreamer()
{
    return std::system("gst-launch-1.0 --version >/dev/null 2>&1") == 0;
}

// The port works both ways: 0 lets the kernel pick a free one, and getsockname then reads back the
// number that was really bound. The caller owns the returned descriptor and has to close it.
int boundSocket(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Forwards datagrams from its own port to the receiver's, leaving out the ones whose ordinal
// (counted from 0) is in dropped.
class Relay {
public:
    // The socket and the destination are set up before the thread starts, because run() reads them
    // without a lock. Binding here also makes port() valid as soon as the constructor returns, and
    // datagrams that arrive early wait in the socket's buffer.
    Relay(uint16_t to, std::set<uint64_t> dropped) : mDropped(std::move(dropped))
    {
        mFd = boundSocket(mPort);
        mTo.sin_family = AF_INET;
        mTo.sin_port = htons(to);
        mTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mThread = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loop, the join waits for it (an idle thread wakes
    // within one 20 ms poll), and only then is the descriptor closed, so run() cannot touch a
    // closed or reused one.
    ~Relay()
    {
        mStop = true;
        mThread.join();
        ::close(mFd);
    }
    uint16_t port() const { return mPort; }
    uint64_t forwarded() const { return mForwarded; }

private:
    void run()
    {
        std::vector<uint8_t> buffer(65536);
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            // The timeout is what lets an idle thread notice mStop; a recv that blocked without
            // one would hang the destructor's join. A timeout and an error both go back to the
            // loop test.
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(mFd, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            // The ordinal goes up for each datagram received, dropped or not, so the set names
            // positions in the sender's own stream. With {400, 401} the 401st and 402nd datagrams
            // are left out and the next one is still number 402.
            if (!mDropped.count(mSeen++)) {
                ::sendto(mFd, buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&mTo), sizeof(mTo));
                ++mForwarded;
            }
        }
    }

    std::set<uint64_t> mDropped;
    int mFd = -1;
    uint16_t mPort = 0;
    sockaddr_in mTo{};
    // Used by the relay thread alone, so it needs no atomic, unlike the two members below that the
    // test's thread also touches.
    uint64_t mSeen = 0;
    std::atomic<uint64_t> mForwarded{0};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// GStreamer's own pictures of the pattern's first frames as UYVP (its RFC 4175 sample order:
// Cb Y Cr Y, 10 bits each, big-endian), turned into v210 lines by our encoder.
std::vector<std::vector<uint8_t>> referenceV210(const std::string& dir, const std::string& pattern, int frames)
{
    // Each call writes over the same file, so the directory must belong to one test. Any failure
    // gives an empty result, and the callers check the size before they index it.
    const std::string file = dir + "/reference.uyvp";
    const std::string command = "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(frames) +
                                " pattern=" + pattern + " ! video/x-raw,format=UYVP,width=" + std::to_string(Width) +
                                ",height=" + std::to_string(Height) + ",framerate=25/1 ! filesink location=" + file;
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> uyvp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // UYVP packs two pixels in five bytes, so a line is 192 * 5 / 2 = 480 bytes and a frame 480 *
    // 108 = 51840. If GStreamer padded its rows or wrote fewer frames, the size check below would
    // refuse the file instead of comparing shifted pictures.
    const uint32_t uyvpStride = Width * 5 / 2;
    const size_t frameBytes = size_t(uyvpStride) * Height;
    if (uyvp.size() != frameBytes * size_t(frames)) return {};
    const uint32_t stride = mxlV210LineStride(Width);
    std::vector<std::vector<uint8_t>> out;
    std::vector<YCbCr10> pixels(Width);
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> v210(size_t(stride) * Height);
        for (uint32_t y = 0; y < Height; ++y) {
            for (uint32_t x = 0; x < Width; x += 2) {
                const uint8_t* g = uyvp.data() + size_t(f) * frameBytes + size_t(y) * uyvpStride + x / 2 * 5;
                // The five bytes become one 40-bit number with Cb on top, then Y0, Cr and Y1, ten
                // bits each. For example the bytes 80 04 08 00 40 (hex) give Cb 512, Y0 64, Cr 512
                // and Y1 64.
                const uint64_t bits = uint64_t(g[0]) << 32 | uint64_t(g[1]) << 24 | uint64_t(g[2]) << 16 |
                                      uint64_t(g[3]) << 8 | uint64_t(g[4]);
                const uint32_t cb = uint32_t(bits >> 30) & 0x3FF, y0 = uint32_t(bits >> 20) & 0x3FF;
                const uint32_t cr = uint32_t(bits >> 10) & 0x3FF, y1 = uint32_t(bits) & 0x3FF;
                // In 4:2:2 a pair of pixels shares its chroma. Giving both the same values means
                // the result is the same whether the encoder takes one of them or averages the
                // two.
                pixels[x] = {y0, cb, cr};
                pixels[x + 1] = {y1, cb, cr};
            }
            encodeV210Line(pixels.data(), Width, v210.data() + size_t(y) * stride);
        }
        out.push_back(std::move(v210));
    }
    return out;
}

// GStreamer writes no exactframerate; a=framerate only in some versions, so both are tried.
std::string gstreamerStyleSdp(uint16_t port, bool withFramerate)
{
    std::string sdp = "v=0\r\n"
                      "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
                      "s=Session streamed by GStreamer\r\n"
                      "i=server\r\n"
                      "t=0 0\r\n"
                      "a=tool:GStreamer\r\n"
                      "a=type:broadcast\r\n"
                      "m=video " + std::to_string(port) + " RTP/AVP 96\r\n"
                      "c=IN IP4 127.0.0.1\r\n"
                      "a=rtpmap:96 RAW/90000\r\n"
                      "a=fmtp:96 sampling=YCbCr-4:2:2; depth=10; width=" + std::to_string(Width) +
                      "; height=" + std::to_string(Height) + "; colorimetry=BT601-5\r\n";
    // With the line the receiver's start line says @25; without it the rate is unknown up front
    // and the start line says @auto.
    if (withFramerate) sdp += "a=framerate:25\r\n";
    return sdp;
}

// The base class supplies the scratch directory root, the domain path handed to the receiver, and
// the MXL instance through which the tests read the receiver's flow from outside its process.
class RxToolTest : public TempDomainTest {
protected:
    RxToolTest() : TempDomainTest("/dev/shm/rx-tool-test.XXXXXX") {}

    std::string writeFile(const std::string& name, const std::string& text)
    {
        const std::string path = root + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before another process is given the path.
        std::ofstream(path) << text;
        return path;
    }

    std::vector<std::string> rx(const std::vector<std::string>& extra) const
    {
        std::vector<std::string> args = {GRIDLUME_RX_BIN};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    using Grain = testsupport::FlowGrain;

    // Every grain the flow still holds, oldest first.
    std::vector<Grain> grains(const std::string& flowId) { return testsupport::heldGrains(instance, flowId); }

    // Filled through a reference, because gtest's ASSERT macros can only be used in functions that
    // return void. They leave runGStreamer but not the test, so each caller checks HasFatalFailure
    // before it looks at these values.
    struct Run {
        std::string startLine;
        std::string exitLine;
        std::vector<Grain> grains;
        uint64_t forwarded = 0;
    };

    // GStreamer -> relay (dropping `dropped`) -> gridlume-rx; the grains read once every forwarded
    // packet has been counted by the receiver.
    void runGStreamer(const std::string& pattern, bool withFramerate, const std::set<uint64_t>& dropped, Run& run)
    {
        // The port is chosen before the receiver exists because both the SDP file and the relay
        // need to name it.
        const uint16_t rxPort = freeUdpPort();
        const std::string sdp = writeFile("gst.sdp", gstreamerStyleSdp(rxPort, withFramerate));
        Relay relay(rxPort, dropped);
        Process receiver(rx({"--sdp", sdp, "--domain", domain, "--grains", "64", "--verbose"}), "", "");
        // The sender may start only after this line has appeared: UDP does not resend, so packets
        // sent before the receiver listens would be lost and the exact counts below could not be
        // met.
        ASSERT_TRUE(receiver.waitForOutput("RX sdp=", 10s)) << receiver.err();
        run.startLine = receiver.out().substr(0, receiver.out().find('\n'));

        Process sender({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=" + std::to_string(Frames),
                        "pattern=" + pattern, "!",
                        "video/x-raw,format=UYVP,width=" + std::to_string(Width) + ",height=" +
                            std::to_string(Height) + ",framerate=25/1",
                        "!", "rtpvrawpay", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(relay.port())},
                       "", "");
        ASSERT_EQ(sender.waitExit(60s), 0) << sender.err();
        run.forwarded = relay.forwarded();
        // The space at the end makes the number match as a whole; without it a count of 150 would
        // also be found in "RX packets=1500".
        const std::string counted = "RX packets=" + std::to_string(run.forwarded) + " ";
        ASSERT_TRUE(receiver.waitForOutput(counted, 30s)) << "never counted " << run.forwarded << ":\n" << receiver.out();

        // The match holds iterators into run.startLine, not copies of the text, so that string
        // must not change while flow is in use. The lambda lets the result be const.
        const std::smatch flow = [&] {
            std::smatch m;
            std::regex_search(run.startLine, m, std::regex("flow=([0-9a-f-]{36})"));
            return m;
        }();
        ASSERT_FALSE(flow.empty()) << run.startLine;
        // Read while the receiver still runs, since it removes its flow when it exits.
        run.grains = grains(flow[1]);

        ::kill(receiver.pid(), SIGINT);
        ASSERT_EQ(receiver.waitExit(10s), 0) << receiver.err();
        const std::string& out = receiver.out();
        // The count was seen above, so there is at least one such line. The last one holds the
        // totals at exit.
        const size_t last = out.rfind("RX packets=");
        run.exitLine = out.substr(last, out.find('\n', last) - last);
        mxlFlowSummary summary{};
        EXPECT_EQ(mxlInspectFlow(instance, flow[1].str().c_str(), &summary), MXL_ERR_FLOW_NOT_FOUND)
            << "the flow is removed at exit";
    }
};

TEST_F(RxToolTest, GStreamerPictureArrivesBitExact)
{
    if (!haveGStreamer()) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools): GStreamer peer not tested";
    // A moving ball: every grain must be its own frame, in order.
    const auto reference = referenceV210(root, "ball", Frames);
    ASSERT_EQ(reference.size(), size_t(Frames)) << "GStreamer gave no UYVP pictures";

    Run run;
    runGStreamer("ball", true, {}, run);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(std::regex_match(run.startLine,
                                 std::regex("RX sdp=.*/gst\\.sdp flow=[0-9a-f-]{36} video=192x108@25 dest=127\\.0\\.0\\.1:[0-9]+")))
        << run.startLine;
    ASSERT_EQ(run.grains.size(), size_t(Frames));
    for (size_t i = 0; i < run.grains.size(); ++i) {
        EXPECT_EQ(run.grains[i].lostPackets, 0u) << "grain " << i;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two buffers of 512 * 108 =
        // 55296 bytes.
        EXPECT_TRUE(run.grains[i].v210 == reference[i]) << "grain " << i << " differs from GStreamer's frame " << i;
    }
    EXPECT_EQ(run.exitLine, "RX packets=" + std::to_string(run.forwarded) + " lost=0 malformed=0 drops=0 frames=" +
                                std::to_string(Frames));
}

TEST_F(RxToolTest, PacketsDroppedOnTheWayAreCountedInGrainsAndTotals)
{
    if (!haveGStreamer()) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools): GStreamer peer not tested";
    // One reference frame is enough, because this pattern is a still picture.
    const auto reference = referenceV210(root, "smpte75", 1);
    ASSERT_EQ(reference.size(), 1u);

    // Well after the frames the rate is measured from; three in a row, then two on their own.
    const std::set<uint64_t> dropped = {400, 401, 402, 650, 900};
    Run run;
    runGStreamer("smpte75", false, dropped, run);
    if (HasFatalFailure()) return;
    EXPECT_NE(run.startLine.find(" video=192x108@auto "), std::string::npos) << run.startLine;
    // Only a lower bound, more than 20 of 40: with no rate in the SDP, frames that pass while it
    // is being measured need not become grains. The exit line below must still agree with the
    // number of grains found.
    ASSERT_GT(run.grains.size(), size_t(Frames / 2));
    uint64_t lostInGrains = 0;
    size_t damaged = 0;
    for (const Grain& g : run.grains) {
        lostInGrains += g.lostPackets;
        damaged += g.lostPackets > 0;
        // The picture never changes, so lines taken from the previous grain are right too.
        EXPECT_TRUE(g.v210 == reference[0]);
    }
    // Each missing packet must be charged to one grain only, so 3 + 1 + 1 gives 5 over the whole
    // flow. A frame takes some dozens of packets, so the run of three, 650 and 900 lie in
    // different frames.
    EXPECT_EQ(lostInGrains, dropped.size());
    EXPECT_GE(damaged, 2u);
    EXPECT_LE(damaged, 3u);
    EXPECT_EQ(run.exitLine, "RX packets=" + std::to_string(run.forwarded) + " lost=5 malformed=0 drops=0 frames=" +
                                std::to_string(run.grains.size()));
}

TEST_F(RxToolTest, ErrorsExitWithTheirCodeAndSayWhy)
{
    const std::string good = writeFile("good.sdp", gstreamerStyleSdp(freeUdpPort(), true));
    std::string interlaced = gstreamerStyleSdp(freeUdpPort(), true);
    interlaced.insert(interlaced.find("; colorimetry"), "; interlace");
    std::string multicast = gstreamerStyleSdp(freeUdpPort(), true);
    multicast.replace(multicast.find("c=IN IP4 127.0.0.1"), 18, "c=IN IP4 239.9.9.9/1");
    // A plain file used as a parent directory makes the system refuse the path with "Not a
    // directory".
    const std::string notDir = writeFile("plain-file", "");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error; // the start of a line of standard error
    };
    // Code 1 is for bad options and SDP files that cannot be used, code 2 for things the machine
    // refuses: an unknown interface, an unusable domain, a flow that cannot be created. The files
    // named in the table are written while it is being built, before the first process starts.
    const std::vector<Case> cases = {
        {{}, 1, "gridlume-rx: --sdp and --domain are required"},
        {{"--sdp", good}, 1, "gridlume-rx: --sdp and --domain are required"},
        {{"--sdp", good, "--domain", domain, "--bogus", "1"}, 1, "gridlume-rx: unknown option '--bogus'"},
        {{"--sdp", good, "--domain", domain, "--flow", "cam1"}, 1,
         "gridlume-rx: invalid flow id 'cam1': expected a UUID such as 5fbec3b1-1b0f-417d-9059-8b94a47197ed"},
        {{"--sdp", good, "--domain", domain, "--grains", "2"}, 1, "gridlume-rx: invalid grains '2': expected 3 to 64"},
        {{"--sdp", writeFile("empty.sdp", "v=0\r\n"), "--domain", domain}, 1, "gridlume-rx: " + root + "/empty.sdp"},
        {{"--sdp", writeFile("cam1.sdp", interlaced), "--domain", domain}, 1,
         "gridlume-rx: " + root + "/cam1.sdp: interlaced video is not supported"},
        {{"--sdp", writeFile("mc.sdp", multicast), "--domain", domain, "--interface", "nosuch0"}, 2,
         "gridlume-rx: unknown interface nosuch0"},
        {{"--sdp", good, "--domain", notDir + "/domain"}, 2,
         "gridlume-rx: cannot use domain '" + notDir + "/domain': Not a directory"},
        {{"--sdp", good, "--domain", root + "/missing/domain"}, 2, "gridlume-rx: cannot create flow "},
    };
    for (const Case& c : cases) {
        Process p(rx(c.args), "", "");
        EXPECT_EQ(p.waitExit(10s), c.code) << p.err();
        // Position 0 means that nothing may be printed before the message; what follows the
        // expected text is left open.
        EXPECT_EQ(p.err().find(c.error), 0u) << p.err();
    }
}

} // namespace
