// A file on the wall through an ingest slot: the viewer starts gridlume-ingest for the slot on an
// H.264 clip the ffmpeg tool makes here (grey left half, light right half), and its tile shows the
// picture, within the codec's error, under a caption with the flow's name.
#include "E2eSupport.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// 8-bit video levels of the two halves, and what they are on screen (full range).
constexpr int LeftLuma = 60;
constexpr int RightLuma = 180;

int screenLevel(int luma) {
    return (luma - 16) * 255 / 219;
}

bool nearGrey(const Rgb& c, int level) {
    for (int v : {int(c.r), int(c.g), int(c.b)}) {
        if (std::abs(v - level) > 8) {
            return false;
        }
    }
    return true;
}

class IngestTest : public ViewerFixture {};

TEST_F(IngestTest, TheViewerShowsTheIngestedFlowWithItsName) {
    if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the ffmpeg tool is not installed";
    }
    const std::string clip = m_tempDir + "/halves.mp4";
    const std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"color=c=black:s=320x180:r=25,"
                             "format=yuv444p,geq=lum='if(lt(X,W/2)," + std::to_string(LeftLuma) + "," +
                             std::to_string(RightLuma) + ")':cb=128:cr=128,format=yuv420p\" -frames:v 50 "
                             "-c:v libx264 -qp 0 '" + clip + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    // A still picture would raise the frozen alarm; this case is about the picture and the name.
    Process& viewer =
        startViewer({"--verbose", "--grid", "1x1", "--ingest", "0", clip, "--freeze-hold", "86400000"});
    ASSERT_TRUE(viewer.waitForOutput("  Feed 1: ingest input=" + clip + "\n", 60s)) << describe();
    const Box pic = pictureBox(tileBox(0, 1, 1, ScreenWidth, ScreenHeight));
    const int y = int(pic.y0 + (pic.y1 - pic.y0) / 2);
    const int left = int(pic.x0 + (pic.x1 - pic.x0) / 4);
    const int right = int(pic.x0 + (pic.x1 - pic.x0) * 3 / 4);
    ASSERT_TRUE(screenshotWhen([&](const Screenshot& s) {
        return nearGrey(s.at(left, y), screenLevel(LeftLuma)) && nearGrey(s.at(right, y), screenLevel(RightLuma));
    })) << "left " << (m_lastShot ? m_lastShot->at(left, y) : Rgb{}) << " right "
        << (m_lastShot ? m_lastShot->at(right, y) : Rgb{}) << describe();

    // The caption is the live one and names the flow as its publisher did: after the file.
    const Box tile = tileBox(0, 1, 1, ScreenWidth, ScreenHeight);
    EXPECT_TRUE(screenshotWhen([&](const Screenshot& s) { return near(captionColour(s, tile), LiveCaption); }))
        << describe();
    EXPECT_NE(viewer.err().find("MxlSdkFeed: flow name: halves.mp4\n"), std::string::npos) << describe();
}

} // namespace
