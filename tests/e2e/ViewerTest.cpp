// The viewer end to end: the real program in a private Xvfb on lavapipe, driven the way a user or a
// window manager would (signals, keys, the close request, a resize), judged by its output lines, its
// exit status and the pixels on screen. Every case starts and stops its own X server; every wait has
// a deadline.
#include "WindowClose.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ScreenWidth = 1280; // the viewer's initial window size, so the window fills the screen
constexpr int ScreenHeight = 720;

// Polls cond every 50 ms until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A child process with its stdout and stderr collected through pipes.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& cwd, const std::string& display) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
                _exit(127);
            }
            // An empty display leaves the child with none at all, whatever the test runner has.
            unsetenv("WAYLAND_DISPLAY");
            if (display.empty()) {
                unsetenv("DISPLAY");
            } else {
                setenv("DISPLAY", display.c_str(), 1);
            }
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
        fcntl(m_out, F_SETFL, O_NONBLOCK);
        fcntl(m_err, F_SETFL, O_NONBLOCK);
    }

    ~Process() {
        if (!m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }

    const std::string& out() {
        pump();
        return m_outText;
    }
    const std::string& err() {
        pump();
        return m_errText;
    }

    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t occurrences = 1) {
        return waitUntil([&] { return count(out(), text) >= occurrences || exited(); }, timeout) &&
               count(out(), text) >= occurrences;
    }

    bool exited() {
        if (m_status) {
            return true;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            pump();
            return true;
        }
        return false;
    }

    // Exit code, or nothing when the process has not ended normally within the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        if (!waitUntil([&] { return exited(); }, timeout)) {
            return std::nullopt;
        }
        if (!WIFEXITED(*m_status)) {
            return std::nullopt;
        }
        return WEXITSTATUS(*m_status);
    }

    static size_t count(const std::string& haystack, const std::string& needle) {
        size_t n = 0;
        for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }

private:
    void pump() {
        char buffer[4096];
        for (auto [fd, text] : {std::pair{m_out, &m_outText}, std::pair{m_err, &m_errText}}) {
            ssize_t n = 0;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                text->append(buffer, static_cast<size_t>(n));
            }
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
    std::optional<int> m_status;
};

// Runs a helper tool to completion; its stdout, or nothing when it failed.
std::optional<std::string> runTool(const std::vector<std::string>& argv, const std::string& display) {
    Process tool(argv, "", display);
    const std::optional<int> code = tool.waitExit(20s);
    if (!code || *code != 0) {
        return std::nullopt;
    }
    return tool.out();
}

// A private X server on a display number of its own choosing.
class XServer {
public:
    XServer() {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            const std::string fd = std::to_string(fds[1]);
            const std::string screen = std::to_string(ScreenWidth) + "x" + std::to_string(ScreenHeight) + "x24";
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        const auto deadline = Clock::now() + 20s;
        pollfd pfd{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
            if (poll(&pfd, 1, 100) > 0) {
                char c = 0;
                if (read(fds[0], &c, 1) != 1) {
                    break;
                }
                number += c;
            }
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            throw std::runtime_error("Xvfb did not report a display");
        }
        m_display = ":" + number.substr(0, number.find('\n'));
    }

    ~XServer() {
        kill(m_pid, SIGTERM);
        if (!waitUntil([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 5s)) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/gridlume-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_tempDir = pattern;
        m_x = std::make_unique<XServer>();
    }

    void TearDown() override {
        m_viewer.reset();
        m_x.reset();
        std::filesystem::remove_all(m_tempDir);
    }

    Process& startViewer(std::vector<std::string> args, const std::string& cwd = GRIDLUME_BUILD_DIR,
                         bool withDisplay = true) {
        args.insert(args.begin(), GRIDLUME_EXECUTABLE);
        m_viewer = std::make_unique<Process>(args, cwd, withDisplay ? m_x->display() : std::string());
        return *m_viewer;
    }

    std::string describe() {
        return "\n--- stdout ---\n" + m_viewer->out() + "--- stderr ---\n" + m_viewer->err();
    }

    std::optional<Screenshot> screenshot() {
        const std::string path = m_tempDir + "/shot.rgb";
        if (!runTool({"import", "-window", "root", "-depth", "8", "rgb:" + path}, m_x->display())) {
            return std::nullopt;
        }
        std::ifstream file(path, std::ios::binary);
        Screenshot shot{ScreenWidth, ScreenHeight,
                        std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())};
        if (shot.rgb.size() != static_cast<size_t>(ScreenWidth) * ScreenHeight * 3) {
            return std::nullopt;
        }
        return shot;
    }

    // Screenshots until cond accepts one (the first frames can take a while on a software GPU).
    std::optional<Screenshot> screenshotWhen(const std::function<bool(const Screenshot&)>& cond) {
        std::optional<Screenshot> shot;
        waitUntil([&] { return (shot = screenshot()) && cond(*shot); }, 60s);
        if (shot && !cond(*shot)) {
            m_lastShot = shot;
            return std::nullopt;
        }
        return shot;
    }

    std::string windowId() {
        std::string id;
        waitUntil(
            [&] {
                const auto found = runTool({"xdotool", "search", "--name", "^Gridlume$"}, m_x->display());
                if (found && !found->empty()) {
                    id = found->substr(0, found->find('\n'));
                }
                return !id.empty();
            },
            30s);
        return id;
    }

    std::string m_tempDir;
    std::optional<Screenshot> m_lastShot; // the last one a screenshotWhen condition refused
    std::unique_ptr<XServer> m_x;
    std::unique_ptr<Process> m_viewer;
};

// The upper row of the colour-bars source, left to right: the seven 75% bars and a black column.
constexpr int BarCount = 8;
const Rgb Bars[BarCount] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                            {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16}};
const Rgb StripeLight{18, 20, 24};
const Rgb StripeDark{12, 14, 18};

// Pixel rectangle of a grid tile's picture for a window of the screen's size at (0, 0).
struct Box {
    double x0, y0, x1, y1;
};

Box tileBox(int slot, int cols, int rows, int width, int height) {
    const double tileW = (width - 8.0 * (cols - 1)) / cols;
    const double tileH = (height - 8.0 * (rows - 1)) / rows;
    const double x0 = (slot % cols) * (tileW + 8.0);
    const double y0 = (slot / cols) * (tileH + 8.0);
    return {x0, y0, x0 + tileW, y0 + tileH};
}

Box pictureBox(const Box& tile) {
    const double tileAspect = (tile.x1 - tile.x0) / (tile.y1 - tile.y0);
    const double srcAspect = 16.0 / 9.0;
    Box pic = tile;
    if (srcAspect > tileAspect) {
        const double inset = (tile.y1 - tile.y0) * (1.0 - tileAspect / srcAspect) / 2.0;
        pic.y0 += inset;
        pic.y1 -= inset;
    } else {
        const double inset = (tile.x1 - tile.x0) * (1.0 - srcAspect / tileAspect) / 2.0;
        pic.x0 += inset;
        pic.x1 -= inset;
    }
    return pic;
}

// Centre of bar i in the upper part of a bars picture.
std::pair<int, int> barCentre(const Box& pic, int bar) {
    const double w = (pic.x1 - pic.x0) / BarCount;
    return {static_cast<int>(pic.x0 + w * (bar + 0.5)), static_cast<int>(pic.y0 + (pic.y1 - pic.y0) * 0.3)};
}

std::string barValues(const std::optional<Screenshot>& shot, const Box& pic) {
    if (!shot) {
        return " (no screenshot)";
    }
    std::ostringstream os;
    for (int bar = 0; bar < BarCount; ++bar) {
        const auto [x, y] = barCentre(pic, bar);
        os << " " << shot->at(x, y) << "@" << x << "," << y;
    }
    return os.str();
}

bool showsBars(const Screenshot& shot, const Box& pic) {
    for (int bar = 0; bar < BarCount; ++bar) {
        const auto [x, y] = barCentre(pic, bar);
        if (!(shot.at(x, y) == Bars[bar])) {
            return false;
        }
    }
    return true;
}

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

    // Caption bands: the bottom 24 rows of each tile are darkened, over the whole tile width.
    struct Caption {
        int slot;
        Rgb textColor;
    };
    const std::vector<Caption> captions = {
        {0, {225, 230, 240}}, {1, {245, 205, 70}}, {2, {115, 165, 255}}, {3, {225, 230, 240}}};
    for (const Caption& caption : captions) {
        const Box tile = tileBox(caption.slot, 2, 2, ScreenWidth, ScreenHeight);
        const int bandTop = static_cast<int>(tile.y1) - 24;
        // Right of any text, the band is a darkened copy of the picture above its edge.
        const int x = static_cast<int>(tile.x1) - 40;
        const Rgb inside = shot->at(x, bandTop + 12);
        const Rgb above = shot->at(x, bandTop - 2);
        EXPECT_LE(inside.r + inside.g + inside.b, (above.r + above.g + above.b) / 2 + 3)
            << "slot " << caption.slot << " band " << inside << " above " << above;

        // Text in the state's colour: the brightest band pixel left of centre is that colour.
        Rgb brightest{0, 0, 0};
        for (int y = bandTop; y < tile.y1; ++y) {
            for (int tx = static_cast<int>(tile.x0); tx < tile.x0 + 150; ++tx) {
                const Rgb c = shot->at(tx, y);
                if (c.r + c.g + c.b > brightest.r + brightest.g + brightest.b) {
                    brightest = c;
                }
            }
        }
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
        ASSERT_TRUE(runTool({"xdotool", "windowfocus", id}, m_x->display()));
        ASSERT_TRUE(runTool({"xdotool", "key", "Escape"}, m_x->display()));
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
    ASSERT_TRUE(runTool({"xdotool", "windowsize", id, std::to_string(NewWidth), std::to_string(NewHeight)},
                        m_x->display()));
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

TEST_F(ViewerTest, MissingShadersEndTheRunWithTheFileName) {
    const std::string cwd = m_tempDir + "/run"; // ../shaders/bin does not exist from here
    std::filesystem::create_directories(cwd);
    Process& viewer = startViewer({"--grid", "1x1"}, cwd);
    EXPECT_EQ(viewer.waitExit(60s), 1) << describe();
    const std::string err = "\n" + viewer.err();
    EXPECT_NE(err.find("\nFailed to open file: ../shaders/bin/textured.vert.spv\n"), std::string::npos)
        << describe();
    EXPECT_NE(viewer.out().find("Render pass created\n"), std::string::npos) << describe();
    EXPECT_EQ(viewer.out().find("Shaders loaded"), std::string::npos) << describe();
}

TEST_F(ViewerTest, NoDisplayEndsTheRunBeforeAnyWindow) {
    Process& viewer = startViewer({"--grid", "1x1"}, GRIDLUME_BUILD_DIR, false);
    EXPECT_EQ(viewer.waitExit(60s), 1) << describe();
    EXPECT_NE(("\n" + viewer.err()).find("\nSDL_Init failed\n"), std::string::npos) << describe();
    EXPECT_EQ(viewer.out(), "") << describe();
}

}  // namespace
