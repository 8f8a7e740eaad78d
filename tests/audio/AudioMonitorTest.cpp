// The audio monitor thread against real audio flows: found through the video flow's group or named,
// its levels, silence, clips and loudness, and a flow that goes away.
#include "audio/AudioMonitor.h"
#include "TempDomain.h"
#include "mxl/mxl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each test publishes a generated audio flow from a background thread, polls slot 0 of an
// AudioMonitor until its readings meet a condition or five seconds pass, and asserts on the last
// snapshot. The fixture holds the writer, the run flag and the thread, which startWriter fills and
// stopWriter clears, so a second start needs a stop before it. The flow carries the video id as
// its group, so a test can reach it through that group or by its own id. Samples follow the
// library's running clock, hence the tolerances in the expectations.
constexpr const char* Video = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
constexpr const char* Audio = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

class AudioMonitorTest : public TempDomainTest {
protected:
    AudioMonitorTest() : TempDomainTest("/dev/shm/audio-monitor-test.XXXXXX") {}

    // The writer stops first: its thread writes through mWriter, which was created on the instance
    // that the base class destroys.
    void TearDown() override {
        stopWriter();
        TempDomainTest::TearDown();
    }

    // A writer publishing `channels` of wave(sample, channel) at the clock in 10 ms batches.
    void startWriter(uint32_t channels, std::function<float(uint64_t, uint32_t)> wave, const char* group = Video) {
        mxlAudioDefinition d{};
        d.id = Audio;
        d.groupId = group;
        d.channels = channels;
        d.sampleRate = MXL_AUDIO_SAMPLE_RATE;
        d.format = MXL_AUDIO_FLOAT32;
        // At 48000 samples a second the ring holds one second of sound.
        d.ringSamples = 48000;
        // A failed ASSERT leaves only this helper, before the thread exists; the calling test goes
        // on.
        ASSERT_EQ(mxlCreateAudioWriter(instance, &d, 0, &mWriter), MXL_STATUS_OK);
        // Set before the thread starts, or its loop could read false and end at once.
        mRun = true;
        // The lambda takes its own copy of wave, because this function returns while the thread
        // still calls it.
        mThread = std::thread([this, channels, wave] {
            const mxlRational rate{48000, 1};
            uint64_t next = mxlGetCurrentIndex(&rate);
            std::vector<float> batch;
            while (mRun) {
                const uint64_t now = mxlGetCurrentIndex(&rate);
                if (now > next) {
                    // next advances only by what was written, so a thread held up for long catches
                    // up in steps of at most 24000 samples, half a second each. After a normal 5
                    // ms sleep about 240 samples are due.
                    const auto count = uint32_t(std::min<uint64_t>(now - next, 24000));
                    batch.resize(size_t(count) * channels);
                    // Samples are interleaved by frame: with 3 channels, frame 2 of channel index
                    // 1 lands at batch[7]. wave gets the absolute index, so the signal runs on
                    // across batches.
                    for (uint32_t f = 0; f < count; ++f)
                        for (uint32_t c = 0; c < channels; ++c) batch[size_t(f) * channels + c] = wave(next + f, c);
                    mxlAudioWriterWrite(mWriter, next, count, batch.data());
                    next += count;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // May be called with no writer running, as TearDown does after a test has stopped it. The join
    // precedes the removal because the thread uses mWriter until its loop ends.
    void stopWriter() {
        mRun = false;
        if (mThread.joinable()) mThread.join();
        if (mWriter != nullptr) mxlRemoveAudioWriter(instance, mWriter);
        mWriter = nullptr;
    }

    // Waits until levels of slot 0 satisfy done, or 5 s.
    AudioLevels await(AudioMonitor& monitor, const std::function<bool(const AudioLevels&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        AudioLevels levels = monitor.levels(0);
        while (!done(levels) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            levels = monitor.levels(0);
        }
        // A timeout returns the last levels too, so the caller has to assert on what it waited
        // for.
        return levels;
    }

    mxlAudioWriter* mWriter = nullptr;
    // Atomic because the test thread writes it while the writer thread reads it.
    std::atomic<bool> mRun{false};
    std::thread mThread;
};

float tone(uint64_t s, double hz, double dbfs) {
    // Taking the index within its second keeps the sine's argument small and its phase precise.
    // The seconds join without a jump only for a whole number of hertz, such as 440 or 1000.
    return float(std::pow(10.0, dbfs / 20.0) * std::sin(2.0 * M_PI * double(s % 48000) * hz / 48000.0));
}

TEST_F(AudioMonitorTest, TheGroupsFlowIsFoundAndAKnownToneReadsItsLevel) {
    // Channel 1 at -18 dBFS, channel 2 at -9, channel 3 silent.
    startWriter(3, [](uint64_t s, uint32_t c) { return c == 0 ? tone(s, 1000, -18) : c == 1 ? tone(s, 1000, -9) : 0.0f; });
    AudioMonitor monitor(PpmType::TypeIIa, true);
    monitor.setSlotCount(2);
    monitor.setSource(0, AudioSource{domain, Video, ""});
    monitor.setSource(1, AudioSource{domain, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", ""});
    // BS.1770 of the first pair: the mean square of both sines, the K filter's gain at 1 kHz
    // offsetting its -0.691 dB, read once the 400 ms window holds only tone.
    const double lufs = 10.0 * std::log10((std::pow(10.0, -18.0 / 10.0) + std::pow(10.0, -9.0 / 10.0)) / 2.0);
    // Waiting for the loudness as well matters: the meter can reach -18 dB while the 400 ms window
    // still holds part of the time before the tone.
    const AudioLevels levels = await(monitor, [lufs](const AudioLevels& l) {
        return l.state == AudioState::Live && std::fabs(l.levelDb[0] + 18.0f) < 0.5f &&
               std::fabs(l.momentaryLufs - lufs) < 0.5;
    });
    ASSERT_EQ(levels.state, AudioState::Live);
    EXPECT_EQ(levels.channels, 3u);
    EXPECT_NEAR(levels.levelDb[0], -18.0f, 0.5f);
    EXPECT_NEAR(levels.levelDb[1], -9.0f, 0.5f);
    EXPECT_EQ(levels.levelDb[2], MeterFloorDb);
    // Channel 3 is silent all along, yet nothing is counted: one quiet channel beside sounding
    // ones is not silence.
    EXPECT_EQ(levels.silentMs, 0u);
    EXPECT_EQ(levels.clips, 0u);
    EXPECT_TRUE(levels.loudness);
    EXPECT_NEAR(levels.momentaryLufs, lufs, 0.5);
    EXPECT_EQ(monitor.levels(1).state, AudioState::None) << "a group no audio flow joins has no meters";
}

TEST_F(AudioMonitorTest, SilenceAndClipsAreCounted) {
    // Silent, then from 0.3 s on clipping: full scale every 48th sample.
    const mxlRational rate{48000, 1};
    // 14400 samples are 0.3 s, the time in which the monitor has to find the flow and count 100 ms
    // of silence.
    const uint64_t loudFrom = mxlGetCurrentIndex(&rate) + 14400;
    startWriter(2, [loudFrom](uint64_t s, uint32_t) { return s >= loudFrom && s % 48 == 0 ? 1.0f : 0.0f; });
    AudioMonitor monitor(PpmType::TypeI, false);
    monitor.setSlotCount(1);
    // With an empty group the flow is found by its own id alone.
    monitor.setSource(0, AudioSource{domain, "", Audio});
    const AudioLevels quiet = await(monitor, [](const AudioLevels& l) { return l.silentMs >= 100; });
    EXPECT_GE(quiet.silentMs, 100u);
    EXPECT_EQ(quiet.clips, 0u);
    EXPECT_FALSE(quiet.loudness);
    const AudioLevels loud = await(monitor, [](const AudioLevels& l) { return l.clips > 0; });
    EXPECT_GT(loud.clips, 0u);
    // Sound starts the silence count over, so it is small again although over 100 ms had been
    // counted.
    EXPECT_LT(loud.silentMs, 50u);
}

TEST_F(AudioMonitorTest, AFlowThatGoesAwayIsLostAndComesBack) {
    startWriter(2, [](uint64_t s, uint32_t) { return tone(s, 440, -20); });
    AudioMonitor monitor(PpmType::TypeIIa, false);
    monitor.setSlotCount(1);
    monitor.setSource(0, AudioSource{domain, Video, ""});
    EXPECT_EQ(await(monitor, [](const AudioLevels& l) { return l.state == AudioState::Live; }).state, AudioState::Live);
    stopWriter();
    EXPECT_EQ(await(monitor, [](const AudioLevels& l) { return l.state == AudioState::Lost; }).state, AudioState::Lost);
    // The same flow id is created anew, and the monitor has to pick it up without another
    // setSource.
    startWriter(2, [](uint64_t s, uint32_t) { return tone(s, 440, -20); });
    EXPECT_EQ(await(monitor, [](const AudioLevels& l) { return l.state == AudioState::Live; }).state, AudioState::Live);

    // A named flow that does not exist is lost from the start; a new source starts afresh.
    monitor.setSource(0, AudioSource{domain, Video, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"});
    // The group still has a live flow here, so Lost also shows that a missing named flow is not
    // replaced by the group's.
    EXPECT_EQ(await(monitor, [](const AudioLevels& l) { return l.state == AudioState::Lost; }).state, AudioState::Lost);
}

} // namespace
