// Video from the network on the wall: an rtp slot receives an ST 2110-20 stream itself, from our own
// sender and from GStreamer's (a sender nobody here wrote), and shows exactly what the stream
// carries: the test source's bars decode to their exact values, GStreamer's bars to the values our
// reference conversion gives its own pixels; and packets a relay in the test leaves out raise the
// packet loss alarm, in the log and on the caption, until the loss stops. Small pictures at a low
// rate, so it holds on two busy CPUs under sanitizers.
#include "E2eSupport.h"
#include "Loopback.h"
#include "FlowSupport.h"

#include "v210/PixelFormat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::freeUdpPort;

using namespace e2e;
using namespace std::chrono_literals;

bool haveGstreamer() {
    return std::system("gst-inspect-1.0 rtpvrawpay >/dev/null 2>&1") == 0;
}

class NetworkTest : public ViewerFixture {
protected:
    void TearDown() override {
        m_sender.reset();
        ViewerFixture::TearDown();
    }
    std::unique_ptr<Process> m_sender;
};

TEST_F(NetworkTest, OurSendersStreamShowsTheExactBarsWithALiveCaption) {
    const uint16_t port = freeUdpPort();
    const std::string sdp = m_tempDir + "/cam1.sdp";
    m_sender = std::make_unique<Process>(
        std::vector<std::string>{GRIDLUME_TESTSRC, "--rtp", "127.0.0.1:" + std::to_string(port), "--sdp-out", sdp,
                                 "--size", "320x180", "--rate", "25/1", "--pattern", "bars", "--name", "Network cam"},
        "", "");
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(sdp).good() || m_sender->exited(); }, 20s) &&
                !m_sender->exited())
        << m_sender->err();
    // Still bars would raise the frozen alarm, whose red caption this case does not look at.
    Process& viewer = startViewer({"--grid", "1x1", "--sdp", "0", sdp, "--freeze-hold", "86400000"});
    const Box tile = tileBox(0, 1, 1, ScreenWidth, ScreenHeight);
    const Box pic = pictureBox(tile);
    ASSERT_TRUE(screenshotWhen(
        [&](const Screenshot& s) { return showsDecodedBars(s, pic) && near(captionColour(s, tile), LiveCaption); }))
        << barValues(m_lastShot, pic) << describe();
    EXPECT_EQ(Process::count(viewer.out(), "  Feed 1: rtp sdp=" + sdp + "\n"), 1u) << describe();
    viewer.signal(SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
    // The slot's exit line gives its receiver's totals: frames came, and nothing went missing on loopback.
    const std::string out = viewer.out();
    const size_t rx = out.find("RX feed=1 packets=");
    ASSERT_NE(rx, std::string::npos) << describe();
    EXPECT_EQ(Process::count(out, "RX feed="), 1u) << describe();
    const std::string line = out.substr(rx, out.find('\n', rx) - rx);
    EXPECT_NE(line.find(" lost=0 malformed=0 drops=0 frames="), std::string::npos) << line;
    EXPECT_EQ(line.find(" frames=0"), std::string::npos) << line;
}

// The stream's sound in the same SDP: the rtp slot meters it on its tile with nothing more to set (a
// -18 dBFS tone: green bars, no red), and says at exit what its audio receiver took.
TEST_F(NetworkTest, OurSendersSoundShowsOnTheTilesMeters) {
    const uint16_t port = freeUdpPort();
    const std::string sdp = m_tempDir + "/cam1.sdp";
    m_sender = std::make_unique<Process>(
        std::vector<std::string>{GRIDLUME_TESTSRC, "--rtp", "127.0.0.1:" + std::to_string(port), "--audio", "2",
                                 "--audio-port", std::to_string(freeUdpPort()), "--sdp-out", sdp, "--size", "320x180",
                                 "--rate", "25/1", "--pattern", "motion", "--name", "Network cam"},
        "", "");
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(sdp).good() || m_sender->exited(); }, 20s) &&
                !m_sender->exited())
        << m_sender->err();
    Process& viewer = startViewer({"--grid", "1x1", "--sdp", "0", sdp, "--fps-cap", "20"});
    const Box tile = tileBox(0, 1, 1, ScreenWidth, ScreenHeight);
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        return meterPixels(s, tile, MeterGreen) > 20 && meterPixels(s, tile, MeterRed) == 0 &&
               near(captionColour(s, tile), LiveCaption);
    })) << "meters of a -18 dBFS tone on the rtp slot" << describe();
    viewer.signal(SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
    const std::string out = viewer.out();
    const size_t rx = out.find("RXAUDIO feed=1 packets=");
    ASSERT_NE(rx, std::string::npos) << describe();
    const std::string line = out.substr(rx, out.find('\n', rx) - rx);
    EXPECT_NE(line.find(" lost=0 malformed=0 drops=0 samples="), std::string::npos) << line;
    EXPECT_EQ(line.find(" samples=0"), std::string::npos) << line;
}

// Forwards datagrams from one loopback port to another on a thread of its own. While dropping is
// on it leaves out bursts of three datagrams in a row, one burst in every 200: more than a frame of
// the small stream apart, so each burst is one grain's loss.
class LossyRelay {
public:
    static constexpr uint64_t BurstEvery = 200;
    static constexpr uint64_t BurstLength = 3;

    LossyRelay(uint16_t listenPort, uint16_t toPort) {
        m_in = ::socket(AF_INET, SOCK_DGRAM, 0);
        m_out = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(listenPort);
        m_bound = ::bind(m_in, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        m_to = addr;
        m_to.sin_port = htons(toPort);
        m_thread = std::thread([this] { run(); });
    }
    ~LossyRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_in);
        ::close(m_out);
    }
    bool bound() const { return m_bound; }
    void setDropping(bool on) { m_dropping = on; }
    uint64_t forwarded() const { return m_forwarded; }
    uint64_t dropped() const { return m_dropped; }

private:
    void run() {
        std::vector<uint8_t> buffer(65536);
        uint64_t sinceBurst = 0; // datagrams since dropping began, modulo BurstEvery
        while (!m_stop) {
            pollfd fd{m_in, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(m_in, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                continue;
            }
            if (m_dropping) {
                const bool drop = sinceBurst < BurstLength;
                sinceBurst = (sinceBurst + 1) % BurstEvery;
                if (drop) {
                    ++m_dropped;
                    continue;
                }
            } else {
                sinceBurst = 0;
            }
            ::sendto(m_out, buffer.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
            ++m_forwarded;
        }
    }

    int m_in = -1;
    int m_out = -1;
    bool m_bound = false;
    sockaddr_in m_to{};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_dropping{false};
    std::atomic<uint64_t> m_forwarded{0};
    std::atomic<uint64_t> m_dropped{0};
    std::thread m_thread;
};

// The lines of the event log with this alarm and state.
std::vector<std::string> eventLines(const std::string& log, const std::string& alarm, const std::string& state) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"alarm\":\"" + alarm + "\",\"state\":\"" + state + "\"") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Packets lost between our sender and the viewer: the first lossy grain raises the packet loss
// alarm with its count, the caption turns red while bursts keep coming, and a second without loss
// clears it with the whole episode's count, every packet the relay left out.
TEST_F(NetworkTest, PacketsDroppedOnTheWayRaiseTheLossAlarmUntilTheLossStops) {
    const uint16_t relayPort = freeUdpPort();
    const uint16_t viewerPort = freeUdpPort();
    ASSERT_NE(relayPort, viewerPort);
    LossyRelay relay(relayPort, viewerPort);
    ASSERT_TRUE(relay.bound());
    const std::string senderSdp = m_tempDir + "/sender.sdp";
    m_sender = std::make_unique<Process>(
        std::vector<std::string>{GRIDLUME_TESTSRC, "--rtp", "127.0.0.1:" + std::to_string(relayPort), "--sdp-out",
                                 senderSdp, "--size", "320x180", "--rate", "25/1", "--pattern", "bars"},
        "", "");
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(senderSdp).good() || m_sender->exited(); }, 20s) &&
                !m_sender->exited())
        << m_sender->err();
    // The viewer's SDP is the sender's with the relay's far end as the port.
    std::string sdpText;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::ifstream in(senderSdp);
            sdpText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return sdpText.find("\na=fmtp:") != std::string::npos;
        },
        20s));
    const std::string mLine = "m=video " + std::to_string(relayPort) + " ";
    const size_t at = sdpText.find(mLine);
    ASSERT_NE(at, std::string::npos) << sdpText;
    sdpText.replace(at, mLine.size(), "m=video " + std::to_string(viewerPort) + " ");
    const std::string sdp = m_tempDir + "/viewer.sdp";
    std::ofstream(sdp, std::ios::binary) << sdpText;

    const std::string events = m_tempDir + "/events.jsonl";
    auto eventLog = [&] {
        std::ifstream in(events);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    Process& viewer = startViewer({"--grid", "1x1", "--sdp", "0", sdp, "--freeze-hold", "86400000", "--events", events});
    const Box tile = tileBox(0, 1, 1, ScreenWidth, ScreenHeight);
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return near(captionColour(s, tile), LiveCaption); }))
        << describe();
    EXPECT_TRUE(eventLines(eventLog(), "packetloss", "raised").empty()) << "loss before any drop\n" << eventLog();

    relay.setDropping(true);
    const bool red = screenshotWhen([&](const Screenshot& s) { return near(captionColour(s, tile), AlarmRed); }).has_value();
    relay.setDropping(false);
    // Two datagrams forwarded since: the relay has passed the one it may have been handling.
    const uint64_t forwarded = relay.forwarded();
    ASSERT_TRUE(waitUntil([&] { return relay.forwarded() > forwarded + 1; }, 20s));
    const uint64_t dropped = relay.dropped();
    ASSERT_TRUE(red) << "the caption never turned to the alarm colour; dropped " << dropped << describe();
    ASSERT_GE(dropped, LossyRelay::BurstLength);

    const std::string raise = "\"alarm\":\"packetloss\",\"state\":\"raised\",\"packets\":" +
                              std::to_string(LossyRelay::BurstLength) + "}";
    ASSERT_TRUE(waitUntil([&] { return !eventLines(eventLog(), "packetloss", "cleared").empty(); }, 60s))
        << "the alarm was not cleared once the loss stopped\n" << eventLog() << describe();
    const std::string log = eventLog();
    const std::vector<std::string> raised = eventLines(log, "packetloss", "raised");
    const std::vector<std::string> cleared = eventLines(log, "packetloss", "cleared");
    ASSERT_EQ(raised.size(), 1u) << log;
    EXPECT_NE(raised[0].find(raise), std::string::npos) << raised[0];
    ASSERT_EQ(cleared.size(), 1u) << log;
    EXPECT_NE(cleared[0].find(",\"packets\":" + std::to_string(dropped) + ",\"durationMs\":"), std::string::npos)
        << cleared[0] << " (dropped " << dropped << ")";
    EXPECT_TRUE(screenshotWhen([&](const Screenshot& s) { return near(captionColour(s, tile), LiveCaption); }))
        << "the caption stayed in the alarm colour" << describe();

    viewer.signal(SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
    EXPECT_NE(viewer.out().find(" lost=" + std::to_string(dropped) + " "), std::string::npos)
        << "the slot's exit line counts every packet dropped" << describe();
}

// GStreamer's 75% bars as UYVP (10-bit 4:2:2, the RFC 4175 pgroup order), written by GStreamer itself.
std::vector<uint8_t> gstreamerFrame(const std::string& path, int width, int height) {
    const std::string command = "gst-launch-1.0 -q videotestsrc pattern=smpte75 num-buffers=1 ! video/x-raw,format=UYVP,width=" +
                                std::to_string(width) + ",height=" + std::to_string(height) +
                                " ! filesink location=" + path + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Our reference conversion of the pixel (x, y) of a UYVP picture.
Rgb referencePixel(const std::vector<uint8_t>& uyvp, int width, int height, int x, int y) {
    const size_t stride = uyvp.size() / height;
    const uint8_t* g = uyvp.data() + y * stride + (x / 2) * 5;
    const uint64_t bits = uint64_t(g[0]) << 32 | uint64_t(g[1]) << 24 | uint64_t(g[2]) << 16 | uint64_t(g[3]) << 8 | g[4];
    const uint32_t cb = (bits >> 30) & 1023, y0 = (bits >> 20) & 1023, cr = (bits >> 10) & 1023, y1 = bits & 1023;
    (void)width;
    const uint32_t rgba = yCbCr10ToRgba(x % 2 == 0 ? y0 : y1, cb, cr);
    return {int(rgba & 0xff), int(rgba >> 8 & 0xff), int(rgba >> 16 & 0xff)};
}

TEST_F(NetworkTest, GStreamersStreamShowsWhatGStreamerSent) {
    if (!haveGstreamer()) {
        GTEST_SKIP() << "GStreamer (gst-launch-1.0 with rtpvrawpay) is not installed";
    }
    constexpr int Width = 320;
    constexpr int Height = 180;
    const std::vector<uint8_t> frame = gstreamerFrame(m_tempDir + "/frame.uyvp", Width, Height);
    ASSERT_GE(frame.size(), size_t(Width) * Height * 5 / 2) << "GStreamer wrote no frame";

    const uint16_t port = freeUdpPort();
    // The SDP as GStreamer's payloader describes its stream: no exactframerate, PM, SSN or TP.
    const std::string sdp = m_tempDir + "/gst.sdp";
    std::ofstream(sdp) << "v=0\r\no=- 1188340656180883 1 IN IP4 127.0.0.1\r\ns=GStreamer bars\r\n"
                          "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << port << " RTP/AVP 96\r\n"
                          "a=rtpmap:96 RAW/90000\r\n"
                          "a=fmtp:96 sampling=YCbCr-4:2:2; width=" << Width << "; height=" << Height
                       << "; depth=10; colorimetry=BT709-2\r\n";
    m_sender = std::make_unique<Process>(
        std::vector<std::string>{"gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte75", "is-live=true", "!",
                                 "video/x-raw,format=UYVP,width=" + std::to_string(Width) + ",height=" +
                                     std::to_string(Height) + ",framerate=25/1",
                                 "!", "rtpvrawpay", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(port)},
        "", "");
    startViewer({"--grid", "1x1", "--sdp", "0", sdp, "--freeze-hold", "86400000"});
    const Box tile = tileBox(0, 1, 1, ScreenWidth, ScreenHeight);
    const Box pic = pictureBox(tile);
    // The centre of each of the seven bars in the upper part of the picture, where the tile's
    // pixels average one colour only.
    auto showsGstreamerBars = [&](const Screenshot& s) {
        for (int bar = 0; bar < 7; ++bar) {
            const int sx = (2 * bar + 1) * Width / 14;
            const int sy = Height / 4;
            const int x = int(pic.x0 + (pic.x1 - pic.x0) * (sx + 0.5) / Width);
            const int y = int(pic.y0 + (pic.y1 - pic.y0) * (sy + 0.5) / Height);
            if (!(s.at(x, y) == referencePixel(frame, Width, Height, sx, sy))) {
                return false;
            }
        }
        return near(captionColour(s, tile), LiveCaption);
    };
    ASSERT_TRUE(screenshotWhen(showsGstreamerBars)) << describe() << "\n--- sender ---\n" << m_sender->err();
}

} // namespace
