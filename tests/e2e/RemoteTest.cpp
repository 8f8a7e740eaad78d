// The viewer's remote control against real peers: curl for the API, the token and a snapshot, and
// Debian's chromium (driven by Playwright, tests/e2e/page/) for the control page, whose click puts
// a live flow on a tile — judged by the pixels on the viewer's own screen.
#include "E2eSupport.h"
#include "FlowSupport.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string Flow = "6b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// chromium from PATH, or nothing.
std::string findChromium() {
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    std::string dir;
    while (std::getline(path, dir, ':')) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
        }
    }
    return {};
}

class RemoteTest : public LiveFixture {
protected:
    // A live flow, and the viewer serving on a port of the system's choice with a token it made.
    void startWall() {
        startFlow();
        serveViewer({"--fps-cap", "10", "--http", "127.0.0.1:0", "--browse", m_domain.path(), "smpte", "nosignal",
                     "nosignal", "nosignal"});
        ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
            return showsBars(s, pictureBox(tileBox(0, 2, 2, ScreenWidth, ScreenHeight)));
        })) << describe();
    }

    void startFlow() {
        startSource(Flow, "1280x720", "25/1");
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
    }

    // The viewer with args, once it serves; its port and token taken.
    void serveViewer(const std::vector<std::string>& args) {
        Process& viewer = startViewer(args, GRIDLUME_BUILD_DIR, true, {{"XDG_RUNTIME_DIR", m_tempDir}});
        ASSERT_TRUE(viewer.waitForOutput("HTTP listening addr=127.0.0.1 port=", 60s)) << describe();
        const std::string out = viewer.out();
        const size_t at = out.find("HTTP listening addr=127.0.0.1 port=");
        m_port = out.substr(at + 35, out.find('\n', at) - at - 35);
        const std::string tokenPath = m_tempDir + "/gridlume/http-token";
        struct stat info {};
        ASSERT_EQ(::stat(tokenPath.c_str(), &info), 0) << describe();
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        m_token = readFile(tokenPath);
        m_token = m_token.substr(0, m_token.find('\n'));
        ASSERT_EQ(m_token.size(), 64u);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + m_port + path; }

    // curl's output with "\n<status>" appended; nothing when curl itself failed.
    std::optional<std::string> curl(std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-s", "-w", "\n%{http_code}"});
        return runTool(args, m_x->display());
    }

    // The tile the flow went to shows it decoded, on the viewer's screen.
    void expectFlowOnTile(uint32_t tile) {
        const Box pic = pictureBox(tileBox(tile, 2, 2, ScreenWidth, ScreenHeight));
        EXPECT_TRUE(screenshotWhen([&](const Screenshot& s) { return showsDecodedBars(s, pic); }))
            << "the tile never went live:" << barValues(m_lastShot, pic) << describe();
    }

    std::string m_port;
    std::string m_token;
};

TEST_F(RemoteTest, CurlReadsTheWallAssignsAFlowWithTheTokenAndFetchesASnapshot) {
    startWall();
    const std::optional<std::string> wall = curl({url("/api/v1/wall")});
    ASSERT_TRUE(wall);
    EXPECT_NE(wall->find("\"slot\":1,\"kind\":\"smpte\""), std::string::npos) << *wall;
    EXPECT_TRUE(wall->ends_with("\n200")) << *wall;

    const std::string feed = "{\"kind\":\"mxlsdk\",\"domain\":\"" + m_domain.path() + "\",\"flowId\":\"" + Flow +
                             "\",\"label\":\"CAM 3\"}";
    const std::optional<std::string> refused = curl({"-X", "PUT", "-d", feed, url("/api/v1/slots/3")});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->ends_with("\n401")) << *refused;
    const std::optional<std::string> bad = curl(
        {"-X", "PUT", "-H", "Authorization: Bearer " + m_token, "-d", "{\"kind\":\"tv\"}", url("/api/v1/slots/3")});
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, "{\"error\":\"unknown feed kind: tv\"}\n400");

    const std::optional<std::string> put =
        curl({"-X", "PUT", "-H", "Authorization: Bearer " + m_token, "-d", feed, url("/api/v1/slots/3")});
    ASSERT_TRUE(put);
    EXPECT_TRUE(put->ends_with("\n200")) << *put;
    ASSERT_TRUE(m_viewer->waitForOutput("WALL slot=3 feed=mxlsdk domain=" + m_domain.path() + " flowId=" + Flow + "\n", 30s))
        << describe();
    expectFlowOnTile(2);
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::optional<std::string> now = curl({url("/api/v1/wall")});
            return now && now->find("\"slot\":3,\"kind\":\"mxlsdk\"") != std::string::npos &&
                   now->find("\"label\":\"CAM 3\",\"state\":\"live\"") != std::string::npos;
        },
        30s));

    const std::string jpeg = m_tempDir + "/tile3.jpg";
    const std::optional<std::string> snapshot = curl({"-o", jpeg, url("/api/v1/slots/3/snapshot")});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, "\n200");
    const std::string bytes = readFile(jpeg);
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xff\xd8");

    // The token is a secret: it appears in no line the viewer wrote.
    EXPECT_EQ((m_viewer->out() + m_viewer->err()).find(m_token), std::string::npos);
}

TEST_F(RemoteTest, ThePageInChromiumAssignsAFlowByAClickAndTheWallShowsIt) {
    const std::string browser = findChromium();
    const std::string page = std::string(GRIDLUME_SOURCE_DIR) + "/tests/e2e/page";
    if (browser.empty()) {
        GTEST_SKIP() << "chromium is not on PATH: the page test needs Debian's chromium";
    }
    if (!std::filesystem::exists(page + "/node_modules/playwright-core")) {
        GTEST_SKIP() << "the page test's driver is missing: run npm install in tests/e2e/page";
    }
    startWall();
    const std::string shot = m_tempDir + "/page.png";
    Process driver({"node", page + "/page-test.mjs", browser, m_port, m_token, Flow, shot}, page, "");
    EXPECT_EQ(driver.waitExit(120s), 0) << driver.out() << driver.err() << describe();
    EXPECT_NE(driver.out().find("PAGE OK"), std::string::npos) << driver.out() << driver.err();
    expectFlowOnTile(1);
    if (const char* keep = std::getenv("GRIDLUME_PAGE_SCREENSHOT"); keep != nullptr && std::filesystem::exists(shot)) {
        std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
    }
}

// A caption of "{latency}" alone: the live tile's says its figure (in the live colour), the wall's
// state gives the same figure as a number, and a tile with no live picture says nothing. The
// start-up line names where the present times come from.
TEST_F(RemoteTest, ALatencyCaptionShowsTheSlotsFigure) {
    startFlow();
    serveViewer({"--grid", "2x1", "--fps-cap", "20", "--verbose", "--http", "127.0.0.1:0", "--caption", "{latency}",
                 "--domain", "0", m_domain.path(), "--flow", "0", Flow, "nosignal"});
    const std::regex source("Latency: present time from (VK_KHR_present_wait|VK_GOOGLE_display_timing|the acquire "
                            "after the present) \\(VK_KHR_present_wait: (offered|no), VK_GOOGLE_display_timing: "
                            "(offered|no)\\)\n");
    ASSERT_TRUE(m_viewer->waitForOutput("Latency: present time from ", 60s)) << describe();
    EXPECT_TRUE(std::regex_search(m_viewer->out(), source)) << describe();

    const std::regex figures("\"slot\":1,.*\"latencyMs\":([0-9]+)\\}.*\"slot\":2,.*\"latencyMs\":null\\}");
    std::smatch match;
    std::string wall;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::optional<std::string> now = curl({url("/api/v1/wall")});
            wall = now.value_or("");
            return std::regex_search(wall, match, figures);
        },
        60s))
        << wall << describe();
    // Its present is timed no sooner than the acquire of the next frame, 50 ms on at this cap.
    EXPECT_GT(std::stoul(match[1]), 0u) << wall;
    const std::optional<std::string> metrics = curl({url("/metrics")});
    ASSERT_TRUE(metrics);
    EXPECT_TRUE(std::regex_search(*metrics, std::regex("\ngridlume_latency_seconds\\{slot=\"1\",kind=\"mxlsdk\"\\} "
                                                       "[0-9][0-9.e+-]*\n")))
        << *metrics;
    EXPECT_EQ(metrics->find("gridlume_latency_seconds{slot=\"2\""), std::string::npos) << *metrics;

    const Box live = tileBox(0, 2, 1, ScreenWidth, ScreenHeight);
    const Box idle = tileBox(1, 2, 1, ScreenWidth, ScreenHeight);
    const std::optional<Screenshot> shot =
        screenshotWhen([&](const Screenshot& s) { return near(captionColour(s, live), LiveCaption); });
    ASSERT_TRUE(shot) << "no latency in the live tile's caption" << describe();
    EXPECT_FALSE(near(captionColour(*shot, idle), NoSignalCaption))
        << "the tile without a live picture shows a caption: " << captionColour(*shot, idle);
    kill(m_viewer->pid(), SIGINT);
    EXPECT_EQ(m_viewer->waitExit(60s), 0) << describe();
}

}  // namespace
