// Fuzz target: parseSdp on arbitrary texts. Either an error that begins with the file name, or a
// session whose every stream is within the limits a receiver relies on (geometry, depth, channels,
// packet time, paths).
#include "net/Sdp.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Reports the broken rule on stderr and aborts, which the fuzzer records as a crash together with
// the input; since it never returns, code after a check can rely on the rule it tested.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_sdp: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The view spans exactly size bytes, with no terminating NUL, and may be empty or contain
    // NULs.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const net::SdpResult r = net::parseSdp(text, "fuzz.sdp");
    if (const auto* e = std::get_if<net::SdpError>(&r)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (e->message.rfind("fuzz.sdp:", 0) != 0) {
            fail("error text does not start with the file name");
        }
        for (char c : e->message) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // UTF-8 text would fail here.
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("control character in the error text");
            }
        }
        return 0;
    }
    const net::SdpSession& s = std::get<net::SdpSession>(r);
    // Either kind of stream is enough: an audio-only session passes.
    if (s.streams.empty() && s.audioStreams.empty()) {
        fail("session without a stream");
    }
    for (const net::SdpAudioStream& a : s.audioStreams) {
        if (a.channels == 0 || a.channels > net::kMaxSdpAudioChannels || (a.depth != 16 && a.depth != 24) ||
            a.sampleRate != net::kSdpAudioRate || a.packetSamples == 0 ||
            a.packetSamples > net::kMaxSdpAudioPacketSamples) {
            fail("audio format not refused");
        }
        // RTP's payload type field has 7 bits, hence 127.
        if (a.port == 0 || a.payloadType > 127 || a.connection.address.empty()) {
            fail("audio transport incomplete");
        }
    }
    // The size test comes first so that a shorter list is never indexed. With two audio streams,
    // {0, 1} passes, while {0, 2} and {1, 1} fail.
    if (!s.audioDuplicatePaths.empty() &&
        (s.audioDuplicatePaths.size() != 2 || s.audioDuplicatePaths[0] >= s.audioStreams.size() ||
         s.audioDuplicatePaths[1] >= s.audioStreams.size() ||
         s.audioDuplicatePaths[0] == s.audioDuplicatePaths[1])) {
        fail("audio DUP group with bad indices");
    }
    if (!s.audioRefusal.empty() && s.audioRefusal.rfind("fuzz.sdp:", 0) != 0) {
        fail("audio refusal does not start with the file name");
    }
    for (const net::SdpStream& v : s.streams) {
        if (v.width == 0 || v.width > net::kMaxSdpDimension || v.height == 0 || v.height > net::kMaxSdpDimension) {
            fail("geometry out of range");
        }
        if ((v.depth != 8 && v.depth != 10) || v.sampling != "YCbCr-4:2:2" || v.clockRate != 90000) {
            fail("format not refused");
        }
        if (v.port == 0 || v.payloadType > 127 || v.connection.address.empty()) {
            fail("transport incomplete");
        }
        // A missing rate is allowed; a present one needs both terms non-zero, so neither it nor
        // its inverse divides by zero.
        if (v.frameRate && (v.frameRate->num == 0 || v.frameRate->den == 0)) {
            fail("zero frame rate");
        }
    }
    // These indices count within streams, separately from the audio ones.
    if (!s.duplicatePaths.empty() &&
        (s.duplicatePaths.size() != 2 || s.duplicatePaths[0] >= s.streams.size() ||
         s.duplicatePaths[1] >= s.streams.size() || s.duplicatePaths[0] == s.duplicatePaths[1])) {
        fail("DUP group with bad indices");
    }
    return 0;
}
