// The operator at the running wall: a tile full-screened by a double-click or Enter and back, a live
// flow assigned to a tile from the flow browser, the layout saved with Ctrl+S and reopened with
// --config, and tally and labels from a TSL UMD v5.0 sender on the loopback address — all driven
// through the window with xdotool and judged by the pixels on screen and the viewer's lines.
#include "E2eSupport.h"
#include "Loopback.h"
#include "FlowSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using testsupport::freeUdpPort;

using namespace e2e;
using namespace std::chrono_literals;

const std::string Flow = "3a7c9e21-64d8-4b0f-8e35-c1d2e3f4a5b6";
const Rgb SelectionMark{0, 200, 255};
const Rgb RedTally{240, 32, 32};

class OperatorTest : public LiveFixture {
protected:
    void xdo(const std::vector<std::string>& args) { ASSERT_TRUE(xdotool(args)) << args[0]; }

    // Focuses the viewer's window, so keys reach it.
    void focus() {
        const std::string id = windowId();
        ASSERT_FALSE(id.empty()) << "no window" << describe();
        xdo({"windowfocus", "--sync", id});
    }

    void key(const std::string& name) { xdo({"key", name}); }

    void click(double x, double y, int times) {
        xdo({"mousemove", std::to_string(static_cast<int>(x)), std::to_string(static_cast<int>(y)), "click",
             "--repeat", std::to_string(times), "--delay", "80", "1"});
    }

    // The lines of the start-up listing, "Grid: " through the last "  Feed N: " line.
    static std::vector<std::string> listing(const std::string& out) {
        std::vector<std::string> lines = linesStartingWith(out, "Grid: ");
        for (const std::string& line : linesStartingWith(out, "  Feed ")) {
            lines.push_back(line);
        }
        return lines;
    }
};

Box wholeWindow() {
    return {0.0, 0.0, static_cast<double>(ScreenWidth), static_cast<double>(ScreenHeight)};
}

bool marked(const Screenshot& shot, const Box& tile) {
    return shot.at(static_cast<int>(tile.x0) + 1, static_cast<int>((tile.y0 + tile.y1) / 2)) == SelectionMark;
}

TEST_F(OperatorTest, DoubleClickAndEnterFullScreenATileAndReturnToTheGrid) {
    startViewer({"--fps-cap", "10", "nosignal", "smpte", "nosignal", "nosignal"});
    const Box barsTile = tileBox(1, 2, 2, ScreenWidth, ScreenHeight);
    const Box barsInGrid = pictureBox(barsTile);
    const Box barsFull = pictureBox(wholeWindow());
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsBars(s, barsInGrid); }))
        << barValues(m_lastShot, barsInGrid) << describe();
    focus();

    click((barsTile.x0 + barsTile.x1) / 2, (barsTile.y0 + barsTile.y1) / 2, 2);
    // A 16:9 picture in a 16:9 window: the bars reach every edge.
    std::optional<Screenshot> full = screenshotWhen([&](const Screenshot& s) {
        return showsBars(s, barsFull) && s.at(1, 1) == Bars[0] && s.at(ScreenWidth - 2, 1) == Bars[BarCount - 1];
    });
    ASSERT_TRUE(full) << "no full-screen bars:" << barValues(m_lastShot, barsFull) << describe();

    click(ScreenWidth / 2.0, ScreenHeight / 2.0, 2);
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsBars(s, barsInGrid) && marked(s, barsTile); }))
        << "not back in the grid with the tile selected:" << barValues(m_lastShot, barsInGrid) << describe();

    // The keyboard does the same for the selected tile: Enter in, Backspace out; arrows move the mark.
    key("Return");
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsBars(s, barsFull); })) << describe();
    key("BackSpace");
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsBars(s, barsInGrid); })) << describe();
    key("Left");
    const Box first = tileBox(0, 2, 2, ScreenWidth, ScreenHeight);
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return marked(s, first) && !marked(s, barsTile); }))
        << describe();
    key("Return");
    // Full-screen no-signal card: its stripes where the bars tile was, no bars anywhere.
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        const Rgb c = s.at(static_cast<int>(barsInGrid.x0) + 40, 100);
        return (c == StripeLight || c == StripeDark) && !showsBars(s, barsInGrid);
    })) << describe();
    // Full-screen, the arrows step through the slots: the next one is the bars.
    key("Right");
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsBars(s, barsFull); })) << describe();

    // Escape still quits, full-screen or not.
    key("Escape");
    EXPECT_EQ(m_viewer->waitExit(60s), 0) << describe();
}

TEST_F(OperatorTest, TheBrowsersGridButtonsRebuildTheWallAndAFailedSaveSaysSo) {
    const std::string unwritable = "/proc/gridlume/layout.json";
    Process& viewer = startViewer(
        {"--fps-cap", "10", "--layout-file", unwritable, "nosignal", "smpte", "nosignal", "nosignal"});
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        return showsBars(s, pictureBox(tileBox(1, 2, 2, ScreenWidth, ScreenHeight)));
    })) << describe();
    focus();
    key("Tab");
    // The panel opens centred at 60% of the window; ImGui's default font and style put its 3x3
    // button (third row, third column of the grid buttons) here.
    ASSERT_TRUE(waitUntil(
        [&] {
            click(352, 261, 1);
            return viewer.waitForOutput("WALL grid=3x3\n", 2s);
        },
        40s))
        << describe();
    // Escape in the browser closes the browser, not the viewer: the save below is still answered.
    key("Escape");
    // Slot 2 keeps its bars in its new, smaller tile; the new slots show no signal.
    const Box bars = pictureBox(tileBox(1, 3, 3, ScreenWidth, ScreenHeight));
    const Box last = tileBox(8, 3, 3, ScreenWidth, ScreenHeight);
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        const Rgb c = s.at(static_cast<int>(last.x0) + 40, static_cast<int>(last.y0) + 40);
        return showsBars(s, bars) && (c == StripeLight || c == StripeDark);
    })) << barValues(m_lastShot, bars) << describe();

    key("ctrl+s");
    const std::string refused = "LAYOUT not saved path=" + unwritable + ": ";
    EXPECT_TRUE(waitUntil([&] { return viewer.err().find(refused) != std::string::npos; }, 30s)) << describe();
    EXPECT_EQ(viewer.out().find("LAYOUT saved"), std::string::npos) << describe();
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

TEST_F(OperatorTest, FlowBrowserAssignsALiveFlowAndCtrlSSavesALayoutThatReopens) {
    startSource(Flow, "1920x1080", "25/1");
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& entry : std::filesystem::directory_iterator(m_domain.path())) {
                if (entry.path().filename().string().find(Flow) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        20s))
        << m_source->err();
    const std::string layout = m_tempDir + "/saved/layout.json";
    Process& viewer = startViewer({"--fps-cap", "10", "--browse", m_domain.path(), "--layout-file", layout,
                                   "smpte", "nosignal", "nosignal", "nosignal"});
    const Box target = tileBox(3, 2, 2, ScreenWidth, ScreenHeight);
    const Box targetPic = pictureBox(target);
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        return showsBars(s, pictureBox(tileBox(0, 2, 2, ScreenWidth, ScreenHeight)));
    })) << describe();
    focus();

    // Select tile 4, open the browser, take its first (only) flow with Enter alone. The operator
    // pauses between the click and Tab, so the two never reach the viewer in one batch of events.
    click((target.x0 + target.x1) / 2, (target.y0 + target.y1) / 2, 1);
    std::this_thread::sleep_for(500ms);
    key("Tab");
    const std::string assigned = "WALL slot=4 feed=mxlsdk domain=" + m_domain.path() + " flowId=" + Flow + "\n";
    ASSERT_TRUE(waitUntil(
        [&] {
            key("Return");
            return viewer.waitForOutput(assigned, 2s);
        },
        40s))
        << describe();
    const std::optional<Screenshot> live =
        screenshotWhen([&](const Screenshot& s) { return showsDecodedBars(s, targetPic); });
    ASSERT_TRUE(live) << "the tile never went live:" << barValues(m_lastShot, targetPic) << describe();
    EXPECT_NE(viewer.out().find("Feed 4: enabled CPU v210 decode 1920x1080"), std::string::npos) << describe();

    key("ctrl+s");
    ASSERT_TRUE(viewer.waitForOutput("LAYOUT saved path=" + layout + "\n", 30s)) << describe();
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(layout).parent_path())) {
        EXPECT_EQ(entry.path().string(), layout) << "left behind by the save";
        ++files;
    }
    EXPECT_EQ(files, 1u);
    std::vector<std::string> expected = listing(viewer.out());
    ASSERT_EQ(expected.size(), 5u) << describe();
    expected[4] = "  Feed 4: mxlsdk domain=" + m_domain.path() + " flowId=" + Flow;
    kill(viewer.pid(), SIGINT);
    ASSERT_EQ(viewer.waitExit(60s), 0) << describe();

    Process& reopened = startViewer({"--fps-cap", "10", "--config", layout});
    ASSERT_TRUE(reopened.waitForOutput("  Feed 4: ", 60s)) << describe();
    EXPECT_EQ(listing(reopened.out()), expected) << describe();
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsDecodedBars(s, targetPic); }))
        << "the reopened wall does not show the flow:" << barValues(m_lastShot, targetPic) << describe();
    kill(reopened.pid(), SIGINT);
    EXPECT_EQ(reopened.waitExit(60s), 0) << describe();
}

// A TSL UMD v5.0 packet with one display message of ASCII text.
std::string tslPacket(uint16_t screen, uint16_t index, uint16_t control, const std::string& text) {
    std::string packet(2, '\0');
    const auto u16 = [&](uint16_t value) {
        packet.push_back(static_cast<char>(value & 0xFF));
        packet.push_back(static_cast<char>(value >> 8));
    };
    packet.push_back('\0'); // version 5.0
    packet.push_back('\0'); // flags: ASCII, display messages
    u16(screen);
    u16(index);
    u16(control);
    u16(static_cast<uint16_t>(text.size()));
    packet += text;
    const size_t count = packet.size() - 2;
    packet[0] = static_cast<char>(count & 0xFF);
    packet[1] = static_cast<char>(count >> 8);
    return packet;
}

void sendUdp(uint16_t port, const std::string& datagram) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t sent =
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(datagram.size()));
}

// Pixels of the caption's text colour (the bars card's) in a stretch of a tile's band.
size_t textPixels(const Screenshot& shot, const Box& tile, int fromX, int toX) {
    size_t count = 0;
    for (int y = static_cast<int>(tile.y1) - captionBandHeight(tile); y < tile.y1; ++y) {
        for (int x = fromX; x < toX; ++x) {
            count += near(shot.at(x, y), BarsCaption);
        }
    }
    return count;
}

TEST_F(OperatorTest, TslLabelAndRedTallyReachTheirSlotWhileGarbageIsCountedAndIgnored) {
    const std::string config = m_tempDir + "/wall.json";
    std::ofstream(config) << "{\"grid\": \"2x2\", \"feeds\": [{\"kind\": \"smpte\"},"
                             " {\"kind\": \"smpte\", \"label\": \"Studio A main camera, wide shot from the left\"},"
                             " {\"kind\": \"nosignal\"}, {\"kind\": \"nosignal\"}]}";
    const uint16_t port = freeUdpPort();
    ASSERT_NE(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Process& viewer = startViewer({"--fps-cap", "10", "--config", config, "--tsl", address});
    ASSERT_TRUE(viewer.waitForOutput("TSL listening addr=127.0.0.1 port=" + std::to_string(port) + " screen=0\n", 60s))
        << describe();

    // The long configured label runs across the band's right half and ends in an ellipsis.
    const Box tile = tileBox(1, 2, 2, ScreenWidth, ScreenHeight);
    const int middle = static_cast<int>((tile.x0 + tile.x1) / 2);
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        return showsBars(s, pictureBox(tile)) && textPixels(s, tile, middle, static_cast<int>(tile.x1)) > 50;
    })) << describe();

    const std::vector<std::string> garbage = {
        std::string(1, '\x01'), std::string(40, '\xFF'),
        tslPacket(0, 1, 0, "wrong length") + "x",                 // byte count disagrees with the datagram
        [] { std::string p = tslPacket(0, 1, 0x10, "v4"); p[2] = 1; return p; }(), // not version 5.0
        std::string(3000, 'A'),                                   // beyond the largest packet
    };
    for (const std::string& datagram : garbage) {
        sendUdp(port, datagram);
    }
    // Display index 1 is slot 2: the label "CAM 2", left tally red at full brightness.
    sendUdp(port, tslPacket(0, 1, 0x3 << 6 | 0x1 << 4, "CAM 2"));
    const int lampX = static_cast<int>(tile.x0) + 2;
    const int bandMiddle = static_cast<int>(tile.y1) - captionBandHeight(tile) / 2;
    const std::optional<Screenshot> shot = screenshotWhen([&](const Screenshot& s) {
        return s.at(lampX, bandMiddle) == RedTally && textPixels(s, tile, middle, static_cast<int>(tile.x1)) == 0;
    });
    ASSERT_TRUE(shot) << "no red lamp and short label on slot 2" << describe();
    EXPECT_GT(textPixels(*shot, tile, static_cast<int>(tile.x0), middle), 20u) << "the new label is not drawn";
    // The other slots are untouched.
    const Box other = tileBox(0, 2, 2, ScreenWidth, ScreenHeight);
    EXPECT_NE(shot->at(static_cast<int>(other.x0) + 2, static_cast<int>(other.y1) - captionBandHeight(other) / 2),
              RedTally);

    // Half brightness halves the lamp; brightness 0 puts it out, the label staying.
    sendUdp(port, tslPacket(0, 1, 0x2 << 6 | 0x1 << 4, ""));
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return s.at(lampX, bandMiddle) == Rgb{120, 16, 16}; }))
        << "no half-bright lamp" << describe();
    sendUdp(port, tslPacket(0, 1, 0x1 << 4, ""));
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        const Rgb bareBand = s.at(static_cast<int>(other.x0) + 2, static_cast<int>(other.y1) - captionBandHeight(other) / 2);
        return s.at(lampX, bandMiddle) == bareBand && textPixels(s, tile, static_cast<int>(tile.x0), middle) > 20;
    })) << "the dark lamp is still drawn" << describe();

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
    EXPECT_NE(viewer.out().find("\nTSL packets=8 malformed=5 dropped=0\n"), std::string::npos) << describe();
}

TEST_F(OperatorTest, ATslAddressInUseEndsTheRunWithTheReason) {
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    Process& viewer = startViewer({"--fps-cap", "10", "--grid", "1x1", "--tsl", address});
    EXPECT_EQ(viewer.waitExit(60s), 1) << describe();
    close(holder);
    EXPECT_NE(("\n" + viewer.err()).find("\nTSL: cannot listen on " + address + ": bind: Address already in use\n"),
              std::string::npos)
        << describe();
}

}  // namespace
