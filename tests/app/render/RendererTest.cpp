// The video drivers the window asks SDL for: Wayland is left out only where it cannot be reached,
// so a session without a runtime directory starts on X11 without libwayland's "error:" line.
#include "app/render/Renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(SdlWindow, WaylandIsSkippedOnlyWhereItCannotBeReached) {
    const std::vector<std::string> sdl = {"x11", "wayland", "kmsdrm", "offscreen", "dummy", "evdev"};
    struct Case {
        const char* socket;
        const char* display;
        const char* runtimeDir;
        std::string drivers;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, "x11,kmsdrm"},
        {nullptr, "wayland-0", nullptr, "x11,kmsdrm"},
        {nullptr, nullptr, "", "x11,kmsdrm"},
        {nullptr, nullptr, "run/user/1000", "x11,kmsdrm"}, // a relative directory is refused as unset
        {"", "", "", "x11,kmsdrm"},
        {nullptr, nullptr, "/run/user/1000", ""},
        {nullptr, "/tmp/wayland-test", nullptr, ""},
        {"5", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "-") + " " + (c.runtimeDir ? c.runtimeDir : "-"));
        EXPECT_EQ(videoDriversToTry(c.socket, c.display, c.runtimeDir, sdl), c.drivers);
    }
}
