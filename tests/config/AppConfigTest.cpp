// Command line: defaults, help and version, grid and number texts, option errors with their exact
// messages, precedence between files, --grid, options and feed arguments, and the usage text.
#include "config/AppConfig.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace config::detail;

namespace {

// Runs the command line parser inside the test process and compares its result, standard output
// and standard error with expected values, mostly from tables of argument lists. parse builds
// argv, captures both streams and returns them beside the result; describe labels a failing case
// with its arguments. Tests on config files write them to a temporary directory first and pass
// their paths. The last tests call the keyword, number, grid and resize helpers directly. Messages
// are mostly compared whole, so a change of wording in the program has to be repeated here.
const char* const Uuid = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
// Its upper-case digits make the case that uses it also check that a flow id may be written in
// capitals.
const char* const Uuid2 = "0A7F3C22-9B1E-4D5A-8C6B-2E4F6A8B0C1D";

// Written out in full rather than built from the program's own tables, so that a changed option or
// default shows up as a difference. It serves for --help, for printUsage and for the errors that
// print the usage, so a new option needs its line here, aligned as the alignment test demands.
const std::string UsageText =
    "Usage: gridlume [options] [feed...]\n"
    "Options:\n"
    "  --no-fps              Disable FPS logging\n"
    "  --perf                Log per-frame CPU timing breakdown\n"
    "  --verbose             Enable detailed startup and SDK logs\n"
    "  --pace-uploads        Pace v210 uploads by feed frame rate\n"
    "  --config <path>       Load JSON feed configuration\n"
    "  --grid <cols>x<rows>  Set multiview grid (default 2x2, max 64 feeds)\n"
    "  --layout <preset>     Wall layout: grid, 1+5, 1+7, 2+8, 1+12, 3+4, pip (default grid)\n"
    "  --fps-cap <fps>       Limit render loop FPS (default 60)\n"
    "  --max-v210-uploads <n> Limit v210 uploads per frame (0 = unlimited)\n"
    "  --present <mode>      Present mode: fifo, mailbox, immediate (default mailbox)\n"
    "  --memory-budget <MiB> Memory for all flows' grain buffers (default 1/4 of RAM)\n"
    "  --scaler <mode>       Live video scaling: area, point (default area)\n"
    "  --decode <where>      Live video decode: auto, gpu, cpu (default auto)\n"
    "  --feed <idx> <kind>   Set feed slot kind explicitly\n"
    "  --domain <idx> <path> Set MXL domain for feed slot\n"
    "  --flow <idx> <uuid>   Set MXL flow UUID for feed slot\n"
    "  --sdp <idx> <path>    Set SDP file of a network stream for feed slot\n"
    "  --sdp2 <idx> <path>   Set SDP file of the stream's second path (ST 2022-7) for feed slot\n"
    "  --sdp-audio <idx> <path> Set SDP file of the stream's sound (ST 2110-30) for feed slot\n"
    "  --audio <idx> <uuid>  Set the audio flow metered for feed slot (default its group's)\n"
    "  --ppm <type>          Audio meter ballistics: type2a, type1 (default type2a)\n"
    "  --loudness            Show momentary and short-term loudness (LUFS) under the meters\n"
    "  --ingest <idx> <input> Ingest a file, URL or camera (gridlume-ingest) for feed slot\n"
    "  --interface <name>    Network interface to join multicast on (default the system's choice)\n"
    "  --browse <dir>        Also list the flows of this MXL domain (repeatable)\n"
    "  --trust-user <name>   Also show domains owned by this user (repeatable)\n"
    "  --tsl <addr>:<port>   Receive TSL UMD v5.0 tally and labels over UDP (default off)\n"
    "  --tsl-screen <n>      TSL screen addressing the slots (default 0)\n"
    "  --tsl-from <addrs>    Take TSL only from these senders, comma-separated (default any)\n"
    "  --layout-file <path>  Where the layout is saved (default ~/.config/gridlume/layout.json)\n"
    "  --timecode            Show each live tile's grain timecode in its caption\n"
    "  --caption <template>  Caption text from {slot}, {name}, {rate}, ... (default \"{slot}: {name}\")\n"
    "  --caption-position <where> Caption below, over or above the picture (default over)\n"
    "  --markers <list>      Markers on every picture: safe, centre, 4:3, 14:9 or none (comma-separated)\n"
    "  --lost-hold <ms>      Alarm after a flow is lost this long (default 1000)\n"
    "  --stall-hold <ms>     Alarm after no new grain this long (default 10 grains, min 200)\n"
    "  --freeze-hold <ms>    Alarm after an unchanged picture this long (default 2000)\n"
    "  --black-hold <ms>     Alarm after a black picture this long (default 2000)\n"
    "  --loss-hold <ms>      Alarm after packets are lost this long (default 0, at once)\n"
    "  --silence-hold <ms>   Alarm after all audio channels stay below -60 dBFS this long (default 5000)\n"
    "  --events <path>       Append alarm events as JSON lines (- for stdout)\n"
    "  --http <addr>:<port>  Serve remote control over HTTP (default off; port 0: any)\n"
    "  --http-token-file <path> Bearer token for remote writes (default one made at start)\n"
    "  --version             Print version\n"
    "  --help                Print this help\n"
    "Feed kinds: nosignal, none, fake, mxl, smpte, mxlsdk, rtp, clock, ingest\n"
    "  nosignal, none, fake  the no-signal card\n"
    "  mxl                   an animated placeholder (reads no flow)\n"
    "  smpte                 colour bars\n"
    "  mxlsdk                a live flow from a domain (--domain, --flow)\n"
    "  rtp                   a network stream described by an SDP file (--sdp)\n"
    "  clock                 an analogue and digital clock (local time; \"utc\": true in a file)\n"
    "  ingest                a file, stream or camera through gridlume-ingest (--ingest)\n"
    "Default: 2x2 grid, all slots nosignal\n";

struct ParseRun {
    ConfigParseResult result;
    std::string out;
    std::string err;
};

// Runs parseAppConfig as the program would see "gridlume <args...>", capturing both streams.
ParseRun parse(const std::vector<std::string>& args) {
    // The pointers refer to the strings in args, so args must stay unchanged until parseAppConfig
    // has returned.
    std::vector<const char*> argv{"gridlume"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    // argv ends in a null pointer that argc does not count, as for a real main. For {"--grid",
    // "2x2"} the vector has 4 entries and argc is 3.
    argv.push_back(nullptr);
    ParseRun run;
    // Both captures end before parse returns. An assertion made while they were running would have
    // its report captured as if the parser had printed it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.result = parseAppConfig(static_cast<int>(argv.size() - 1), argv.data());
    run.err = testing::internal::GetCapturedStderr();
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

// The quotes make empty arguments and stray spaces visible in a failure: {"--fps-cap", ""} becomes
// " '--fps-cap' ''".
std::string describe(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += " '" + arg + "'";
    }
    return text;
}

// Reduces the feeds to their kinds in slot order. Comparing the whole list checks the number of
// slots along with what each one holds.
std::vector<FeedKind> kinds(const AppConfig& config) {
    std::vector<FeedKind> result;
    for (const FeedConfig& feed : config.feeds) {
        result.push_back(feed.kind);
    }
    return result;
}

// One-letter names let the expected lists in the tables read like the slots of a wall, as in {S,
// X, P, N}.
constexpr FeedKind N = FeedKind::NoSignal;
constexpr FeedKind P = FeedKind::MxlPlaceholder;
constexpr FeedKind S = FeedKind::SmpteBars;
constexpr FeedKind X = FeedKind::MxlSdk;
constexpr FeedKind R = FeedKind::Rtp;

} // namespace

TEST(AppConfigCommandLine, NoArgumentsGivesDefaults) {
    ParseRun run = parse({});
    // Even an empty command line must let the program start, with nothing printed on either
    // stream.
    EXPECT_FALSE(run.result.shouldExit);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const AppConfig& c = run.result.config;
    EXPECT_TRUE(c.logFps);
    EXPECT_FALSE(c.logPerf);
    EXPECT_FALSE(c.verbose);
    EXPECT_FALSE(c.paceUploads);
    EXPECT_EQ(c.fpsCap, 60u);
    EXPECT_EQ(c.maxV210UploadsPerFrame, 0u);
    EXPECT_EQ(c.gridCols, 2u);
    EXPECT_EQ(c.gridRows, 2u);
    EXPECT_EQ(c.presentMode, PresentModeConfig::Mailbox);
    EXPECT_EQ(c.scaler, ScalerConfig::Area);
    EXPECT_EQ(c.decode, DecodeConfig::Auto);
    // Four entries also confirm that the feed list was sized to the default grid of 2 by 2.
    EXPECT_EQ(kinds(c), (std::vector<FeedKind>{N, N, N, N}));
    for (const FeedConfig& feed : c.feeds) {
        EXPECT_TRUE(feed.mxlDomain.empty());
        EXPECT_TRUE(feed.mxlFlowId.empty());
    }
}

TEST(AppConfigCommandLine, UsageTextIsExactAndAligned) {
    testing::internal::CaptureStdout();
    printUsage("gridlume");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, UsageText);

    // Descriptions start in column 25; an option too long for its column pushes its text on by one
    // space.
    std::istringstream lines(out);
    std::string line;
    size_t options = 0;
    for (int number = 1; std::getline(lines, line); ++number) {
        // Only option lines are measured. The feed kind lines are indented by two spaces as well,
        // but have no dashes after them.
        if (line.rfind("  --", 0) != 0) {
            continue;
        }
        ++options;
        // The option's name, then its operands, each in angle brackets.
        size_t end = line.find(' ', 2);
        // end stays on the character after the last operand. For "  --feed <idx> <kind>" it goes
        // from 8 to 14 to 21, and the next character but one is no bracket, so the walk stops. In
        // "<cols>x<rows>" the x takes the place of the space, so both parts count as operands.
        while (end != std::string::npos && end + 1 < line.size() && line[end + 1] == '<') {
            end = line.find('>', end);
            // A missing bracket must stay npos: adding 1 would wrap it to 0 and restart the walk
            // at the head of the line.
            end = end == std::string::npos ? end : end + 1;
        }
        ASSERT_NE(end, std::string::npos) << "line " << number;
        // Index 24 is column 25. The name and operands of --feed end at 21, so 24 applies; those
        // of --sdp-audio end at 26, so its text is expected at 27, one space on.
        const size_t column = std::max<size_t>(24, end + 1);
        // Checked first, because a line without a description would have no character at that
        // column.
        ASSERT_GT(line.size(), column) << "line " << number;
        EXPECT_EQ(line.find_first_not_of(' ', end), column) << "line " << number;
    }
    // Guards against a loop that matched no option lines and so checked nothing.
    EXPECT_GT(options, 30u);
}

// Help and version end the parse with 0 wherever they are, even after bad options or as a value.
TEST(AppConfigCommandLine, HelpAndVersionScans) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string version = "Gridlume 0.1.0\n";
    // Each row puts help or version behind something that would otherwise fail: a number out of
    // range, an unknown option, a missing file, or the place of another option's value. Where both
    // are given help wins, even when --version comes first.
    const std::vector<Case> cases = {
        {{"--help"}, UsageText},
        {{"-h"}, UsageText},
        {{"--fps-cap", "999", "-h"}, UsageText},
        {{"--bogus", "--help"}, UsageText},
        {{"--domain", "0", "-h"}, UsageText},
        {{"--version", "--help"}, UsageText},
        {{"-v", "-h"}, UsageText},
        {{"--config", "/nonexistent/file.json", "-h"}, UsageText},
        {{"--version"}, version},
        {{"-v"}, version},
        {{"--grid", "9x9", "--version"}, version},
        {{"--config", "/nonexistent/file.json", "-v"}, version},
    };
    for (const Case& c : cases) {
        ParseRun run = parse(c.args);
        SCOPED_TRACE(describe(c.args));
        EXPECT_TRUE(run.result.shouldExit);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.out, c.out);
        // Nothing on standard error shows that the earlier bad options and missing files were not
        // reported at all.
        EXPECT_EQ(run.err, "");
    }
}

TEST(AppConfigCommandLine, ErrorsHaveExactMessagesAndExitCode) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        // Whether the usage text goes to standard output as well; the message itself goes to
        // standard error in either case.
        bool usage;
    };
    const std::string gridError = "--grid must be <cols>x<rows> with 1-64 total feeds\n";
    const std::string flowIdError = "--flow uuid must be a UUID (8-4-4-4-12 hex digits)\n";
    const std::string budgetError = "--memory-budget must be 1-1048576 MiB\n";
    // Ranges are probed just outside their ends, such as 0 and 241 for 1-240, and numbers must be
    // digits only, so "+5", " 60" and "0x3c" fail. Index errors name the range of the final grid:
    // "--feed 3" with "--grid 2x1" after it reports 0-1. The index is checked before the kind, as
    // index 9 with "bogus" shows. Five feed arguments exceed four slots; four exceed the three
    // left beside a flow slot, which has its own message.
    const std::vector<Case> cases = {
        {{"--config"}, "--config requires <path>\n", false},
        {{"--config", "/nonexistent/gridlume.json"}, "--config /nonexistent/gridlume.json: failed to open config file\n", false},
        {{"--grid"}, gridError, false},
        {{"--grid", "9x8"}, gridError, false},
        {{"--grid", "0x3"}, gridError, false},
        {{"--grid", "3X3"}, gridError, false},
        {{"--grid", "2x2x2"}, gridError, false},
        {{"--grid", "x3"}, gridError, false},
        {{"--grid", "65x1"}, gridError, false},
        {{"--grid", "2x2", "--grid", "8x9"}, gridError, false},
        // The grid scan sees every position, also one that is another option's value.
        {{"--flow", "0", "--grid"}, gridError, false},
        {{"--fps-cap"}, "--fps-cap requires <fps>\n", false},
        {{"--fps-cap", "0"}, "--fps-cap must be 1-240\n", false},
        {{"--fps-cap", "241"}, "--fps-cap must be 1-240\n", false},
        {{"--fps-cap", "+5"}, "--fps-cap must be 1-240\n", false},
        {{"--fps-cap", "4294967296"}, "--fps-cap must be 1-240\n", false},
        {{"--fps-cap", ""}, "--fps-cap must be 1-240\n", false},
        {{"--fps-cap", " 60"}, "--fps-cap must be 1-240\n", false},
        {{"--fps-cap", "0x3c"}, "--fps-cap must be 1-240\n", false},
        {{"--fps-cap", "--perf"}, "--fps-cap must be 1-240\n", false},
        {{"--max-v210-uploads"}, "--max-v210-uploads requires <count>\n", false},
        {{"--max-v210-uploads", "65"}, "--max-v210-uploads must be 0-64\n", false},
        {{"--max-v210-uploads", "-1"}, "--max-v210-uploads must be 0-64\n", false},
        {{"--present"}, "--present requires <mode>\n", false},
        {{"--present", "FIFO"}, "--present must be fifo, mailbox, or immediate\n", false},
        {{"--scaler"}, "--scaler requires <mode>\n", false},
        {{"--scaler", "Area"}, "--scaler must be area or point\n", false},
        {{"--scaler", "bilinear"}, "--scaler must be area or point\n", false},
        {{"--decode"}, "--decode requires <where>\n", false},
        {{"--decode", "CPU"}, "--decode must be auto, gpu or cpu\n", false},
        {{"--feed"}, "--feed requires <index> <kind>\n", false},
        {{"--feed", "0"}, "--feed requires <index> <kind>\n", false},
        {{"--feed", "4", "smpte"}, "--feed index must be 0-3\n", false},
        {{"--feed", "x", "smpte"}, "--feed index must be 0-3\n", false},
        {{"--feed", "9", "bogus"}, "--feed index must be 0-3\n", false},
        {{"--feed", "0", "SMPTE"}, "Unknown feed kind: SMPTE\n", true},
        {{"--feed", "3", "smpte", "--grid", "2x1"}, "--feed index must be 0-1\n", false},
        {{"--grid", "4x4", "--feed", "16", "mxl"}, "--feed index must be 0-15\n", false},
        {{"--domain", "0"}, "--domain requires <index> <path>\n", false},
        {{"--domain", "4", "/dev/shm"}, "--domain index must be 0-3\n", false},
        {{"--flow"}, "--flow requires <index> <uuid>\n", false},
        {{"--grid", "1x1", "--flow", "1", Uuid}, "--flow index must be 0-0\n", false},
        // A malformed flow id is refused here, not retried by its feed for ever.
        {{"--flow", "0", "id"}, flowIdError, false},
        {{"--flow", "0", "../../../etc/passwd"}, flowIdError, false},
        {{"--flow", "0", "5fbec3b1-1b0f-417d-9059-8b94a47197e"}, flowIdError, false},
        {{"--flow", "0", "5fbec3b1-1b0f-417d-9059-8b94a47197edd"}, flowIdError, false},
        {{"--flow", "0", "5fbec3b1x1b0f-417d-9059-8b94a47197ed"}, flowIdError, false},
        {{"--flow", "0", "5fbec3b1-1b0f-417d-9059-8b94a47197eg"}, flowIdError, false},
        {{"--flow", "0", "5fbec3b1-1b0f-417d-9059-8b94a47197ed\n"}, flowIdError, false},
        {{"--memory-budget"}, "--memory-budget requires <MiB>\n", false},
        {{"--memory-budget", "0"}, budgetError, false},
        {{"--memory-budget", "1048577"}, budgetError, false},
        {{"--memory-budget", "1.5"}, budgetError, false},
        {{"smpte", "mxl", "none", "fake", "nosignal"}, "Too many feed arguments\n", true},
        {{"--flow", "0", Uuid, "smpte", "mxl", "none", "fake"}, "Too many feed arguments for available slots\n", true},
        {{"smpte", "tv"}, "Unknown feed kind: tv\n", true},
        {{"--bogus"}, "Unknown option: --bogus\n", true},
        {{"smpte", "--fps-cap=30"}, "Unknown option: --fps-cap=30\n", true},
        {{"--"}, "Unknown option: --\n", true},
        {{"-x"}, "Unknown feed kind: -x\n", true},
        {{"--tsl"}, "--tsl requires <address>:<port>\n", false},
        {{"--tsl", "tally-host:5727"}, "--tsl needs a numeric address\n", false},
        {{"--tsl", "cam.example.org:8901"}, "--tsl needs a numeric address\n", false},
        {{"--tsl", "localhost"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "localhost:0"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "[localhost]:5727"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "127.0.0.1"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "127.0.0.1:"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "127.0.0.1:0"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "127.0.0.1:65536"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "127.0.0.1:+80"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "127.0.0.01:5727"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "127.1:5727"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", " 127.0.0.1:5727"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "::1:5727"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl", "[127.0.0.1]:5727"}, "--tsl must be <address>:<port>\n", false},
        {{"--tsl-from"}, "--tsl-from requires <addresses>\n", false},
        {{"--tsl-from", "switcher.local"}, "--tsl-from must be numeric addresses separated by commas\n", false},
        {{"--tsl-from", "127.0.0.1,"}, "--tsl-from must be numeric addresses separated by commas\n", false},
        {{"--tsl-from", "127.0.0.1, ::1"}, "--tsl-from must be numeric addresses separated by commas\n", false},
        {{"--tsl-from", "[::1]"}, "--tsl-from must be numeric addresses separated by commas\n", false},
        {{"--tsl", "[::1]"}, "--tsl must be <address>:<port>\n", false},
        {{"--http"}, "--http requires <address>:<port>\n", false},
        {{"--http", "example.org:80"}, "--http must be <address>:<port>\n", false},
        {{"--http", "localhost"}, "--http must be <address>:<port>\n", false},
        {{"--http", "127.0.0.1:65536"}, "--http must be <address>:<port>\n", false},
        {{"--http", ":0"}, "--http must be <address>:<port>\n", false},
        {{"--http-token-file"}, "--http-token-file requires <path>\n", false},
        {{"--http-token-file", ""}, "--http-token-file must name a file\n", false},
        {{"--tsl-screen"}, "--tsl-screen requires <screen>\n", false},
        {{"--tsl-screen", "65536"}, "--tsl-screen must be 0-65535\n", false},
        {{"--tsl-screen", "-1"}, "--tsl-screen must be 0-65535\n", false},
        {{"--layout-file"}, "--layout-file requires <path>\n", false},
        {{"--browse"}, "--browse requires <dir>\n", false},
        {{"--browse", "/dev/shm/a", "--browse"}, "--browse requires <dir>\n", false},
        {{"--lost-hold"}, "--lost-hold requires <ms>\n", false},
        {{"--stall-hold", "-1"}, "--stall-hold must be 0-86400000\n", false},
        {{"--freeze-hold", "86400001"}, "--freeze-hold must be 0-86400000\n", false},
        {{"--black-hold", "2s"}, "--black-hold must be 0-86400000\n", false},
        {{"--events"}, "--events requires <path>\n", false},
        {{"--sdp"}, "--sdp requires <index> <path>\n", false},
        {{"--sdp", "0"}, "--sdp requires <index> <path>\n", false},
        {{"--sdp", "4", "cam1.sdp"}, "--sdp index must be 0-3\n", false},
        {{"--sdp2", "0"}, "--sdp2 requires <index> <path>\n", false},
        {{"--sdp2", "4", "b.sdp"}, "--sdp2 index must be 0-3\n", false},
        {{"--ingest", "0"}, "--ingest requires <index> <input>\n", false},
        {{"--ingest", "4", "cam.mp4"}, "--ingest index must be 0-3\n", false},
        {{"--ingest", "0", ""}, "--ingest must name an input\n", false},
        {{"--loss-hold"}, "--loss-hold requires <ms>\n", false},
        {{"--loss-hold", "86400001"}, "--loss-hold must be 0-86400000\n", false},
        {{"--silence-hold", "86400001"}, "--silence-hold must be 0-86400000\n", false},
        {{"--ppm", "type2"}, "--ppm must be type2a or type1\n", false},
        {{"--ppm"}, "--ppm requires <type>\n", false},
        {{"--audio", "0", "abc"}, "--audio uuid must be a UUID (8-4-4-4-12 hex digits)\n", false},
        {{"--audio", "0"}, "--audio requires <index> <uuid>\n", false},
        {{"--interface"}, "--interface requires <name>\n", false},
        {{"--interface", ""}, "--interface must name a network interface\n", false},
        {{"--interface", "sixteen-bytes-16"}, "--interface must name a network interface\n", false},
        {{""}, "Unknown feed kind: \n", true},
    };
    // Each row is a parse of its own, so no setting carries over from one to the next.
    for (const Case& c : cases) {
        ParseRun run = parse(c.args);
        SCOPED_TRACE(describe(c.args));
        EXPECT_TRUE(run.result.shouldExit);
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_EQ(run.err, c.err);
        // Rows without the usage must leave standard output empty, which keeps a plain value error
        // to its single line.
        EXPECT_EQ(run.out, c.usage ? UsageText : "");
    }
}

TEST(AppConfigCommandLine, AcceptedOptions) {
    struct Case {
        std::vector<std::string> args;
        uint32_t cols;
        uint32_t rows;
        std::vector<FeedKind> kinds;
    };
    // Repeated options show that the last one wins, and "01x003" that leading zeros are accepted.
    // The slot rows show who yields: a slot set to smpte by --feed is overwritten by the first
    // feed argument, while one set to mxlsdk or rtp, or given a flow or SDP file, is passed over.
    // So "--flow 1" with smpte, mxl and none gives S, X, P, N.
    const std::vector<Case> cases = {
        {{"--grid", "4x4"}, 4, 4, std::vector<FeedKind>(16, N)},
        {{"--grid", "16x1"}, 16, 1, std::vector<FeedKind>(16, N)},
        {{"--grid", "1x16"}, 1, 16, std::vector<FeedKind>(16, N)},
        {{"--grid", "01x003"}, 1, 3, {N, N, N}},
        {{"--grid", "4x4", "--grid", "1x2"}, 1, 2, {N, N}},
        {{"--grid", "3x1", "smpte", "mxl", "none"}, 3, 1, {S, P, N}},
        {{"mxlsdk", "fake"}, 2, 2, {X, N, N, N}},
        {{"--feed", "0", "smpte", "mxl"}, 2, 2, {P, N, N, N}},
        {{"--feed", "3", "smpte", "--feed", "3", "mxl"}, 2, 2, {N, N, N, P}},
        {{"--flow", "1", Uuid, "smpte", "mxl", "none"}, 2, 2, {S, X, P, N}},
        {{"--feed", "1", "mxlsdk", "smpte", "mxl"}, 2, 2, {S, X, P, N}},
        {{"--grid", "2x1", "--flow", "0", Uuid, "--flow", "1", Uuid2}, 2, 1, {X, X}},
        // A slot given its stream keeps it while feed arguments fill the others; the last option wins.
        {{"--sdp", "1", "cam1.sdp", "smpte", "mxl", "none"}, 2, 2, {S, R, P, N}},
        {{"--feed", "2", "rtp", "smpte"}, 2, 2, {S, N, R, N}},
        {{"--sdp", "0", "cam1.sdp", "--feed", "0", "smpte", "--flow", "1", Uuid, "--sdp", "1", "b.sdp"}, 2, 2,
         {S, R, N, N}},
    };
    for (const Case& c : cases) {
        ParseRun run = parse(c.args);
        SCOPED_TRACE(describe(c.args));
        // Stops at the first refused row, printing the parser's message, since the fields below
        // would then mean nothing.
        ASSERT_FALSE(run.result.shouldExit) << run.err;
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.result.config.gridCols, c.cols);
        EXPECT_EQ(run.result.config.gridRows, c.rows);
        EXPECT_EQ(kinds(run.result.config), c.kinds);
    }
}

TEST(AppConfigCommandLine, ValueOptionsAndSwitches) {
    // Several options come twice with different values, and the later one must hold: "007" is read
    // as 7 and then replaced by 240, and fifo gives way to immediate.
    ParseRun run = parse({"--no-fps", "--perf", "--verbose", "--pace-uploads", "--fps-cap", "007", "--fps-cap", "240",
                     "--max-v210-uploads", "16", "--max-v210-uploads", "0", "--present", "fifo", "--present",
                     "immediate", "--scaler", "point", "--decode", "cpu"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    // c refers into run, which nothing below reassigns, so it stays valid through the other parses
    // of this test.
    const AppConfig& c = run.result.config;
    EXPECT_FALSE(c.logFps);
    EXPECT_TRUE(c.logPerf);
    EXPECT_TRUE(c.verbose);
    EXPECT_TRUE(c.paceUploads);
    EXPECT_EQ(c.fpsCap, 240u);
    EXPECT_EQ(c.maxV210UploadsPerFrame, 0u);
    EXPECT_EQ(c.presentMode, PresentModeConfig::Immediate);
    EXPECT_EQ(c.scaler, ScalerConfig::Point);
    EXPECT_EQ(c.decode, DecodeConfig::Cpu);
    // The second value must replace the first even though neither of them is the default.
    EXPECT_EQ(parse({"--decode", "cpu", "--decode", "gpu"}).result.config.decode, DecodeConfig::Gpu);

    // The command line above names no alarm option, so these are the defaults, read beside the
    // changed settings.
    EXPECT_EQ(c.lostHoldMs, 1000u);
    EXPECT_FALSE(c.stallHoldMs.has_value()); // follows each flow's rate
    EXPECT_EQ(c.freezeHoldMs, 2000u);
    EXPECT_EQ(c.blackHoldMs, 2000u);
    EXPECT_EQ(c.lossHoldMs, 0u);
    EXPECT_EQ(c.interfaceName, "");
    // Unset and empty are different states here: no events path at all, against one given as an
    // empty text further down.
    EXPECT_FALSE(c.eventsPath.has_value());

    // Covers both ends of the hold range: 0 is accepted, and so is 86400000 ms, which is 24 hours.
    // --black-hold is given twice and keeps 750.
    ParseRun alarms = parse({"--lost-hold", "0", "--stall-hold", "300", "--freeze-hold", "86400000", "--black-hold",
                             "500", "--black-hold", "750", "--events", "-"});
    ASSERT_FALSE(alarms.result.shouldExit) << alarms.err;
    EXPECT_EQ(alarms.result.config.lostHoldMs, 0u);
    EXPECT_EQ(alarms.result.config.stallHoldMs, std::optional<uint32_t>(300));
    EXPECT_EQ(alarms.result.config.freezeHoldMs, 86400000u);
    EXPECT_EQ(alarms.result.config.blackHoldMs, 750u);
    // The dash is stored as it stands; the parser does not turn it into a stream.
    EXPECT_EQ(alarms.result.config.eventsPath, std::optional<std::string>("-"));
    // An empty events path is accepted and kept, unlike an empty --ingest, --interface or
    // --http-token-file, which are errors.
    EXPECT_EQ(parse({"--events", ""}).result.config.eventsPath, std::optional<std::string>(""));
    EXPECT_EQ(parse({"--loss-hold", "86400000"}).result.config.lossHoldMs, 86400000u);
    EXPECT_EQ(c.silenceHoldMs, 5000u);
    EXPECT_EQ(c.ppm, PpmConfig::TypeIIa);
    EXPECT_FALSE(c.loudness);
    // 0 has to be taken as a value of its own and not fall back to the default of 5000.
    const AppConfig audio = parse({"--silence-hold", "0", "--ppm", "type1", "--loudness", "--audio", "1", Uuid}).result.config;
    EXPECT_EQ(audio.silenceHoldMs, 0u);
    EXPECT_EQ(audio.ppm, PpmConfig::TypeI);
    EXPECT_TRUE(audio.loudness);
    // Checked before feeds[1] is read, since a shorter list would make the access undefined.
    ASSERT_GE(audio.feeds.size(), 2u);
    EXPECT_EQ(audio.feeds[1].audioFlowId, Uuid);
    EXPECT_EQ(audio.feeds[1].kind, FeedKind::NoSignal) << "an audio flow alone makes no live slot";
    EXPECT_EQ(parse({"--interface", "eth0"}).result.config.interfaceName, "eth0");
    EXPECT_EQ(parse({"--interface", "fifteen-bytes15", "--interface", "lo"}).result.config.interfaceName, "lo");
    // Fifteen characters is the longest name accepted, as Linux interface names take 16 bytes with
    // their terminating null. The error table holds the one of sixteen.
    EXPECT_EQ(parse({"--interface", "fifteen-bytes15"}).result.config.interfaceName, "fifteen-bytes15");

    // Going back to the default must work too: the second option is applied although its value is
    // what an untouched configuration has.
    EXPECT_EQ(parse({"--scaler", "point", "--scaler", "area"}).result.config.scaler, ScalerConfig::Area);
    EXPECT_EQ(parse({"--fps-cap", "1"}).result.config.fpsCap, 1u);
    EXPECT_EQ(parse({"--max-v210-uploads", "3"}).result.config.maxV210UploadsPerFrame, 3u);
    EXPECT_EQ(parse({"--present", "mailbox"}).result.config.presentMode, PresentModeConfig::Mailbox);
    // 0 can mark a budget that was not given because the option itself accepts nothing below 1.
    EXPECT_EQ(c.memoryBudgetMiB, 0u) << "the default budget is left to the feeds";
    EXPECT_EQ(parse({"--memory-budget", "1"}).result.config.memoryBudgetMiB, 1u);
    EXPECT_EQ(parse({"--memory-budget", "1048576"}).result.config.memoryBudgetMiB, 1048576u);
}

TEST(AppConfigCommandLine, TslAndLayoutOptions) {
    // One parse without arguments supplies the defaults for the TSL, layout file and HTTP settings
    // checked in this test.
    const AppConfig defaults = parse({}).result.config;
    EXPECT_FALSE(defaults.tsl.has_value());
    EXPECT_EQ(defaults.tslScreen, 0u);
    EXPECT_EQ(defaults.layoutFile, "");

    struct Case {
        std::string text;
        std::string host;
        uint16_t port;
    };
    // The brackets around an IPv6 address are dropped from the host and leave the last colon to
    // the port: "[fe80::1:2]:08000" gives fe80::1:2 and 8000. localhost is matched in any case and
    // becomes 127.0.0.1.
    const std::vector<Case> cases = {
        {"127.0.0.1:5727", "127.0.0.1", 5727}, {"0.0.0.0:1", "0.0.0.0", 1},
        {"[::1]:65535", "::1", 65535},        {"[fe80::1:2]:08000", "fe80::1:2", 8000},
        // The loopback's name needs no resolver; it listens where a sender on this machine sends.
        {"localhost:8901", "127.0.0.1", 8901}, {"LocalHost:1", "127.0.0.1", 1},
    };
    for (const Case& c : cases) {
        ParseRun run = parse({"--tsl", c.text});
        ASSERT_FALSE(run.result.shouldExit) << c.text << ": " << run.err;
        // The optional has to hold a value before the lines below read through it.
        ASSERT_TRUE(run.result.config.tsl.has_value()) << c.text;
        EXPECT_EQ(run.result.config.tsl->host, c.host);
        EXPECT_EQ(run.result.config.tsl->port, c.port);
    }

    // Port 0 is accepted here, where the usage text gives it the meaning of any port. The error
    // table shows the same port refused for --tsl, as senders need a known one.
    const std::vector<Case> httpCases = {
        {"localhost:8080", "127.0.0.1", 8080}, {"127.0.0.1:0", "127.0.0.1", 0}, {"[::1]:0", "::1", 0},
        {"0.0.0.0:80", "0.0.0.0", 80},
    };
    for (const Case& c : httpCases) {
        ParseRun run = parse({"--http", c.text});
        ASSERT_FALSE(run.result.shouldExit) << c.text << ": " << run.err;
        ASSERT_TRUE(run.result.config.http.has_value()) << c.text;
        EXPECT_EQ(run.result.config.http->host, c.host);
        EXPECT_EQ(run.result.config.http->port, c.port);
    }
    EXPECT_FALSE(defaults.http.has_value());

    // --layout-file takes the next argument as its path, so "--perf" is used up there and no
    // longer switches the log on. 65535 is the highest screen and passes before 3 replaces it.
    ParseRun run = parse({"--tsl-screen", "65535", "--layout-file", "--perf", "--tsl-screen", "3"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    EXPECT_EQ(run.result.config.tslScreen, 3u);
    EXPECT_EQ(run.result.config.layoutFile, "--perf");
    EXPECT_FALSE(run.result.config.logPerf);
}

// The senders TSL is taken from: every use adds its list, after those of the files.
TEST(AppConfigCommandLine, TslSendersAccumulate) {
    EXPECT_TRUE(parse({}).result.config.tslFrom.empty());
    TempDir dir;
    const std::string file = dir.write("tsl.json", "{\"tslFrom\": [\"10.0.0.7\", \"fe80::2\"]}");
    // The file is named between the two options, yet its senders come first in the result. The
    // options' lists then follow in command line order.
    ParseRun run = parse({"--tsl-from", "127.0.0.1,::1", "--config", file, "--tsl-from", "192.168.1.20"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    EXPECT_EQ(run.result.config.tslFrom,
              (std::vector<std::string>{"10.0.0.7", "fe80::2", "127.0.0.1", "::1", "192.168.1.20"}));
    const std::string bad = dir.write("bad.json", "{\"tslFrom\": [\"10.0.0.7\", \"switcher\"]}");
    run = parse({"--config", bad});
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(run.err, "--config " + bad + ": tslFrom must be numeric addresses separated by commas\n");
}

// Every --browse adds a domain, in order, after those of the files; a value is never an option.
TEST(AppConfigCommandLine, BrowseDomainsAccumulate) {
    EXPECT_TRUE(parse({}).result.config.browseDomains.empty());
    TempDir dir;
    const std::string file = dir.write("browse.json", "{\"browse\": [\"/dev/shm/from-file\"]}");
    // The file's domain leads although --config comes second. "--perf" is taken as a directory,
    // and the repeated "/dev/shm/a" stays in the list twice.
    ParseRun run = parse({"--browse", "/dev/shm/a", "--config", file, "--browse", "--perf", "--browse", "/dev/shm/a"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    EXPECT_EQ(run.result.config.browseDomains,
              (std::vector<std::string>{"/dev/shm/from-file", "/dev/shm/a", "--perf", "/dev/shm/a"}));
    // Proves that the word was used up as a directory and not also read as the switch.
    EXPECT_FALSE(run.result.config.logPerf);
}

// Every --trust-user adds a user, after those of the files; a name the system does not know stops
// the start rather than trusting nobody in its place.
TEST(AppConfigCommandLine, TrustedUsersAreLookedUpAndAccumulate) {
    EXPECT_TRUE(parse({}).result.config.trustUsers.empty());
    TempDir dir;
    const std::string file = dir.write("trust.json", "{\"trustUsers\": [\"root\"]}");
    ParseRun run = parse({"--trust-user", "root", "--config", file});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    // The user name is resolved to its number, 0 for root. It appears twice, once from the file
    // and once from the option, because duplicates are kept.
    EXPECT_EQ(run.result.config.trustUsers, (std::vector<uint32_t>{0, 0}));
    // The text "0" is refused although it is root's number: only names are looked up. The empty
    // name fails with the same message.
    for (const char* name : {"no-such-user-of-this-system", "", "0"}) {
        run = parse({"--trust-user", name});
        EXPECT_TRUE(run.result.shouldExit) << name;
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_EQ(run.err, "--trust-user must name a user of this system\n");
    }
    const std::string bad = dir.write("bad.json", "{\"trustUsers\": [\"root\", \"no-such-user-of-this-system\"]}");
    run = parse({"--config", bad});
    EXPECT_EQ(run.result.exitCode, 1);
    // Only this part of the message is compared, not the text around it.
    EXPECT_NE(run.err.find("trustUsers must name a user of this system"), std::string::npos) << run.err;
}

// A value is the next argument whatever it looks like, so option words can be domain paths or flows.
TEST(AppConfigCommandLine, ValuesAreTakenVerbatim) {
    // Read in pairs, slot 0 gets the domain "--perf", slot 1 the domain "--fps-cap" and slot 2 the
    // SDP path "--flow". That leaves smpte as the only feed argument, and it goes to slot 0, which
    // has a domain but no flow.
    ParseRun run = parse({"--domain", "0", "--perf", "--flow", "1", Uuid, "--domain", "1", "--fps-cap", "--sdp", "2",
                          "--flow", "smpte"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    const AppConfig& c = run.result.config;
    EXPECT_FALSE(c.logPerf);
    EXPECT_EQ(c.feeds[0].mxlDomain, "--perf");
    EXPECT_EQ(c.feeds[0].kind, S);
    // The default stands, because "--fps-cap" was used up as the domain of slot 1.
    EXPECT_EQ(c.fpsCap, 60u);
    EXPECT_EQ(c.feeds[1].mxlFlowId, Uuid);
    EXPECT_EQ(c.feeds[1].mxlDomain, "--fps-cap");
    EXPECT_EQ(c.feeds[1].kind, X);
    EXPECT_EQ(c.feeds[2].sdpPath, "--flow");
    EXPECT_EQ(c.feeds[2].kind, R);

    // The second path is given before the first, so the two options must not depend on their order
    // or overwrite each other.
    run = parse({"--sdp2", "3", "cam-b.sdp", "--sdp", "3", "cam-a.sdp"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    EXPECT_EQ(run.result.config.feeds[3].sdpPath, "cam-a.sdp");
    EXPECT_EQ(run.result.config.feeds[3].sdp2Path, "cam-b.sdp");
    EXPECT_EQ(run.result.config.feeds[3].kind, R);

    // The input is outside text and taken whole, dashes, spaces and shell characters included.
    run = parse({"--ingest", "1", "--loop; rm -rf ~", "--ingest", "2", "rtsp://cam:pw@10.0.0.5/live"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    EXPECT_EQ(run.result.config.feeds[1].ingestInput, "--loop; rm -rf ~");
    // Naming an input is enough to make the slot an ingest slot; no --feed is needed.
    EXPECT_EQ(run.result.config.feeds[1].kind, FeedKind::Ingest);
    EXPECT_EQ(run.result.config.feeds[2].ingestInput, "rtsp://cam:pw@10.0.0.5/live");
}

TEST(AppConfigCommandLine, FlowSlotsKeepTheirSettingsWhileFeedArgumentsFillTheRest) {
    // Slot 0 is held by its flow, so smpte goes to slot 1. Slot 2 has only a domain, which does
    // not hold a slot, so mxl goes there.
    ParseRun run = parse({"--flow", "0", "5fbec3b1-1b0f-417d-9059-8b94a47197ed", "--domain", "2", "/dev/shm/mxl", "smpte",
                     "mxl"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    const AppConfig& c = run.result.config;
    EXPECT_EQ(kinds(c), (std::vector<FeedKind>{X, S, P, N}));
    EXPECT_EQ(c.feeds[0].mxlFlowId, "5fbec3b1-1b0f-417d-9059-8b94a47197ed");
    // The domain given for slot 2 must not reach the flow slot, which was given none.
    EXPECT_EQ(c.feeds[0].mxlDomain, "");
    // A feed argument changes the kind only; the domain given to that slot stays.
    EXPECT_EQ(c.feeds[2].mxlDomain, "/dev/shm/mxl");
}

TEST(AppConfigCommandLine, FilesGridOptionsAndFeedArgumentsApplyInPrecedenceOrder) {
    TempDir dir;
    // A grid of 16 slots with five entries. Slot 1 becomes a live slot through its flow alone, and
    // slot 4 lies outside the 2 by 2 grid the command line asks for.
    const std::string big = dir.write("big.json", R"({"grid": "4x4", "perf": true, "fpsCap": 30,
        "feeds": [{"kind": "smpte"}, {"flow": "5fbec3b1-1b0f-417d-9059-8b94a47197ed", "domain": "/d"}, {"kind": "mxl"}, {}, {"kind": "smpte"}]})");
    // Sets fpsCap again to contradict the first file, and adds keys that one lacks, so that both
    // replacing and merging are seen.
    const std::string later = dir.write("later.json", R"({"fpsCap": 50, "noFps": true, "present": "fifo", "scaler": "point", "decode": "gpu"})");
    const std::string quiet = dir.write("quiet.json", R"({"noFps": false, "perf": false})");

    // A later file overrides an earlier one; --grid shrinks the file's grid; options beat files;
    // feed arguments beat --feed but skip the file's flow slot.
    ParseRun run = parse({"none", "--config", big, "--fps-cap", "24", "--grid", "2x2", "--config", later, "--feed", "0",
                     "mxl", "--perf"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    // The "none" at the front of that command line is a feed argument and is still applied last,
    // whatever its position.
    const AppConfig& c = run.result.config;
    EXPECT_EQ(c.gridCols, 2u);
    EXPECT_EQ(c.gridRows, 2u);
    // Slot 0 is smpte in the file, mxl after --feed, and nosignal after the argument "none". Slot
    // 1 keeps its flow, slot 2 the file's mxl, and slot 3 is an empty entry. The smpte of slot 4
    // is gone with the smaller grid.
    EXPECT_EQ(kinds(c), (std::vector<FeedKind>{N, X, P, N}));
    EXPECT_EQ(c.feeds[1].mxlFlowId, Uuid);
    EXPECT_EQ(c.feeds[1].mxlDomain, "/d");
    // The value goes from 30 in the first file to 50 in the second to 24 from the option, though
    // the option stands before the second file.
    EXPECT_EQ(c.fpsCap, 24u);
    EXPECT_TRUE(c.logPerf);
    // The file's noFps is the reverse of the setting: true there turns logFps off.
    EXPECT_FALSE(c.logFps);
    EXPECT_EQ(c.presentMode, PresentModeConfig::Fifo);
    EXPECT_EQ(c.scaler, ScalerConfig::Point);
    // Here the option comes before the file on the command line and must still win over its
    // "point".
    EXPECT_EQ(parse({"--scaler", "area", "--config", later}).result.config.scaler, ScalerConfig::Area);
    EXPECT_EQ(c.decode, DecodeConfig::Gpu);

    // A later file's noFps false undoes an earlier file's true.
    ParseRun restored = parse({"--config", later, "--config", quiet});
    ASSERT_FALSE(restored.result.shouldExit) << restored.err;
    EXPECT_TRUE(restored.result.config.logFps);

    // A file's 16 slots are checked by --feed only after --grid has been applied.
    ParseRun index = parse({"--config", big, "--feed", "5", "smpte", "--grid", "2x2"});
    // Index 5 would fit the file's 4 by 4 grid. The range in the message shows that the 2 by 2
    // grid was already in force, though --grid comes after --feed.
    EXPECT_EQ(index.err, "--feed index must be 0-3\n");
    EXPECT_EQ(index.result.exitCode, 1);
}

TEST(AppConfigCommandLine, AlarmOptionsOverrideFiles) {
    TempDir dir;
    // Sets alarm switches on two levels, black for the whole wall and frozen for slot 1 only,
    // along with holds that the options replace in part.
    const std::string file = dir.write("alarms.json", R"({"stallHold": 400, "freezeHold": 100, "events": "/a.log",
        "alarms": {"black": false}, "feeds": [{}, {"kind": "mxl", "alarms": {"frozen": false}}]})");
    ParseRun run = parse({"--freeze-hold", "5000", "--config", file, "--events", "/b.log", "--flow", "1", "5fbec3b1-1b0f-417d-9059-8b94a47197ed"});
    ASSERT_FALSE(run.result.shouldExit) << run.err;
    const AppConfig& c = run.result.config;
    // No option names this hold, so the file's value stays, while the freeze hold and the events
    // path are replaced.
    EXPECT_EQ(c.stallHoldMs, std::optional<uint32_t>(400));
    EXPECT_EQ(c.freezeHoldMs, 5000u);
    EXPECT_EQ(c.eventsPath, std::optional<std::string>("/b.log"));
    // An explicit false, which the optional keeps apart from a switch that was never set.
    EXPECT_EQ(c.alarms.black, std::optional<bool>(false));
    // A slot given its flow on the command line keeps the switches its file entry set.
    EXPECT_EQ(c.feeds[1].kind, FeedKind::MxlSdk);
    // --flow changes the kind from mxl to mxlsdk but must not rebuild the slot, or this switch
    // would be lost.
    EXPECT_EQ(c.feeds[1].alarms.frozen, std::optional<bool>(false));
}

TEST(AppConfigCommandLine, FileErrorsNameThePathAsGiven) {
    TempDir dir;
    const std::string bad = dir.write("bad.json", R"({"fpsCap": 0})");
    // An empty object is a valid file that sets nothing, so the errors in its rows come from the
    // other arguments.
    const std::string good = dir.write("good.json", "{}");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The rows fix the order of checks: a bad file is reported before a bad "9x9" grid, which
    // comes into play only when the files are good, as with "0x1" in the last row. A directory and
    // /dev/null are refused as not being regular files.
    const std::vector<Case> cases = {
        {{"--config", bad}, "--config " + bad + ": fpsCap must be 1-240\n"},
        {{"--config", good, "--config", bad, "--grid", "9x9"}, "--config " + bad + ": fpsCap must be 1-240\n"},
        {{"--config", good, "--config"}, "--config requires <path>\n"},
        {{"--config", dir.path().string()}, "--config " + dir.path().string() + ": not a regular file\n"},
        {{"--config", "/dev/null"}, "--config /dev/null: not a regular file\n"},
        // The file scan also sees "--config" where it is another option's value.
        {{"--domain", "0", "--config"}, "--config requires <path>\n"},
        {{"--config", good, "--grid", "0x1"}, "--grid must be <cols>x<rows> with 1-64 total feeds\n"},
    };
    for (const Case& c : cases) {
        ParseRun run = parse(c.args);
        SCOPED_TRACE(describe(c.args));
        EXPECT_TRUE(run.result.shouldExit);
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_EQ(run.err, c.err);
        // File errors never print the usage text, so standard output stays empty.
        EXPECT_EQ(run.out, "");
    }
}

// A file's warnings go to stderr, one line each, naming the file as given, and start-up goes on.
TEST(AppConfigCommandLine, FileWarningsNameThePathAndDoNotStop) {
    TempDir dir;
    // Three feeds do not fit 1 by 2, and the key "lable" is not a known one, so this one file
    // gives two warnings.
    const std::string cam = dir.write("cam.json", R"({"grid": "1x2", "feeds": [{}, {}, {"lable": "CAM 3"}]})");
    ParseRun run = parse({"--config", cam});
    EXPECT_FALSE(run.result.shouldExit) << run.err;
    // Both warnings are expected in this order and with nothing around them. The grid grows to 2
    // by 2, which holds four slots, enough for three feeds.
    EXPECT_EQ(run.err, "warning: " + cam + ": grid 1x2 holds fewer slots than the 3 feeds; grown to 2x2\n" +
                           "warning: " + cam + ": unknown key \"lable\" in feeds[2]\n");
    // The fourth slot has no entry in the file and exists only because the grid grew.
    EXPECT_EQ(run.result.config.feeds.size(), 4u);
}

TEST(AppConfigKeywords, FeedKindsPresentModesAndNames) {
    struct KindCase {
        const char* text;
        std::optional<FeedKind> kind;
    };
    // Words match whole and in lower case: "RTP", "Smpte" and "smpte " with its space are refused.
    // Three words share the no-signal kind, so the way back from kind to name cannot restore which
    // one was typed.
    const std::vector<KindCase> kindCases = {
        {"nosignal", N}, {"none", N}, {"fake", N}, {"mxl", P}, {"smpte", S}, {"mxlsdk", X}, {"rtp", R}, {"RTP", std::nullopt},
        {"Smpte", std::nullopt}, {"smpte ", std::nullopt}, {"", std::nullopt}, {"mxl sdk", std::nullopt},
    };
    for (const KindCase& c : kindCases) {
        EXPECT_EQ(parseFeedKind(c.text), c.kind) << c.text;
    }

    EXPECT_EQ(parsePresentMode("fifo"), PresentModeConfig::Fifo);
    EXPECT_EQ(parsePresentMode("mailbox"), PresentModeConfig::Mailbox);
    EXPECT_EQ(parsePresentMode("immediate"), PresentModeConfig::Immediate);
    EXPECT_EQ(parsePresentMode("Mailbox"), std::nullopt);
    EXPECT_EQ(parsePresentMode(""), std::nullopt);

    // Of the three words for this kind, nosignal is the one written back.
    EXPECT_EQ(feedKindName(N), "nosignal");
    EXPECT_EQ(feedKindName(P), "mxl");
    EXPECT_EQ(feedKindName(S), "smpte");
    EXPECT_EQ(feedKindName(X), "mxlsdk");
    EXPECT_EQ(feedKindName(R), "rtp");
    // A number outside the enumeration still gets a usable name instead of an empty text.
    EXPECT_EQ(feedKindName(static_cast<FeedKind>(42)), "nosignal");
}

TEST(AppConfigHelpers, NumberAndIndexTexts) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // The limit is on the value and not on the length: twenty digits that amount to 1 pass, while
    // 4294967296, one more than 32 bits can hold, fails. Signs, spaces, hexadecimal and decimals
    // are refused.
    const std::vector<Case> cases = {
        {"0", true, 0}, {"007", true, 7}, {"4294967295", true, 4294967295u}, {"00000000000000000001", true, 1},
        {"4294967296", false, 0}, {"99999999999999999999", false, 0}, {"", false, 0}, {"+1", false, 0},
        {"-1", false, 0}, {" 1", false, 0}, {"1 ", false, 0}, {"0x10", false, 0}, {"1.0", false, 0},
    };
    for (const Case& c : cases) {
        // A start value that no row expects, so a failed parse that wrote to its output would be
        // noticed.
        uint32_t value = 12345;
        EXPECT_EQ(parseUint32(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
    }
    uint32_t value = 12345;
    // A null pointer is refused like any other bad text, without being read.
    EXPECT_FALSE(parseUint32(nullptr, value));

    uint32_t index = 99;
    // The second argument is the number of slots, so with 4 the valid indices run from 0 to 3.
    EXPECT_TRUE(parseFeedIndex("3", 4, index));
    EXPECT_EQ(index, 3u);
    EXPECT_FALSE(parseFeedIndex("4", 4, index));
    // With no slots not even index 0 is valid.
    EXPECT_FALSE(parseFeedIndex("0", 0, index));
    EXPECT_FALSE(parseFeedIndex("-0", 4, index));
    // Still the 3 from the one success: the three refusals after it left the output alone.
    EXPECT_EQ(index, 3u);
}

TEST(AppConfigHelpers, GridTexts) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t cols;
        uint32_t rows;
    };
    // The limit applies to the product: 7x9 is 63 and passes, 8x8 is exactly 64, 9x8 is 72 and
    // fails. The rows with numbers around 32 bits must fail as well and not wrap round to a small
    // grid.
    const std::vector<Case> cases = {
        {"2x2", true, 2, 2}, {"4x4", true, 4, 4}, {"8x8", true, 8, 8}, {"64x1", true, 64, 1},
        {"1x64", true, 1, 64}, {"5x4", true, 5, 4}, {"16x4", true, 16, 4}, {"7x9", true, 7, 9},
        {"9x8", false, 0, 0}, {"65x1", false, 0, 0}, {"1x65", false, 0, 0}, {"0x3", false, 0, 0},
        {"3x0", false, 0, 0},
        {"3X3", false, 0, 0}, {"2x2x2", false, 0, 0}, {"x3", false, 0, 0}, {"3x", false, 0, 0},
        {"3", false, 0, 0}, {"", false, 0, 0}, {" 2x2", false, 0, 0}, {"2 x 2", false, 0, 0},
        {"4294967295x1", false, 0, 0}, {"1x4294967296", false, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t cols = 7;
        uint32_t rows = 9;
        // Both outputs are checked after each call, because a refused text must change neither,
        // even when its first number was readable, as in "3x".
        EXPECT_EQ(parseGrid(c.text, cols, rows), c.ok) << c.text;
        EXPECT_EQ(cols, c.ok ? c.cols : 7u) << c.text;
        EXPECT_EQ(rows, c.ok ? c.rows : 9u) << c.text;
    }
}

TEST(AppConfigHelpers, ResizeKeepsPadsAndDrops) {
    AppConfig config;
    // Gives the fresh configuration its four slots, matching the default grid, before any of them
    // is changed.
    applyDefaultFeeds(config);
    ASSERT_EQ(config.feeds.size(), 4u);
    // The values are the kind, the domain and the flow id, in that order. "f" is no UUID, which
    // does not matter here because resizing does not look at ids.
    config.feeds[1] = {FeedKind::MxlSdk, "/d", "f"};
    config.feeds[3].kind = FeedKind::SmpteBars;

    // The grid fields are set first, since resizeFeedsForGrid takes the new number of slots from
    // them.
    config.gridCols = 3;
    config.gridRows = 3;
    resizeFeedsForGrid(config);
    ASSERT_EQ(config.feeds.size(), 9u);
    // Slots are kept by index and not by place on the wall: index 1 is still index 1 in three
    // columns.
    EXPECT_EQ(config.feeds[1].mxlFlowId, "f");
    EXPECT_EQ(config.feeds[3].kind, S);
    // Growing from 4 to 9 slots adds default ones at the end.
    EXPECT_EQ(config.feeds[8].kind, N);

    config.gridCols = 1;
    config.gridRows = 2;
    resizeFeedsForGrid(config);
    ASSERT_EQ(config.feeds.size(), 2u);
    // Two slots remain, and the second still has its settings after growing and shrinking.
    EXPECT_EQ(config.feeds[1].mxlDomain, "/d");
    // The rows are still 2, so this makes a 2 by 2 grid of four slots again.
    config.gridCols = 2;
    resizeFeedsForGrid(config);
    EXPECT_EQ(config.feeds[3].kind, N); // dropped slots come back as defaults

    // Unlike a resize this discards what the slots held, including the flow that slot 1 had kept
    // until now.
    applyDefaultFeeds(config);
    EXPECT_EQ(kinds(config), (std::vector<FeedKind>{N, N, N, N}));
    EXPECT_EQ(config.feeds[1].mxlFlowId, "");
}
