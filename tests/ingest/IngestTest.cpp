// The ingest publisher's pure parts: the v210 line packer against the reference encoder, the
// command line, ids, shown inputs, names, the memory estimate and the grain pacing.
#include "ingest/Ingest.h"
#include "ingest/V210Pack.h"
#include "mxl/mxl.h"
#include "v210/V210Encode.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace ingest;

TEST(V210Pack, MatchesTheReferenceEncoderForEveryWidthAndSample)
{
    std::mt19937 random(7);
    // Whole groups, every partial-group remainder, odd widths (a chroma pair cut short) and the
    // largest size handled.
    for (uint32_t width : {1u, 2u, 3u, 5u, 6u, 7u, 11u, 12u, 47u, 48u, 49u, 321u, 1920u, 4096u}) {
        const uint32_t chroma = (width + 1) / 2;
        std::vector<uint16_t> y(width), cb(chroma), cr(chroma);
        for (auto* plane : {&y, &cb, &cr})
            for (uint16_t& v : *plane) v = uint16_t(random() % 1024);
        std::vector<YCbCr10> pixels(width);
        for (uint32_t x = 0; x < width; ++x) pixels[x] = {y[x], cb[x / 2], cr[x / 2]};
        const uint32_t stride = mxlV210LineStride(width);
        std::vector<uint8_t> want(stride, 0xAB), got(stride, 0xAB);
        encodeV210Line(pixels.data(), width, want.data());
        packV210Line(y.data(), cb.data(), cr.data(), width, got.data());
        EXPECT_EQ(got, want) << "width " << width; // the stride padding included: left alone by both
    }
}

TEST(IngestArgs, AcceptsTheOptionsAndRefusesWhatItCannotUse)
{
    const ParsedArgs ok = parseIngestArgs({"in.mp4", "--domain", "/d", "--flow", "5FBEC3B1-1B0F-417D-9059-8B94A47197ED",
                                           "--name", "Cam", "--loop", "--stream", "2", "--progress", "--timeout",
                                           "0.5", "--memory", "64"});
    ASSERT_TRUE(ok.options) << ok.message;
    EXPECT_EQ(ok.options->input, "in.mp4");
    EXPECT_EQ(ok.options->domain, "/d");
    EXPECT_EQ(ok.options->flowId, "5fbec3b1-1b0f-417d-9059-8b94a47197ed");
    EXPECT_EQ(ok.options->name, "Cam");
    EXPECT_TRUE(ok.options->loop);
    EXPECT_EQ(ok.options->stream, 2);
    EXPECT_TRUE(ok.options->progress);
    EXPECT_DOUBLE_EQ(ok.options->timeoutSeconds, 0.5);
    EXPECT_EQ(ok.options->memoryBudget, 64ull << 20);

    // After "--", a word that looks like an option is the input.
    const ParsedArgs dashed = parseIngestArgs({"--domain", "/d", "--", "--loop"});
    ASSERT_TRUE(dashed.options) << dashed.message;
    EXPECT_EQ(dashed.options->input, "--loop");
    EXPECT_FALSE(dashed.options->loop);

    const ParsedArgs help = parseIngestArgs({"--help"});
    EXPECT_FALSE(help.options);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.message.find("usage: gridlume-ingest INPUT --domain DIR"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string longName(MXL_MAX_NAME_LENGTH + 1, 'n');
    const std::vector<Case> bad = {
        {{"--domain", "/d"}, "an INPUT and --domain are required"},
        {{"in.mp4"}, "an INPUT and --domain are required"},
        {{"a", "b", "--domain", "/d"}, "one input only (got 'a' and 'b')"},
        {{"--domain", "/d", "--", "a", "--help"}, "one input only (got 'a' and '--help')"},
        {{"in", "--domain"}, "--domain needs a value"},
        {{"in", "--domain", "/d", "--flow", "cam1"}, "invalid flow id 'cam1'"},
        {{"in", "--domain", "/d", "--name", longName}, "name longer than 255 bytes"},
        {{"in", "--domain", "/d", "--stream", "-1"}, "invalid stream '-1'"},
        {{"in", "--domain", "/d", "--stream", "1.5"}, "invalid stream '1.5'"},
        {{"in", "--domain", "/d", "--timeout", "0"}, "invalid timeout '0'"},
        {{"in", "--domain", "/d", "--memory", "0"}, "invalid memory '0'"},
        {{"in", "--domain", "/d", "--speed", "2"}, "unknown option '--speed'"},
    };
    for (const Case& c : bad) {
        const ParsedArgs r = parseIngestArgs(c.args);
        EXPECT_FALSE(r.options) << c.message;
        EXPECT_EQ(r.exitCode, 1) << c.message;
        EXPECT_EQ(r.message.rfind(std::string("gridlume-ingest: ") + c.message, 0), 0u) << r.message;
    }
}

TEST(IngestNames, IdsAreStableAndShownInputsKeepNoPassword)
{
    EXPECT_EQ(flowIdForInput("/media/clip.mp4"), flowIdForInput("/media/clip.mp4"));
    EXPECT_NE(flowIdForInput("/media/clip.mp4"), flowIdForInput("/media/clip2.mp4"));
    EXPECT_TRUE(mxlIsValidFlowId(flowIdForInput("udp://127.0.0.1:5000").c_str()));
    EXPECT_EQ(flowIdForInput("x")[14], '5'); // version 5

    struct Case {
        const char* input;
        const char* shown;
        const char* name;
    };
    const Case cases[] = {
        {"/media/clip.mp4", "/media/clip.mp4", "clip.mp4"},
        {"clip.mp4", "clip.mp4", "clip.mp4"},
        {"a/b", "a/b", "b"},
        {"/dev/video0", "/dev/video0", "video0"},
        {"udp://127.0.0.1:5000", "udp://127.0.0.1:5000", "udp://127.0.0.1:5000"},
        {"rtsp://cam:s3cret@10.0.0.5/live/main", "rtsp://cam@10.0.0.5/live/main", "main"},
        {"srt://host:9000?passphrase=x@y", "srt://host:9000?passphrase=x@y", "srt://host:9000?passphrase=x@y"},
        {"rtmp://u:p:q@host/app/", "rtmp://u@host/app/", "app"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(displayInput(c.input), c.shown) << c.input;
        EXPECT_EQ(defaultFlowName("", c.input), c.name) << c.input;
    }
    EXPECT_EQ(defaultFlowName("Studio 1", "/media/clip.mp4"), "Studio 1");
    // Cut at the limit, never inside a UTF-8 sequence.
    const std::string title = std::string(MXL_MAX_NAME_LENGTH - 1, 'a') + "\xc3\xbc";
    EXPECT_EQ(defaultFlowName(title, "x"), std::string(MXL_MAX_NAME_LENGTH - 1, 'a'));
}

TEST(IngestMemory, CountsTheRingThePictureAndTheDecoder)
{
    // 1920x1080: v210 lines of 5120 bytes.
    EXPECT_EQ(ingestMemory(1920, 1080, 6, 8), 6ull * 5120 * 1080 + 1920ull * 1080 * 4 * 9);
    EXPECT_GT(ingestMemory(8192, 8192, 6, 8), 2ull << 30);
}

TEST(IngestPacing, FilesFollowTheClockAndLiveInputsNeverRunAhead)
{
    struct Case {
        const char* what;
        uint64_t last, current;
        bool paced;
        GrainStep want;
    };
    const Case cases[] = {
        {"file, first grain: the next one due", 0, 100, true, {101, true, false, false}},
        {"file, on time", 100, 100, true, {101, true, false, false}},
        {"file, ahead of the clock: waits", 105, 100, true, {106, true, false, false}},
        {"file, a little late: no gap", 100, 104, true, {101, true, false, false}},
        {"file, stalled past the slack: catches up", 100, 107, true, {108, true, false, true}},
        {"live, on time", 99, 100, false, {100, false, false, false}},
        {"live, after a gap", 90, 100, false, {100, false, false, false}},
        {"live, a burst", 100, 100, false, {101, false, false, false}},
        {"live, at the head lead", 106, 100, false, {107, false, false, false}},
        {"live, past the head lead", 107, 100, false, {108, false, true, false}},
    };
    for (const Case& c : cases) {
        const GrainStep got = nextGrain(c.last, c.current, c.paced, 5);
        EXPECT_EQ(got.index, c.want.index) << c.what;
        EXPECT_EQ(got.wait, c.want.wait) << c.what;
        EXPECT_EQ(got.drop, c.want.drop) << c.what;
        EXPECT_EQ(got.skipped, c.want.skipped) << c.what;
    }
}

} // namespace
