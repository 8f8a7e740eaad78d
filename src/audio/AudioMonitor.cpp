/*
 * Runs a background thread that turns shared-memory audio into per-slot level, silence, clip and
 * loudness figures. Control comes in through mSources and mGenerations, and results go out through
 * mPublished, all under mMutex; the Slot objects belong to the thread and are touched without the
 * lock. A pass copies the requests, opens or reopens readers, drains new samples into the meters
 * and publishes. Generation numbers tie the two sides together: a changed number makes the thread
 * rebuild its slot, and a result computed for an older number is dropped.
 */
#include "audio/AudioMonitor.h"

#include "mxl/mxl.h"

#include <ebur128.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

// The wait between two passes, so the time a pass takes comes on top of it.
constexpr auto PassPeriod = std::chrono::milliseconds(10);
constexpr uint64_t RetryMs = 500;          // a missing flow is looked for again this often
constexpr uint32_t StartBackSamples = 960; // a new reader starts 20 ms before the head
constexpr uint32_t MaxBatch = 4800;        // samples taken at a time (a ring holds at least twice that)
// As a linear amplitude: 10^(-60/20) = 0.001.
constexpr float SoundThreshold = 0.001f;   // -60 dBFS
// Asking libebur128 for the short-term figure sums its whole three-second window, so the figures
// are taken again only every 100 ms of sound: ten a second is all a number on screen needs.
constexpr uint64_t LoudnessPeriodSamples = 4800;

// Taken from the steady clock, so setting the system time can neither stall nor hurry the retries.
uint64_t steadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Carries the search through the C callback's void pointer; found stays empty when no flow
// matches.
struct GroupSearch {
    mxlInstance* instance;
    const std::string* videoFlowId;
    std::string found;
};

// A flow matches when it can be inspected, is live and its groupId equals the video flow id. One
// that fails any of these is passed over, so a dead flow left in the group is not picked.
int visitAudioFlow(const char* id, void* user) {
    auto* search = static_cast<GroupSearch*>(user);
    mxlAudioSummary summary{};
    if (mxlInspectAudioFlow(search->instance, id, &summary) == MXL_STATUS_OK && summary.live != 0 &&
        *search->videoFlowId == summary.groupId) {
        search->found = id;
        return 1;
    }
    return 0;
}

} // namespace

struct AudioMonitor::Slot {
    AudioSource source;
    // No slot in mGenerations starts at this value, so the first pass sees a difference and takes
    // over the source.
    uint64_t generation = ~0ull;
    mxlInstance* instance = nullptr;
    mxlAudioReader* reader = nullptr;
    bool found = false; // a flow was read for this source, so its absence is a loss
    uint64_t nextTryMs = 0;
    uint32_t channels = 0;
    std::vector<PpmMeter> meters;
    std::vector<float> samples;
    std::vector<float> programme; // the channels loudness measures, interleaved
    uint64_t next = 0;            // the next sample index to read
    // An index on the same scale as next; 0 means not yet set for this reader.
    uint64_t quietFrom = 0;       // first sample of the current silence
    uint64_t clips = 0;
    ebur128_state* loudness = nullptr;
    uint64_t loudnessSamples = 0; // added since the figures were last taken
    float momentary = MeterFloorDb;
    float shortTerm = MeterFloorDb;

    ~Slot() { close(true); }

    // The reader goes before the instance because releasing it needs the instance. With all false
    // the instance stays for the next attempt, and clips and found survive too, so a lost flow
    // still reports its clip count.
    void close(bool all) {
        if (reader != nullptr) {
            mxlReleaseAudioReader(instance, reader);
            reader = nullptr;
        }
        if (loudness != nullptr) {
            ebur128_destroy(&loudness);
        }
        if (all && instance != nullptr) {
            mxlDestroyInstance(instance);
            instance = nullptr;
        }
    }
};

AudioMonitor::AudioMonitor(PpmType type, bool loudness, DomainCheck trusted)
    : mType(type), mLoudness(loudness), mTrusted(trusted) {
    // Started in the body, once the members that run() uses are initialised.
    mThread = std::thread([this] { run(); });
}

AudioMonitor::~AudioMonitor() {
    {
        std::lock_guard lock(mMutex);
        // Set under the mutex so that the thread cannot test the flag, miss the notification and
        // then sleep out its wait.
        mStop = true;
    }
    mWake.notify_all();
    mThread.join();
}

// The three vectors are resized together, so one bounds check on an index holds for all of them.
void AudioMonitor::setSlotCount(size_t slots) {
    std::lock_guard lock(mMutex);
    mSources.resize(slots);
    mGenerations.resize(slots, 0);
    mPublished.resize(slots);
}

void AudioMonitor::setSource(size_t slot, const AudioSource& source) {
    std::lock_guard lock(mMutex);
    if (slot >= mSources.size() || mSources[slot] == source) {
        return;
    }
    mSources[slot] = source;
    // Cleared at once, so levels() stops returning the old source's figures before the thread has
    // noticed the change.
    mPublished[slot] = AudioLevels{};
    mPublished[slot].generation = ++mGenerations[slot];
}

AudioLevels AudioMonitor::levels(size_t slot) const {
    std::lock_guard lock(mMutex);
    return slot < mPublished.size() ? mPublished[slot] : AudioLevels{};
}

uint64_t AudioMonitor::passes() const {
    std::lock_guard lock(mMutex);
    return mPasses;
}

void AudioMonitor::run() {
    // The name the THREADCPU lines and the meters' benchmark find it by.
    pthread_setname_np(pthread_self(), "gridlume-audio");
    std::unique_lock lock(mMutex);
    while (!mStop) {
        // pass() takes mMutex itself, and the mutex is not recursive, so it must be free here.
        lock.unlock();
        pass();
        lock.lock();
        ++mPasses;
        mWake.wait_for(lock, PassPeriod, [this] { return mStop; });
    }
    lock.unlock();
    // Readers and instances are released on the thread that used them, before the destructor's
    // join returns.
    mSlots.clear();
}

void AudioMonitor::pass() {
    std::vector<AudioSource> sources;
    std::vector<uint64_t> generations;
    {
        std::lock_guard lock(mMutex);
        sources = mSources;
        generations = mGenerations;
    }
    // Shrinking destroys the surplus slots, which closes their readers and instances.
    mSlots.resize(sources.size());
    const uint64_t nowMs = steadyMs();
    for (size_t i = 0; i < sources.size(); ++i) {
        if (!mSlots[i]) {
            mSlots[i] = std::make_unique<Slot>();
        }
        Slot& s = *mSlots[i];
        if (s.generation != generations[i]) {
            // Must come before the assignment below, which overwrites the raw handles without
            // releasing them.
            s.close(true);
            s = Slot{};
            s.source = sources[i];
            s.generation = generations[i];
        }
        const AudioSource& src = s.source;
        AudioLevels out;
        out.generation = s.generation;
        const bool named = !src.audioFlowId.empty();
        if (src.domain.empty() || (!named && src.videoFlowId.empty())) {
            std::lock_guard lock(mMutex);
            if (i < mPublished.size() && mGenerations[i] == s.generation) {
                mPublished[i] = out;
            }
            continue;
        }
        if (s.reader == nullptr && nowMs >= s.nextTryMs && (mTrusted == nullptr || mTrusted(src.domain))) {
            // Set before the attempt, so a failure at any step waits RetryMs.
            s.nextTryMs = nowMs + RetryMs;
            if (s.instance == nullptr) {
                s.instance = mxlCreateInstance(src.domain.c_str(), nullptr);
            }
            std::string id = src.audioFlowId;
            if (!named && s.instance != nullptr) {
                GroupSearch search{s.instance, &src.videoFlowId, {}};
                mxlForEachAudioFlow(s.instance, visitAudioFlow, &search);
                id = search.found;
            }
            mxlAudioConfigInfo config{};
            if (s.instance != nullptr && !id.empty() &&
                mxlCreateAudioReader(s.instance, id.c_str(), nullptr, &s.reader) == MXL_STATUS_OK &&
                mxlAudioReaderGetConfigInfo(s.reader, &config) == MXL_STATUS_OK) {
                s.found = true;
                // Meters stop at MaxMeterChannels, but the sample buffer below is sized for the
                // flow's full channel count because reads are interleaved.
                s.channels = std::min(config.channels, MaxMeterChannels);
                s.meters.assign(s.channels, PpmMeter(mType));
                s.samples.resize(size_t(MaxBatch) * config.channels);
                s.next = 0;
                s.quietFrom = 0; // a silence is timed from this reader's first sample on
                if (mLoudness) {
                    // Six channels are measured as six, one as one, and other layouts by their
                    // first two: 8 channels give 2.
                    const unsigned measured = s.channels == 6 ? 6u : std::min(s.channels, 2u);
                    s.loudness = ebur128_init(measured, MXL_AUDIO_SAMPLE_RATE, EBUR128_MODE_S);
                    if (s.loudness != nullptr && measured == 1) {
                        // Counts the single channel as if it played from both speakers, about 3 LU
                        // higher than one channel alone.
                        ebur128_set_channel(s.loudness, 0, EBUR128_DUAL_MONO);
                    } else if (s.loudness != nullptr && measured == 6) {
                        // The fourth channel is marked unused and adds nothing to the loudness.
                        const int map[6] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED,
                                            EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
                        for (unsigned c = 0; c < 6; ++c) {
                            ebur128_set_channel(s.loudness, c, map[c]);
                        }
                    }
                    s.programme.resize(size_t(MaxBatch) * measured);
                }
            } else if (s.reader != nullptr) {
                mxlReleaseAudioReader(s.instance, s.reader);
                s.reader = nullptr;
            }
        }
        bool lost = s.reader == nullptr;
        if (s.reader != nullptr) {
            // Recovers the flow's channel count from the buffer size: 9600 floats / 4800 = 2.
            const uint32_t stride = static_cast<uint32_t>(s.samples.size() / MaxBatch);
            uint64_t head = 0;
            if (mxlAudioReaderGetHead(s.reader, &head) != MXL_STATUS_OK) {
                lost = true;
            } else {
                // Also taken when the head has moved backwards. The lag limit is 4 * 4800 = 19200
                // samples. With head at 100000, reading restarts at 99040 and the samples in
                // between are not metered.
                if (s.next == 0 || head < s.next || head - s.next > 4 * MaxBatch) {
                    // A first read, or one that fell too far behind: from just before the head.
                    s.next = head > StartBackSamples ? head - StartBackSamples : 0;
                    if (s.quietFrom == 0) s.quietFrom = s.next;
                }
                while (s.next < head && !lost) {
                    const auto count = static_cast<uint32_t>(std::min<uint64_t>(head - s.next, MaxBatch));
                    const mxlStatus status = mxlAudioReaderRead(s.reader, s.next, count, s.samples.data());
                    if (status == MXL_ERR_OUT_OF_RANGE_TOO_LATE) {
                        s.next = 0; // overtaken: start again near the head next pass
                        break;
                    }
                    if (status != MXL_STATUS_OK) {
                        lost = true;
                        break;
                    }
                    for (uint32_t c = 0; c < s.channels; ++c) {
                        s.meters[c].process(s.samples.data() + c, count, stride);
                    }
                    for (uint32_t f = 0; f < count; ++f) {
                        const float* frame = s.samples.data() + size_t(f) * stride;
                        float peak = 0.0f;
                        for (uint32_t c = 0; c < stride; ++c) {
                            const float a = std::fabs(frame[c]);
                            peak = std::max(peak, a);
                            // Counts samples, not frames: two channels clipping in the same frame
                            // add 2.
                            s.clips += a >= ClipThreshold ? 1 : 0;
                        }
                        if (peak >= SoundThreshold) {
                            // Silence starts after the last loud frame: with next 99040 and f 479,
                            // at 99520.
                            s.quietFrom = s.next + f + 1;
                        }
                    }
                    if (s.loudness != nullptr) {
                        const unsigned measured = s.loudness->channels;
                        for (uint32_t f = 0; f < count; ++f) {
                            for (unsigned c = 0; c < measured; ++c) {
                                // libebur128 expects frames packed to its own channel count, so
                                // the measured channels are copied out of the wider frames.
                                s.programme[size_t(f) * measured + c] = s.samples[size_t(f) * stride + c];
                            }
                        }
                        ebur128_add_frames_float(s.loudness, s.programme.data(), count);
                        s.loudnessSamples += count;
                    }
                    s.next += count;
                }
            }
            if (lost) {
                // Leaves reader null, so the code below reports Lost in this same pass.
                s.close(false);
                s.nextTryMs = nowMs + RetryMs;
            }
        }
        if (s.reader != nullptr) {
            out.state = AudioState::Live;
            out.channels = s.channels;
            for (uint32_t c = 0; c < s.channels; ++c) {
                out.levelDb[c] = s.meters[c].levelDb();
                out.holdDb[c] = s.meters[c].holdDb();
            }
            // Samples to milliseconds: at 48 kHz, 24000 quiet samples / 48 = 500. The comparison
            // keeps the unsigned subtraction from wrapping.
            out.silentMs = s.next > s.quietFrom ? (s.next - s.quietFrom) / (MXL_AUDIO_SAMPLE_RATE / 1000) : 0;
            out.clips = s.clips;
            if (s.loudness != nullptr) {
                if (s.loudnessSamples >= LoudnessPeriodSamples) {
                    s.loudnessSamples = 0;
                    // Silence comes back as minus infinity, and a failed call leaves this start
                    // value; both end up as MeterFloorDb.
                    double momentary = -HUGE_VAL, shortTerm = -HUGE_VAL;
                    ebur128_loudness_momentary(s.loudness, &momentary);
                    ebur128_loudness_shortterm(s.loudness, &shortTerm);
                    s.momentary = std::isfinite(momentary) ? std::max(float(momentary), MeterFloorDb) : MeterFloorDb;
                    s.shortTerm = std::isfinite(shortTerm) ? std::max(float(shortTerm), MeterFloorDb) : MeterFloorDb;
                }
                out.loudness = true;
                out.momentaryLufs = s.momentary;
                out.shortTermLufs = s.shortTerm;
            }
        } else if (s.found || named) {
            out.state = AudioState::Lost;
            out.clips = s.clips;
        }
        std::lock_guard lock(mMutex);
        // The lock was not held while reading, so the slot may have been removed or given a new
        // source meanwhile; such a result is discarded.
        if (i < mPublished.size() && mGenerations[i] == s.generation) {
            mPublished[i] = out;
        }
    }
}
