// gridlume-rx: receives one ST 2110-20 stream described by an SDP file (or the two paths of an
// ST 2022-7 pair) and publishes it into an mxl domain as a v210 flow, until SIGINT/SIGTERM; the
// ST 2110-30 audio of the same file (or of --sdp-audio's) as an audio flow grouped with it. An
// audio-only SDP gives an audio flow alone.
//
// The flow id comes from --flow or, so that it survives restarts and re-announcements, from the
// SDP's origin line; the name from --name or the SDP's session name.
#include "net/RtpReceiver.h"
#include "net/Sdp.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The handler does nothing but set this flag, because a signal handler may do very little;
// volatile sig_atomic_t is a type it may write, and volatile makes the loop in main read it afresh
// on each pass.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

constexpr const char* Usage =
    "usage: gridlume-rx --sdp FILE --domain DIR [--flow UUID] [--name TEXT] [--interface NAME]\n"
    "                   [--sdp2 FILE] [--sdp-audio FILE] [--grains N] [--verbose]\n"
    "Receives the ST 2110-20 stream FILE describes and publishes it into an mxl domain as a v210 flow\n"
    "until SIGINT/SIGTERM, and its ST 2110-30 audio (L24 or L16) as an audio flow grouped with it.\n"
    "--sdp2 names the second path of an ST 2022-7 pair; --sdp-audio an SDP of the sound alone; --grains\n"
    "the grains the flow keeps (default 4).\n";

// Every value is kept as text, so that parseOptions can reach any of them through one std::string
// pointer. An empty string means "not given", so --name "" has the same effect as leaving --name
// out.
struct Options {
    std::string sdp;
    std::string sdp2;
    std::string sdpAudio;
    std::string domain;
    std::string flowId;
    std::string name;
    std::string interfaceName;
    std::string grains;
    bool verbose = false;
};

// Flushes after each line, so that a reader on a pipe sees it at once; stdout would otherwise be
// block-buffered there.
void printLine(std::FILE* stream, const std::string& line)
{
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

// Hands exitCode back, so that a caller can print the reason and leave in one statement: return
// fail(...).
int fail(const std::string& message, int exitCode)
{
    printLine(stderr, "gridlume-rx: " + message);
    return exitCode;
}

// Returns -1 to go on, otherwise the exit status.
int parseOptions(int argc, char** argv, Options& o)
{
    // Arguments are taken from left to right: --help ends the parse at once with 0, before the
    // required options are checked, but an error further left wins over it. An option given twice
    // keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--verbose") {
            o.verbose = true;
            continue;
        }
        // Picks the field that the next argument will fill; nullptr marks an unknown option.
        std::string* target = arg == "--sdp"         ? &o.sdp
                              : arg == "--sdp2"      ? &o.sdp2
                              : arg == "--sdp-audio" ? &o.sdpAudio
                              : arg == "--domain"    ? &o.domain
                              : arg == "--flow"      ? &o.flowId
                              : arg == "--name"      ? &o.name
                              : arg == "--interface" ? &o.interfaceName
                              : arg == "--grains"    ? &o.grains
                                                     : nullptr;
        if (target == nullptr) {
            std::fprintf(stderr, "gridlume-rx: unknown option '%s'\n%s", arg.c_str(), Usage);
            return 1;
        }
        // Only the presence of a value is checked, not its look: "--sdp --verbose" takes
        // "--verbose" as the file name.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "gridlume-rx: %s needs a value\n%s", arg.c_str(), Usage);
            return 1;
        }
        *target = argv[++i];
    }
    if (o.sdp.empty() || o.domain.empty()) {
        std::fprintf(stderr, "gridlume-rx: --sdp and --domain are required\n%s", Usage);
        return 1;
    }
    if (!o.flowId.empty() && !mxlIsValidFlowId(o.flowId.c_str()))
        return fail("invalid flow id '" + o.flowId + "': expected a UUID such as "
                    "5fbec3b1-1b0f-417d-9059-8b94a47197ed",
                    1);
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
    // first character must be a digit. The end pointer catches trailing text: "4x" stops at the x
    // and is refused.
    if (!o.grains.empty()) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(o.grains.c_str(), &end, 10);
        if (o.grains[0] < '0' || o.grains[0] > '9' || *end != '\0' || n < MXL_MIN_GRAIN_COUNT || n > MXL_MAX_GRAIN_COUNT)
            return fail("invalid grains '" + o.grains + "': expected " + std::to_string(MXL_MIN_GRAIN_COUNT) + " to " +
                            std::to_string(MXL_MAX_GRAIN_COUNT),
                        1);
    }
    // size() counts bytes, so a name with multi-byte UTF-8 characters reaches the limit with fewer
    // characters.
    if (o.name.size() > MXL_MAX_NAME_LENGTH)
        return fail("name longer than " + std::to_string(MXL_MAX_NAME_LENGTH) + " bytes", 1);
    return -1;
}

std::string totalsLine(const net::RtpReceiverTotals& t)
{
    return "RX packets=" + std::to_string(t.packets) + " lost=" + std::to_string(t.lost) +
           " malformed=" + std::to_string(t.malformed) + " drops=" + std::to_string(t.kernelDrops) +
           " frames=" + std::to_string(t.framesCommitted);
}

std::string audioTotalsLine(const net::RtpAudioTotals& t)
{
    return "RXAUDIO packets=" + std::to_string(t.packets) + " lost=" + std::to_string(t.lost) +
           " malformed=" + std::to_string(t.malformed) + " drops=" + std::to_string(t.kernelDrops) +
           " samples=" + std::to_string(t.samples);
}

// Whole rates lose their denominator: 25/1 gives "25", while 30000/1001 stays "30000/1001". A zero
// denominator is no usable rate and gives "auto".
std::string rateText(const mxlRational& r)
{
    if (r.denominator == 0) return "auto";
    return r.denominator == 1 ? std::to_string(r.numerator)
                              : std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    // parseOptions gives -1 to go on, so 0 (help) and 1 (bad usage) both end the program here.
    if (const int exitCode = parseOptions(argc, argv, o); exitCode >= 0) return exitCode;

    net::RtpReceiverSetup setup;
    net::SdpResult first = net::loadSdpFile(o.sdp);
    // The error has to be ruled out first: std::get on the next line throws if the result holds no
    // session.
    if (const auto* e = std::get_if<net::SdpError>(&first)) return fail(e->message, 1);
    setup.session = std::get<net::SdpSession>(std::move(first));
    if (!o.sdp2.empty()) {
        net::SdpResult second = net::loadSdpFile(o.sdp2);
        if (const auto* e = std::get_if<net::SdpError>(&second)) return fail(e->message, 1);
        setup.second = std::get<net::SdpSession>(std::move(second));
    }
    if (!o.sdpAudio.empty()) {
        net::SdpResult audio = net::loadSdpFile(o.sdpAudio);
        if (const auto* e = std::get_if<net::SdpError>(&audio)) return fail(e->message, 1);
        setup.audio = std::get<net::SdpSession>(std::move(audio));
        setup.audioName = o.sdpAudio;
    }
    setup.sdpName = o.sdp;
    setup.secondName = o.sdp2;
    setup.interfaceName = o.interfaceName;
    setup.domain = o.domain;
    setup.flowId = o.flowId;
    setup.flowName = o.name;
    // The text was already checked in parseOptions, so it is converted here without an error path.
    // Without --grains the setup keeps its own default.
    if (!o.grains.empty()) setup.grainCount = uint32_t(std::strtoul(o.grains.c_str(), nullptr, 10));
    setup.notice = [](const std::string& line) { printLine(stdout, line); };

    // The handlers are installed before the receiver is created, so a signal during setup is
    // remembered in g_stop and the loop below ends at its first test.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::string error;
    net::RtpReceiverError kind = net::RtpReceiverError::None;
    auto rx = net::RtpReceiver::create(setup, error, &kind);
    // Exit status 1 stands for bad options, an SDP file that fails to load or a Session error; 2
    // for other failures to create the receiver and for one that fails while running.
    if (!rx) return fail(error, kind == net::RtpReceiverError::Session ? 1 : 2);

    if (rx->hasVideo())
        printLine(stdout, "RX sdp=" + o.sdp + " flow=" + rx->flowId() + " video=" + std::to_string(rx->width()) + "x" +
                              std::to_string(rx->height()) + "@" + rateText(rx->rate()) + " dest=" + rx->destination());
    if (rx->hasAudio()) {
        char ptime[32];
        // At 48 kHz a millisecond holds 48 samples, so 48 samples print as "1" and 6 as "0.125";
        // %g drops trailing zeros.
        std::snprintf(ptime, sizeof ptime, "%g", rx->audioPacketSamples() / 48.0);
        printLine(stdout, "RXAUDIO sdp=" + (o.sdpAudio.empty() ? o.sdp : o.sdpAudio) + " flow=" + rx->audioFlowId() +
                              " audio=L" + std::to_string(rx->audioDepth()) + "/48000/" +
                              std::to_string(rx->audioChannels()) + " ptime=" + ptime +
                              " dest=" + rx->audioDestination());
    }

    for (const std::string& note : rx->setupNotes()) printLine(stderr, note);
    rx->start();

    timespec tick{0, 100'000'000};
    int ticks = 0;
    while (!g_stop && !rx->failed()) {
        ::nanosleep(&tick, nullptr); // a signal ends it early
        // With --verbose, ten ticks of 100 ms make about one totals line a second. ticks is not
        // advanced without it, as && stops at the first false operand.
        if (o.verbose && ++ticks % 10 == 0) {
            if (rx->hasVideo()) printLine(stdout, totalsLine(rx->totals()));
            if (rx->hasAudio()) printLine(stdout, audioTotalsLine(rx->audioTotals()));
        }
    }
    // Reached after a signal and after a failure alike, so the final totals are printed in both
    // cases, once the receiver has been stopped.
    rx->stop();
    if (rx->hasVideo()) printLine(stdout, totalsLine(rx->totals()));
    if (rx->hasAudio()) printLine(stdout, audioTotalsLine(rx->audioTotals()));
    // The outcome and its text are copied out now, because rx is null after the reset below and
    // the message is printed only then.
    const bool failed = rx->failed();
    const std::string why = failed ? rx->failure() : std::string();
    rx.reset(); // removes the flow
    return failed ? fail(why, 2) : 0;
}
