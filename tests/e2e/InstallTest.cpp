// The installed viewer: `cmake --install` into a fresh prefix, then the program from there, started
// from / by a user other than the builder (nobody, when the tests run as root), must find everything
// it needs (its SDL3, its shaders) and show its picture.
#include "E2eSupport.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr int Nobody = 65534;

class InstallTest : public ViewerFixture {};

TEST_F(InstallTest, InstalledViewerRunsFromTheRootDirectoryForAnotherUser) {
    const std::string prefix = m_tempDir + "/prefix";
    Process install({GRIDLUME_CMAKE, "--install", GRIDLUME_BUILD_DIR, "--prefix", prefix}, "", "");
    ASSERT_EQ(install.waitExit(120s), 0) << install.out() << install.err();
    for (const char* file : {"bin/gridlume", "bin/gridlume-testsrc", "bin/gridlume-flows", "bin/gridlume-rx",
                             "bin/v210roundtrip", "share/man/man1/gridlume.1", "share/man/man1/gridlume-testsrc.1",
                             "share/man/man1/gridlume-flows.1", "share/man/man1/gridlume-rx.1", "share/applications/gridlume.desktop",
                             "share/doc/gridlume/examples/live.json"}) {
        EXPECT_TRUE(std::filesystem::exists(prefix + "/" + file)) << file;
    }

    // mkdtemp makes the directory private to its owner; the other user must be able to reach the prefix.
    ASSERT_EQ(chmod(m_tempDir.c_str(), 0755), 0);
    const std::string home = m_tempDir + "/home";
    std::filesystem::create_directory(home);
    m_viewerCommand = {prefix + "/bin/gridlume"};
    if (geteuid() == 0) {
        ASSERT_EQ(chown(home.c_str(), Nobody, Nobody), 0);
        m_viewerCommand.insert(m_viewerCommand.begin(), {"setpriv", "--reuid=" + std::to_string(Nobody),
                                                         "--regid=" + std::to_string(Nobody), "--clear-groups"});
    }
    Process& viewer = startViewer({"--fps-cap", "10", "--grid", "1x1", "smpte"}, "/", true, {{"HOME", home}});
    const Box pic = pictureBox(tileBox(0, 1, 1, ScreenWidth, ScreenHeight));
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsBars(s, pic); }))
        << "no bars:" << barValues(m_lastShot, pic) << describe();
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

} // namespace
