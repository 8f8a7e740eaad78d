// Rfc4175: RTP header parsing, the depacketiser (validate a whole packet, then write its row
// segments into the frame buffer) and the packetiser. Everything a packet says about lengths,
// lines and offsets is checked before the first byte is written.
#include "net/Rfc4175.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace net {

namespace {

inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

inline uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void putBe16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t loadLe32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline void storeLe32(uint8_t* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, 4);
}

// The four 10-bit samples of one pixel pair, in wire order.
struct Pair {
    uint32_t cb, y0, cr, y1;
};

template <uint32_t Depth>
inline Pair readPgroup(const uint8_t* b)
{
    if constexpr (Depth == 10) {
        return {(uint32_t(b[0]) << 2) | (b[1] >> 6), (uint32_t(b[1] & 0x3F) << 4) | (b[2] >> 4),
                (uint32_t(b[2] & 0x0F) << 6) | (b[3] >> 2), (uint32_t(b[3] & 0x03) << 8) | b[4]};
    } else {
        return {uint32_t(b[0]) << 2, uint32_t(b[1]) << 2, uint32_t(b[2]) << 2, uint32_t(b[3]) << 2};
    }
}

inline void writePgroup10(uint8_t* b, const Pair& p)
{
    b[0] = uint8_t(p.cb >> 2);
    b[1] = uint8_t(((p.cb & 0x03) << 6) | (p.y0 >> 4));
    b[2] = uint8_t(((p.y0 & 0x0F) << 4) | (p.cr >> 6));
    b[3] = uint8_t(((p.cr & 0x3F) << 2) | (p.y1 >> 8));
    b[4] = uint8_t(p.y1);
}

// One pixel pair into its v210 group (16 bytes, six pixels); k is the pair's place in the
// group. Pairs 0 and 2 share a word with pair 1, so the neighbour's fields are kept.
inline void storePair(uint8_t* group, uint32_t k, const Pair& p)
{
    uint8_t* w = group + 4 * k;
    switch (k) {
    case 0:
        storeLe32(w, p.cb | (p.y0 << 10) | (p.cr << 20));
        storeLe32(w + 4, (loadLe32(w + 4) & 0x3FFFFC00u) | p.y1);
        break;
    case 1: // words 1 and 2: Y1 | Cb2 Y2, then Cr2 Y3 | Cb4
        w = group + 4;
        storeLe32(w, (loadLe32(w) & 0x3FFu) | (p.cb << 10) | (p.y0 << 20));
        storeLe32(w + 4, (loadLe32(w + 4) & 0x3FF00000u) | p.cr | (p.y1 << 10));
        break;
    default: // words 2 and 3: Cb4, then Y4 Cr4 Y5
        w = group + 8;
        storeLe32(w, (loadLe32(w) & 0x000FFFFFu) | (p.cb << 20));
        storeLe32(w + 4, p.y0 | (p.cr << 10) | (p.y1 << 20));
        break;
    }
}

inline Pair loadPair(const uint8_t* group, uint32_t k)
{
    const uint32_t w0 = loadLe32(group), w1 = loadLe32(group + 4);
    const uint32_t w2 = loadLe32(group + 8), w3 = loadLe32(group + 12);
    switch (k) {
    case 0: return {w0 & 0x3FF, (w0 >> 10) & 0x3FF, (w0 >> 20) & 0x3FF, w1 & 0x3FF};
    case 1: return {(w1 >> 10) & 0x3FF, (w1 >> 20) & 0x3FF, w2 & 0x3FF, (w2 >> 10) & 0x3FF};
    default: return {(w2 >> 20) & 0x3FF, w3 & 0x3FF, (w3 >> 10) & 0x3FF, (w3 >> 20) & 0x3FF};
    }
}

// Three pgroups (six pixels) straight into one whole v210 group.
template <uint32_t Depth>
inline void storeGroup(uint8_t* group, const uint8_t* src)
{
    constexpr uint32_t pg = Depth == 10 ? kPgroupBytes10 : kPgroupBytes8;
    const Pair a = readPgroup<Depth>(src);
    const Pair b = readPgroup<Depth>(src + pg);
    const Pair c = readPgroup<Depth>(src + 2 * pg);
    storeLe32(group, a.cb | (a.y0 << 10) | (a.cr << 20));
    storeLe32(group + 4, a.y1 | (b.cb << 10) | (b.y0 << 20));
    storeLe32(group + 8, b.cr | (b.y1 << 10) | (c.cb << 20));
    storeLe32(group + 12, c.y0 | (c.cr << 10) | (c.y1 << 20));
}

// pairs pixel pairs from src into the line, starting at pixel x (even).
template <uint32_t Depth>
void storeRun(uint8_t* line, uint32_t x, uint32_t pairs, const uint8_t* src)
{
    constexpr uint32_t pg = Depth == 10 ? kPgroupBytes10 : kPgroupBytes8;
    const uint32_t end = x + 2 * pairs;
    while (x < end && x % 6 != 0) {
        storePair(line + x / 6 * 16, (x % 6) / 2, readPgroup<Depth>(src));
        x += 2;
        src += pg;
    }
    uint8_t* group = line + x / 6 * 16;
    for (; x + 6 <= end; x += 6, src += 3 * pg, group += 16) {
        storeGroup<Depth>(group, src);
    }
    for (; x < end; x += 2, src += pg) {
        storePair(line + x / 6 * 16, (x % 6) / 2, readPgroup<Depth>(src));
    }
}

} // namespace

bool parseRtpHeader(const uint8_t* packet, size_t len, RtpHeader& out)
{
    if (len < kRtpHeaderBytes || (packet[0] >> 6) != 2) {
        return false;
    }
    size_t offset = kRtpHeaderBytes + 4 * size_t(packet[0] & 0x0F);
    if (offset > len) {
        return false;
    }
    if (packet[0] & 0x10) {
        if (offset + 4 > len) {
            return false;
        }
        offset += 4 + 4 * size_t(be16(packet + offset + 2));
        if (offset > len) {
            return false;
        }
    }
    size_t end = len;
    if (packet[0] & 0x20) {
        const size_t padding = packet[len - 1];
        if (padding == 0 || padding > end - offset) {
            return false;
        }
        end -= padding;
    }
    out.marker = (packet[1] & 0x80) != 0;
    out.payloadType = packet[1] & 0x7F;
    out.sequence = be16(packet + 2);
    out.timestamp = be32(packet + 4);
    out.ssrc = be32(packet + 8);
    out.payloadOffset = offset;
    out.payloadBytes = end - offset;
    return true;
}

Rfc4175Depacketizer::Rfc4175Depacketizer(const DepacketizerConfig& config, FrameSink& sink)
    : m_config(config), m_sink(sink), m_pgroupBytes(config.depth == 8 ? kPgroupBytes8 : kPgroupBytes10),
      m_seen(kSequenceWindow / 64, 0), m_linePixels(config.height, 0)
{
}

PacketResult Rfc4175Depacketizer::drop(PacketResult why)
{
    switch (why) {
    case PacketResult::Malformed: ++m_stats.malformed; break;
    case PacketResult::WrongPayloadType: ++m_stats.wrongPayloadType; break;
    case PacketResult::WrongSsrc: ++m_stats.wrongSsrc; break;
    case PacketResult::Duplicate: ++m_stats.duplicates; break;
    case PacketResult::Late: ++m_stats.late; break;
    case PacketResult::Accepted: break;
    }
    return why;
}

PacketResult Rfc4175Depacketizer::push(const uint8_t* packet, size_t len, uint64_t nowNs, unsigned path)
{
    ++m_stats.packets;
    RtpHeader rtp;
    if (path >= kMaxPaths || !parseRtpHeader(packet, len, rtp)) {
        return drop(PacketResult::Malformed);
    }
    if (rtp.payloadType != m_config.payloadType) {
        return drop(PacketResult::WrongPayloadType);
    }
    PathState& ps = m_paths[path];
    const bool newSender = !ps.locked || rtp.ssrc != ps.ssrc;
    if (ps.locked && newSender && (nowNs < ps.lastNs || nowNs - ps.lastNs < m_config.ssrcTimeoutNs)) {
        return drop(PacketResult::WrongSsrc);
    }

    // The whole payload header is checked before anything changes: a packet is taken or not at all.
    const uint8_t* payload = packet + rtp.payloadOffset;
    const size_t payloadBytes = rtp.payloadBytes;
    if (payloadBytes < kExtendedSeqBytes + kSampleRowHeaderBytes) {
        return drop(PacketResult::Malformed);
    }
    const uint32_t evenWidth = (m_config.width + 1) & ~1u;
    size_t pos = kExtendedSeqBytes;
    size_t dataBytes = 0;
    bool secondField = false;
    for (;;) {
        if (pos + kSampleRowHeaderBytes > payloadBytes) {
            return drop(PacketResult::Malformed);
        }
        const uint8_t* h = payload + pos;
        const uint32_t length = be16(h);
        const uint32_t line = be16(h + 2) & 0x7FFF;
        const uint32_t offset = be16(h + 4) & 0x7FFF;
        pos += kSampleRowHeaderBytes;
        if (length % m_pgroupBytes != 0 || offset % 2 != 0 || line >= m_config.height ||
            offset + length / m_pgroupBytes * kPgroupPixels > evenWidth) {
            return drop(PacketResult::Malformed);
        }
        dataBytes += length;
        secondField = (h[2] & 0x80) != 0;
        if ((h[4] & 0x80) == 0) {
            break;
        }
    }
    if (pos + dataBytes > payloadBytes) {
        return drop(PacketResult::Malformed);
    }

    if (newSender) {
        if (ps.locked) {
            // A sender that went quiet and came back with a new SSRC starts afresh.
            ++m_stats.ssrcChanges;
            restartSequence();
        }
        ps.locked = true;
        ps.ssrc = rtp.ssrc;
    }
    ps.lastNs = nowNs;

    // 32-bit sequence number, unwrapped against the highest seen so far on either path. Some
    // senders leave the extended half at zero (GStreamer's rtpvrawpay does): the first wrap of the
    // RTP half that the extended half does not follow shows it, and from then on the RTP half is
    // unwrapped alone, as for any RTP stream.
    uint32_t seq32 = (uint32_t(be16(payload)) << 16) | rtp.sequence;
    if (m_haveSeq) {
        const int32_t delta16 = int16_t(uint16_t(rtp.sequence - uint16_t(m_highestSeq)));
        if (m_extendedSequence) {
            const int32_t delta = int32_t(seq32 - uint32_t(m_highestSeq));
            if (delta != delta16 && delta16 > -int32_t(kWrapEvidence) && delta16 < int32_t(kWrapEvidence) &&
                (uint16_t(m_highestSeq) >= 0x10000 - kWrapEvidence || rtp.sequence < kWrapEvidence)) {
                m_extendedSequence = false;
            }
        }
        if (!m_extendedSequence) {
            seq32 = uint32_t(m_highestSeq) + uint32_t(delta16);
        }
        const int32_t delta = int32_t(seq32 - uint32_t(m_highestSeq));
        if (delta >= int32_t(kSequenceWindow) || delta <= -int32_t(kSequenceWindow)) {
            ++m_stats.sequenceResets;
            restartSequence();
        }
    }
    uint64_t seq;
    if (!m_haveSeq) {
        // Start high enough above zero that reordering below the first packet never wraps.
        seq = (uint64_t(1) << 32) + seq32;
        m_haveSeq = true;
        m_highestSeq = seq;
        std::fill(m_seen.begin(), m_seen.end(), 0);
    } else {
        seq = uint64_t(int64_t(m_highestSeq) + int32_t(seq32 - uint32_t(m_highestSeq)));
    }
    countOnPath(ps, path, seq);
    // A marker held back for the other path: closed once that path too has reached it (its copy of
    // the marker is about to be dropped as a duplicate).
    if (m_open && m_markerPending && !pathBehind(path, m_markerSeq) && !otherPathBehind(path, m_markerSeq)) {
        closeFrame(m_markerSeq, true);
    }

    if (seq > m_highestSeq) {
        forgetSeen(m_highestSeq + 1, seq);
        m_highestSeq = seq;
    } else if (m_seen[(seq / 64) % m_seen.size()] & (uint64_t(1) << (seq % 64))) {
        return drop(PacketResult::Duplicate);
    }
    m_seen[(seq / 64) % m_seen.size()] |= uint64_t(1) << (seq % 64);

    if (m_open && rtp.timestamp != m_timestamp) {
        if (seq < m_minSeq) {
            return drop(PacketResult::Late);
        }
        if (seq < m_maxSeq) {
            // Another timestamp in the middle of this frame's numbers: no sender does that.
            return drop(PacketResult::Malformed);
        }
        if (m_markerPending) {
            // The other path fell behind by more than the rest of the frame: what it still brings
            // of this one comes too late.
            closeFrame(m_markerSeq, true);
        } else {
            // The marker was lost: everything up to this packet belonged to the frame being closed.
            closeFrame(seq - 1, false);
        }
    }
    if (!m_open) {
        if (m_haveNext && seq < m_nextSeq) {
            return drop(PacketResult::Late);
        }
        openFrame(rtp.timestamp, seq);
    }

    ++m_stats.accepted;
    ++m_received;
    if (seq >= m_base) {
        ++m_inRange;
    } else if (!m_baseKnown) {
        m_base = seq;
        ++m_inRange;
    }
    m_minSeq = std::min(m_minSeq, seq);
    m_maxSeq = std::max(m_maxSeq, seq);
    m_secondField = secondField;
    writeSegments(payload + kExtendedSeqBytes, payload + pos);
    if (rtp.marker) {
        if (otherPathBehind(path, seq)) {
            // The other path of a pair is still bringing this frame: what this path lost may yet
            // come from there, so the frame stays open until that path reaches the marker too.
            m_markerPending = true;
            m_markerSeq = seq;
        } else {
            closeFrame(m_maxSeq, true);
        }
    }
    return PacketResult::Accepted;
}

void Rfc4175Depacketizer::countOnPath(PathState& p, unsigned path, uint64_t seq)
{
    ++m_stats.pathReceived[path];
    if (!p.haveSeq) {
        p.haveSeq = true;
        p.firstSeq = p.highestSeq = seq;
        p.received = 0;
    }
    p.firstSeq = std::min(p.firstSeq, seq);
    p.highestSeq = std::max(p.highestSeq, seq);
    ++p.received;
    const uint64_t expected = p.highestSeq - p.firstSeq + 1;
    m_stats.pathLost[path] = p.lostBefore + (expected > p.received ? expected - p.received : 0);
}

void Rfc4175Depacketizer::forgetSeen(uint64_t from, uint64_t to)
{
    // Bit by bit up to a word boundary, then whole words: a long jump costs at most the bitmap.
    const size_t words = m_seen.size();
    if (to - from >= uint64_t(words) * 64) {
        std::fill(m_seen.begin(), m_seen.end(), 0);
        return;
    }
    uint64_t s = from;
    for (; s < to && s % 64 != 0; ++s) {
        m_seen[(s / 64) % words] &= ~(uint64_t(1) << (s % 64));
    }
    for (; s + 64 <= to; s += 64) {
        m_seen[(s / 64) % words] = 0;
    }
    for (; s < to; ++s) {
        m_seen[(s / 64) % words] &= ~(uint64_t(1) << (s % 64));
    }
}

void Rfc4175Depacketizer::restartSequence()
{
    if (m_open) {
        closeFrame(m_maxSeq, false);
    }
    m_haveSeq = false;
    m_haveNext = false;
    m_haveTimestamp = false;
    m_extendedSequence = true; // a restarted sender may be another one
    for (unsigned i = 0; i < kMaxPaths; ++i) {
        PathState& p = m_paths[i];
        p.lostBefore = m_stats.pathLost[i];
        p.haveSeq = false;
    }
}

void Rfc4175Depacketizer::openFrame(uint32_t timestamp, uint64_t seq)
{
    if (m_haveTimestamp && int32_t(timestamp - m_timestamp) < 0) {
        ++m_stats.timestampsBackwards;
    }
    m_haveTimestamp = true;
    m_open = true;
    m_timestamp = timestamp;
    m_minSeq = m_maxSeq = seq;
    m_baseKnown = m_haveNext;
    m_base = m_haveNext ? m_nextSeq : seq;
    m_received = 0;
    m_inRange = 0;
    m_secondField = false;
    std::fill(m_linePixels.begin(), m_linePixels.end(), 0);
    const FrameTarget target = m_sink.beginFrame(timestamp);
    if (target.v210 != nullptr && target.lineStride >= v210LineBytes(m_config.width)) {
        m_frame = target.v210;
        m_stride = target.lineStride;
    } else {
        m_frame = nullptr;
        m_stride = 0;
        ++m_stats.framesWithoutBuffer;
    }
}

void Rfc4175Depacketizer::closeFrame(uint64_t lastSeq, bool marker)
{
    const uint64_t expected = lastSeq >= m_base ? lastSeq - m_base + 1 : 0;
    const uint64_t lost = expected > m_inRange ? expected - m_inRange : 0;
    FrameDone done;
    done.rtpTimestamp = m_timestamp;
    done.packetsReceived = m_received;
    done.packetsLost = uint32_t(std::min<uint64_t>(lost, UINT32_MAX));
    done.width = m_config.width;
    done.markerSeen = marker;
    done.secondField = m_secondField;
    done.written = m_frame != nullptr;
    done.linePixels = m_linePixels;
    for (uint32_t px : m_linePixels) {
        done.linesComplete += px >= m_config.width ? 1 : 0;
    }
    m_open = false;
    m_frame = nullptr;
    m_markerPending = false;
    m_haveNext = true;
    m_nextSeq = lastSeq + 1;
    ++m_stats.frames;
    m_stats.packetsLost += done.packetsLost;
    m_stats.framesWithLoss += done.packetsLost > 0 ? 1 : 0;
    m_sink.endFrame(done);
}

void Rfc4175Depacketizer::flush()
{
    if (m_open) {
        closeFrame(m_markerPending ? m_markerSeq : m_maxSeq, m_markerPending);
    }
}

bool Rfc4175Depacketizer::pathBehind(unsigned path, uint64_t seq) const
{
    // Behind: the path has brought packets of the open frame but not yet the one at seq. A path
    // that brought nothing of it (a link that is down) holds nothing back.
    const PathState& p = m_paths[path];
    return p.haveSeq && p.highestSeq >= m_minSeq && p.highestSeq < seq;
}

bool Rfc4175Depacketizer::otherPathBehind(unsigned path, uint64_t seq) const
{
    for (unsigned other = 0; other < kMaxPaths; ++other) {
        if (other != path && pathBehind(other, seq)) return true;
    }
    return false;
}

void Rfc4175Depacketizer::reset()
{
    m_open = false;
    m_frame = nullptr;
    m_markerPending = false;
    m_haveSeq = false;
    m_haveNext = false;
    m_haveTimestamp = false;
    m_extendedSequence = true; // a restarted sender may be another one
    m_paths = {};
    m_stats = {};
}

void Rfc4175Depacketizer::writeSegments(const uint8_t* headers, const uint8_t* data)
{
    for (const uint8_t* h = headers;; h += kSampleRowHeaderBytes) {
        const uint32_t length = be16(h);
        const uint32_t line = be16(h + 2) & 0x7FFF;
        const uint32_t offset = be16(h + 4) & 0x7FFF;
        const uint32_t pairs = length / m_pgroupBytes;
        if (m_frame != nullptr && pairs > 0) {
            uint8_t* dst = m_frame + size_t(line) * m_stride;
            if (m_pgroupBytes == kPgroupBytes10) {
                storeRun<10>(dst, offset, pairs, data);
            } else {
                storeRun<8>(dst, offset, pairs, data);
            }
        }
        uint32_t& px = m_linePixels[line];
        px = std::min(px + pairs * kPgroupPixels, m_config.width);
        data += length;
        if ((h[4] & 0x80) == 0) {
            break;
        }
    }
}

Rfc4175Packetizer::Rfc4175Packetizer(const PacketizerConfig& config)
    : m_config(config), m_evenWidth((config.width + 1) & ~1u), m_sequence(config.firstSequence)
{
    constexpr size_t smallest = kRtpHeaderBytes + kExtendedSeqBytes + kSampleRowHeaderBytes + kPgroupBytes10;
    m_config.maxPacketBytes = std::clamp<size_t>(m_config.maxPacketBytes, smallest, 65507);
}

size_t Rfc4175Packetizer::plan(uint32_t& line, uint32_t& offset)
{
    m_plan.clear();
    size_t room = m_config.maxPacketBytes - kRtpHeaderBytes - kExtendedSeqBytes;
    while (line < m_config.height && room >= kSampleRowHeaderBytes + kPgroupBytes10) {
        room -= kSampleRowHeaderBytes;
        // The length field is 16 bits: a segment of a very wide line stops at a whole pgroup below it.
        const uint32_t fit = uint32_t(std::min<size_t>(room, 65535) / kPgroupBytes10);
        const uint32_t pairs = std::min((m_evenWidth - offset) / kPgroupPixels, fit);
        m_plan.push_back({line, offset, pairs});
        room -= size_t(pairs) * kPgroupBytes10;
        offset += pairs * kPgroupPixels;
        if (offset < m_evenWidth) {
            break;
        }
        ++line;
        offset = 0;
    }
    return m_plan.size();
}

void Rfc4175Packetizer::beginFrame(const uint8_t* v210, uint32_t lineStride, uint32_t rtpTimestamp)
{
    m_frame = v210;
    m_stride = lineStride;
    m_timestamp = rtpTimestamp;
    m_line = 0;
    m_offset = 0;
}

size_t Rfc4175Packetizer::nextPacket(uint8_t* out, size_t capacity)
{
    if (m_frame == nullptr || m_line >= m_config.height || m_evenWidth == 0 ||
        capacity < m_config.maxPacketBytes) {
        return 0;
    }
    const size_t segments = plan(m_line, m_offset);
    const bool last = m_line >= m_config.height;
    out[0] = 0x80;
    out[1] = uint8_t((last ? 0x80 : 0) | (m_config.payloadType & 0x7F));
    putBe16(out + 2, m_sequence & 0xFFFF);
    putBe32(out + 4, m_timestamp);
    putBe32(out + 8, m_config.ssrc);
    putBe16(out + 12, m_sequence >> 16);
    ++m_sequence;
    uint8_t* h = out + kRtpHeaderBytes + kExtendedSeqBytes;
    uint8_t* data = h + segments * kSampleRowHeaderBytes;
    for (size_t i = 0; i < segments; ++i, h += kSampleRowHeaderBytes) {
        const Planned& s = m_plan[i];
        putBe16(h, s.pairs * kPgroupBytes10);
        putBe16(h + 2, s.line & 0x7FFF);
        putBe16(h + 4, (s.offset & 0x7FFF) | (i + 1 < segments ? 0x8000 : 0));
        const uint8_t* line = m_frame + size_t(s.line) * m_stride;
        for (uint32_t x = s.offset; x < s.offset + 2 * s.pairs; x += 2, data += kPgroupBytes10) {
            writePgroup10(data, loadPair(line + x / 6 * 16, (x % 6) / 2));
        }
    }
    return size_t(data - out);
}

void Rfc4175Packetizer::packetizeFrame(const uint8_t* v210, uint32_t lineStride, uint32_t rtpTimestamp,
                                       const std::function<void(const uint8_t*, size_t)>& emit)
{
    std::vector<uint8_t> packet(m_config.maxPacketBytes);
    beginFrame(v210, lineStride, rtpTimestamp);
    while (const size_t n = nextPacket(packet.data(), packet.size())) {
        emit(packet.data(), n);
    }
}

uint32_t Rfc4175Packetizer::packetsPerFrame() const
{
    if (m_evenWidth == 0) {
        return 0;
    }
    Rfc4175Packetizer probe(m_config);
    uint32_t line = 0, offset = 0, count = 0;
    while (line < m_config.height) {
        probe.plan(line, offset);
        ++count;
    }
    return count;
}

} // namespace net
