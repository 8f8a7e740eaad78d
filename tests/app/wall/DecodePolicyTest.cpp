/*
 * Checks which path, scaler and number of bands come out of the settings, the source geometry and
 * the size drawn. A table of cases runs through resolveDecodePolicy, and each result is compared
 * field by field with the expected one. The same settings also go to decodePathFor, which has to
 * name the same path without knowing the sizes. A second test covers the step from the resolved
 * policy to the CPU scaler.
 */
#include "app/wall/DecodePolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The row is 5120 bytes because v210 packs 6 pixels into 16 bytes: 1920 / 6 * 16 = 5120.
constexpr V210Geometry Hd{1920, 1080, 5120};

TEST(DecodePolicy, PathScalerAndBandsFollowTheSettingsAndTheSizes) {
    struct Case {
        const char* name;
        DecodeSettings settings;
        V210Geometry geometry;
        PixelSize size;
        DecodePolicy expected;
    };
    // The first flag selects the CPU path whatever the second says; without it the second chooses
    // import over copy. The worker count caps the bands, yet a count of 0 still yields one.
    const std::vector<Case> cases = {
        {"cpu area, scaled", {true, true, V210Scaler::Area, 2}, Hd, {472, 265}, {DecodePath::Cpu, V210Scaler::Area, 2}},
        // At the source's own size the area average is the pixel itself: point sampling, cheaper.
        {"cpu area at 1:1", {true, false, V210Scaler::Area, 2}, Hd, {1920, 1080}, {DecodePath::Cpu, V210Scaler::Point, 2}},
        {"cpu area, one axis 1:1", {true, false, V210Scaler::Area, 2}, Hd, {1920, 540}, {DecodePath::Cpu, V210Scaler::Area, 2}},
        {"cpu bands no more than rows", {true, false, V210Scaler::Point, 5}, {48, 3, 128}, {48, 3}, {DecodePath::Cpu, V210Scaler::Point, 3}},
        {"cpu no workers given", {true, false, V210Scaler::Point, 0}, Hd, {472, 265}, {DecodePath::Cpu, V210Scaler::Point, 1}},
        // A 1080p grain is 5.5 MB: two bands of about 2 MB a worker, never more than the workers.
        {"gpu copy", {false, false, V210Scaler::Area, 4}, Hd, {472, 265}, {DecodePath::GpuCopy, V210Scaler::Area, 2}},
        {"gpu copy, one worker", {false, false, V210Scaler::Area, 1}, Hd, {472, 265}, {DecodePath::GpuCopy, V210Scaler::Area, 1}},
        {"gpu copy, small grain", {false, false, V210Scaler::Point, 4}, {720, 576, 1920}, {720, 576}, {DecodePath::GpuCopy, V210Scaler::Point, 1}},
        {"gpu import at 1:1", {false, true, V210Scaler::Area, 2}, Hd, {1920, 1080}, {DecodePath::GpuImport, V210Scaler::Point, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodePolicy policy = resolveDecodePolicy(c.settings, c.geometry, c.size);
        EXPECT_EQ(int(policy.path), int(c.expected.path));
        EXPECT_EQ(int(policy.scaler), int(c.expected.scaler));
        EXPECT_EQ(policy.bands, c.expected.bands);
        EXPECT_EQ(decodePathFor(c.settings), policy.path);
    }
}

TEST(DecodePolicy, TheCpuScalerIsTheResolvedOne) {
    EXPECT_EQ(resolveDecodePolicy({true, false, V210Scaler::Area, 2}, Hd, {472, 265}).cpuScaler(), V210CpuScaler::Area);
    EXPECT_EQ(resolveDecodePolicy({true, false, V210Scaler::Area, 2}, Hd, {1920, 1080}).cpuScaler(), V210CpuScaler::Point);
}

} // namespace
