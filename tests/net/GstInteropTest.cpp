// GStreamer as a peer nobody here wrote: its rtpvrawpay sends two frames of its test pattern to a
// socket on 127.0.0.1, our depacketiser turns them into v210, and every sample must match the
// same two frames written by GStreamer as raw UYVP (10-bit 4:2:2 in the RFC 4175 pgroup layout).
// The pattern moves a little from frame to frame, so each frame is checked against its own.
#include "net/Rfc4175.h"
#include "v210/PixelFormat.h"

#include "../config/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Caps below spells the same 64 by 8 out again, so the three must be changed together.
constexpr uint32_t Width = 64;
constexpr uint32_t Height = 8;
const char* const Caps = "video/x-raw,format=UYVP,width=64,height=8,framerate=25/1";

bool haveGstLaunch()
{
    return std::system("command -v gst-launch-1.0 >/dev/null 2>&1") == 0;
}

// Runs gst-launch-1.0 with these words; returns its pid.
pid_t spawn(const std::vector<std::string>& words)
{
    // The array is built before the fork and points into words, which outlives the call. execvp
    // wants char* without const but doesn't write through it.
    std::vector<char*> argv;
    for (const std::string& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // _exit skips the parent's exit handlers and unflushed stdio, of which the child holds a
        // copy. The 127 reaches waitExit as a failed exit code.
        _exit(127);
    }
    return pid;
}

// Polls every 10 ms instead of blocking, so a hung child can't hang the test. A child past the
// limit is killed and then reaped, and gives -1, as does one ended by a signal.
int waitExit(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Sink : public net::FrameSink {
public:
    std::vector<uint8_t> frame = std::vector<uint8_t>(size_t(net::v210LineBytes(Width)) * Height);
    std::vector<net::FrameDone> done;
    std::vector<std::vector<uint8_t>> pictures;
    net::FrameTarget beginFrame(uint32_t) override { return {frame.data(), net::v210LineBytes(Width)}; }
    void endFrame(const net::FrameDone& f) override
    {
        done.push_back(f);
        // linePixels is only a view, dropped so that it isn't kept beyond this call. Both frames
        // are written into the one buffer above, so each picture is copied here before the next
        // begins.
        done.back().linePixels = {};
        pictures.push_back(frame);
    }
};

TEST(GstInterop, RtpvrawpayFramesMatchItsOwnPicture)
{
    if (!haveGstLaunch()) {
        GTEST_SKIP() << "gst-launch-1.0 is not installed";
    }
    TempDir dir;
    const std::string raw = (dir.path() / "pattern.uyvp").string();
    const pid_t writer = spawn({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=2", "!", Caps, "!",
                                "filesink", "location=" + raw});
    ASSERT_EQ(waitExit(writer, std::chrono::seconds(60)), 0);
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> uyvp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A pgroup is 5 bytes for two pixels, so a line is 160 bytes and the file 2 * 160 * 8 = 2560.
    const size_t uyvpStride = Width / 2 * 5;
    ASSERT_EQ(uyvp.size(), 2 * uyvpStride * Height);

    // Whole frames in one packet (the default MTU), and frames cut inside lines.
    for (const char* mtu : {"1400", "200"}) {
        SCOPED_TRACE(mtu);
        const int sock = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one and getsockname reads it back for
        // the sender. Binding before the sender starts lets its first packets queue in the socket.
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);

        Sink sink;
        net::DepacketizerConfig config;
        config.width = Width;
        config.height = Height;
        config.payloadType = 96;
        net::Rfc4175Depacketizer depay(config, sink);
        const pid_t sender = spawn({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=2", "!", Caps, "!",
                                    "rtpvrawpay", std::string("mtu=") + mtu, "!", "udpsink", "host=127.0.0.1",
                                    "port=" + std::to_string(ntohs(addr.sin_port))});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<uint8_t> packet(65536);
        while (sink.done.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{sock, POLLIN, 0};
            // The 100 ms limit brings the loop back to its deadline when nothing arrives.
            if (poll(&p, 1, 100) == 1) {
                const ssize_t n = recv(sock, packet.data(), packet.size(), 0);
                ASSERT_GT(n, 0);
                EXPECT_EQ(depay.push(packet.data(), size_t(n), 0), net::PacketResult::Accepted);
            }
        }
        EXPECT_EQ(waitExit(sender, std::chrono::seconds(60)), 0);
        close(sock);

        ASSERT_EQ(sink.done.size(), 2u);
        for (const net::FrameDone& f : sink.done) {
            EXPECT_TRUE(f.markerSeen);
            EXPECT_EQ(f.packetsLost, 0u);
            EXPECT_EQ(f.linesComplete, Height);
        }
        // One frame at 25 per second is 3600 ticks of the 90 kHz clock; unsigned subtraction keeps
        // this right even when the timestamp wraps between the two frames.
        EXPECT_EQ(sink.done[1].rtpTimestamp - sink.done[0].rtpTimestamp, 90000u / 25);
        for (size_t f = 0; f < 2; ++f) {
            for (uint32_t y = 0; y < Height; ++y) {
                const uint8_t* line = sink.pictures[f].data() + size_t(y) * net::v210LineBytes(Width);
                for (uint32_t x = 0; x < Width; ++x) {
                    const uint8_t* b = uyvp.data() + (f * Height + y) * uyvpStride + x / 2 * 5;
                    const uint32_t u = (uint32_t(b[0]) << 2) | (b[1] >> 6);
                    const uint32_t y0 = (uint32_t(b[1] & 0x3F) << 4) | (b[2] >> 4);
                    const uint32_t v = (uint32_t(b[2] & 0x0F) << 6) | (b[3] >> 2);
                    const uint32_t y1 = (uint32_t(b[3] & 0x03) << 8) | b[4];
                    const V210Pixel px = readV210Pixel(line, x);
                    ASSERT_EQ(px.cb, u) << "frame " << f << " at " << x << "," << y;
                    ASSERT_EQ(px.cr, v) << "frame " << f << " at " << x << "," << y;
                    ASSERT_EQ(px.y, x % 2 ? y1 : y0) << "frame " << f << " at " << x << "," << y;
                }
            }
        }
    }
}

} // namespace
