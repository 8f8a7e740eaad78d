// Shared by the window tests: child processes with collected output (ChildProcess.h), a private
// Xvfb (or weston) and xdotool on it, screenshots of the X screen, the geometry of grid tiles and
// colour bars on a screen of the viewer's initial size, and the caption colours. Every wait has a
// deadline.
#pragma once

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ScreenWidth = 1280; // the viewer's initial window size, so the window fills the screen
constexpr int ScreenHeight = 720;

using testsupport::waitUntil;
using Process = testsupport::ChildProcess;

// Runs a helper tool to completion; its stdout, or nothing when it failed.
inline std::optional<std::string> runTool(const std::vector<std::string>& argv, const std::string& display) {
    Process tool(argv, "", display);
    const std::optional<int> code = tool.waitExit(20s);
    if (!code || *code != 0) {
        return std::nullopt;
    }
    return tool.out();
}

// A private X server on a display number of its own choosing, with one screen of the given size.
class XServer {
public:
    explicit XServer(int width = ScreenWidth, int height = ScreenHeight) {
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
            const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
            // -noreset: by default the server resets when its last client leaves and drops every
            // connection still in its handshake, so a screenshot ending while the viewer connects
            // would leave the viewer without a display.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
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

// A private Wayland compositor: weston's headless backend, its socket in a runtime directory of its
// own. Viewers reach it through waylandEnvironment(), started without an X display.
class WestonServer {
public:
    WestonServer() {
        char pattern[] = "/tmp/gridlume-wayland-XXXXXX"; // mkdtemp's 0700 is what weston asks of it
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot make a runtime directory for weston");
        }
        m_runtimeDir = pattern;
        m_pid = fork();
        if (m_pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            setenv("XDG_RUNTIME_DIR", m_runtimeDir.c_str(), 1);
            const std::string socket = "--socket=" + std::string(Socket);
            execlp("weston", "weston", "--backend=headless-backend.so", socket.c_str(), "--idle-time=0",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string socketPath = m_runtimeDir + "/" + Socket;
        const auto ended = [&] {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
            }
            return m_pid < 0;
        };
        if (!waitUntil([&] { return std::filesystem::exists(socketPath) || ended(); }, 20s) ||
            !std::filesystem::exists(socketPath)) {
            stop();
            throw std::runtime_error("weston did not open its socket (is weston installed?)");
        }
    }

    ~WestonServer() { stop(); }

    WestonServer(const WestonServer&) = delete;
    WestonServer& operator=(const WestonServer&) = delete;

    std::vector<std::pair<std::string, std::string>> waylandEnvironment() const {
        return {{"XDG_RUNTIME_DIR", m_runtimeDir}, {"WAYLAND_DISPLAY", Socket}, {"SDL_VIDEO_DRIVER", "wayland"}};
    }

private:
    static constexpr const char* Socket = "wayland-gridlume";

    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            if (!waitUntil([&] { return waitpid(m_pid, nullptr, WNOHANG) != 0; }, 5s)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
            m_pid = -1;
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_runtimeDir, ignored);
    }

    pid_t m_pid = -1;
    std::string m_runtimeDir;
};

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// Alike within what blending and rounding leave: 12 a channel.
inline bool near(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
}

// Caption text colours by the tile's state, and the red of a tile in alarm.
inline const Rgb NoSignalCaption{225, 230, 240};
inline const Rgb PlaceholderCaption{115, 165, 255};
inline const Rgb BarsCaption{245, 205, 70};
inline const Rgb LiveCaption{70, 235, 115};
inline const Rgb ReconnectingCaption{255, 165, 70};
inline const Rgb AlarmRed{255, 32, 32};

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Set by the suite's second ctest registration: every viewer then runs under the validation layer.
inline bool validationRun() {
    const char* value = std::getenv("GRIDLUME_E2E_VALIDATION");
    return value != nullptr && std::string(value) == "1";
}

// Lines the Khronos validation layer writes when it reports an error or a warning.
inline const char* const ValidationMarkers[] = {"Validation Error", "Validation Warning", "VUID-"};

class ViewerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/gridlume-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_tempDir = pattern;
        // For the validation layer: warnings as well as errors (its default is errors alone), on
        // stdout, and synchronisation hazards too. This layer version reads these settings from a
        // file only; its environment variables for them are ignored.
        std::ofstream(m_tempDir + "/vk_layer_settings.txt")
            << "khronos_validation.report_flags = error,warn\n"
            << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
            << "khronos_validation.log_filename = stdout\n"
            << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
        m_x = std::make_unique<XServer>(m_screenWidth, m_screenHeight);
    }

    void TearDown() override {
        if (m_viewer && m_underValidation) {
            expectNoValidationMessages();
        }
        m_viewer.reset();
        m_x.reset();
        std::filesystem::remove_all(m_tempDir);
    }

    // The validation layer, brought in through the Vulkan loader: the viewer itself enables none.
    Process::Environment validationEnvironment() const {
        return {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}, {"VK_LAYER_SETTINGS_PATH", m_tempDir}};
    }

    // Under a validation run every viewer gets the layer; a case may also ask for it itself.
    Process& startViewer(std::vector<std::string> args, const std::string& cwd = GRIDLUME_BUILD_DIR,
                         bool withDisplay = true, Process::Environment extraEnv = {}) {
        if (validationRun()) {
            const Process::Environment layer = validationEnvironment();
            extraEnv.insert(extraEnv.end(), layer.begin(), layer.end());
        }
        m_underValidation = std::any_of(extraEnv.begin(), extraEnv.end(), [](const auto& variable) {
            return variable.first == "VK_INSTANCE_LAYERS" &&
                   variable.second.find("VK_LAYER_KHRONOS_validation") != std::string::npos;
        });
        args.insert(args.begin(), m_viewerCommand.begin(), m_viewerCommand.end());
        m_viewer = std::make_unique<Process>(args, cwd, withDisplay ? m_x->display() : std::string(), extraEnv);
        return *m_viewer;
    }

    // Checked for every viewer that ran under the layer, whatever the case itself expected.
    void expectNoValidationMessages() {
        const std::string text = m_viewer->out() + m_viewer->err();
        for (const char* marker : ValidationMarkers) {
            if (text.find(marker) != std::string::npos) {
                ADD_FAILURE() << "the validation layer reported \"" << marker << "\"" << describe();
                return;
            }
        }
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
        Screenshot shot{m_screenWidth, m_screenHeight,
                        std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())};
        if (shot.rgb.size() != static_cast<size_t>(m_screenWidth) * m_screenHeight * 3) {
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

    // xdotool on the test's X server: its stdout, or nothing when it failed.
    std::optional<std::string> xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv, m_x->display());
    }

    std::string windowId() {
        std::string id;
        waitUntil(
            [&] {
                const auto found = xdotool({"search", "--name", "^Gridlume$"});
                if (found && !found->empty()) {
                    id = found->substr(0, found->find('\n'));
                }
                return !id.empty();
            },
            30s);
        return id;
    }

    std::string m_tempDir;
    // The X screen; a fixture that needs a larger one than the viewer's first window sets these in
    // its constructor.
    int m_screenWidth = ScreenWidth;
    int m_screenHeight = ScreenHeight;
    std::vector<std::string> m_viewerCommand{GRIDLUME_EXECUTABLE}; // what startViewer runs, before its arguments
    bool m_underValidation = false;
    std::optional<Screenshot> m_lastShot; // the last one a screenshotWhen condition refused
    std::unique_ptr<XServer> m_x;
    std::unique_ptr<Process> m_viewer;
};

// The upper row of the colour-bars source, left to right: the seven 75% bars and a black column.
constexpr int BarCount = 8;
inline const Rgb Bars[BarCount] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                            {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16}};
inline const Rgb StripeLight{18, 20, 24};
inline const Rgb StripeDark{12, 14, 18};

// Pixel rectangle of a grid tile's picture for a window of the screen's size at (0, 0).
struct Box {
    double x0, y0, x1, y1;
};

inline Box tileBox(int slot, int cols, int rows, int width, int height) {
    const double tileW = (width - 8.0 * (cols - 1)) / cols;
    const double tileH = (height - 8.0 * (rows - 1)) / rows;
    const double x0 = (slot % cols) * (tileW + 8.0);
    const double y0 = (slot / cols) * (tileH + 8.0);
    return {x0, y0, x0 + tileW, y0 + tileH};
}

// Height of the caption band along a tile's bottom: its text grows with the tile (about a sixteenth
// of its height, room for some 28 characters across, 13 to 48 px) and the band is 10 px taller.
inline int captionBandHeight(const Box& tile) {
    const double font = std::clamp(std::floor(std::min((tile.y1 - tile.y0) / 16.0, (tile.x1 - tile.x0) / 28.0)),
                                   13.0, 48.0);
    return std::max(24, static_cast<int>(font) + 10);
}

// The brightest pixel of the caption text area (the band's left part): the text's colour.
inline Rgb captionColour(const Screenshot& shot, const Box& tile) {
    Rgb brightest{0, 0, 0};
    for (int y = static_cast<int>(tile.y1) - captionBandHeight(tile); y < tile.y1; ++y) {
        for (int x = static_cast<int>(tile.x0); x < tile.x0 + 150; ++x) {
            const Rgb c = shot.at(x, y);
            if (c.r + c.g + c.b > brightest.r + brightest.g + brightest.b) {
                brightest = c;
            }
        }
    }
    return brightest;
}

// Counts the pixels of the tile's meter strip (its right tenth, above the caption band) within a few
// steps of colour.
inline int meterPixels(const Screenshot& shot, const Box& tile, const Rgb& colour) {
    int count = 0;
    const int bottom = static_cast<int>(tile.y1) - captionBandHeight(tile);
    for (int y = static_cast<int>(tile.y0); y < bottom; ++y) {
        for (int x = static_cast<int>(tile.x1 - (tile.x1 - tile.x0) / 10); x < static_cast<int>(tile.x1); ++x) {
            const Rgb c = shot.at(x, y);
            count += std::abs(c.r - colour.r) <= 4 && std::abs(c.g - colour.g) <= 4 && std::abs(c.b - colour.b) <= 4;
        }
    }
    return count;
}

inline const Rgb MeterGreen{0, 200, 0};
inline const Rgb MeterRed{240, 30, 30};

// The picture inside a tile for a source of that shape (width over height), letterboxed.
inline Box pictureBox(const Box& tile, double srcAspect = 16.0 / 9.0) {
    const double tileAspect = (tile.x1 - tile.x0) / (tile.y1 - tile.y0);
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
inline std::pair<int, int> barCentre(const Box& pic, int bar) {
    const double w = (pic.x1 - pic.x0) / BarCount;
    return {static_cast<int>(pic.x0 + w * (bar + 0.5)), static_cast<int>(pic.y0 + (pic.y1 - pic.y0) * 0.3)};
}

inline std::string barValues(const std::optional<Screenshot>& shot, const Box& pic) {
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

// Every bar's centre is exactly its colour in expected (the source's own, unless said).
inline bool showsBars(const Screenshot& shot, const Box& pic, const Rgb (&expected)[BarCount] = Bars) {
    for (int bar = 0; bar < BarCount; ++bar) {
        const auto [x, y] = barCentre(pic, bar);
        if (!(shot.at(x, y) == expected[bar])) {
            return false;
        }
    }
    return true;
}

}  // namespace e2e
