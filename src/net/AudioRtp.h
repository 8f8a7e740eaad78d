// AudioRtp: linear PCM audio over RTP (L24 of RFC 3190, L16 of RFC 3551, as ST 2110-30 and AES67
// carry them) to and from the float samples of an audio flow. The depacketiser places every packet
// by its RTP timestamp on the flow's sample index (48 kHz since the epoch, the clock grains use), holds
// a few packet times back for packets that come out of order, and hands on contiguous runs of samples,
// a gap being silence. No sockets here: the caller feeds datagrams and reads the clocks.
//
//   struct Sink : net::AudioSink {
//       void writeSamples(uint64_t first, uint32_t count, const float* s) override { /* publish */ }
//   };
//   net::AudioDepacketizer depay({.channels = 2, .depth = 24, .payloadType = 97}, sink);
//   for (each datagram) depay.push(data, len, nowNs, nowSample);
//   depay.flush(); // a silence, the end: what is held back goes out
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace net {

inline constexpr uint32_t kRtpAudioClockRate = 48000;
inline constexpr uint32_t kMaxRtpAudioChannels = 16;

struct AudioDepacketizerConfig {
    uint32_t channels = 2; // 1 .. 16
    uint32_t depth = 24;   // 24 (L24) or 16 (L16)
    uint8_t payloadType = 97;
    uint32_t packetSamples = 48; // the most sample frames one packet may carry (the packet time)
    // How far behind the newest sample received a sample is handed on: room for packets that
    // arrive out of order. At least one packet time.
    uint32_t delaySamples = 96;
    // A packet with another SSRC is a restarted sender only when its path has been silent this long.
    uint64_t ssrcTimeoutNs = 1'000'000'000;
};

// Where the samples go: count sample frames (count * channels floats, interleaved) from sample index
// first, in increasing order, never overlapping what was handed on before. Called on the thread that
// calls push() or flush(); samples is valid only during the call.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void writeSamples(uint64_t first, uint32_t count, const float* samples) = 0;
};

enum class AudioPacketResult {
    Accepted,
    Malformed, // not RTP v2, no samples, not a whole number of sample frames, longer than the packet time
    WrongPayloadType,
    WrongSsrc,
    Duplicate, // this sequence number already arrived (on either path)
    Late,      // its samples were already handed on
};

// Running totals since construction or reset().
struct AudioDepacketizerStats {
    uint64_t packets = 0; // every push
    uint64_t accepted = 0;
    uint64_t malformed = 0;
    uint64_t wrongPayloadType = 0;
    uint64_t wrongSsrc = 0;
    uint64_t duplicates = 0;
    uint64_t late = 0;
    uint64_t ssrcChanges = 0;    // restarted senders taken after a silence
    uint64_t timestampJumps = 0; // timestamps that left the stream's place on the clock: placed afresh
    uint64_t packetsLost = 0;    // sequence numbers that never arrived (RFC 3550's cumulative count)
    uint64_t samplesWritten = 0; // sample frames handed on, silence included
    uint64_t samplesMissing = 0; // of those, frames no packet brought (written as silence)
    std::array<uint64_t, 2> pathReceived{};
};

// One stream from one or two paths (ST 2022-7: a sequence number taken from one path is a duplicate
// on the other).
//
// Placement: the first packet's timestamp is unwrapped against the clock's sample index. When it lies
// within half a second of it the sender shares the epoch (PTP, ST 2110-10's media clock) and every
// sample goes where its timestamp says; otherwise (a free-running sender, or one that starts its
// timestamps at random as RFC 3550 asks) the stream is placed at the clock's present by a fixed
// offset. Later timestamps are unwrapped against the clock through that offset, so the 32-bit wrap
// (every 24.9 hours at 48 kHz) passes unnoticed; one that lands more than a second from the stream's
// newest sample, or runs ahead of the clock, places the stream afresh. Nothing is ever placed before
// what was handed on already.
class AudioDepacketizer {
public:
    static constexpr uint32_t kMaxPaths = 2;
    // Samples held at most while waiting: 100 ms.
    static constexpr uint32_t kStageSamples = 4800;
    // The largest run handed to the sink at once.
    static constexpr uint32_t kMaxRunSamples = 2400;
    // A sender whose timestamps lie this close to the clock shares its epoch.
    static constexpr uint64_t kEpochToleranceSamples = 24000;
    // How far a packet may lie beyond the newest sample before the stream is placed afresh.
    static constexpr uint64_t kJumpSamples = 48000;

    AudioDepacketizer(const AudioDepacketizerConfig& config, AudioSink& sink);

    // One datagram from path 0 or 1, received at nowNs (any monotonic clock) when the flow's clock
    // (48 kHz since the epoch) read nowSample.
    AudioPacketResult push(const uint8_t* packet, size_t len, uint64_t nowNs, uint64_t nowSample, unsigned path = 0);
    // Hands on everything held back.
    void flush();
    // Forgets the stream (SSRC, sequence, placement, what is held back) and the totals.
    void reset();

    const AudioDepacketizerStats& stats() const { return m_stats; }
    const AudioDepacketizerConfig& config() const { return m_config; }
    // One past the last sample handed on (0: none yet).
    uint64_t written() const { return m_next; }

private:
    struct PathState {
        bool locked = false;
        uint32_t ssrc = 0;
        uint64_t lastNs = 0;
    };

    AudioPacketResult drop(AudioPacketResult why);
    void place(uint32_t timestamp, uint64_t nowSample);
    void emitUntil(uint64_t end); // hands on [m_next, end), silence where nothing arrived
    void restartSequence();

    AudioDepacketizerConfig m_config;
    AudioSink& m_sink;
    uint32_t m_bytesPerSample;
    AudioDepacketizerStats m_stats;
    std::array<PathState, kMaxPaths> m_paths{};

    // Sequence: the highest unwrapped number, a bitmap of the 65536 below it, and the run's count.
    bool m_haveSeq = false;
    uint64_t m_highestSeq = 0;
    uint64_t m_firstSeq = 0;
    uint64_t m_received = 0;   // distinct numbers of this run
    uint64_t m_lostBefore = 0; // from earlier runs
    std::vector<uint64_t> m_seen;

    // Placement: sample index = unwrapped timestamp + m_offset.
    bool m_placed = false;
    int64_t m_offset = 0;
    bool m_started = false;        // something was staged or handed on
    uint64_t m_next = 0;           // next sample to hand on
    uint64_t m_high = 0;           // one past the newest sample staged
    std::vector<float> m_stage;    // kStageSamples frames, a ring by sample index
    std::vector<uint8_t> m_filled; // per frame of the ring: brought by a packet
};

struct AudioPacketizerConfig {
    uint32_t channels = 2;
    uint32_t depth = 24; // 24 or 16
    uint8_t payloadType = 97;
    uint32_t ssrc = 0;
    uint16_t firstSequence = 0;
    uint32_t packetSamples = 48;
};

// Cuts interleaved float samples into L24 or L16 packets of packetSamples frames.
class AudioPacketizer {
public:
    explicit AudioPacketizer(const AudioPacketizerConfig& config);

    // Bytes of one packet, RTP header included.
    size_t packetBytes() const;
    // Writes one packet of packetSamples frames (samples holds packetSamples * channels floats,
    // clipped to +-1) stamped rtpTimestamp into out (capacity >= packetBytes()); returns its length.
    size_t packetize(const float* samples, uint32_t rtpTimestamp, uint8_t* out, size_t capacity);
    uint16_t nextSequence() const { return m_sequence; }

private:
    AudioPacketizerConfig m_config;
    uint16_t m_sequence;
};

// The integer a float sample becomes on the wire at depth bits (rounded, clipped), and back.
int32_t audioSampleToInt(float sample, uint32_t depth);
inline float audioIntToSample(int32_t value, uint32_t depth)
{
    return float(value) / float(1u << (depth - 1));
}

} // namespace net
