// Tests of the mxl library's audio flows: the ring of samples, its reader statuses, a writer in
// another process, and hostile audio flow files.
#include "AudioLayout.h"
#include "FilePatch.h"
#include "TempDomain.h"
#include "mxl/mxl.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using mxl::detail::AudioHeader;

// One id serves every audio flow in these tests, so a flow has to be removed before the next one
// is created.
constexpr const char* AudioA = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* VideoA = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
// 100 ms at 48 kHz. It is short so that tests can wrap it quickly, and half of it, 2400 samples,
// is the largest batch or window the tests expect to be accepted.
constexpr uint32_t Ring = 4800;

// A valid definition that tests alter one field at a time. The strings are borrowed pointers, so a
// group passed in must outlive the definition.
mxlAudioDefinition makeDefinition(uint32_t channels = 2, uint32_t format = MXL_AUDIO_FLOAT32,
                                  const char* group = VideoA)
{
    mxlAudioDefinition d{};
    d.id = AudioA;
    d.name = "Cam 1 audio";
    d.groupId = group;
    d.channels = channels;
    d.sampleRate = MXL_AUDIO_SAMPLE_RATE;
    d.format = format;
    d.ringSamples = Ring;
    return d;
}

// The present on the library's own sample clock. Tests write at or behind it, because a batch too
// far ahead is refused.
uint64_t nowSample() { return mxl::detail::currentSampleIndex(); }

// Sample s of channel c: distinct per sample and channel, exact in 24 bits, so a mixed or shifted
// window shows.
float sampleValue(uint64_t s, uint32_t c) { return float(int32_t(s % 4001) - 2000 + int32_t(c) * 100) / 8192.0f; }

// Interleaved, one sample of each channel in turn: first = 10 with two channels gives 10/0, 10/1,
// 11/0, 11/1. The values reach at most 3500 / 8192 with 16 channels, so none is limited to full
// scale.
std::vector<float> batch(uint64_t first, uint32_t count, uint32_t channels)
{
    std::vector<float> out;
    for (uint64_t s = first; s < first + count; ++s)
        for (uint32_t c = 0; c < channels; ++c) out.push_back(sampleValue(s, c));
    return out;
}

// Undoes the interleaving: with two channels, element 5 is channel 1 of sample first + 2. An empty
// vector passes, so callers check the read's status first.
bool windowIs(const std::vector<float>& got, uint64_t first, uint32_t channels)
{
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != sampleValue(first + i / channels, uint32_t(i % channels))) return false;
    return true;
}

class AudioFlowTest : public TempDomainTest {
protected:
    AudioFlowTest() : TempDomainTest("/dev/shm/mxl-audio-test.XXXXXX") {}

    // Returns null when creation fails, because a fatal assertion is not possible here; callers
    // that need the writer check it themselves.
    mxlAudioWriter* createWriter(const mxlAudioDefinition& d)
    {
        mxlAudioWriter* writer = nullptr;
        EXPECT_EQ(mxlCreateAudioWriter(instance, &d, 0, &writer), MXL_STATUS_OK);
        return writer;
    }
    mxlAudioReader* openReader()
    {
        mxlAudioReader* reader = nullptr;
        EXPECT_EQ(mxlCreateAudioReader(instance, AudioA, nullptr, &reader), MXL_STATUS_OK);
        return reader;
    }
    // For tests that expect opening to fail. A reader that does open is released at once, so only
    // the status is left.
    mxlStatus tryOpen()
    {
        mxlAudioReader* reader = nullptr;
        const mxlStatus status = mxlCreateAudioReader(instance, AudioA, nullptr, &reader);
        if (reader != nullptr) mxlReleaseAudioReader(instance, reader);
        return status;
    }
    mxlStatus write(mxlAudioWriter* w, uint64_t first, uint32_t count, uint32_t channels = 2)
    {
        const auto samples = batch(first, count, channels);
        return mxlAudioWriterWrite(w, first, count, samples.data());
    }
    mxlStatus read(mxlAudioReader* r, uint64_t first, uint32_t count, std::vector<float>& out, uint32_t channels = 2)
    {
        // The filler lies outside full scale, so any element the library left unwritten cannot
        // pass for a sample or for silence.
        out.assign(size_t(count) * channels, -7.0f);
        return mxlAudioReaderRead(r, first, count, out.data());
    }
    // The flow's file on disk, which the tests patch, cut and replace behind the library's back.
    std::string file() const { return domain + "/" + AudioA + ".mxl-audio"; }
};

TEST_F(AudioFlowTest, SamplesComeBackExactlyInBothFormats)
{
    for (const uint32_t format : {MXL_AUDIO_FLOAT32, MXL_AUDIO_INT24}) {
        SCOPED_TRACE(format);
        for (const uint32_t channels : {1u, 8u, 16u}) {
            mxlAudioWriter* w = createWriter(makeDefinition(channels, format));
            ASSERT_NE(w, nullptr);
            mxlAudioReader* r = openReader();
            ASSERT_NE(r, nullptr);
            mxlAudioConfigInfo config{};
            ASSERT_EQ(mxlAudioReaderGetConfigInfo(r, &config), MXL_STATUS_OK);
            EXPECT_EQ(config.channels, channels);
            EXPECT_EQ(config.format, format);
            EXPECT_EQ(config.sampleRate, 48000u);
            EXPECT_STREQ(config.groupId, VideoA);
            // Batches of a video grain's worth at 50 Hz, across the ring's end more than once.
            const uint64_t start = nowSample() - 20 * 960;
            // 20 batches of 960 are 19200 samples, four times the ring. They start that far in the
            // past and so end at the time taken above, never ahead of the clock.
            for (uint64_t s = start; s < start + 20 * 960; s += 960) ASSERT_EQ(write(w, s, 960, channels), MXL_STATUS_OK);
            std::vector<float> out(size_t(2000) * channels);
            uint64_t first = 0;
            ASSERT_EQ(mxlAudioReaderReadLatest(r, 2000, out.data(), &first), MXL_STATUS_OK);
            // The latest window ends at the head, which is where the last batch ended.
            EXPECT_EQ(first, start + 20 * 960 - 2000);
            EXPECT_TRUE(windowIs(out, first, channels));
            mxlReleaseAudioReader(instance, r);
            // Must go before the next round, which creates another flow with the same id and a
            // different layout.
            mxlRemoveAudioWriter(instance, w);
        }
    }
}

TEST_F(AudioFlowTest, WindowsOutsideTheRingAndBadWritesGetTheirStatus)
{
    mxlAudioWriter* w = createWriter(makeDefinition());
    mxlAudioReader* r = openReader();
    ASSERT_NE(r, nullptr);
    std::vector<float> out;
    // The head starts as 1 so that reading 0 below proves the call stored it.
    uint64_t head = 1, first = 0;
    ASSERT_EQ(mxlAudioReaderGetHead(r, &head), MXL_STATUS_OK);
    EXPECT_EQ(head, 0u);
    EXPECT_EQ(mxlAudioReaderReadLatest(r, 10, out.data(), &first), MXL_ERR_OUT_OF_RANGE_TOO_EARLY);

    // Three rings, 14400 samples, in the past. The writes below reach s0 + 6200, so none of them
    // touches the limit set by the clock.
    const uint64_t s0 = nowSample() - 3 * Ring;
    ASSERT_EQ(write(w, s0, 1000), MXL_STATUS_OK);
    EXPECT_EQ(read(r, s0 - 1, 10, out), MXL_ERR_OUT_OF_RANGE_TOO_LATE) << "before the first sample";
    // The window would end at s0 + 1005, five samples past the head: part of it exists, but a
    // window is given whole or not at all.
    EXPECT_EQ(read(r, s0 + 995, 10, out), MXL_ERR_OUT_OF_RANGE_TOO_EARLY);
    ASSERT_EQ(read(r, s0, 1000, out), MXL_STATUS_OK);
    EXPECT_TRUE(windowIs(out, s0, 2));

    // A gap reads as silence, however much of the ring it once held.
    const uint64_t s1 = s0 + 1000 + 300;
    ASSERT_EQ(write(w, s1, 100), MXL_STATUS_OK);
    // The 400 samples are 300 of gap and 100 written. With two channels the gap fills elements 0
    // to 599, and element 600 is the first sample of the new batch.
    ASSERT_EQ(read(r, s0 + 1000, 400, out), MXL_STATUS_OK);
    for (size_t i = 0; i < 600; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(out[600], sampleValue(s1, 0));
    ASSERT_EQ(write(w, s1 + Ring, 100), MXL_STATUS_OK);
    // Starts 50 samples before the new batch, inside the gap, so the first 100 elements are
    // silent.
    ASSERT_EQ(read(r, s1 + Ring - 50, 150, out), MXL_STATUS_OK);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.0f) << "stale samples across a long gap";

    // The ring holds Ring samples back from the batch being written.
    const uint64_t end = s1 + Ring + 100;
    // The oldest window still held starts exactly one ring before the head; one sample earlier is
    // too late.
    EXPECT_EQ(read(r, end - Ring, 100, out), MXL_STATUS_OK);
    EXPECT_EQ(read(r, end - Ring - 1, 100, out), MXL_ERR_OUT_OF_RANGE_TOO_LATE);

    struct Bad {
        const char* what;
        uint64_t first;
        uint32_t count;
    };
    // Each entry breaks one rule: overlapping the last sample, an empty batch, 2401 samples where
    // 2400 is the limit, and a start too far ahead of the clock.
    for (const Bad& bad : {Bad{"before the head", end - 1, 10}, Bad{"no samples", end, 0},
                           Bad{"more than half the ring", end, Ring / 2 + 1},
                           Bad{"beyond the clock", nowSample() + MXL_MAX_AUDIO_HEAD_LEAD + 100, 10}}) {
        SCOPED_TRACE(bad.what);
        // One spare sample keeps the data pointer valid for the empty batch, so that batch is
        // refused for its count and not for a null pointer.
        std::vector<float> samples(size_t(bad.count + 1) * 2, 0.0f);
        EXPECT_EQ(mxlAudioWriterWrite(w, bad.first, bad.count, samples.data()), MXL_ERR_INVALID_ARG);
    }
    EXPECT_EQ(read(r, end - 10, 0, out), MXL_ERR_INVALID_ARG);
    // The read before this left the vector empty, so the call has to be refused before anything is
    // copied.
    EXPECT_EQ(mxlAudioReaderRead(r, end - 10, Ring / 2 + 1, out.data()), MXL_ERR_INVALID_ARG);

    // Out-of-range values are held to full scale, NaN to silence.
    const float loud[] = {3.0f, -2.0f, NAN, 0.5f};
    ASSERT_EQ(mxlAudioWriterWrite(w, end, 2, loud), MXL_STATUS_OK);
    ASSERT_EQ(read(r, end, 2, out), MXL_STATUS_OK);
    // Exact comparison works because 1, -1, 0 and 0.5 are all stored without rounding. The order
    // is two channels of the first sample, then two of the second.
    EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 0.0f, 0.5f}));
    mxlReleaseAudioReader(instance, r);
    mxlRemoveAudioWriter(instance, w);
}

TEST_F(AudioFlowTest, DefinitionGroupAndDomainWalk)
{
    mxlAudioDefinition bad = makeDefinition();
    bad.groupId = "not-a-uuid";
    mxlAudioWriter* w = nullptr;
    EXPECT_EQ(mxlCreateAudioWriter(instance, &bad, 0, &w), MXL_ERR_INVALID_FLOW_ID);
    // Every entry spoils one field of a fresh definition, so a refusal can be put down to that
    // field. Seventeen channels is one more than the largest count the round-trip test uses.
    for (auto change : std::vector<std::function<void(mxlAudioDefinition&)>>{
             [](mxlAudioDefinition& d) { d.channels = 0; }, [](mxlAudioDefinition& d) { d.channels = 17; },
             [](mxlAudioDefinition& d) { d.sampleRate = 44100; }, [](mxlAudioDefinition& d) { d.format = 3; },
             [](mxlAudioDefinition& d) { d.ringSamples = MXL_MIN_AUDIO_RING - 1; }}) {
        mxlAudioDefinition d = makeDefinition();
        change(d);
        EXPECT_EQ(mxlCreateAudioWriter(instance, &d, 0, &w), MXL_ERR_INVALID_ARG);
    }

    w = createWriter(makeDefinition(8, MXL_AUDIO_INT24));
    ASSERT_NE(w, nullptr);
    char json[4096];
    // Capacity on the way in, length on the way out; the string below is built from that length.
    size_t size = sizeof(json);
    ASSERT_EQ(mxlGetAudioFlowDef(instance, AudioA, json, &size), MXL_STATUS_OK);
    const std::string def(json, size);
    for (const char* field : {"\"channel_count\": 8", "\"media_type\": \"audio/L24\"", "\"numerator\": 48000",
                              "\"group_id\": \"5fbec3b1-1b0f-417d-9059-8b94a47197ed\""})
        EXPECT_NE(def.find(field), std::string::npos) << field;

    std::vector<std::string> audio;
    ASSERT_EQ(mxlForEachAudioFlow(instance, [](const char* id, void* u) {
                  static_cast<std::vector<std::string>*>(u)->push_back(id);
                  return 0;
              }, &audio), MXL_STATUS_OK);
    EXPECT_EQ(audio, std::vector<std::string>{AudioA});
    int video = 0;
    // Counts each flow through the pointer and returns 0. The audio flow shares the domain, and
    // the count must still be zero.
    mxlForEachFlow(instance, [](const char*, void* u) { return ++*static_cast<int*>(u), 0; }, &video);
    EXPECT_EQ(video, 0) << "video callers never meet an audio flow";
    mxlAudioSummary summary{};
    ASSERT_EQ(mxlInspectAudioFlow(instance, AudioA, &summary), MXL_STATUS_OK);
    EXPECT_STREQ(summary.groupId, VideoA);
    EXPECT_EQ(summary.channels, 8u);
    EXPECT_EQ(summary.live, 1);

    // Removal invalidates readers; an instance going away takes its writers' files with it.
    mxlAudioReader* r = openReader();
    ASSERT_EQ(mxlRemoveAudioWriter(instance, w), MXL_STATUS_OK);
    uint64_t head = 0;
    // The open reader is told that its flow has gone, while a new attempt to open finds nothing at
    // all.
    EXPECT_EQ(mxlAudioReaderGetHead(r, &head), MXL_ERR_FLOW_INVALID);
    mxlReleaseAudioReader(instance, r);
    EXPECT_EQ(tryOpen(), MXL_ERR_FLOW_NOT_FOUND);
    // The handles are dropped on purpose: destroying the instance is what has to clean up the
    // writer, the reader and the file.
    createWriter(makeDefinition());
    openReader();
    mxlDestroyInstance(instance);
    // The handle is dead after the call above and is cleared so that it is not used again.
    instance = nullptr;
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AudioFlowTest, ReaderInAnotherProcessNeverGetsATornWindow)
{
    // Carries one byte from the child, sent once its writer exists, so that the parent does not
    // try to open the flow too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child makes its own instance instead of using the one it inherited through fork.
        mxlInstance* own = mxlCreateInstance(domain.c_str(), nullptr);
        mxlAudioDefinition d = makeDefinition();
        mxlAudioWriter* w = nullptr;
        // _exit ends the child without running the exit handlers and buffers it copied from the
        // test program.
        if (mxlCreateAudioWriter(own, &d, 0, &w) != MXL_STATUS_OK) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        // Small batches as fast as it can, at the clock, so the ring turns over under the reader.
        uint64_t next = nowSample();
        // Has no end of its own; the parent kills the child. That also means the writer never gets
        // to clean up, which the last part of the test depends on.
        for (;;) {
            const auto samples = batch(next, 64, 2);
            // Runs as far ahead as the clock limit allows and then spins until time catches up, so
            // every batch it submits is acceptable.
            if (next + 64 <= nowSample() + MXL_MAX_AUDIO_HEAD_LEAD) {
                mxlAudioWriterWrite(w, next, 64, samples.data());
                next += 64;
            }
        }
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    mxlAudioReader* r = openReader();
    ASSERT_NE(r, nullptr);
    int whole = 0, late = 0;
    // Half a ring, the largest window allowed, gives the writer the longest time to overtake the
    // copy.
    std::vector<float> out(size_t(Ring / 2) * 2);
    // Until the ring has turned over under many whole reads: the ring holds 100 ms, which a fast
    // reader can pass in fewer reads than a slow one, so the reads are counted, not the time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Makes at least 3000 attempts and goes on until 200 of them were whole, but gives up after 30
    // seconds.
    for (int i = 0; (i < 3000 || whole < 200) && std::chrono::steady_clock::now() < deadline; ++i) {
        uint64_t head = 0;
        ASSERT_EQ(mxlAudioReaderGetHead(r, &head), MXL_STATUS_OK);
        // The oldest window the ring holds: the writer is about to overwrite it.
        const uint64_t first = head > Ring ? head - Ring + 64 : 0;
        // With the head at 10000 the window is 5264 to 7663, which leaves one batch of 64 samples
        // between it and the writer's edge. Being overtaken is expected and must be reported as
        // too late.
        const mxlStatus status = mxlAudioReaderRead(r, first, Ring / 2, out.data());
        if (status == MXL_STATUS_OK) {
            ++whole;
            // The main check: a read that claims success must hold one unbroken run of samples,
            // with nothing from a later turn of the ring.
            ASSERT_TRUE(windowIs(out, first, 2)) << "torn window at " << first;
        } else if (status == MXL_ERR_OUT_OF_RANGE_TOO_LATE) {
            ++late;
        } else {
            ASSERT_EQ(status, MXL_ERR_OUT_OF_RANGE_TOO_EARLY);
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Asks for less than the loop aims at, since a slow machine may reach the deadline first.
    EXPECT_GT(whole, 0);
    // The writer is gone, its lock with it.
    uint64_t head = 0;
    mxlStatus status = MXL_STATUS_OK;
    // The loss of the writer may not be seen at once, so the reader is polled for up to 100 times
    // 5 ms.
    for (int i = 0; i < 100 && status == MXL_STATUS_OK; ++i) {
        status = mxlAudioReaderGetHead(r, &head);
        ::usleep(5000);
    }
    EXPECT_EQ(status, MXL_ERR_FLOW_INVALID);
    mxlReleaseAudioReader(instance, r);
    EXPECT_EQ(tryOpen(), MXL_ERR_FLOW_NOT_FOUND) << "a stale flow is not offered";
    ::close(ready[0]);
    ::close(ready[1]);
    (void)late;
}

TEST_F(AudioFlowTest, HostileFilesGiveAnErrorNeverACrash)
{
    auto truncateBy = [](int64_t delta) {
        // The returned function runs long after truncateBy has ended, so it captures the delta by
        // value. A positive delta makes the file longer.
        return [=](const std::string& p) {
            ASSERT_EQ(::truncate(p.c_str(), int64_t(std::filesystem::file_size(p)) + delta), 0);
        };
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
    };
    // Each entry damages a good file in one way, and the field offsets come from the real header
    // structure, so they follow its layout. Punching a hole keeps the file's size, so a check of
    // the size alone would not notice it.
    const std::vector<Case> atOpen = {
        {"empty", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
        {"one byte short", truncateBy(-1)},
        {"one page long", truncateBy(4096)},
        {"video magic", [&](const std::string& p) { patchFile(p, 0, "GLMXFLOW", 8); }},
        {"other version", patch32(offsetof(AudioHeader, version), 2)},
        {"unknown format", patch32(offsetof(AudioHeader, format), 9)},
        {"17 channels", patch32(offsetof(AudioHeader, channels), 17)},
        {"more channels, same size", patch32(offsetof(AudioHeader, channels), 3)},
        {"frame size", patch32(offsetof(AudioHeader, frameSize), 4096)},
        {"44.1 kHz", patch32(offsetof(AudioHeader, sampleRate), 44100)},
        {"huge ring", patch32(offsetof(AudioHeader, ringSamples), 0xFFFFFFFFu)},
        {"data offset", patch64(offsetof(AudioHeader, dataOffset), 1ull << 40)},
        {"total size", patch64(offsetof(AudioHeader, totalSize), 4096)},
        {"group not an id", [&](const std::string& p) { patchFile(p, offsetof(AudioHeader, groupId), "../../etc", 10); }},
        {"name unterminated", [&](const std::string& p) {
             const std::string junk(MXL_MAX_NAME_LENGTH + 1, 'x');
             patchFile(p, offsetof(AudioHeader, name), junk.data(), junk.size()); }},
        {"hole in the ring", [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_RDWR);
             ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                   off_t(std::filesystem::file_size(p)) - 4096, 4096), 0);
             ::close(fd); }},
        {"symlink", [&](const std::string& p) {
             std::filesystem::rename(p, p + ".real");
             std::filesystem::create_symlink(p + ".real", p); }},
    };
    for (const Case& c : atOpen) {
        SCOPED_TRACE(c.what);
        mxlAudioWriter* w = createWriter(makeDefinition());
        ASSERT_EQ(write(w, nowSample() - 1000, 960), MXL_STATUS_OK);
        // The damage is done while the writer still has the flow open, so the flow is not refused
        // merely because its writer is gone.
        c.damage(file());
        EXPECT_EQ(tryOpen(), MXL_ERR_DAMAGED_FLOW);
        // Inspection reads the header alone, with pread, so only the header's damage concerns it.
        mxlAudioSummary summary{};
        if (std::string(c.what) != "hole in the ring") {
            EXPECT_EQ(mxlInspectAudioFlow(instance, AudioA, &summary), MXL_ERR_DAMAGED_FLOW);
        }
        mxlRemoveAudioWriter(instance, w);
        // The symlink case leaves a link and a renamed file behind. Both are removed so the next
        // case starts clean, and the error code keeps a file that is already gone from throwing.
        std::error_code ec;
        std::filesystem::remove(file(), ec);
        std::filesystem::remove(file() + ".real", ec);
    }

    // Under an open reader: a head far ahead of the clock, a cut, a hole, a rewritten geometry.
    const std::vector<Case> underReader = {
        {"head in the future", patch64(offsetof(AudioHeader, headIndex), UINT64_MAX - 5)},
        {"cut below the header", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }},
        {"hole in the ring", atOpen[15].damage},
    };
    // The hole case borrows entry 15 of atOpen by number, so a case inserted before it in that
    // list would change what is tested here. The future head lies close to the top of the 64-bit
    // range, where adding a count would wrap.
    for (const Case& c : underReader) {
        SCOPED_TRACE(c.what);
        mxlAudioWriter* w = createWriter(makeDefinition());
        const uint64_t first = nowSample() - 1000;
        ASSERT_EQ(write(w, first, 960), MXL_STATUS_OK);
        // Opened before the damage, so the checks made on opening cannot help; each later call has
        // to notice by itself. Touching a mapped page past the end of a cut file would otherwise
        // kill the process with SIGBUS.
        mxlAudioReader* r = openReader();
        ASSERT_NE(r, nullptr);
        c.damage(file());
        std::vector<float> out;
        uint64_t head = 0, at = 0;
        EXPECT_EQ(mxlAudioReaderGetHead(r, &head), MXL_ERR_DAMAGED_FLOW);
        EXPECT_EQ(read(r, first, 960, out), MXL_ERR_DAMAGED_FLOW);
        // Uses the buffer that read() has just sized for 960 samples, so the order of these two
        // calls matters.
        EXPECT_EQ(mxlAudioReaderReadLatest(r, 960, out.data(), &at), MXL_ERR_DAMAGED_FLOW);
        mxlReleaseAudioReader(instance, r);
        mxlRemoveAudioWriter(instance, w);
    }

    // A geometry rewritten after open changes nothing: the reader keeps what it checked.
    mxlAudioWriter* w = createWriter(makeDefinition());
    const uint64_t first = nowSample() - 1000;
    ASSERT_EQ(write(w, first, 960), MXL_STATUS_OK);
    mxlAudioReader* r = openReader();
    // patch32 and patch64 return functions, which are called here straight away with the flow's
    // path.
    patch32(offsetof(AudioHeader, ringSamples), 0xFFFFFFF0u)(file());
    patch64(offsetof(AudioHeader, dataOffset), 1ull << 40)(file());
    std::vector<float> out;
    // If the reader took the ring size or data offset from the file again, this read would compute
    // its positions from the patched values.
    ASSERT_EQ(read(r, first, 960, out), MXL_STATUS_OK);
    EXPECT_TRUE(windowIs(out, first, 2));
    mxlReleaseAudioReader(instance, r);
    mxlRemoveAudioWriter(instance, w);
}

} // namespace
