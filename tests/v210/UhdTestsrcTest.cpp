// UHD flows as gridlume-testsrc publishes them (3840x2160 and 4096x2160), decoded on the CPU at a
// tile's size and at 1:1 (a full-screen tile on a screen of the source's size), bit for bit against
// the reference conversion: every pixel of a 1:1 picture is its own source pixel.
#include "ChildProcess.h"
#include "FlowGrains.h"
#include "TempDomain.h"

#include "v210/PixelFormat.h"
#include "v210/ScalePolicy.h"
#include "v210/V210AreaScale.h"
#include "v210/V210CpuDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Process = testsupport::ChildProcess;

constexpr const char* Flow = "3f0c9a2e-5b7d-4c1e-9a8f-2d4b6c8e0a17";

class UhdTestsrcTest : public TempDomainTest {
protected:
    UhdTestsrcTest() : TempDomainTest("/dev/shm/uhd-testsrc.XXXXXX") {}

    // The newest grain of the flow with its line stride, once one is committed.
    std::vector<uint8_t> awaitGrain(uint32_t& stride) { return testsupport::awaitNewestGrain(instance, Flow, stride, 20s); }
};

TEST_F(UhdTestsrcTest, DecodesAtTileSizeAndOneToOneAsTheReference)
{
    struct Case {
        const char* size;
        uint32_t width, height;
        std::vector<std::pair<uint32_t, uint32_t>> tiles; // a 2x2 and a 4x4 tile of a UHD wall, and 1:1
    };
    const std::vector<Case> cases = {
        {"3840x2160", 3840, 2160, {{1916, 1076}, {956, 536}, {3840, 2160}}},
        {"4096x2160", 4096, 2160, {{1916, 1010}, {956, 504}, {4096, 2160}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Process src({GRIDLUME_TESTSRC_BIN, "--domain", domain, "--flow", Flow, "--size", c.size, "--rate", "25/1",
                     "--pattern", "stripes"});
        uint32_t stride = 0;
        const std::vector<uint8_t> grain = awaitGrain(stride);
        ASSERT_EQ(stride, (c.width + 47) / 48 * 128) << src.err();
        ASSERT_EQ(grain.size(), size_t(stride) * c.height) << src.err();

        for (const auto& [tileWidth, tileHeight] : c.tiles) {
            SCOPED_TRACE(std::to_string(tileWidth) + "x" + std::to_string(tileHeight));
            const V210CpuScaler scaler = scalerForSize(V210CpuScaler::Area, c.width, c.height, tileWidth, tileHeight);
            std::vector<uint32_t> want(size_t(tileWidth) * tileHeight);
            if (scaler == V210CpuScaler::Point) {
                convertV210ToRgba(grain.data(), c.width, c.height, stride, want.data(), tileWidth, tileHeight);
            } else {
                scaleV210AreaToRgba(grain.data(), grain.size(), c.width, c.height, stride, want.data(), tileWidth,
                                    tileHeight);
            }
            const V210CpuGeometry g{c.width, c.height, stride, grain.size(), tileWidth, tileHeight,
                                    size_t(tileWidth) * 4};
            V210CpuDecoder decoder;
            ASSERT_TRUE(decoder.configure(g, scaler));
            std::vector<uint32_t> got(want.size(), 0);
            decoder.decodeRows(grain.data(), reinterpret_cast<uint8_t*>(got.data()), 0, tileHeight);
            size_t mismatches = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] != want[i] && ++mismatches <= 5) {
                    ADD_FAILURE() << "pixel " << i % tileWidth << "," << i / tileWidth << ": " << std::hex << got[i]
                                  << ", want " << want[i];
                }
            }
            EXPECT_EQ(mismatches, 0u);
        }
        // At 1:1 the stripes, two pixels wide, are still there: no scaler blended them.
        std::vector<uint32_t> row(c.width);
        convertV210ToRgba(grain.data(), c.width, c.height, stride, row.data(), c.width, 1);
        EXPECT_NE(row[0], row[2]) << "the stripes pattern alternates every two pixels";
    }
}

} // namespace
