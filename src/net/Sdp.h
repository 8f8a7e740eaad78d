// Sdp: the session description of uncompressed video and audio over RTP (RFC 4566 with the
// ST 2110-20 format parameters, and ST 2110-30 / AES67 linear audio), read from a file and written
// for our own sender. Only what a receiver needs is kept; unknown attributes are skipped. Every error names the file and, where
// one field is at fault, its 1-based line: "cam1.sdp:7: fmtp lacks width".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace net {

// The largest SDP file loadSdpFile reads; a session description is a few hundred bytes.
inline constexpr size_t kMaxSdpFileBytes = 65536;
// Each side of the picture is 1..8192, which keeps a frame within 8192 x 8192 (168 MB of v210).
inline constexpr uint32_t kMaxSdpDimension = 8192;

// o=<username> <sess-id> <sess-version> <nettype> <addrtype> <address>: the flow id is derived
// from it, so every word is kept as written.
struct SdpOrigin {
    std::string username;
    std::string sessionId;
    std::string sessionVersion;
    std::string netType;
    std::string addrType;
    std::string address;
};

// c=IN IP4 <addr>[/ttl[/count]] or c=IN IP6 <addr>[/count].
struct SdpConnection {
    bool ipv6 = false;
    std::string address;   // without the /ttl and /count suffixes
    bool multicast = false; // 224.0.0.0/4 or ff00::/8
    uint32_t ttl = 0;       // 0 when not given (IPv6 never has one)
    uint32_t count = 1;     // number of consecutive groups, 1 when not given
    uint32_t lineNumber = 0;
};

// a=source-filter: incl IN IP4 <dest> <src...> (source-specific multicast); excl lists the
// senders to refuse instead.
struct SdpSourceFilter {
    bool exclude = false;
    bool ipv6 = false;
    std::string destination; // the group the filter applies to, or "*"
    std::vector<std::string> sources;
};

// A rate as a fraction: 50/1, 30000/1001.
struct SdpFrameRate {
    uint32_t num = 0;
    uint32_t den = 1;
    double value() const { return den ? double(num) / den : 0.0; }
    bool operator==(const SdpFrameRate&) const = default;
};

// One m=video section.
struct SdpStream {
    uint32_t lineNumber = 0; // of the m= line
    std::string mid;         // a=mid, empty when absent
    uint16_t port = 0;
    uint8_t payloadType = 0;
    SdpConnection connection; // media level, else the session's
    std::optional<SdpSourceFilter> sourceFilter;
    uint32_t clockRate = 90000;
    std::string sampling; // always "YCbCr-4:2:2" in a parsed stream
    uint32_t depth = 0;   // 10 or 8
    uint32_t width = 0;
    uint32_t height = 0;
    std::optional<SdpFrameRate> frameRate; // unset when the file gives none: measure it instead
    std::string colorimetry;               // as written (BT709, BT2020, BT709-2, ...), may be empty
    std::string packingMode;               // PM: 2110GPM, 2110BPM or empty
    std::string transmitPattern;           // TP: 2110TPN, 2110TPNL, 2110TPW or empty
    std::string ssn;                       // SSN as written, may be empty
    bool interlaced = false;               // fmtp interlace; the receiver decides whether it copes
    bool segmented = false;                // fmtp segmented (PsF)
};

// Audio as ST 2110-30 carries it: 48 kHz linear PCM, 1..16 channels (what an audio flow holds).
inline constexpr uint32_t kSdpAudioRate = 48000;
inline constexpr uint32_t kMaxSdpAudioChannels = 16;
// Packet times of 1/48 ms (one sample) to 10 ms (480 samples) are taken, 1 ms and 125 us above all.
inline constexpr uint32_t kMaxSdpAudioPacketSamples = 480;

// One m=audio section with an a=rtpmap L24/48000/N or L16/48000/N.
struct SdpAudioStream {
    uint32_t lineNumber = 0; // of the m= line
    std::string mid;
    uint16_t port = 0;
    uint8_t payloadType = 0;
    SdpConnection connection;
    std::optional<SdpSourceFilter> sourceFilter;
    uint32_t sampleRate = kSdpAudioRate;
    uint32_t depth = 24;         // bits per sample: 24 (L24) or 16 (L16)
    uint32_t channels = 1;       // 1 when the rtpmap names none
    uint32_t packetSamples = 48; // samples per packet per channel: a=framecount, else a=ptime, else 1 ms
    std::string channelOrder;    // fmtp channel-order as written ("SMPTE2110.(ST)"), may be empty
};

struct SdpSession {
    SdpOrigin origin;
    std::string name; // s=
    std::vector<SdpStream> streams;
    // a=group:DUP mid mid: the indices into streams of the two paths of one ST 2022-7 pair, or
    // empty. Only the first DUP group of video sections is used.
    std::vector<size_t> duplicatePaths;
    // The audio sections taken, and the first DUP group of two of them.
    std::vector<SdpAudioStream> audioStreams;
    std::vector<size_t> audioDuplicatePaths;
    // Why the first m=audio section that was not taken was refused ("FILE:LINE: text"), empty when
    // none was: a video receiver goes on without it, an audio receiver reports it.
    std::string audioRefusal;
};

struct SdpError {
    std::string message; // "FILE:LINE: text" or "FILE: text"
};

using SdpResult = std::variant<SdpSession, SdpError>;

// Parses an SDP text; fileName is only used in error messages. Lines end in CRLF or LF.
SdpResult parseSdp(std::string_view text, std::string_view fileName);
// Reads and parses a file of at most kMaxSdpFileBytes; errors are "PATH: <strerror>" or
// "PATH: larger than 65536 bytes".
SdpResult loadSdpFile(const std::string& path);

// The audio section our sender announces beside its video, on the video's destination(s).
struct SdpAudioDescription {
    uint16_t port = 5006;
    std::optional<uint16_t> secondaryPort; // the second path's port when the video has two paths
    uint8_t payloadType = 97;
    uint32_t channels = 2;
    uint32_t depth = 24;         // 24 or 16
    uint32_t packetSamples = 48; // 48 (1 ms) or 6 (125 us)
};

// What our sender announces: one stream, or two paths of a DUP group when secondary is set.
struct SdpPath {
    std::string destination; // IPv4 or IPv6 address, unicast or multicast
    uint16_t port = 5004;
    std::string source;      // the sender's address: o= and, for multicast, a=source-filter
    uint32_t ttl = 64;       // IPv4 multicast only
};

struct SdpStreamDescription {
    std::string sessionName = "Gridlume";
    std::string username = "-";
    uint64_t sessionId = 0;
    uint64_t sessionVersion = 0;
    SdpPath primary;
    std::optional<SdpPath> secondary;
    uint8_t payloadType = 96;
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t depth = 10;
    SdpFrameRate frameRate{50, 1};
    std::string colorimetry = "BT709";
    std::string transmitPattern = "2110TPN";
    std::optional<SdpAudioDescription> audio; // an m=audio section (two with secondary) after the video
};

// A complete ST 2110-20 SDP (CRLF line ends), with its ST 2110-30 audio when described, that
// parseSdp reads back to the same values.
std::string writeSdp(const SdpStreamDescription& description);

} // namespace net
