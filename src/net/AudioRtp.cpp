// AudioRtp: the L24 / L16 depacketiser (check the whole packet, place it by its timestamp, stage it,
// hand on what is old enough) and the packetiser of our sender.
#include "net/AudioRtp.h"

#include "net/Rfc4175.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace net {

namespace {

// Sequence numbers start this far up so that one from before the first never goes below zero.
constexpr uint64_t kSequenceBase = uint64_t(1) << 32;
// The window covers the whole 16-bit sequence space, so two unwrapped numbers share a bit only
// when they lie a multiple of 65536 apart.
constexpr uint32_t kSequenceWindow = 65536;
// A stream may run this far ahead of the clock before it is placed afresh (the flow refuses a head
// more than a second ahead).
constexpr int64_t kMaxLeadSamples = 36000;

// Wire samples are big-endian two's complement. The 24-bit branch extends the sign by hand: FF FF
// FF reads as 16777215, and subtracting 2^24 gives -1. The 16-bit branch gets its sign from the
// cast.
inline int32_t readSample(const uint8_t* p, uint32_t bytes)
{
    if (bytes == 3) {
        const int32_t v = (int32_t(p[0]) << 16) | (int32_t(p[1]) << 8) | int32_t(p[2]);
        return v >= 0x800000 ? v - 0x1000000 : v;
    }
    return int16_t(uint16_t((p[0] << 8) | p[1]));
}

} // namespace

int32_t audioSampleToInt(float sample, uint32_t depth)
{
    const float scale = float(1u << (depth - 1));
    const float v = std::nearbyint(std::clamp(sample, -1.0f, 1.0f) * scale);
    // Full scale is asymmetric: at depth 16, -1.0 becomes -32768, while +1.0 scales to 32768 and
    // must be held at 32767.
    return int32_t(std::clamp(v, -scale, scale - 1.0f));
}

AudioDepacketizer::AudioDepacketizer(const AudioDepacketizerConfig& config, AudioSink& sink)
    : m_config(config), m_sink(sink), m_bytesPerSample(config.depth == 16 ? 2 : 3), m_seen(kSequenceWindow / 64, 0)
{
    // The order matters: delaySamples takes the clamped packetSamples as its lower bound, and the
    // ring is sized from the clamped channel count. A packet is thus at most 1200 frames and the
    // delay at most 2400, which fit the 4800-frame ring together.
    m_config.channels = std::clamp<uint32_t>(m_config.channels, 1, kMaxRtpAudioChannels);
    m_config.packetSamples = std::clamp<uint32_t>(m_config.packetSamples, 1, kStageSamples / 4);
    m_config.delaySamples = std::clamp<uint32_t>(m_config.delaySamples, m_config.packetSamples, kStageSamples / 2);
    m_stage.assign(size_t(kStageSamples) * m_config.channels, 0.0f);
    m_filled.assign(kStageSamples, 0);
}

AudioPacketResult AudioDepacketizer::drop(AudioPacketResult why)
{
    switch (why) {
    case AudioPacketResult::Malformed: ++m_stats.malformed; break;
    case AudioPacketResult::WrongPayloadType: ++m_stats.wrongPayloadType; break;
    case AudioPacketResult::WrongSsrc: ++m_stats.wrongSsrc; break;
    case AudioPacketResult::Duplicate: ++m_stats.duplicates; break;
    case AudioPacketResult::Late: ++m_stats.late; break;
    case AudioPacketResult::Accepted: break;
    }
    return why;
}

void AudioDepacketizer::restartSequence()
{
    // Closes the run's loss count before its numbers are forgotten: first 10, highest 19 and 8
    // received leave 2 lost. The bitmap is cleared too, or numbers the new run reuses would pass
    // for duplicates.
    if (m_haveSeq) m_lostBefore += m_highestSeq - m_firstSeq + 1 - m_received;
    m_haveSeq = false;
    std::fill(m_seen.begin(), m_seen.end(), 0);
}

void AudioDepacketizer::place(uint32_t timestamp, uint64_t nowSample)
{
    const int64_t now = int64_t(nowSample);
    // The signed 32-bit difference picks the sample index nearest the clock that has these low 32
    // bits. With the clock at 2^32 + 10 and a timestamp of 4294967290, the difference is -16, just
    // before the wrap.
    const int64_t unwrapped = now + int32_t(timestamp - uint32_t(nowSample));
    m_offset = std::llabs(unwrapped - now) <= int64_t(kEpochToleranceSamples) ? 0 : now - unwrapped;
    // Never before what was handed on: a stream placed afresh starts where the last one ended.
    if (m_started && unwrapped + m_offset < int64_t(m_next)) m_offset = int64_t(m_next) - unwrapped;
    m_placed = true;
}

void AudioDepacketizer::emitUntil(uint64_t end)
{
    const uint32_t ch = m_config.channels;
    while (m_next < end) {
        const uint32_t slot = uint32_t(m_next % kStageSamples);
        // A run stops at the ring's end so that the sink gets contiguous memory: from 4700 to 4900
        // it goes out as 100 frames from slot 4700, then 100 from slot 0.
        const uint32_t run = uint32_t(std::min<uint64_t>({end - m_next, kStageSamples - slot, kMaxRunSamples}));
        float* samples = m_stage.data() + size_t(slot) * ch;
        uint8_t* filled = m_filled.data() + slot;
        m_stats.samplesMissing += uint64_t(std::count(filled, filled + run, uint8_t(0)));
        m_sink.writeSamples(m_next, run, samples);
        // Slots are reused every 4800 samples, so they are wiped once handed on; a later gap then
        // reads as silence and counts as missing.
        std::fill(samples, samples + size_t(run) * ch, 0.0f);
        std::fill(filled, filled + run, uint8_t(0));
        m_next += run;
        m_stats.samplesWritten += run;
    }
}

AudioPacketResult AudioDepacketizer::push(const uint8_t* packet, size_t len, uint64_t nowNs, uint64_t nowSample,
                                          unsigned path)
{
    ++m_stats.packets;
    path = std::min(path, kMaxPaths - 1);
    RtpHeader h;
    if (packet == nullptr || !parseRtpHeader(packet, len, h)) return drop(AudioPacketResult::Malformed);
    if (h.payloadType != m_config.payloadType) return drop(AudioPacketResult::WrongPayloadType);
    const size_t frameBytes = size_t(m_bytesPerSample) * m_config.channels;
    if (h.payloadBytes == 0 || h.payloadBytes % frameBytes != 0 || h.payloadBytes / frameBytes > m_config.packetSamples)
        return drop(AudioPacketResult::Malformed);
    const uint32_t n = uint32_t(h.payloadBytes / frameBytes);

    PathState& p = m_paths[path];
    if (!p.locked) {
        p.locked = true;
        p.ssrc = h.ssrc;
    } else if (h.ssrc != p.ssrc) {
        // Only packets with the locked SSRC refresh lastNs, so a foreign stream cannot prolong its
        // own refusal.
        if (nowNs - p.lastNs < m_config.ssrcTimeoutNs) return drop(AudioPacketResult::WrongSsrc);
        // A restarted sender: its sequence and timestamps start afresh.
        ++m_stats.ssrcChanges;
        p.ssrc = h.ssrc;
        restartSequence();
        // Must come before the new placement: it moves m_next up to m_high, and place() starts the
        // new stream no earlier than that.
        flush();
        m_placed = false;
    }
    p.lastNs = nowNs;

    // Where the samples go.
    if (!m_placed) place(h.timestamp, nowSample);
    auto indexOf = [&]() {
        // The clock is moved into the sender's timestamp space, unwrapped there and moved back.
        // With an offset of 1000 and the clock at 5000, ref is 4000; timestamp 3990 gives 3990 +
        // 1000 = 4990.
        const int64_t ref = int64_t(nowSample) - m_offset;
        return ref + int32_t(h.timestamp - uint32_t(uint64_t(ref))) + m_offset;
    };
    int64_t index = indexOf();
    const int64_t now = int64_t(nowSample);
    const bool jumped = m_started && (index + n + int64_t(kJumpSamples) < int64_t(m_high) ||
                                      index > int64_t(m_high) + int64_t(kJumpSamples));
    if (jumped || index + n > now + kMaxLeadSamples || index < 0) {
        ++m_stats.timestampJumps;
        flush();
        restartSequence();
        place(h.timestamp, nowSample);
        index = indexOf();
        if (index + n > now + kMaxLeadSamples) { // still ahead: the sender's clock, not ours, is off
            m_offset += now - index;
            index = now;
        }
    }

    // Sequence: a 16-bit number unwrapped against the highest, a bitmap for duplicates.
    uint64_t seq = 0;
    if (!m_haveSeq) {
        m_haveSeq = true;
        seq = kSequenceBase + h.sequence;
        m_highestSeq = m_firstSeq = seq;
        m_received = 0;
    } else {
        // The signed 16-bit step from the highest number handles wrap and reordering alike: after
        // 65535, a 0 is one step up; after 10, an 8 is two steps back.
        seq = uint64_t(int64_t(m_highestSeq) + int16_t(uint16_t(h.sequence - uint16_t(m_highestSeq))));
        if (seq > m_highestSeq) {
            // Clears the bits of the numbers stepped over, which may still be set from 65536
            // numbers earlier and would make a late first arrival look like a duplicate.
            for (uint64_t s = m_highestSeq + 1; s <= seq && s <= m_highestSeq + kSequenceWindow; ++s)
                m_seen[(s % kSequenceWindow) / 64] &= ~(uint64_t(1) << (s % 64));
            m_highestSeq = seq;
        } else if (m_seen[(seq % kSequenceWindow) / 64] & (uint64_t(1) << (seq % 64))) {
            return drop(AudioPacketResult::Duplicate);
        }
        m_firstSeq = std::min(m_firstSeq, seq);
    }
    m_seen[(seq % kSequenceWindow) / 64] |= uint64_t(1) << (seq % 64);
    ++m_received;
    ++m_stats.pathReceived[path];
    // Recomputed from the span rather than incremented, so a late arrival lowers it again: 10 and
    // 12 give one lost, and 11 then brings it back to zero. This runs before the Late check, so
    // late packets do not count as lost.
    m_stats.packetsLost = m_lostBefore + (m_highestSeq - m_firstSeq + 1 - m_received);

    if (!m_started) {
        m_started = true;
        m_next = m_high = uint64_t(index);
    }
    // One sample already handed on is enough to refuse the whole packet; its tail is not kept.
    if (index < int64_t(m_next)) return drop(AudioPacketResult::Late);
    const uint64_t first = uint64_t(index);
    // Makes room before writing, or the packet would overwrite frames still waiting. With m_next
    // at 1000, a packet covering 6000 to 6047 first pushes out everything before 1248.
    if (first + n > m_next + kStageSamples) emitUntil(first + n - kStageSamples);

    const uint32_t ch = m_config.channels;
    const uint8_t* src = packet + h.payloadOffset;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t slot = uint32_t((first + k) % kStageSamples);
        float* dst = m_stage.data() + size_t(slot) * ch;
        for (uint32_t c = 0; c < ch; ++c, src += m_bytesPerSample)
            dst[c] = audioIntToSample(readSample(src, m_bytesPerSample), m_config.depth == 16 ? 16 : 24);
        m_filled[slot] = 1;
    }
    m_high = std::max(m_high, first + n);
    // With 48-frame packets from 1000 and a delay of 96, the third packet raises m_high to 1144,
    // and the first packet's frames, up to 1048, go out.
    if (m_high > m_next + m_config.delaySamples) emitUntil(m_high - m_config.delaySamples);
    ++m_stats.accepted;
    return AudioPacketResult::Accepted;
}

void AudioDepacketizer::flush()
{
    // m_started stays set and m_next ends at m_high, so packets for the flushed range that arrive
    // afterwards are Late.
    if (m_started) emitUntil(m_high);
}

void AudioDepacketizer::reset()
{
    m_stats = {};
    m_paths = {};
    // The first and highest numbers need no clearing, because push() sets both anew while
    // m_haveSeq is false. Held samples are discarded here, not handed to the sink.
    m_haveSeq = false;
    m_lostBefore = 0;
    m_received = 0;
    std::fill(m_seen.begin(), m_seen.end(), 0);
    m_placed = false;
    m_offset = 0;
    m_started = false;
    m_next = m_high = 0;
    std::fill(m_stage.begin(), m_stage.end(), 0.0f);
    std::fill(m_filled.begin(), m_filled.end(), uint8_t(0));
}

AudioPacketizer::AudioPacketizer(const AudioPacketizerConfig& config)
    : m_config(config), m_sequence(config.firstSequence)
{
    m_config.channels = std::clamp<uint32_t>(m_config.channels, 1, kMaxRtpAudioChannels);
    // Any depth but 16 becomes 24, so the size from packetBytes() agrees with the bytes
    // packetize() writes per sample.
    m_config.depth = m_config.depth == 16 ? 16 : 24;
    m_config.packetSamples = std::max<uint32_t>(m_config.packetSamples, 1);
}

size_t AudioPacketizer::packetBytes() const
{
    return kRtpHeaderBytes + size_t(m_config.packetSamples) * m_config.channels * (m_config.depth / 8);
}

size_t AudioPacketizer::packetize(const float* samples, uint32_t rtpTimestamp, uint8_t* out, size_t capacity)
{
    const size_t bytes = packetBytes();
    // Too small a buffer returns 0 with nothing written and the sequence number unspent.
    if (capacity < bytes) return 0;
    // RTP version 2, without padding, extension or contributing sources; the mask on the next byte
    // keeps the marker bit clear.
    out[0] = 0x80;
    out[1] = m_config.payloadType & 0x7F;
    out[2] = uint8_t(m_sequence >> 8);
    out[3] = uint8_t(m_sequence);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = uint8_t(rtpTimestamp >> (24 - 8 * i));
        out[8 + i] = uint8_t(m_config.ssrc >> (24 - 8 * i));
    }
    uint8_t* p = out + kRtpHeaderBytes;
    const size_t count = size_t(m_config.packetSamples) * m_config.channels;
    for (size_t i = 0; i < count; ++i) {
        const int32_t v = audioSampleToInt(samples[i], m_config.depth);
        if (m_config.depth == 24) {
            *p++ = uint8_t(v >> 16);
            *p++ = uint8_t(v >> 8);
            *p++ = uint8_t(v);
        } else {
            *p++ = uint8_t(v >> 8);
            *p++ = uint8_t(v);
        }
    }
    // Wraps from 65535 to 0, as the 16-bit RTP field does.
    ++m_sequence;
    return bytes;
}

} // namespace net
