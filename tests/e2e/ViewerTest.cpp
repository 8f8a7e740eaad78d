// The viewer end to end: the real program in a private Xvfb on lavapipe, driven the way a user or a
// window manager would (signals, keys, the close request, a resize), judged by its output lines, its
// exit status and the pixels on screen. Every case starts and stops its own X server; every wait has
// a deadline.
#include "WindowClose.h"
#include "E2eSupport.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

class ViewerTest : public ViewerFixture {};

TEST_F(ViewerTest, StartupListingAndComponentLinesInOrder) {
    Process& viewer = startViewer({"--fps-cap", "5", "nosignal", "smpte", "mxl", "nosignal"});
    ASSERT_TRUE(viewer.waitForOutput("  Feed 4: ", 60s)) << describe();
    const std::string out = viewer.out();
    const std::vector<std::string> ordered = {"Selected GPU: ", "Vulkan context created\n", "Render pass created\n",
                                              "Shaders loaded\n", "Graphics pipeline created\n", "Present mode: ",
                                              "Swapchain created (", "Grid: 2x2\n", "Feeds:\n",
                                              "  Feed 1: nosignal\n", "  Feed 2: smpte\n", "  Feed 3: mxl\n",
                                              "  Feed 4: nosignal\n"};
    size_t pos = 0;
    for (const std::string& line : ordered) {
        const size_t found = out.find(line, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << describe();
        ASSERT_TRUE(found == 0 || out[found - 1] == '\n') << line << " does not start a line";
        pos = found + line.size();
    }
    const size_t created = out.find("Swapchain created (");
    const std::string rest = out.substr(created + 19, out.find('\n', created) - created - 19);
    EXPECT_GT(std::atoi(rest.c_str()), 0) << rest;
    EXPECT_EQ(rest.substr(rest.find(' ')), " images)");

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
    EXPECT_EQ(viewer.err().find("Failed"), std::string::npos) << describe();
}

// Network stream slots are listed with their SDP files, the second path's too, and a missing file
// leaves the wall running.
TEST_F(ViewerTest, ANetworkStreamSlotIsListedWithItsSdpFile) {
    Process& viewer = startViewer({"--fps-cap", "5", "--grid", "3x1", "--sdp", "1", "cam 1.sdp", "--sdp", "2",
                                   "cam2-a.sdp", "--sdp2", "2", "cam2-b.sdp", "smpte"});
    ASSERT_TRUE(viewer.waitForOutput(
        "  Feed 1: smpte\n  Feed 2: rtp sdp=cam 1.sdp\n  Feed 3: rtp sdp=cam2-a.sdp sdp2=cam2-b.sdp\n", 60s))
        << describe();
    ASSERT_TRUE(viewer.waitForOutput("FPS: ", 60s)) << "no frames presented" << describe();
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

// The same start-up on a Wayland desktop: weston's headless compositor and no X display at all.
// libdecor must find its decoration plugin there, or the window has no title bar on GNOME.
TEST_F(ViewerTest, StartsAndPresentsUnderWayland) {
    WestonServer weston;
    Process& viewer = startViewer({"--fps-cap", "5", "nosignal", "smpte", "mxl", "nosignal"}, GRIDLUME_BUILD_DIR,
                                  false, weston.waylandEnvironment());
    ASSERT_TRUE(viewer.waitForOutput("  Feed 4: nosignal\n", 60s)) << describe();
    ASSERT_TRUE(viewer.waitForOutput("FPS: ", 60s)) << "no frames presented" << describe();
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
    EXPECT_EQ(viewer.err().find("No plugins found"), std::string::npos) << describe();
    EXPECT_EQ(viewer.err().find("Failed"), std::string::npos) << describe();
}

class ViewerPresentModeTest : public ViewerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ViewerPresentModeTest, UsesTheRequestedMode) {
    Process& viewer = startViewer({"--fps-cap", "5", "--present", GetParam(), "--grid", "1x1"});
    ASSERT_TRUE(viewer.waitForOutput("Swapchain created (", 60s)) << describe();
    EXPECT_NE(viewer.out().find(std::string("\nPresent mode: ") + GetParam() + "\n"), std::string::npos)
        << describe();
    kill(viewer.pid(), SIGTERM);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

INSTANTIATE_TEST_SUITE_P(Modes, ViewerPresentModeTest, ::testing::Values("fifo", "mailbox", "immediate"));

TEST_F(ViewerTest, ScreenShowsTheFeedsValuesCaptionsAndLetterbox) {
    Process& viewer = startViewer({"--fps-cap", "5", "nosignal", "smpte", "mxl", "nosignal"});
    const Box barsTile = tileBox(1, 2, 2, ScreenWidth, ScreenHeight);
    const Box barsPic = pictureBox(barsTile);
    const std::optional<Screenshot> shot = screenshotWhen([&](const Screenshot& s) { return showsBars(s, barsPic); });
    ASSERT_TRUE(shot) << "the bars never appeared unchanged:" << barValues(m_lastShot, barsPic) << describe();

    // No-signal stripes, in the tile's upper part (above the card's text), exactly as produced.
    const Box noSignal = tileBox(0, 2, 2, ScreenWidth, ScreenHeight);
    size_t light = 0;
    size_t dark = 0;
    size_t total = 0;
    for (int y = static_cast<int>(noSignal.y0) + 10; y < noSignal.y0 + 100; ++y) {
        for (int x = static_cast<int>(noSignal.x0) + 10; x < noSignal.x1 - 10; ++x) {
            const Rgb c = shot->at(x, y);
            light += c == StripeLight ? 1 : 0;
            dark += c == StripeDark ? 1 : 0;
            ++total;
        }
    }
    EXPECT_GT(light, total / 5) << "light stripe " << StripeLight;
    EXPECT_GT(dark, total / 5) << "dark stripe " << StripeDark;

    // Caption bands: the bottom rows of each tile are darkened over the whole tile width; on this
    // 2x2 wall the text is 22 px and the band 32 px.
    struct Caption {
        int slot;
        Rgb textColor;
    };
    const std::vector<Caption> captions = {
        {0, NoSignalCaption}, {1, BarsCaption}, {2, PlaceholderCaption}, {3, NoSignalCaption}};
    for (const Caption& caption : captions) {
        const Box tile = tileBox(caption.slot, 2, 2, ScreenWidth, ScreenHeight);
        const int band = captionBandHeight(tile);
        ASSERT_EQ(band, 32);
        const int bandTop = static_cast<int>(tile.y1) - band;
        // Right of any text, the band is a darkened copy of the picture above its edge.
        const int x = static_cast<int>(tile.x1) - 40;
        const Rgb inside = shot->at(x, bandTop + band / 2);
        const Rgb above = shot->at(x, bandTop - 2);
        EXPECT_LE(inside.r + inside.g + inside.b, (above.r + above.g + above.b) / 2 + 3)
            << "slot " << caption.slot << " band " << inside << " above " << above;

        // Text in the state's colour: the brightest band pixel left of centre is that colour.
        const Rgb brightest = captionColour(*shot, tile);
        EXPECT_NEAR(brightest.r, caption.textColor.r, 12) << "slot " << caption.slot << " " << brightest;
        EXPECT_NEAR(brightest.g, caption.textColor.g, 12) << "slot " << caption.slot << " " << brightest;
        EXPECT_NEAR(brightest.b, caption.textColor.b, 12) << "slot " << caption.slot << " " << brightest;
    }

    // The tiles are a hair wider than 16:9: the picture is inset left and right, and the window's
    // first and last columns beside the bars tile stay black.
    EXPECT_EQ(shot->at(static_cast<int>(barsTile.x0), 100), (Rgb{0, 0, 0}));
    EXPECT_EQ(shot->at(ScreenWidth - 1, 100), (Rgb{0, 0, 0}));

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

enum class StopBy { Sigint, Sigterm, Escape, Close };

class ViewerStopTest : public ViewerTest, public ::testing::WithParamInterface<StopBy> {};

TEST_P(ViewerStopTest, EndsWithStatusZero) {
    Process& viewer = startViewer({"--fps-cap", "10", "--grid", "1x1", "--verbose"});
    ASSERT_TRUE(viewer.waitForOutput("Dear ImGui initialized", 60s)) << describe();
    const std::string id = windowId();
    ASSERT_FALSE(id.empty()) << "no window" << describe();
    switch (GetParam()) {
    case StopBy::Sigint:
        kill(viewer.pid(), SIGINT);
        break;
    case StopBy::Sigterm:
        kill(viewer.pid(), SIGTERM);
        break;
    case StopBy::Escape:
        ASSERT_TRUE(xdotool({"windowfocus", id}));
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        break;
    case StopBy::Close:
        ASSERT_TRUE(sendCloseRequest(m_x->display(), std::stoul(id)));
        break;
    }
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
    EXPECT_TRUE(viewer.err().find("Failed") == std::string::npos) << describe();
}

std::string stopName(const ::testing::TestParamInfo<StopBy>& info) {
    switch (info.param) {
    case StopBy::Sigint:
        return "Sigint";
    case StopBy::Sigterm:
        return "Sigterm";
    case StopBy::Escape:
        return "Escape";
    case StopBy::Close:
        return "Close";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Requests, ViewerStopTest,
                         ::testing::Values(StopBy::Sigint, StopBy::Sigterm, StopBy::Escape, StopBy::Close), stopName);

// The caption bands are drawn by the viewer's own flat pipeline; ImGui's textured one
// (GRIDLUME_FLAT_CAPTIONS=off) must give the very same screen, also where a 3x3 wall puts tile
// edges between pixels.
TEST_F(ViewerTest, FlatCaptionBandsGiveTheScreenImGuiDraws) {
    std::vector<Screenshot> shots;
    for (const std::string flat : {"on", "off"}) {
        Process& viewer = startViewer({"--fps-cap", "5", "--grid", "3x3", "smpte", "nosignal", "smpte", "nosignal",
                                       "smpte", "nosignal", "smpte", "nosignal", "smpte"},
                                      GRIDLUME_BUILD_DIR, true, {{"GRIDLUME_FLAT_CAPTIONS", flat}});
        const Box last = pictureBox(tileBox(8, 3, 3, ScreenWidth, ScreenHeight));
        std::optional<Screenshot> shot = screenshotWhen([&](const Screenshot& s) { return showsBars(s, last); });
        ASSERT_TRUE(shot) << flat << barValues(m_lastShot, last) << describe();
        // Test cards only: the second look is the same as the first, or nothing here can be compared.
        std::this_thread::sleep_for(500ms);
        std::optional<Screenshot> again = screenshot();
        ASSERT_TRUE(again);
        ASSERT_EQ(again->rgb, shot->rgb) << flat << ": the screen of test cards changed";
        shots.push_back(std::move(*shot));
        kill(viewer.pid(), SIGINT);
        ASSERT_EQ(viewer.waitExit(60s), 0) << describe();
    }
    ASSERT_EQ(shots[0].rgb.size(), shots[1].rgb.size());
    size_t differing = 0;
    std::string first;
    for (int y = 0; y < shots[0].height; ++y) {
        for (int x = 0; x < shots[0].width; ++x) {
            if (shots[0].at(x, y) != shots[1].at(x, y)) {
                if (differing++ == 0) {
                    std::ostringstream where;
                    where << " first at " << x << "," << y << ": " << shots[0].at(x, y) << " flat, "
                          << shots[1].at(x, y) << " ImGui";
                    first = where.str();
                }
            }
        }
    }
    EXPECT_EQ(differing, 0u) << first;
}

// A wall of 64 tiles: every caption band at its smallest readable size (13 px text), every one in
// its state's colour, the last tile drawn as the first.
TEST_F(ViewerTest, AnEightByEightWallCaptionsEveryTile) {
    std::vector<std::string> args = {"--fps-cap", "5", "--grid", "8x8"};
    for (int slot = 0; slot < 64; ++slot) {
        args.push_back(slot % 2 == 0 ? "smpte" : "nosignal");
    }
    Process& viewer = startViewer(args);
    const Box last = pictureBox(tileBox(62, 8, 8, ScreenWidth, ScreenHeight));
    const std::optional<Screenshot> shot = screenshotWhen([&](const Screenshot& s) { return showsBars(s, last); });
    ASSERT_TRUE(shot) << barValues(m_lastShot, last) << describe();
    for (int slot = 0; slot < 64; ++slot) {
        const Box tile = tileBox(slot, 8, 8, ScreenWidth, ScreenHeight);
        ASSERT_EQ(captionBandHeight(tile), 24) << "slot " << slot; // the smallest band
        const Rgb want = slot % 2 == 0 ? BarsCaption : NoSignalCaption;
        const Rgb brightest = captionColour(*shot, tile);
        EXPECT_NEAR(brightest.r, want.r, 12) << "slot " << slot << " " << brightest;
        EXPECT_NEAR(brightest.g, want.g, 12) << "slot " << slot << " " << brightest;
        EXPECT_NEAR(brightest.b, want.b, 12) << "slot " << slot << " " << brightest;
    }
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

TEST_F(ViewerTest, ResizeRebuildsTheSwapchainAndTheGrid) {
    Process& viewer = startViewer({"--fps-cap", "10", "--verbose", "nosignal", "smpte", "mxl", "nosignal"});
    const Box before = pictureBox(tileBox(1, 2, 2, ScreenWidth, ScreenHeight));
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsBars(s, before); }))
        << barValues(m_lastShot, before) << describe();
    const std::string id = windowId();
    ASSERT_FALSE(id.empty()) << describe();

    const size_t resized = Process::count(viewer.out(), "Window resized, recreating swapchain\n");
    const size_t recreated = Process::count(viewer.out(), "Swapchain recreated (");
    constexpr int NewWidth = 800;
    constexpr int NewHeight = 600;
    ASSERT_TRUE(xdotool({"windowsize", id, std::to_string(NewWidth), std::to_string(NewHeight)}));
    ASSERT_TRUE(viewer.waitForOutput("Window resized, recreating swapchain\n", 60s, resized + 1)) << describe();
    ASSERT_TRUE(viewer.waitForOutput("Swapchain recreated (", 60s, recreated + 1)) << describe();

    // 396 x 296 tiles are narrower than 16:9: the bars sit between black bands above and below.
    const Box tile = tileBox(1, 2, 2, NewWidth, NewHeight);
    const Box pic = pictureBox(tile);
    const std::optional<Screenshot> shot = screenshotWhen([&](const Screenshot& s) { return showsBars(s, pic); });
    ASSERT_TRUE(shot) << "the grid did not follow the new size:" << barValues(m_lastShot, pic) << describe();
    const int midX = static_cast<int>((tile.x0 + tile.x1) / 2);
    EXPECT_EQ(shot->at(midX, static_cast<int>(tile.y0) + 5), (Rgb{0, 0, 0})) << "band above";
    EXPECT_EQ(shot->at(midX, static_cast<int>(pic.y0) - 5), (Rgb{0, 0, 0})) << "band above, near the picture";
    EXPECT_EQ(shot->at(midX, static_cast<int>(pic.y1) + 4), (Rgb{0, 0, 0})) << "band below, above the caption";

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

// The shaders are part of the program: it runs from a directory that holds nothing, with no
// ../shaders/bin/ beside it, and leaves nothing there, no imgui.ini either.
TEST_F(ViewerTest, RunsFromAnEmptyDirectoryAndWritesNothingThere) {
    const std::string cwd = m_tempDir + "/run";
    std::filesystem::create_directories(cwd);
    Process& viewer = startViewer({"--fps-cap", "10", "--grid", "1x1", "smpte"}, cwd);
    const Box pic = pictureBox(tileBox(0, 1, 1, ScreenWidth, ScreenHeight));
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsBars(s, pic); }))
        << "no bars:" << barValues(m_lastShot, pic) << describe();
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(cwd)) {
        written.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(written.empty()) << "the viewer wrote " << ::testing::PrintToString(written) << describe();
}

TEST_F(ViewerTest, NoDisplayEndsTheRunBeforeAnyWindow) {
    Process& viewer = startViewer({"--grid", "1x1"}, GRIDLUME_BUILD_DIR, false);
    EXPECT_EQ(viewer.waitExit(60s), 1) << describe();
    const std::string err = "\n" + viewer.err();
    const size_t failed = err.find("\nSDL_Init failed\n");
    ASSERT_NE(failed, std::string::npos) << describe();
    // SDL's own reason follows on the next line, so the user learns what is missing.
    const size_t reason = failed + std::string("\nSDL_Init failed\n").size();
    const size_t end = err.find('\n', reason);
    EXPECT_TRUE(end != std::string::npos && end > reason) << "no reason after SDL_Init failed" << describe();
    EXPECT_EQ(viewer.out(), "") << describe();
}

}  // namespace
