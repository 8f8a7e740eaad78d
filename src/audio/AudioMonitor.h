// AudioMonitor: the thread that reads every slot's audio flow and computes its meters, so the loop
// thread never reads a sample. Each slot names a source: its own audio flow id, or the video flow
// whose group an audio flow joins (found by walking the domain). Every 10 ms the thread takes the
// samples written since its last pass, runs each channel's PpmMeter, the silence and clip watch and,
// when asked, the programme's loudness (libebur128: momentary and short-term, of the first pair, a
// mono channel as dual mono, or six channels as 5.1), and publishes a snapshot per slot.
//
// The loop sets sources (setSource, after a wall change) and copies snapshots (levels, once a frame)
// under a short lock; the thread owns the readers, the instances and the meters.
#pragma once

#include "audio/PpmMeter.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline constexpr uint32_t MaxMeterChannels = 16;

struct AudioSource {
    std::string domain;
    std::string videoFlowId; // the group to look for when audioFlowId is empty
    std::string audioFlowId; // explicit; empty: the audio flow grouped with videoFlowId
    bool operator==(const AudioSource&) const = default;
};

enum class AudioState : uint8_t {
    None,  // no source, or no audio flow joins the group (no meters, no alarm)
    Live,  // being read
    Lost,  // the flow named or once found is gone, or cannot be read
};

// One slot's meters as of the thread's last pass.
struct AudioLevels {
    AudioState state = AudioState::None;
    uint32_t channels = 0;
    std::array<float, MaxMeterChannels> levelDb{}; // PPM readings
    std::array<float, MaxMeterChannels> holdDb{};  // their two-second peak holds
    uint64_t silentMs = 0;  // how long every channel has stayed below -60 dBFS (0: sound now)
    uint64_t clips = 0;     // samples at or above -0.1 dBFS since the source was set
    bool loudness = false;  // the two figures below are measured
    float momentaryLufs = MeterFloorDb;
    float shortTermLufs = MeterFloorDb;
    uint64_t generation = 0; // counts setSource calls for the slot, so stale levels can be told apart
};

class AudioMonitor {
public:
    // Whether the domain may be read at all (the viewer's own trust in its owner); asked on the
    // monitor's thread before each open. Null: every domain.
    using DomainCheck = bool (*)(const std::string& domain);

    AudioMonitor(PpmType type, bool loudness, DomainCheck trusted = nullptr);
    ~AudioMonitor();
    AudioMonitor(const AudioMonitor&) = delete;
    AudioMonitor& operator=(const AudioMonitor&) = delete;

    // Loop thread. A source the same as before changes nothing; a new one starts the slot afresh.
    void setSlotCount(size_t slots);
    void setSource(size_t slot, const AudioSource& source);
    AudioLevels levels(size_t slot) const; // a copy; default (None) for a slot out of range

    // Passes the thread has made so far (each reads every slot once).
    uint64_t passes() const;

private:
    struct Channel;
    struct Slot;
    void run();
    void pass();

    PpmType mType;
    bool mLoudness;
    DomainCheck mTrusted;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    std::vector<AudioSource> mSources;       // under mMutex: what the loop asked for
    std::vector<uint64_t> mGenerations;      // under mMutex
    std::vector<AudioLevels> mPublished;     // under mMutex
    std::vector<std::unique_ptr<Slot>> mSlots; // the thread's own
    uint64_t mPasses = 0;                    // under mMutex
    std::thread mThread;
};
