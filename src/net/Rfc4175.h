// Rfc4175: uncompressed 4:2:2 video over RTP (RFC 4175, as ST 2110-20 uses it) to and from v210
// lines. The depacketiser writes each packet's pixels straight into the frame buffer its sink
// hands out, so no frame is ever copied; the packetiser cuts a v210 frame into packets for our
// sender and the tests. No sockets here: the caller feeds datagrams and owns the clock.
//
//   struct Sink : net::FrameSink {
//       net::FrameTarget beginFrame(uint32_t ts) override { return {grain, stride}; }
//       void endFrame(const net::FrameDone& f) override { /* fill lines !f.lineComplete(y) */ }
//   };
//   net::Rfc4175Depacketizer depay({.width = 1920, .height = 1080, .payloadType = 96}, sink);
//   for (each datagram) depay.push(data, len, nowNs, path);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace net {

inline constexpr size_t kRtpHeaderBytes = 12;
inline constexpr size_t kExtendedSeqBytes = 2;   // high 16 bits of the 32-bit sequence number
inline constexpr size_t kSampleRowHeaderBytes = 6; // length 16, F + line 15, C + offset 15
inline constexpr uint32_t kRtpVideoClockRate = 90000;
inline constexpr uint32_t kPgroupPixels = 2;     // 4:2:2: Cb Y0 Cr Y1
inline constexpr uint32_t kPgroupBytes10 = 5;    // 40 bits, big-endian, MSB first
inline constexpr uint32_t kPgroupBytes8 = 4;
inline constexpr size_t kDefaultMaxPacketBytes = 1220; // RTP header included, like rtpvrawpay mtu=1220

// Bytes of one v210 line of width pixels without stride padding (16 bytes per 6 pixels).
inline constexpr uint32_t v210LineBytes(uint32_t width) { return (width + 5) / 6 * 16; }

// The fixed RTP header and where the payload lies after CSRCs, extension and padding.
struct RtpHeader {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t payloadOffset = 0;
    size_t payloadBytes = 0;
};

// Parses version 2 RTP; false when the datagram is shorter than its header, CSRC list, extension
// or padding say, or not version 2.
bool parseRtpHeader(const uint8_t* packet, size_t len, RtpHeader& out);

// Where the depacketiser writes a frame: height lines of lineStride bytes each, stride at least
// v210LineBytes(width). A null pointer drops the frame's pixels (its packets are still counted).
struct FrameTarget {
    uint8_t* v210 = nullptr;
    uint32_t lineStride = 0;
};

// The account of one finished frame, handed to FrameSink::endFrame. linePixels is valid only
// during the call.
struct FrameDone {
    uint32_t rtpTimestamp = 0;
    uint32_t packetsReceived = 0;
    uint32_t packetsLost = 0;  // gaps in the merged sequence, a lost tail included
    uint32_t linesComplete = 0;
    uint32_t width = 0;
    bool markerSeen = false;   // false: closed by the next timestamp or by flush()
    bool secondField = false;  // the F bit of the last row header seen
    bool written = false;      // false when the sink gave no buffer
    std::span<const uint32_t> linePixels; // pixels received per line (capped at the width)
    bool lineComplete(uint32_t y) const { return y < linePixels.size() && linePixels[y] >= width; }
};

// The caller's side of a frame: a buffer when the first packet of a timestamp arrives, the
// account when the frame ends. Called on the thread that calls push().
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual FrameTarget beginFrame(uint32_t rtpTimestamp) = 0;
    virtual void endFrame(const FrameDone& frame) = 0;
};

struct DepacketizerConfig {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 10; // 10 or 8
    uint8_t payloadType = 96;
    // A packet with another SSRC is a restarted sender only when its path has been silent this long.
    uint64_t ssrcTimeoutNs = 1'000'000'000;
};

enum class PacketResult {
    Accepted,
    Malformed,        // short, not RTP v2, or a row header outside the packet or the frame
    WrongPayloadType,
    WrongSsrc,
    Duplicate,        // this sequence number already arrived (on either path)
    Late,             // belongs to a frame already closed
};

// Running totals since construction or reset().
struct DepacketizerStats {
    uint64_t packets = 0; // every push
    uint64_t accepted = 0;
    uint64_t malformed = 0;
    uint64_t wrongPayloadType = 0;
    uint64_t wrongSsrc = 0;
    uint64_t duplicates = 0;
    uint64_t late = 0;
    uint64_t ssrcChanges = 0;        // restarted senders taken after a silence
    uint64_t timestampsBackwards = 0;
    uint64_t sequenceResets = 0;     // jumps too far to count as loss: the stream is picked up afresh
    uint64_t frames = 0;
    uint64_t framesWithLoss = 0;
    uint64_t packetsLost = 0;        // sum of FrameDone::packetsLost
    uint64_t framesWithoutBuffer = 0;
    // Per path (ST 2022-7): packets that arrived on it and gaps in its own sequence.
    std::array<uint64_t, 2> pathReceived{};
    std::array<uint64_t, 2> pathLost{};
};

// One stream, from one or two paths (ST 2022-7: a sequence number taken from one path is a
// duplicate on the other, so a packet is lost only when both paths lost it).
class Rfc4175Depacketizer {
public:
    static constexpr uint32_t kMaxPaths = 2;
    // Sequence numbers this far apart (either way) restart the count instead of counting loss;
    // also the reorder and path-skew window.
    static constexpr uint32_t kSequenceWindow = 65536;
    // How close to a wrap of the RTP half a packet must lie for a mismatch of the extended half to
    // show a sender that does not fill it in.
    static constexpr uint32_t kWrapEvidence = 1024;

    Rfc4175Depacketizer(const DepacketizerConfig& config, FrameSink& sink);

    // One datagram from path 0 or 1, received at nowNs (any monotonic clock).
    PacketResult push(const uint8_t* packet, size_t len, uint64_t nowNs, unsigned path = 0);
    // Closes the frame being filled, if any (end of stream, shutdown, a long silence).
    void flush();
    // Forgets the stream (SSRC, sequence, open frame without calling endFrame) and the totals.
    void reset();

    const DepacketizerStats& stats() const { return m_stats; }
    const DepacketizerConfig& config() const { return m_config; }

private:
    struct PathState {
        bool locked = false;
        uint32_t ssrc = 0;
        uint64_t lastNs = 0;
        bool haveSeq = false;
        uint64_t firstSeq = 0;
        uint64_t highestSeq = 0;
        uint64_t received = 0;   // since haveSeq was set
        uint64_t lostBefore = 0; // from earlier runs of the sequence
    };

    PacketResult drop(PacketResult why);
    void openFrame(uint32_t timestamp, uint64_t seq);
    void closeFrame(uint64_t lastSeq, bool marker);
    void restartSequence();
    void forgetSeen(uint64_t from, uint64_t to); // clears [from, to)
    void countOnPath(PathState& p, unsigned path, uint64_t seq);
    bool pathBehind(unsigned path, uint64_t seq) const;      // brought some of the open frame, not seq yet
    bool otherPathBehind(unsigned path, uint64_t seq) const; // another path than path is behind
    void writeSegments(const uint8_t* headers, const uint8_t* data);

    DepacketizerConfig m_config;
    FrameSink& m_sink;
    uint32_t m_pgroupBytes;
    DepacketizerStats m_stats;
    std::array<PathState, kMaxPaths> m_paths{};

    // Merged sequence: the highest unwrapped number and a bitmap of the window below it.
    bool m_haveSeq = false;
    uint64_t m_highestSeq = 0;
    bool m_extendedSequence = true; // false once the sender is seen to leave the extended half alone
    std::vector<uint64_t> m_seen;

    // Where the next frame's packets start when the last one ended cleanly.
    bool m_haveNext = false;
    uint64_t m_nextSeq = 0;

    // The frame being filled, or the last one when none is open.
    bool m_open = false;
    bool m_haveTimestamp = false;
    uint32_t m_timestamp = 0;
    uint8_t* m_frame = nullptr;
    uint32_t m_stride = 0;
    uint64_t m_minSeq = 0;
    uint64_t m_maxSeq = 0;
    uint64_t m_base = 0;      // first sequence number of this frame
    bool m_baseKnown = false; // false for the first frame of a run: its start is the lowest seen
    uint32_t m_received = 0;
    uint32_t m_inRange = 0;   // received at or after m_base
    bool m_secondField = false;
    // The marker came on one path while the other was still bringing the frame: held until it
    // reaches the marker too, the next frame begins, or flush().
    bool m_markerPending = false;
    uint64_t m_markerSeq = 0;
    std::vector<uint32_t> m_linePixels;
};

struct PacketizerConfig {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t payloadType = 96;
    uint32_t ssrc = 0;
    uint32_t firstSequence = 0; // 32-bit: low half in the RTP header, high half in the payload
    size_t maxPacketBytes = kDefaultMaxPacketBytes; // whole RTP packet; at least 12 + 2 + 6 + 5
};

// Cuts 10-bit 4:2:2 v210 frames into RFC 4175 packets: as many row segments per packet as fit,
// the continuation bit between them, the marker on the last packet of a frame. The sequence
// number carries on from frame to frame.
class Rfc4175Packetizer {
public:
    explicit Rfc4175Packetizer(const PacketizerConfig& config);

    // Starts a frame; v210 must stay valid until nextPacket returns 0.
    void beginFrame(const uint8_t* v210, uint32_t lineStride, uint32_t rtpTimestamp);
    // Writes the next packet of the frame to out (capacity >= maxPacketBytes()) and returns its
    // length, or 0 when the frame is done.
    size_t nextPacket(uint8_t* out, size_t capacity);
    // All packets of one frame through emit, in order.
    void packetizeFrame(const uint8_t* v210, uint32_t lineStride, uint32_t rtpTimestamp,
                        const std::function<void(const uint8_t*, size_t)>& emit);

    size_t maxPacketBytes() const { return m_config.maxPacketBytes; }
    uint32_t packetsPerFrame() const; // what one frame takes at this geometry and packet size
    uint32_t nextSequence() const { return m_sequence; }

private:
    struct Planned {
        uint32_t line;
        uint32_t offset;
        uint32_t pairs;
    };
    // Cuts the next packet's segments from (line, offset) on; returns how many, in m_plan.
    size_t plan(uint32_t& line, uint32_t& offset);

    PacketizerConfig m_config;
    uint32_t m_evenWidth;
    uint32_t m_sequence;
    std::vector<Planned> m_plan;
    const uint8_t* m_frame = nullptr;
    uint32_t m_stride = 0;
    uint32_t m_timestamp = 0;
    uint32_t m_line = 0;   // next pixel to send
    uint32_t m_offset = 0;
};

} // namespace net
