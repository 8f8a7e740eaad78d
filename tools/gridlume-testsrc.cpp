// gridlume-testsrc: publishes one v210 test flow (75% bars, optionally with a moving block, or plain
// black) into an mxl domain, one grain whenever one falls due, until its time is up or SIGINT/SIGTERM arrives.
// With --rtp it sends the same frames as an uncompressed video RTP stream (RFC 4175, 10-bit 4:2:2),
// paced over each frame period, instead of or besides the domain, and can write the SDP that
// describes the stream.
//
// With --audio it also publishes an audio flow grouped with the video flow: a tone, an ident (each
// channel beeps its own number of times), silence or a clipping tone, on every channel.
//
// Cheap enough to run many at once: the bar line is encoded once, and since the ring slots keep
// their bytes, a slot is painted in full only the first time it is used; afterwards only the block
// of the motion pattern is redrawn.
#include "mxl/mxl.h"
#include "net/AudioRtp.h"
#include "net/RtpSender.h"
#include "net/Sdp.h"
#include "net/UdpSender.h"
#include "v210/V210Encode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// This is the type a signal handler may write portably. The handler does nothing but set it, and
// the publishing loop tests it once per pass, so cleanup runs in normal code.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

constexpr const char* Usage =
    "usage: gridlume-testsrc --domain DIR --flow UUID [--size WxH] [--rate N/D] [--name TEXT]\n"
    "                        [--pattern bars|motion|stripes|black] [--seconds S] [--grains N]\n"
    "                        [--picture-aspect 4:3|16:9]\n"
    "       gridlume-testsrc --rtp ADDR:PORT [--sdp-out FILE] [--mtu BYTES] [--ttl N] [--interface NAME]\n"
    "                        [--domain DIR --flow UUID] [--size WxH] [--rate N/D] ...\n"
    "       gridlume-testsrc --domain DIR --flow UUID --audio CHANNELS [--audio-flow UUID] [--tone HZ]\n"
    "                        [--level DBFS] [--audio-pattern tone|ident|silence|clip] ...\n"
    "       gridlume-testsrc --rtp ADDR:PORT --audio CHANNELS [--ptime 1|0.125] [--audio-port PORT] ...\n"
    "Publishes a v210 test flow into an mxl domain until SIGINT/SIGTERM or S seconds have passed.\n"
    "With --rtp, sends it as RTP (RFC 4175, 10-bit 4:2:2, payload type 96) to ADDR:PORT (IPv4, or\n"
    "[IPv6]:PORT; unicast or multicast), instead of or besides the domain; --sdp-out writes its SDP.\n"
    "Defaults: --size 1920x1080 --rate 50/1 --pattern bars --grains 3 (grains the flow keeps)\n"
    "          --mtu 1220 (bytes of RTP packet, 1200 of payload) --ttl 1 for a group, else the system's.\n"
    "With --audio, also publishes CHANNELS (1-16) of 48 kHz audio grouped with the video flow, under\n"
    "--audio-flow (default: the video flow's id with each digit of its last group complemented).\n"
    "Audio defaults: --tone 1000 --level -18 --audio-pattern tone (ident: channel N beeps N times).\n"
    "With --rtp and --audio, also sends the sound as ST 2110-30 (L24, payload type 97) to the video's\n"
    "address on --audio-port (default: the video's port + 2), in packets of --ptime milliseconds\n"
    "(default 1); --sdp-out then describes both.\n";

// Stripes: vertical white and black stripes two pixels wide (a 4-pixel period), the finest detail a
// scaled picture must neither alias nor lose. Black: video black in every pixel.
enum class Pattern { Bars, Motion, Stripes, Black };

// Ident: every channel beeps its own number of times in each four-second cycle, so a swapped pair
// or a wrong channel order shows. Clip: the tone driven 6 dB past full scale and clipped (whatever
// --level says).
enum class AudioPattern { Tone, Ident, Silence, Clip };

struct Options {
    std::string domain;
    std::string flowId;
    uint32_t width = 1920;
    uint32_t height = 1080;
    mxlRational rate{50, 1};
    std::string name = "Test source";
    Pattern pattern = Pattern::Bars;
    double seconds = 0; // 0: until a signal
    uint32_t grains = 3;
    std::string pictureAspect; // empty: the definition names none
    std::optional<net::UdpEndpoint> rtp;
    std::string rtpText;
    std::string sdpOut;
    uint32_t mtu = uint32_t(net::kDefaultMaxPacketBytes);
    int ttl = 0; // 0: the system's default
    std::string interface;
    std::string rtpOnlyOption; // the first option given that means nothing without --rtp
    uint32_t audioChannels = 0; // 0: no audio flow
    std::string audioFlowId;
    uint32_t toneHz = 1000;
    double levelDbfs = -18.0;
    AudioPattern audioPattern = AudioPattern::Tone;
    std::string audioOnlyOption; // the first option given that means nothing without --audio
    uint32_t packetSamples = 48;        // --ptime 1: 48 samples, 0.125: 6
    std::optional<uint16_t> audioPort;  // unset: the video's port + 2
};

// The smallest packet that carries one pixel pair: RTP header, extended sequence number, one row
// header and one 10-bit pgroup. The largest is a jumbo frame's.
constexpr uint32_t MinMtu = uint32_t(net::kRtpHeaderBytes + net::kExtendedSeqBytes + net::kSampleRowHeaderBytes +
                                     net::kPgroupBytes10);
constexpr uint32_t MaxMtu = 9000;

// Returns the exit status so that a caller can report and leave in one statement. Wrong values and
// runtime failures give 1, while unknown, incomplete or missing options give 2.
int fail(const std::string& message)
{
    std::fprintf(stderr, "gridlume-testsrc: %s\n", message.c_str());
    return 1;
}

// Accepts plain decimal digits up to max. The first-character test refuses empty text, spaces and
// signs, which strtoull would take: it would turn "-1" into a huge number. On failure value is
// left as it was.
bool parseUnsigned(const char* text, uint64_t max, uint64_t& value)
{
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // errno catches numbers too large for the type, and the end pointer catches trailing text as
    // in "50x".
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

// Splits at the first separator. With secondOptional, "50" reads as 50 and 1; without it, a
// missing separator is an error. "1920x" fails either way because the second half is empty. The
// outputs may be partly written on failure, so use them only after true.
bool parsePair(const std::string& text, char separator, bool secondOptional, uint64_t max, uint64_t& a,
               uint64_t& b)
{
    const size_t at = text.find(separator);
    if (at == std::string::npos) {
        b = 1;
        return secondOptional && parseUnsigned(text.c_str(), max, a);
    }
    return parseUnsigned(text.substr(0, at).c_str(), max, a) &&
           parseUnsigned(text.substr(at + 1).c_str(), max, b);
}

// Returns -1 to go on, otherwise the exit status.
int parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "gridlume-testsrc: %s needs a value\n%s", arg.c_str(), Usage);
            return 2;
        }
        const std::string value = argv[++i];
        uint64_t a = 0, b = 0;
        if ((arg == "--sdp-out" || arg == "--mtu" || arg == "--ttl" || arg == "--interface" || arg == "--ptime" ||
             arg == "--audio-port") &&
            o.rtpOnlyOption.empty())
            o.rtpOnlyOption = arg;
        if ((arg == "--audio-flow" || arg == "--tone" || arg == "--level" || arg == "--audio-pattern" ||
             arg == "--ptime" || arg == "--audio-port") &&
            o.audioOnlyOption.empty())
            o.audioOnlyOption = arg;
        if (arg == "--domain") {
            o.domain = value;
        } else if (arg == "--flow") {
            o.flowId = value;
        } else if (arg == "--name") {
            if (value.size() > MXL_MAX_NAME_LENGTH)
                return fail("name longer than " + std::to_string(MXL_MAX_NAME_LENGTH) + " bytes");
            o.name = value;
        } else if (arg == "--size") {
            if (!parsePair(value, 'x', false, MXL_MAX_FRAME_DIMENSION, a, b) || a == 0 || b == 0)
                return fail("invalid size '" + value + "': expected WxH, each from 1 to " +
                            std::to_string(MXL_MAX_FRAME_DIMENSION));
            o.width = uint32_t(a);
            o.height = uint32_t(b);
        } else if (arg == "--rate") {
            if (!parsePair(value, '/', true, uint64_t(MXL_MAX_RATE_TERM), a, b) || a == 0 || b == 0 ||
                a > b * MXL_MAX_GRAIN_RATE)
                return fail("invalid rate '" + value + "': expected N/D, positive, at most " +
                            std::to_string(MXL_MAX_GRAIN_RATE) + " grains per second");
            o.rate = mxlRational{int64_t(a), int64_t(b)};
        } else if (arg == "--pattern") {
            if (value == "bars")
                o.pattern = Pattern::Bars;
            else if (value == "motion")
                o.pattern = Pattern::Motion;
            else if (value == "stripes")
                o.pattern = Pattern::Stripes;
            else if (value == "black")
                o.pattern = Pattern::Black;
            else
                return fail("invalid pattern '" + value + "': expected bars, motion, stripes or black");
        } else if (arg == "--seconds") {
            char* end = nullptr;
            o.seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(o.seconds > 0) || o.seconds > 1e9)
                return fail("invalid seconds '" + value + "': expected a positive number");
        } else if (arg == "--grains") {
            if (!parseUnsigned(value.c_str(), MXL_MAX_GRAIN_COUNT, a) || a < MXL_MIN_GRAIN_COUNT)
                return fail("invalid grains '" + value + "': expected " + std::to_string(MXL_MIN_GRAIN_COUNT) +
                            " to " + std::to_string(MXL_MAX_GRAIN_COUNT));
            o.grains = uint32_t(a);
        } else if (arg == "--picture-aspect") {
            if (value != "4:3" && value != "16:9")
                return fail("invalid picture aspect '" + value + "': expected 4:3 or 16:9");
            o.pictureAspect = value;
        } else if (arg == "--audio") {
            if (!parseUnsigned(value.c_str(), MXL_MAX_AUDIO_CHANNELS, a) || a == 0)
                return fail("invalid audio channels '" + value + "': expected 1 to " +
                            std::to_string(MXL_MAX_AUDIO_CHANNELS));
            o.audioChannels = uint32_t(a);
        } else if (arg == "--audio-flow") {
            if (!mxlIsValidFlowId(value.c_str())) return fail("invalid audio flow id '" + value + "'");
            o.audioFlowId = value;
        } else if (arg == "--tone") {
            if (!parseUnsigned(value.c_str(), 20000, a) || a < 20)
                return fail("invalid tone '" + value + "': expected 20 to 20000 Hz");
            o.toneHz = uint32_t(a);
        } else if (arg == "--level") {
            char* end = nullptr;
            o.levelDbfs = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(o.levelDbfs >= -120.0 && o.levelDbfs <= 0.0))
                return fail("invalid level '" + value + "': expected -120 to 0 dBFS");
        } else if (arg == "--audio-pattern") {
            if (value == "tone")
                o.audioPattern = AudioPattern::Tone;
            else if (value == "ident")
                o.audioPattern = AudioPattern::Ident;
            else if (value == "silence")
                o.audioPattern = AudioPattern::Silence;
            else if (value == "clip")
                o.audioPattern = AudioPattern::Clip;
            else
                return fail("invalid audio pattern '" + value + "': expected tone, ident, silence or clip");
        } else if (arg == "--rtp") {
            o.rtp = net::parseUdpEndpoint(value);
            if (!o.rtp)
                return fail("invalid destination '" + value + "': expected ADDR:PORT or [ADDR]:PORT, "
                            "a numeric address and a port from 1 to 65535");
            o.rtpText = net::formatUdpEndpoint(*o.rtp);
        } else if (arg == "--ptime") {
            if (value == "1")
                o.packetSamples = 48;
            else if (value == "0.125")
                o.packetSamples = 6;
            else
                return fail("invalid ptime '" + value + "': expected 1 or 0.125 (milliseconds)");
        } else if (arg == "--audio-port") {
            if (!parseUnsigned(value.c_str(), 65535, a) || a == 0)
                return fail("invalid audio port '" + value + "': expected 1 to 65535");
            o.audioPort = uint16_t(a);
        } else if (arg == "--sdp-out") {
            if (value.empty()) return fail("--sdp-out needs a file name");
            o.sdpOut = value;
        } else if (arg == "--mtu") {
            if (!parseUnsigned(value.c_str(), MaxMtu, a) || a < MinMtu)
                return fail("invalid mtu '" + value + "': expected " + std::to_string(MinMtu) + " to " +
                            std::to_string(MaxMtu) + " bytes");
            o.mtu = uint32_t(a);
        } else if (arg == "--ttl") {
            if (!parseUnsigned(value.c_str(), 255, a) || a == 0)
                return fail("invalid ttl '" + value + "': expected 1 to 255");
            o.ttl = int(a);
        } else if (arg == "--interface") {
            if (value.empty() || value.size() >= 16) return fail("invalid interface name '" + value + "'");
            o.interface = value;
        } else {
            std::fprintf(stderr, "gridlume-testsrc: unknown option '%s'\n%s", arg.c_str(), Usage);
            return 2;
        }
    }
    if (!o.rtp && !o.rtpOnlyOption.empty()) {
        std::fprintf(stderr, "gridlume-testsrc: %s needs --rtp\n%s", o.rtpOnlyOption.c_str(), Usage);
        return 2;
    }
    if (!o.rtp && (o.domain.empty() || o.flowId.empty())) {
        std::fprintf(stderr, "gridlume-testsrc: --domain and --flow are required\n%s", Usage);
        return 2;
    }
    if (o.audioChannels == 0 && !o.audioOnlyOption.empty()) {
        std::fprintf(stderr, "gridlume-testsrc: %s needs --audio\n%s", o.audioOnlyOption.c_str(), Usage);
        return 2;
    }
    if (o.audioChannels != 0 && o.domain.empty() && !o.rtp) {
        std::fprintf(stderr, "gridlume-testsrc: --audio needs --domain and --flow\n%s", Usage);
        return 2;
    }
    if (o.domain.empty() != o.flowId.empty()) {
        std::fprintf(stderr, "gridlume-testsrc: --domain and --flow go together\n%s", Usage);
        return 2;
    }
    if (o.rtp && o.audioChannels != 0 && !o.audioPort) {
        if (o.rtp->port() > 65533)
            return fail("no port after " + std::to_string(o.rtp->port()) + " for the audio: give --audio-port");
        o.audioPort = uint16_t(o.rtp->port() + 2);
    }
    if (o.audioPort && *o.audioPort == o.rtp->port())
        return fail("the audio needs a port of its own: --audio-port " + std::to_string(*o.audioPort) +
                    " is the video's");
    // A 4:2:2 pgroup carries two pixels.
    if (o.rtp && o.width % 2 != 0)
        return fail("invalid size '" + std::to_string(o.width) + "x" + std::to_string(o.height) +
                    "' for --rtp: the width must be even");
    if (o.domain.empty()) return -1;
    if (!mxlIsValidFlowId(o.flowId.c_str()))
        return fail("invalid flow id '" + o.flowId + "': expected a UUID such as "
                    "5fbec3b1-1b0f-417d-9059-8b94a47197ed");
    for (char& c : o.flowId)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    if (o.audioChannels != 0 && o.audioFlowId.empty()) {
        o.audioFlowId = o.flowId;
        for (size_t i = 24; i < o.audioFlowId.size(); ++i) {
            const char c = o.audioFlowId[i];
            const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
            o.audioFlowId[i] = "fedcba9876543210"[digit];
        }
    }
    for (char& c : o.audioFlowId)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    if (!o.audioFlowId.empty() && o.audioFlowId == o.flowId) return fail("the audio flow needs an id of its own");
    return -1;
}

// Paints grains of one flow. Everything is in whole v210 groups (six pixels, 16 bytes), so the block
// of the motion pattern is a byte range of each line.
class Painter {
public:
    // Encodes the two lines that paint copies from. The stride must hold all whole groups, since
    // the encoder fills the last one completely, and slots must not be zero because paint divides
    // by it. The zero fill gives the padding behind the last group a defined value.
    Painter(const Options& o, uint32_t stride, uint32_t slots)
        : mHeight(o.height), mStride(stride), mMotion(o.pattern == Pattern::Motion),
          mBackground(stride, 0), mBlockLine(stride, 0), mSlotBlock(slots, Unpainted)
    {
        std::vector<YCbCr10> pixels(o.width);
        // Stripes come from x / 2 % 2: pixels 0 and 1 are white, 2 and 3 black, 4 and 5 white
        // again. For bars x is widened before the multiplication; at width 1920, pixel 240 is the
        // first of bar 1.
        for (uint32_t x = 0; x < o.width; ++x) {
            if (o.pattern == Pattern::Stripes)
                pixels[x] = rgbToYCbCr10(x / 2 % 2 == 0 ? RgbColor{255, 255, 255} : RgbColor{0, 0, 0});
            else if (o.pattern == Pattern::Black)
                pixels[x] = rgbToYCbCr10(RgbColor{0, 0, 0});
            else
                pixels[x] = rgbToYCbCr10(bars[uint64_t(x) * 8 / o.width].rgb75);
        }
        encodeV210Line(pixels.data(), o.width, mBackground.data());
        const YCbCr10 white = rgbToYCbCr10(RgbColor{255, 255, 255});
        // White across the full width, so copyBlock can use the same offset in source and target.
        std::vector<YCbCr10> block(o.width, white);
        encodeV210Line(block.data(), o.width, mBlockLine.data());
        // Rounds up to cover a partial last group: 1920 pixels give 320 groups and 1280 give 214.
        // The block is a sixteenth of that, 20 groups at 1920, and at least one group on narrow
        // pictures, where the division could yield zero.
        mGroups = (o.width + 5) / 6;
        mBlockGroups = mGroups >= 32 ? mGroups / 16 : 1;
    }

    // Brings the grain's slot up to date with as little copying as possible. It relies on grains
    // whose indexes are equal modulo the slot count getting the same memory with its old bytes
    // intact.
    void paint(uint64_t index, uint8_t* payload)
    {
        const size_t slot = index % mSlotBlock.size();
        // A reference, so the assignments below update the slot's record. With 3 slots, grains 7
        // and 10 both use slot 1.
        int64_t& shown = mSlotBlock[slot];
        if (shown == Unpainted) {
            for (uint32_t y = 0; y < mHeight; ++y)
                std::memcpy(payload + size_t(y) * mStride, mBackground.data(), mStride);
            shown = NoBlock;
        }
        // Still patterns are finished after the first full paint of a slot.
        if (!mMotion) return;
        // Two groups (12 pixels) a grain, bouncing off neither edge: it wraps to the left side.
        const uint64_t span = mGroups - mBlockGroups + 1;
        // The span counts the valid start groups, so the block never runs past the line. At 1920
        // it is 320 - 20 + 1 = 301: grain 150 starts at group 300, and grain 151 at 302 % 301 = 1.
        const int64_t position = int64_t(index * 2 % span);
        // The old block is erased before the new one is drawn because they can overlap. With 3
        // slots and no skipped grains, the old one lies 6 groups back, not 2, which is why
        // positions are kept per slot. In the opposite order the erase would cut into the new
        // block.
        if (shown != NoBlock) copyBlock(payload, mBackground, shown);
        copyBlock(payload, mBlockLine, position);
        shown = position;
    }

private:
    // Both markers are negative so that they cannot be mistaken for a block position, which starts
    // at 0.
    static constexpr int64_t Unpainted = -2;
    static constexpr int64_t NoBlock = -1;

    // Copies the block's byte range into every line. The group must be at most mGroups -
    // mBlockGroups; at 1920, group 300 covers bytes 4800 to 5119.
    void copyBlock(uint8_t* payload, const std::vector<uint8_t>& line, int64_t group)
    {
        const size_t offset = size_t(group) * 16;
        const size_t length = size_t(mBlockGroups) * 16;
        for (uint32_t y = 0; y < mHeight; ++y)
            std::memcpy(payload + size_t(y) * mStride + offset, line.data() + offset, length);
    }

    uint32_t mHeight;
    // Bytes from one line to the next, padding included.
    uint32_t mStride;
    bool mMotion;
    uint32_t mGroups = 0;
    uint32_t mBlockGroups = 0;
    std::vector<uint8_t> mBackground;
    std::vector<uint8_t> mBlockLine;
    std::vector<int64_t> mSlotBlock; // block position last painted into each ring slot
};

// Takes an absolute time, so time spent painting does not add up as drift, and a moment already
// past returns at once. 1500000000 becomes 1 s and 500000000 ns.
void sleepUntil(uint64_t ns)
{
    timespec ts{};
    ts.tv_sec = time_t(ns / 1000000000ull);
    ts.tv_nsec = long(ns % 1000000000ull);
    // An interrupting signal ends the sleep early; the caller re-checks g_stop.
    ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
}

const char* patternName(Pattern pattern)
{
    return pattern == Pattern::Motion    ? "motion"
           : pattern == Pattern::Stripes ? "stripes"
           : pattern == Pattern::Black   ? "black"
                                         : "bars";
}

// The flow in the domain and the painter of its ring slots.
class DomainOutput {
public:
    ~DomainOutput()
    {
        if (mWriter != nullptr) mxlRemoveFlowWriter(mInstance, mWriter);
        if (mInstance != nullptr) mxlDestroyInstance(mInstance);
    }

    // Returns -1 when the flow is ready, otherwise the exit status.
    int open(const Options& o)
    {
        mFlowId = o.flowId;
        mInstance = mxlCreateInstance(o.domain.c_str(), nullptr);
        if (mInstance == nullptr) return fail("cannot use domain '" + o.domain + "': not a directory path");
        const std::string description = std::string("gridlume-testsrc ") + patternName(o.pattern) + " " +
                                        std::to_string(o.width) + "x" + std::to_string(o.height);
        mxlFlowDefinition definition{};
        definition.id = o.flowId.c_str();
        definition.name = o.name.c_str();
        definition.label = o.name.c_str();
        definition.description = description.c_str();
        definition.width = o.width;
        definition.height = o.height;
        definition.grainRate = o.rate;
        definition.grainCount = o.grains;
        definition.pictureAspect = o.pictureAspect.empty() ? nullptr : o.pictureAspect.c_str();
        const mxlStatus created = mxlCreateFlowWriter(mInstance, &definition, 0, &mWriter);
        if (created != MXL_STATUS_OK) {
            const std::string cause = created == MXL_ERR_IO ? std::strerror(errno) : mxlStatusName(created);
            mWriter = nullptr;
            if (created == MXL_ERR_INVALID_ARG)
                return fail("cannot publish " + std::to_string(o.width) + "x" + std::to_string(o.height) +
                            " at " + std::to_string(o.rate.numerator) + "/" + std::to_string(o.rate.denominator));
            return fail("cannot create flow " + o.flowId + " in '" + o.domain + "': " + cause);
        }
        mxlFlowConfigInfo config{};
        mxlFlowWriterGetConfigInfo(mWriter, &config);
        mPainter = std::make_unique<Painter>(o, config.lineStride, config.grainCount);
        std::printf("publishing %s %ux%u %lld/%lld into %s\n", o.flowId.c_str(), o.width, o.height,
                    static_cast<long long>(o.rate.numerator), static_cast<long long>(o.rate.denominator),
                    o.domain.c_str());
        std::fflush(stdout);
        return -1;
    }

    // Writes the grains due up to `current`. Returns 0, or the exit status of a failure.
    int publish(uint64_t current)
    {
        if (current <= mLastWritten) return 0;
        // After a stall only the two newest grains are written: a reader that falls behind jumps
        // to the grain before the head, so that one must exist; older gaps are skipped over.
        const uint64_t first = mLastWritten != 0 && current - 1 > mLastWritten ? current - 1 : current;
        for (uint64_t index = first; index <= current; ++index) {
            uint8_t* payload = nullptr;
            const mxlStatus status = mxlFlowWriterOpenGrain(mWriter, index, &payload);
            if (status != MXL_STATUS_OK)
                return fail(status == MXL_ERR_FLOW_INVALID ? "flow " + mFlowId + " was replaced by another writer"
                                                           : std::string("cannot write grain: ") +
                                                                 mxlStatusName(status));
            mPainter->paint(index, payload);
            mxlFlowWriterCommitGrain(mWriter);
        }
        mLastWritten = current;
        return 0;
    }

    uint64_t lastWritten() const { return mLastWritten; }

private:
    std::string mFlowId;
    mxlInstance* mInstance = nullptr;
    mxlFlowWriter* mWriter = nullptr;
    std::unique_ptr<Painter> mPainter;
    uint64_t mLastWritten = 0;
};

// Writes `text` to `path` through a temporary file beside it, so a reader never sees half a file.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += size_t(n);
    }
    const bool ok = written == text.size() && ::fchmod(fd, 0644) == 0;
    error = ok ? "" : std::strerror(errno);
    if (::close(fd) != 0 && ok) error = std::strerror(errno);
    if (error.empty() && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    if (error.empty()) error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
}

uint32_t randomWord()
{
    std::random_device device;
    return uint32_t(device());
}

// FNV-1a: a session id that stays the same for the same destination across runs.
uint64_t stableId(const std::string& text)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash >> 1; // sess-id is printed as a decimal; keep it clear of the sign bit
}

constexpr uint8_t AudioPayloadType = 97;

// The RTP stream: its socket, the frame it paints, and what went out.
class RtpOutput {
public:
    // Returns -1 when the stream is ready, otherwise the exit status.
    int open(const Options& o)
    {
        mOptions = &o;
        net::UdpSenderOptions socketOptions;
        socketOptions.ttl = o.ttl;
        socketOptions.interface = o.interface;
        std::string error;
        mSocket = net::UdpSender::open(*o.rtp, socketOptions, error);
        if (!mSocket) return fail("cannot send to " + o.rtpText + ": " + error);

        mStride = mxlV210LineStride(o.width);
        mFrame.assign(size_t(mStride) * o.height, 0);
        mPainter = std::make_unique<Painter>(o, mStride, 1);
        net::RtpSenderConfig config;
        config.width = o.width;
        config.height = o.height;
        config.rateNum = uint64_t(o.rate.numerator);
        config.rateDen = uint64_t(o.rate.denominator);
        config.ssrc = randomWord();
        config.firstSequence = randomWord();
        config.maxPacketBytes = o.mtu;
        mSender = std::make_unique<net::RtpVideoSender>(*mSocket, config);

        if (!o.sdpOut.empty()) {
            net::SdpStreamDescription description;
            description.sessionName = o.name;
            description.sessionId = stableId("rtp=" + o.rtpText);
            description.sessionVersion = uint64_t(std::time(nullptr));
            description.primary.destination = o.rtp->host();
            description.primary.port = o.rtp->port();
            // No source filter where the packets have no source address to filter on.
            if (!mSocket->source().isUnspecified()) description.primary.source = mSocket->source().host();
            // What the socket sends with: the system's default for a group is one hop.
            description.primary.ttl = o.ttl != 0 ? uint32_t(o.ttl) : 1;
            description.width = o.width;
            description.height = o.height;
            description.frameRate = net::SdpFrameRate{uint32_t(o.rate.numerator), uint32_t(o.rate.denominator)};
            // Packets spread evenly over the whole frame period, vertical blanking included: linear
            // timing, not the gapped kind.
            description.transmitPattern = "2110TPNL";
            if (o.audioChannels != 0)
                description.audio = net::SdpAudioDescription{.port = *o.audioPort,
                                                             .secondaryPort = std::nullopt,
                                                             .payloadType = AudioPayloadType,
                                                             .channels = o.audioChannels,
                                                             .depth = 24,
                                                             .packetSamples = o.packetSamples};
            if (!writeFileAtomically(o.sdpOut, net::writeSdp(description), error))
                return fail("cannot write SDP '" + o.sdpOut + "': " + error);
        }
        char ssrc[16];
        std::snprintf(ssrc, sizeof(ssrc), "0x%08x", config.ssrc);
        std::printf("TESTSRC rtp=%s%s%s video=%ux%u@%lld/%lld ssrc=%s pt=96 mtu=%u packetsPerFrame=%u gso=%s\n",
                    o.rtpText.c_str(), o.sdpOut.empty() ? "" : " sdp=", o.sdpOut.c_str(), o.width, o.height,
                    static_cast<long long>(o.rate.numerator), static_cast<long long>(o.rate.denominator), ssrc,
                    o.mtu, mSender->packetsPerFrame(), mSocket->gsoActive() ? "on" : "off");
        std::fflush(stdout);
        return -1;
    }

    // Paints and sends frame `index` over its frame period. Returns 0, or the exit status of a failure.
    int send(uint64_t index, uint64_t startNs, uint64_t endNs)
    {
        mPainter->paint(index, mFrame.data());
        net::FrameSendReport report;
        std::string error;
        if (!mSender->sendFrame(index, mFrame.data(), mStride, startNs, endNs, g_stop, report, error))
            return fail("cannot send to " + mOptions->rtpText + ": " + error);
        ++mFrames;
        mPackets += report.packets;
        mMaxLagNs = std::max(mMaxLagNs, report.lagNs);
        if (report.late) ++mLate;
        return 0;
    }

    void skipped(uint64_t frames) { mSkipped += frames; }

    // A line when the stream has fallen behind since the last one, at most one a second.
    void reportIfBehind(uint64_t nowNs)
    {
        if (mLate + mSkipped == mReportedBehind || nowNs < mLastReportNs + 1000000000ull) return;
        mReportedBehind = mLate + mSkipped;
        mLastReportNs = nowNs;
        std::printf("TESTSRC behind late=%llu skipped=%llu maxLag=%.3fms\n", static_cast<unsigned long long>(mLate),
                    static_cast<unsigned long long>(mSkipped), double(mMaxLagNs) / 1e6);
        std::fflush(stdout);
    }

    void reportTotals() const
    {
        const net::UdpSenderStats& s = mSocket->stats();
        std::printf("TESTSRC sent frames=%llu packets=%llu late=%llu skipped=%llu refused=%llu lost=%llu gso=%s\n",
                    static_cast<unsigned long long>(mFrames), static_cast<unsigned long long>(mPackets),
                    static_cast<unsigned long long>(mLate), static_cast<unsigned long long>(mSkipped),
                    static_cast<unsigned long long>(s.refused), static_cast<unsigned long long>(s.lost),
                    mSocket->gsoActive() ? "on" : "off");
        std::fflush(stdout);
    }

private:
    const Options* mOptions = nullptr;
    std::unique_ptr<net::UdpSender> mSocket;
    std::unique_ptr<net::RtpVideoSender> mSender;
    std::unique_ptr<Painter> mPainter;
    std::vector<uint8_t> mFrame;
    uint32_t mStride = 0;
    uint64_t mFrames = 0;
    uint64_t mPackets = 0;
    uint64_t mLate = 0;
    uint64_t mSkipped = 0;
    uint64_t mMaxLagNs = 0;
    uint64_t mReportedBehind = 0;
    uint64_t mLastReportNs = 0;
};

// Sample s of channel c (0-based) of an audio pattern: a pure function of the sample index, so the
// sound continues seamlessly across batches and a restarted source.
float audioSample(const Options& o, uint64_t s, uint32_t c)
{
    if (o.audioPattern == AudioPattern::Silence) return 0.0f;
    constexpr uint64_t Rate = MXL_AUDIO_SAMPLE_RATE;
    // Whole hertz: the tone repeats every second exactly, so the phase stays exact at any index.
    const double phase = double((s % Rate) * o.toneHz % Rate) / double(Rate);
    const double wave = std::sin(2.0 * M_PI * phase);
    if (o.audioPattern == AudioPattern::Clip) return float(std::clamp(wave * 2.0, -1.0, 1.0));
    const double tone = wave * std::pow(10.0, o.levelDbfs / 20.0);
    if (o.audioPattern == AudioPattern::Ident) {
        // 150 ms beeps 250 ms apart, channel N beeping N times, in four-second cycles.
        const uint64_t at = s % (4 * Rate);
        const uint64_t beep = at / (Rate / 4);
        if (beep >= c + 1 || at % (Rate / 4) >= Rate * 150 / 1000) return 0.0f;
    }
    return float(tone);
}

// The audio flow beside the video flow, written up to the clock in batches.
class AudioOutput {
public:
    ~AudioOutput()
    {
        if (mWriter != nullptr) mxlRemoveAudioWriter(mInstance, mWriter);
        if (mInstance != nullptr) mxlDestroyInstance(mInstance);
    }

    // Returns -1 when the flow is ready, otherwise the exit status.
    int open(const Options& o)
    {
        mOptions = &o;
        mInstance = mxlCreateInstance(o.domain.c_str(), nullptr);
        if (mInstance == nullptr) return fail("cannot use domain '" + o.domain + "': not a directory path");
        const std::string name = o.name + " audio";
        mxlAudioDefinition definition{};
        definition.id = o.audioFlowId.c_str();
        definition.name = name.size() <= MXL_MAX_NAME_LENGTH ? name.c_str() : o.name.c_str();
        definition.groupId = o.flowId.c_str();
        definition.channels = o.audioChannels;
        definition.sampleRate = MXL_AUDIO_SAMPLE_RATE;
        definition.format = MXL_AUDIO_FLOAT32;
        definition.ringSamples = RingSamples;
        const mxlStatus created = mxlCreateAudioWriter(mInstance, &definition, 0, &mWriter);
        if (created != MXL_STATUS_OK) {
            const std::string cause = created == MXL_ERR_IO ? std::strerror(errno) : mxlStatusName(created);
            mWriter = nullptr;
            return fail("cannot create audio flow " + o.audioFlowId + " in '" + o.domain + "': " + cause);
        }
        mBatch.resize(size_t(RingSamples / 2) * o.audioChannels);
        std::printf("publishing audio %s %uch 48000 Hz into %s\n", o.audioFlowId.c_str(), o.audioChannels,
                    o.domain.c_str());
        std::fflush(stdout);
        return -1;
    }

    // Writes the samples due up to the clock. Returns 0, or the exit status of a failure.
    int publish()
    {
        const mxlRational rate{MXL_AUDIO_SAMPLE_RATE, 1};
        const uint64_t now = mxlGetCurrentIndex(&rate);
        // After a stall longer than a batch may be, the gap is left to read as silence.
        if (mNext == 0 || now - mNext > RingSamples / 2) mNext = now > RingSamples / 2 ? now - RingSamples / 4 : now;
        if (now <= mNext) return 0;
        const auto count = uint32_t(now - mNext);
        float* out = mBatch.data();
        for (uint64_t s = mNext; s < now; ++s)
            for (uint32_t c = 0; c < mOptions->audioChannels; ++c) *out++ = audioSample(*mOptions, s, c);
        const mxlStatus status = mxlAudioWriterWrite(mWriter, mNext, count, mBatch.data());
        if (status != MXL_STATUS_OK)
            return fail(status == MXL_ERR_FLOW_INVALID ? "audio flow " + mOptions->audioFlowId + " was replaced by another writer"
                                                       : std::string("cannot write audio: ") + mxlStatusName(status));
        mNext = now;
        return 0;
    }

private:
    static constexpr uint32_t RingSamples = MXL_AUDIO_SAMPLE_RATE; // one second
    const Options* mOptions = nullptr;
    mxlInstance* mInstance = nullptr;
    mxlAudioWriter* mWriter = nullptr;
    std::vector<float> mBatch;
    uint64_t mNext = 0;
};

// The sound as ST 2110-30: L24 packets of the pattern's samples, stamped with their sample index on
// the flows' clock (so a receiver on the same clock places them where a flow of ours would have
// them), each sent once its last sample is due. A thread of its own keeps the packet time while
// the video sender paces its frames.
class AudioRtpOutput {
public:
    ~AudioRtpOutput() { stop(); }

    // Returns -1 when the stream is ready, otherwise the exit status.
    int open(const Options& o)
    {
        mOptions = &o;
        net::UdpEndpoint destination = *o.rtp;
        if (destination.isIpv6())
            reinterpret_cast<sockaddr_in6*>(&destination.address)->sin6_port = htons(*o.audioPort);
        else
            reinterpret_cast<sockaddr_in*>(&destination.address)->sin_port = htons(*o.audioPort);
        mText = net::formatUdpEndpoint(destination);
        net::UdpSenderOptions socketOptions;
        socketOptions.ttl = o.ttl;
        socketOptions.interface = o.interface;
        std::string error;
        mSocket = net::UdpSender::open(destination, socketOptions, error);
        if (!mSocket) return fail("cannot send to " + mText + ": " + error);
        net::AudioPacketizerConfig config;
        config.channels = o.audioChannels;
        config.depth = 24;
        config.payloadType = AudioPayloadType;
        config.ssrc = randomWord();
        config.firstSequence = uint16_t(randomWord());
        config.packetSamples = o.packetSamples;
        mPacketizer = std::make_unique<net::AudioPacketizer>(config);
        mPackets.assign(size_t(BatchPackets) * mPacketizer->packetBytes(), 0);
        mSamples.resize(size_t(o.packetSamples) * o.audioChannels);
        char ssrc[16];
        std::snprintf(ssrc, sizeof(ssrc), "0x%08x", config.ssrc);
        std::printf("TESTSRC rtp=%s audio=L24/48000/%u ssrc=%s pt=%u ptime=%s\n", mText.c_str(), o.audioChannels, ssrc,
                    unsigned(AudioPayloadType), o.packetSamples == 6 ? "0.125" : "1");
        std::fflush(stdout);
        return -1;
    }

    void start()
    {
        mThread = std::thread([this] { run(); });
    }
    void stop()
    {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }

    // The thread's failure, if it stopped on one.
    const std::string& error() const { return mError; }
    bool failed() const { return mFailed.load(std::memory_order_acquire); }

    void reportTotals() const
    {
        const net::UdpSenderStats& s = mSocket->stats();
        std::printf("TESTSRC sent audio packets=%llu refused=%llu lost=%llu\n",
                    static_cast<unsigned long long>(mSent.load()), static_cast<unsigned long long>(s.refused),
                    static_cast<unsigned long long>(s.lost));
        std::fflush(stdout);
    }

private:
    static constexpr uint32_t BatchPackets = 64;
    static constexpr mxlRational Rate{MXL_AUDIO_SAMPLE_RATE, 1};

    void run()
    {
        const uint64_t p = mOptions->packetSamples;
        uint64_t next = mxlGetCurrentIndex(&Rate) / p * p + p; // the first whole packet still to come
        std::vector<iovec> batch;
        while (!mStop && !g_stop) {
            const uint64_t now = mxlGetCurrentIndex(&Rate);
            if (now < next + p) {
                sleepUntil(mxlIndexToTimestamp(&Rate, next + p));
                continue;
            }
            // Far behind (a stopped process, a busy machine): go on with what is due now.
            if (now - next > MXL_AUDIO_SAMPLE_RATE) next = now / p * p - p;
            batch.clear();
            for (uint32_t k = 0; k < BatchPackets && next + p <= now; ++k, next += p) {
                float* out = mSamples.data();
                for (uint64_t s = next; s < next + p; ++s)
                    for (uint32_t c = 0; c < mOptions->audioChannels; ++c) *out++ = audioSample(*mOptions, s, c);
                uint8_t* packet = mPackets.data() + size_t(k) * mPacketizer->packetBytes();
                const size_t bytes =
                    mPacketizer->packetize(mSamples.data(), uint32_t(next), packet, mPacketizer->packetBytes());
                batch.push_back(iovec{packet, bytes});
            }
            std::string error;
            if (!mSocket->send(batch, error)) {
                mError = "cannot send to " + mText + ": " + error;
                mFailed.store(true, std::memory_order_release);
                return;
            }
            mSent.fetch_add(batch.size(), std::memory_order_relaxed);
        }
    }

    const Options* mOptions = nullptr;
    std::string mText;
    std::unique_ptr<net::UdpSender> mSocket;
    std::unique_ptr<net::AudioPacketizer> mPacketizer;
    std::vector<uint8_t> mPackets;
    std::vector<float> mSamples;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFailed{false};
    std::atomic<uint64_t> mSent{0};
    std::string mError;
};

// Publishing only: wake when the next grain falls due.
int runDomain(const Options& o, DomainOutput& domain, AudioOutput* audio, uint64_t deadline)
{
    while (!g_stop) {
        if (const int exitCode = domain.publish(mxlGetCurrentIndex(&o.rate)); exitCode != 0) return exitCode;
        if (audio != nullptr)
            if (const int exitCode = audio->publish(); exitCode != 0) return exitCode;
        const uint64_t now = mxlGetTime();
        if (now >= deadline) break;
        uint64_t due = mxlIndexToTimestamp(&o.rate, domain.lastWritten() + 1);
        // Sound goes out at least every 20 ms, whatever the picture's rate.
        if (audio != nullptr) due = std::min<uint64_t>(due, now + 20000000ull);
        sleepUntil(std::min(due, deadline));
    }
    return 0;
}

// Sending: each frame from the start of its period to the start of the next, the grain published
// into the domain (if any) as its period begins.
int runRtp(const Options& o, RtpOutput& rtp, DomainOutput* domain, AudioOutput* audio, uint64_t deadline)
{
    // Batches wait for their due times to within microseconds, not the default 50 of slack.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    uint64_t index = mxlGetCurrentIndex(&o.rate) + 1;
    while (!g_stop) {
        const uint64_t start = mxlIndexToTimestamp(&o.rate, index);
        const uint64_t end = mxlIndexToTimestamp(&o.rate, index + 1);
        if (start >= deadline) break;
        uint64_t now = mxlGetTime();
        if (now >= end) {
            // More than a whole frame behind: go on with the frame due now.
            const uint64_t current = mxlGetCurrentIndex(&o.rate);
            rtp.skipped(current - index);
            index = current;
            rtp.reportIfBehind(now);
            continue;
        }
        if (now < start) {
            sleepUntil(start);
            continue; // re-check the stop flag and the clock
        }
        if (domain != nullptr)
            if (const int exitCode = domain->publish(index); exitCode != 0) return exitCode;
        if (audio != nullptr)
            if (const int exitCode = audio->publish(); exitCode != 0) return exitCode;
        if (const int exitCode = rtp.send(index, start, end); exitCode != 0) return exitCode;
        rtp.reportIfBehind(mxlGetTime());
        ++index;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const int exitCode = parseOptions(argc, argv, o); exitCode >= 0) return exitCode;

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::unique_ptr<DomainOutput> domain;
    if (!o.domain.empty()) {
        domain = std::make_unique<DomainOutput>();
        if (const int exitCode = domain->open(o); exitCode >= 0) return exitCode;
    }
    std::unique_ptr<AudioOutput> audio;
    if (o.audioChannels != 0 && !o.domain.empty()) {
        audio = std::make_unique<AudioOutput>();
        if (const int exitCode = audio->open(o); exitCode >= 0) return exitCode;
    }
    std::unique_ptr<RtpOutput> rtp;
    if (o.rtp) {
        rtp = std::make_unique<RtpOutput>();
        if (const int exitCode = rtp->open(o); exitCode >= 0) return exitCode;
    }
    std::unique_ptr<AudioRtpOutput> audioRtp;
    if (o.rtp && o.audioChannels != 0) {
        audioRtp = std::make_unique<AudioRtpOutput>();
        if (const int exitCode = audioRtp->open(o); exitCode >= 0) return exitCode;
        audioRtp->start();
    }

    const uint64_t deadline = o.seconds > 0 ? mxlGetTime() + uint64_t(o.seconds * 1e9) : UINT64_MAX;
    const int exitCode = rtp ? runRtp(o, *rtp, domain.get(), audio.get(), deadline)
                             : runDomain(o, *domain, audio.get(), deadline);
    if (rtp) rtp->reportTotals();
    if (audioRtp) {
        audioRtp->stop();
        audioRtp->reportTotals();
        if (audioRtp->failed() && exitCode == 0) return fail(audioRtp->error());
    }
    return exitCode;
}
