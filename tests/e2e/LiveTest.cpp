// Live flows end to end: gridlume-testsrc publishes v210 into a private domain under /dev/shm, the
// viewer decodes it on the GPU and shows it in its tile, follows the source through a stop, a
// restart and a restart at another size, keeps every other tile going while one slot names a flow
// nobody publishes, and writes its performance lines for such a grid.
#include "E2eSupport.h"
#include "FlowSupport.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string FlowA = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
const std::string FlowB = "0c9e44a6-7d3f-4e0b-9a51-3b1f1c2d8e70";
const std::string MissingFlow = "9d1f0b7e-52a4-4c8e-b1d2-6e5f4a3c2b10";

class LiveTest : public LiveFixture {
protected:
    void followsTheFlowThroughStopRestartAndResize(const std::string& decode, bool readInPlace = false);
};

// Both decode paths: the compute shader (forced, since auto takes the CPU on lavapipe), fed by a
// copy of each grain or, with the host import forced, reading the grain in the flow's ring; and
// the CPU decoder on the pool. Each to the same exact bars.
void LiveTest::followsTheFlowThroughStopRestartAndResize(const std::string& decode, bool readInPlace) {
    const std::string enabled = "enabled " + std::string(decode == "gpu" ? "GPU" : "CPU") + " v210 decode";
    // A grain read in place is checked a frame after it was taken; a long ring keeps it whole
    // that long even on a slow machine.
    const uint32_t grains = readInPlace ? 16 : 0;
    startSource(FlowA, "1920x1080", "50/1", "bars", "Live test", grains);
    // Always under the validation layer, which the fixture checks at the end: this case is the one
    // that walks the decoder through creation, reuse and a rebuild at another geometry. The second,
    // validation registration of the suite leaves it out for that reason.
    // The still bars, and the source's absence between runs, would raise alarms that redden the
    // caption; this case is about the picture and the states' own colours (AlarmTest has the alarms).
    Process::Environment environment = validationEnvironment();
    environment.push_back({"GRIDLUME_HOST_IMPORT", readInPlace ? "force" : "off"});
    Process& viewer = startViewer({"--decode", decode, "--fps-cap", "20", "--perf", "--verbose",
                                   "--freeze-hold", "86400000", "--lost-hold", "86400000", "--domain", "2",
                                   m_domain.path(), "--flow", "2", FlowA, "smpte", "nosignal", "nosignal"},
                                  GRIDLUME_BUILD_DIR, true, environment);
    const Box tile = tileBox(2, 2, 2, ScreenWidth, ScreenHeight);
    const Box pic = pictureBox(tile);

    const std::optional<Screenshot> live = screenshotWhen(
        [&](const Screenshot& s) { return showsDecodedBars(s, pic) && near(captionColour(s, tile), LiveCaption); });
    ASSERT_TRUE(live) << decode << ":" "decoded bars never appeared exactly:" << barValues(m_lastShot, pic) << describe();
    EXPECT_EQ(Process::count(viewer.out(), "Feed 3: " + enabled + " 1920x1080 stride=5120\n"), 1u)
        << describe();
    if (decode == "gpu") {
        EXPECT_EQ(Process::count(viewer.out(), std::string("Feed 3: GPU v210 input=") +
                                                   (readInPlace ? "import" : "copy") + "\n"),
                  1u)
            << describe();
    }
    // The bars tile beside it is still the CPU test card.
    EXPECT_TRUE(showsBars(*live, pictureBox(tileBox(0, 2, 2, ScreenWidth, ScreenHeight))));

    stopSource();
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) { return near(captionColour(s, tile), ReconnectingCaption); }))
        << "caption " << (m_lastShot ? captionColour(*m_lastShot, tile) : Rgb{}) << describe();

    startSource(FlowA, "1920x1080", "50/1", "bars", "Live test", grains);
    size_t mark = feedPerfCount();
    ASSERT_TRUE(waitForFeedPerf(mark, [](const std::string& l) { return uploadsWithStatus(l, 3, "live") > 0; }))
        << describe();
    ASSERT_TRUE(screenshotWhen(
        [&](const Screenshot& s) { return showsDecodedBars(s, pic) && near(captionColour(s, tile), LiveCaption); }))
        << barValues(m_lastShot, pic) << describe();
    // Same geometry: the slot keeps its decode resources.
    EXPECT_EQ(Process::count(viewer.out(), enabled), 1u) << describe();

    stopSource();
    startSource(FlowA, "1280x720", "60000/1001", "bars", "Live test", grains);
    ASSERT_TRUE(viewer.waitForOutput("Feed 3: " + enabled + " 1280x720 stride=3456\n", 30s)) << describe();
    mark = feedPerfCount();
    ASSERT_TRUE(waitForFeedPerf(mark, [](const std::string& l) { return uploadsWithStatus(l, 3, "live") > 0; }))
        << describe();
    ASSERT_TRUE(screenshotWhen(
        [&](const Screenshot& s) { return showsDecodedBars(s, pic) && near(captionColour(s, tile), LiveCaption); }))
        << barValues(m_lastShot, pic) << describe();

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

TEST_F(LiveTest, DecodesTheFlowAndFollowsItThroughStopRestartAndResize) {
    followsTheFlowThroughStopRestartAndResize("gpu");
}

TEST_F(LiveTest, DecodesTheFlowReadInPlaceAndFollowsItThroughStopRestartAndResize) {
    followsTheFlowThroughStopRestartAndResize("gpu", true);
}

TEST_F(LiveTest, DecodesTheFlowOnTheCpuAndFollowsItThroughStopRestartAndResize) {
    followsTheFlowThroughStopRestartAndResize("cpu");
}

// A live flow on a Wayland desktop (weston's headless compositor, no X display): decoded
// and uploaded frame after frame.
TEST_F(LiveTest, DecodesTheFlowUnderWayland) {
    WestonServer weston;
    startSource(FlowA, "1280x720", "50/1", "motion");
    Process& viewer = startViewer({"--grid", "1x1", "--fps-cap", "20", "--perf", "--domain", "0", m_domain.path(),
                                   "--flow", "0", FlowA},
                                  GRIDLUME_BUILD_DIR, false, weston.waylandEnvironment());
    ASSERT_TRUE(waitForFeedPerf(0, [](const std::string& l) { return uploadsWithStatus(l, 1, "live") > 0; }, 60s))
        << describe();
    const size_t mark = feedPerfCount();
    ASSERT_TRUE(waitForFeedPerf(mark, [](const std::string& l) { return uploadsWithStatus(l, 1, "live") > 0; }))
        << "the live tile stopped updating" << describe();
    EXPECT_NE(viewer.out().find(v210DecodeEnabled()), std::string::npos) << describe();
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

TEST_F(LiveTest, MissingFlowLeavesTheOtherTilesAndTheFrameRateAlone) {
    startSource(FlowB, "1280x720", "50/1", "motion");
    Process& viewer = startViewer({"--fps-cap", "20", "--perf", "--domain", "0", m_domain.path(),
                                   "--flow", "0", FlowB, "--domain", "1", m_domain.path(), "--flow", "1", MissingFlow,
                                   "mxl", "smpte"});
    // Three whole periods after the live flow came up, so start-up is behind us.
    ASSERT_TRUE(waitForFeedPerf(0, [](const std::string& l) { return uploadsWithStatus(l, 1, "live") > 0; }, 60s))
        << describe();
    const size_t mark = feedPerfCount();
    ASSERT_TRUE(viewer.waitForOutput("FEEDPERF ", 30s, mark + 3)) << describe();

    const std::vector<std::string> feedPerf = linesStartingWith(viewer.out(), "FEEDPERF ");
    for (size_t i = mark; i < feedPerf.size(); ++i) {
        EXPECT_GT(uploadsWithStatus(feedPerf[i], 1, "live"), 0) << feedPerf[i];
        EXPECT_TRUE(uploadsWithStatus(feedPerf[i], 2, "connecting") == 0 ||
                    uploadsWithStatus(feedPerf[i], 2, "reconnecting") == 0)
            << feedPerf[i];
        EXPECT_GT(uploadsWithStatus(feedPerf[i], 3, "placeholder"), 0) << feedPerf[i];
    }
    // A retry that blocked the loop (even the shortest 100 ms pause per frame) would spend most of
    // every frame in the feed polls. Judged against the frame time of the same lines, not against a
    // clock, so a slow or busy machine (the sanitizer run on two cores) changes nothing.
    const std::vector<std::string> perf = linesStartingWith(viewer.out(), "PERF ");
    ASSERT_GE(perf.size(), 3u) << describe();
    const std::regex times(" feedRead=([0-9.e+-]+)ms .* frame=([0-9.e+-]+)ms");
    for (size_t i = perf.size() - 2; i < perf.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(perf[i], match, times)) << perf[i];
        EXPECT_LT(std::stod(match[1]), 0.5 * std::stod(match[2])) << perf[i];
    }

    // And on screen: the moving block of the live tile moves.
    const Box liveTile = tileBox(0, 2, 2, ScreenWidth, ScreenHeight);
    const std::optional<Screenshot> first = screenshot();
    ASSERT_TRUE(first);
    auto upperRow = [&](const Screenshot& s) {
        std::vector<Rgb> row;
        const int y = static_cast<int>(liveTile.y0 + (liveTile.y1 - liveTile.y0) * 0.3);
        for (int x = static_cast<int>(liveTile.x0); x < liveTile.x1; ++x) {
            row.push_back(s.at(x, y));
        }
        return row;
    };
    EXPECT_TRUE(screenshotWhen([&](const Screenshot& s) { return upperRow(s) != upperRow(*first); }))
        << "the live tile did not change" << describe();

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

// Two 720x576 flows: one whose definition says 16:9 fills a 16:9 picture (here its whole tile), one
// that says nothing shows as 4:3 with black bands beside it, never as the samples' 5:4. Each decodes
// at its picture's size.
TEST_F(LiveTest, StandardDefinitionFlowsFillThePictureOfTheirAspect) {
    Process wide({GRIDLUME_TESTSRC, "--domain", m_domain.path(), "--flow", FlowA, "--size", "720x576", "--rate",
                  "25/1", "--picture-aspect", "16:9"},
                 "", "");
    Process standard({GRIDLUME_TESTSRC, "--domain", m_domain.path(), "--flow", FlowB, "--size", "720x576", "--rate",
                      "25/1"},
                     "", "");
    Process& viewer = startViewer({"--fps-cap", "20", "--verbose", "--freeze-hold", "86400000", "--domain", "0",
                                   m_domain.path(), "--flow", "0", FlowA, "--domain", "1", m_domain.path(), "--flow",
                                   "1", FlowB, "smpte", "nosignal"});
    const Box wideTile = tileBox(0, 2, 2, ScreenWidth, ScreenHeight);
    const Box standardTile = tileBox(1, 2, 2, ScreenWidth, ScreenHeight);
    const Box widePic = pictureBox(wideTile, 16.0 / 9.0);
    const Box standardPic = pictureBox(standardTile, 4.0 / 3.0);
    const int y = static_cast<int>(wideTile.y0 + (wideTile.y1 - wideTile.y0) * 0.3);
    const Rgb grey = DecodedBars[0];
    const Rgb black{0, 0, 0};
    const std::optional<Screenshot> shot = screenshotWhen([&](const Screenshot& s) {
        return showsDecodedBars(s, widePic) && showsDecodedBars(s, standardPic);
    });
    ASSERT_TRUE(shot) << "16:9" << barValues(m_lastShot, widePic) << " 4:3" << barValues(m_lastShot, standardPic)
                      << describe();
    // The 16:9 picture reaches both sides of its 16:9-ish tile; the 4:3 one has bands beside it.
    EXPECT_TRUE(near(shot->at(static_cast<int>(widePic.x0) + 2, y), grey)) << shot->at(static_cast<int>(widePic.x0) + 2, y);
    EXPECT_TRUE(near(shot->at(static_cast<int>(standardPic.x0) + 3, y), grey));
    EXPECT_EQ(shot->at(static_cast<int>(standardPic.x0) - 3, y), black);
    EXPECT_EQ(shot->at(static_cast<int>(standardPic.x1) + 3, y), black);
    EXPECT_EQ(Process::count(viewer.out(), "Feed 1: decode size 633x356\n"), 1u) << describe();
    EXPECT_EQ(Process::count(viewer.out(), "Feed 2: decode size 475x356\n"), 1u) << describe();

    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

TEST_F(LiveTest, PerfWritesThePeriodicLinesInOrderAndNoFpsWithoutIt) {
    startSource(FlowA, "1920x1080", "50/1");
    Process& viewer = startViewer({"--grid", "2x1", "--fps-cap", "30", "--perf", "--no-fps", "--domain", "0",
                                   m_domain.path(), "--flow", "0", FlowA, "smpte"});
    ASSERT_TRUE(viewer.waitForOutput("THREADCPU ", 60s, 2)) << describe();
    ASSERT_TRUE(viewer.waitForOutput("LATENCY ", 60s, 1)) << describe();
    kill(viewer.pid(), SIGINT);
    ASSERT_EQ(viewer.waitExit(60s), 0) << describe();

    const std::string out = viewer.out();
    EXPECT_EQ(out.find("FPS: "), std::string::npos) << describe();
    // Only the live slot's grains have commit times; each period's figures are in order.
    const std::regex latency("LATENCY slot=1 grains=[1-9][0-9]* p50=([0-9.e+-]+) p99=([0-9.e+-]+) max=([0-9.e+-]+) ms");
    for (const std::string& line : linesStartingWith(out, "LATENCY ")) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, latency)) << line;
        EXPECT_GT(std::stod(match[1]), 0.0) << line;
        EXPECT_LE(std::stod(match[1]), std::stod(match[2])) << line;
        EXPECT_LE(std::stod(match[2]), std::stod(match[3])) << line;
    }
    const std::string ms = "[0-9.e+-]+ms";
    const std::regex perf("PERF frames=[1-9][0-9]* feedRead=" + ms + " uploadDecode=" + ms + " stageCopy=" + ms +
                          " uploadRecord=" + ms + " submitPresent=" + ms + " idleDelay=" + ms + " frame=" + ms);
    const std::string counts = "upd=[0-9]+,upl=[0-9]+,def=[0-9]+,rep=[0-9]+";
    const std::regex feedPerf("FEEDPERF f1:status=live:" + counts + ",skip=[0-9]+,grain=[0-9]+ f2:status=bars:" +
                              counts);
    const std::regex jitter("JITTER f1:upl=[0-9]+(,avg=" + ms + ",min=" + ms + ",max=" + ms +
                            ")?,exp=20ms f2:upl=[0-9]+");
    const std::regex threadCpu("THREADCPU total=[0-9.e+-]+%( tid=[0-9]+\\([^)]*\\)=[0-9.e+-]+%){1,6}");

    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    size_t blocks = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("PERF ", 0) != 0) {
            continue;
        }
        ++blocks;
        ASSERT_LT(i + 3, lines.size()) << describe();
        EXPECT_TRUE(std::regex_match(lines[i], perf)) << lines[i];
        EXPECT_EQ(lines[i + 1].rfind("FEEDPERF ", 0), 0u) << lines[i + 1];
        EXPECT_EQ(lines[i + 2].rfind("JITTER ", 0), 0u) << lines[i + 2];
        EXPECT_TRUE(std::regex_match(lines[i + 3], threadCpu)) << lines[i + 3];
        if (blocks >= 2) { // the first period may end before the flow's first grain
            EXPECT_TRUE(std::regex_match(lines[i + 1], feedPerf)) << lines[i + 1];
            EXPECT_TRUE(std::regex_match(lines[i + 2], jitter)) << lines[i + 2];
        }
    }
    EXPECT_GE(blocks, 2u) << describe();
    EXPECT_EQ(linesStartingWith(out, "THREADCPU ").size(), blocks);
    // The viewer's threads are there by name (its own, or its decode workers'). Which six are the
    // busiest depends on the machine: with a decode worker per CPU the loop's own thread may rank
    // below them, so no tid is asked for.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"( tid=[0-9]+\(gridlume(-decode)?\)=)"))) << describe();
}

// Vertical stripes two pixels wide: a live tile is decoded at the size it is drawn, so one tile
// filling the window shows each stripe on its own pixels (a fixed small intermediate would alias
// them into broad bands), a small tile shows their mean, and a new window size is decoded anew.
int brightness(const Rgb& c) {
    return (c.r + c.g + c.b) / 3;
}

// On a 1920x1080 screen: the viewer opens at 1280x720 and is then made full-screen size.
class FullHdLiveTest : public LiveTest {
protected:
    FullHdLiveTest() {
        m_screenWidth = 1920;
        m_screenHeight = 1080;
    }
};

TEST_F(FullHdLiveTest, StripesAreResolvedInA1080pWindowOnceTheImageIsRebuiltAtItsSize) {
    // Ten grains a second: a grain stays 300 ms in its ring, so a full-size decode finishes before
    // the publisher reuses its slot even in a sanitizer build on two busy CPUs (at 50/1, 60 ms, it
    // did not always, and every grain came out torn).
    startSource(FlowA, "1920x1080", "10/1", "stripes");
    Process& viewer = startViewer({"--fps-cap", "20", "--verbose", "--grid", "1x1", "--domain", "0",
                                   m_domain.path(), "--flow", "0", FlowA});
    ASSERT_TRUE(viewer.waitForOutput("Feed 1: decode size 1280x720\n", 60s)) << describe();
    const std::string id = windowId();
    ASSERT_FALSE(id.empty()) << describe();
    // The window may have opened centred on the larger screen.
    ASSERT_TRUE(xdotool({"windowmove", id, "0", "0"}));
    ASSERT_TRUE(xdotool({"windowsize", id, "1920", "1080"}));
    ASSERT_TRUE(viewer.waitForOutput("Feed 1: decode size 1920x1080\n", 60s)) << describe();
    // Every pixel of a row well clear of the caption band: white, white, black, black, ...
    const int row = 1080 / 3;
    auto resolved = [&](const Screenshot& s) {
        for (int x = 0; x < 1920; ++x) {
            const int level = brightness(s.at(x, row));
            if (x / 2 % 2 == 0 ? level < 230 : level > 25) {
                return false;
            }
        }
        return true;
    };
    const std::optional<Screenshot> shot = screenshotWhen(resolved);
    std::string rowLevels;
    if (m_lastShot) {
        for (int x = 0; x < 16; ++x) {
            rowLevels += " " + std::to_string(brightness(m_lastShot->at(x, row)));
        }
    }
    ASSERT_TRUE(shot) << "stripes not resolved:" << rowLevels << describe();
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

TEST_F(LiveTest, StripesInASmallTileAverageToAnEvenGrey) {
    startSource(FlowA, "1920x1080", "50/1", "stripes");
    Process& viewer = startViewer({"--fps-cap", "20", "--verbose", "--grid", "4x4", "--domain", "0",
                                   m_domain.path(), "--flow", "0", FlowA});
    ASSERT_TRUE(viewer.waitForOutput("Feed 1: decode size 309x174\n", 60s)) << describe();
    const Box pic = pictureBox(tileBox(0, 4, 4, ScreenWidth, ScreenHeight));
    // The upper part of the picture, clear of its edges and of the caption band. Each output pixel
    // covers 6.2 source pixels, so its share of white lies between a third and two thirds: nothing
    // near black or white, and a mean of mid grey.
    int lowest = 255;
    int highest = 0;
    double mean = 0.0;
    auto grey = [&](const Screenshot& s) {
        lowest = 255;
        highest = 0;
        long sum = 0;
        long count = 0;
        for (int y = static_cast<int>(pic.y0) + 4; y < pic.y0 + (pic.y1 - pic.y0) * 0.6; y += 3) {
            for (int x = static_cast<int>(pic.x0) + 4; x < pic.x1 - 4; ++x) {
                const int level = brightness(s.at(x, y));
                lowest = std::min(lowest, level);
                highest = std::max(highest, level);
                sum += level;
                ++count;
            }
        }
        mean = count > 0 ? double(sum) / double(count) : 0.0;
        return lowest >= 80 && highest <= 176 && mean >= 118.0 && mean <= 138.0;
    };
    ASSERT_TRUE(screenshotWhen(grey)) << "levels " << lowest << ".." << highest << " mean " << mean << describe();
    kill(viewer.pid(), SIGINT);
    EXPECT_EQ(viewer.waitExit(60s), 0) << describe();
}

} // namespace
