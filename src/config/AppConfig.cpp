// AppConfig: command line (parseAppConfig and its keyword tables) and the JSON configuration file
// (a small byte-oriented JSON reader plus applyConfigFile). Needs only the standard library and POSIX
// file calls.
#include "config/AppConfig.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace config::detail;

namespace {

// Every diagnostic is its own flushed line so it survives whatever happens next.
void printError(const std::string& message) {
    std::cerr << message << std::endl;
}

// Accepts decimal digits alone: no sign, space or empty text, though leading zeros pass, so 007
// gives 7. The sum is 64 bits wide and checked after every digit, so it can't wrap before the
// limit is seen: 4294967296 is refused at its last digit. value changes only on success.
bool parseDigits(std::string_view text, uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(c - '0');
        if (result > UINT32_MAX) {
            return false;
        }
    }
    value = static_cast<uint32_t>(result);
    return true;
}

// Wider than the JSON standard, which has no vertical tab or form feed among its whitespace.
bool isJsonWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the whole file. Only regular files and pipes (`--config <(...)`) are read: a directory would
// "open" on Linux and then fail every read, and a device such as /dev/zero would be read until memory
// runs out. The open itself never blocks, so a FIFO nobody writes to reads as empty instead of
// stalling start-up forever. A file (or pipe) beyond MaxConfigFileBytes is refused before it is
// held whole: tooLarge tells that apart from a file that cannot be read.
bool readWholeFile(const char* path, std::string& content, bool& tooLarge) {
    tooLarge = false;
    if (path == nullptr) {
        return false;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) {
        ::close(fd);
        return false;
    }
    // A pipe has no size to ask for, so this early check covers regular files only; the count in
    // the read loop catches pipes and a file that grows while it is read.
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > MaxConfigFileBytes) {
        ::close(fd);
        tooLarge = true;
        return false;
    }
    // Back to blocking reads, so a pipe whose writer is still producing is read to its end.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    content.clear();
    char buffer[65536];
    try {
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                content.append(buffer, static_cast<size_t>(got));
                // Checked after each block, so at most one buffer of 64 KiB is held beyond the
                // limit before the text is dropped.
                if (content.size() > MaxConfigFileBytes) {
                    ::close(fd);
                    content.clear();
                    content.shrink_to_fit();
                    tooLarge = true;
                    return false;
                }
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                ::close(fd);
                // A read interrupted by a signal is simply tried again by the loop; other errors
                // land here and may leave part of the file in content, which the caller must not
                // use.
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        // A file larger than the memory we can get is refused, not a crash.
        ::close(fd);
        content.clear();
        content.shrink_to_fit();
        return false;
    }
    ::close(fd);
    return true;
}

// The alarm holds, each an option and a config key of the same meaning, in milliseconds.
struct AlarmHold {
    const char* option;
    const char* key;
    void (*set)(AppConfig& config, uint32_t ms);
};

// A new row is picked up by both the command line and the configuration file, with the same
// MaxAlarmHoldMs limit; the usage text is separate and needs its own line.
constexpr AlarmHold AlarmHolds[] = {
    {"--lost-hold", "lostHold", [](AppConfig& c, uint32_t ms) { c.lostHoldMs = ms; }},
    {"--stall-hold", "stallHold", [](AppConfig& c, uint32_t ms) { c.stallHoldMs = ms; }},
    {"--freeze-hold", "freezeHold", [](AppConfig& c, uint32_t ms) { c.freezeHoldMs = ms; }},
    {"--black-hold", "blackHold", [](AppConfig& c, uint32_t ms) { c.blackHoldMs = ms; }},
};

// field says which column to compare, the option or the key. The comparison is by content, since
// name is a string_view, and null means that no row matched, which lets the command-line chain try
// its next branch.
const AlarmHold* findAlarmHold(std::string_view name, const char* AlarmHold::*field) {
    for (const AlarmHold& hold : AlarmHolds) {
        if (name == hold.*field) {
            return &hold;
        }
    }
    return nullptr;
}

// Takes its own copy of the result, so a caller can return early in one statement. Whatever was
// parsed up to then stays in config, but shouldExit makes main end before using it.
ConfigParseResult exitWith(ConfigParseResult result, int exitCode) {
    result.shouldExit = true;
    result.exitCode = exitCode;
    return result;
}

} // namespace

// ---- Keyword tables ----

std::optional<FeedKind> parseFeedKind(std::string_view text) {
    // Three spellings give one kind; feedKindName writes it back as nosignal. Matching is exact,
    // with no change of case.
    if (text == "nosignal" || text == "none" || text == "fake") {
        return FeedKind::NoSignal;
    }
    if (text == "mxl") {
        return FeedKind::MxlPlaceholder;
    }
    if (text == "smpte") {
        return FeedKind::SmpteBars;
    }
    if (text == "mxlsdk") {
        return FeedKind::MxlSdk;
    }
    return std::nullopt;
}

std::optional<PresentModeConfig> parsePresentMode(std::string_view text) {
    if (text == "fifo") {
        return PresentModeConfig::Fifo;
    }
    if (text == "mailbox") {
        return PresentModeConfig::Mailbox;
    }
    if (text == "immediate") {
        return PresentModeConfig::Immediate;
    }
    return std::nullopt;
}

std::optional<ScalerConfig> parseScaler(std::string_view text) {
    if (text == "area") {
        return ScalerConfig::Area;
    }
    if (text == "point") {
        return ScalerConfig::Point;
    }
    return std::nullopt;
}

std::optional<DecodeConfig> parseDecode(std::string_view text) {
    if (text == "auto") {
        return DecodeConfig::Auto;
    }
    if (text == "gpu") {
        return DecodeConfig::Gpu;
    }
    if (text == "cpu") {
        return DecodeConfig::Cpu;
    }
    return std::nullopt;
}

// Each returned name is one parseFeedKind accepts for the same kind, so text written with it can
// be read back. The switch has no default, which lets compiler warnings point at a kind added to
// the enum but missing here.
std::string_view feedKindName(FeedKind kind) {
    switch (kind) {
    case FeedKind::MxlPlaceholder:
        return "mxl";
    case FeedKind::SmpteBars:
        return "smpte";
    case FeedKind::MxlSdk:
        return "mxlsdk";
    case FeedKind::NoSignal:
        break;
    }
    return "nosignal";
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // The last colon splits off the port, since an IPv6 address holds colons of its own:
    // [::1]:9000 gives the host [::1] and the port 9000.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    uint32_t port = 0;
    // The port must be present and lie in 1 to 65535; parseDigits fails on the empty text after a
    // trailing colon.
    if (!parseDigits(text.substr(colon + 1), port) || port < 1 || port > 65535) {
        return std::nullopt;
    }
    // Numeric addresses only: a name would need a resolver at start-up and could change under us.
    int family = AF_INET;
    // Brackets choose IPv6 and are taken off, as inet_pton wants the bare address. An IPv6 address
    // without them is tried as IPv4 and refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        family = AF_INET6;
    }
    // inet_pton needs a terminated string, which a slice of the argument doesn't give.
    const std::string hostText(host);
    unsigned char binary[sizeof(struct in6_addr)];
    if (hostText.empty() || ::inet_pton(family, hostText.c_str(), binary) != 1) {
        return std::nullopt;
    }
    return ListenAddress{hostText, static_cast<uint16_t>(port)};
}

void printUsage(const char* executableName) {
    // Streaming a null char pointer is undefined, so a null name prints as nothing.
    std::cout << "Usage: " << (executableName != nullptr ? executableName : "") << " [options] [feed...]\n"
              << "Options:\n"
              << "  --no-fps              Disable FPS logging\n"
              << "  --perf                Log per-frame CPU timing breakdown\n"
              << "  --verbose             Enable detailed startup and SDK logs\n"
              << "  --pace-uploads        Pace v210 uploads by feed frame rate\n"
              << "  --config <path>       Load JSON feed configuration\n"
              << "  --grid <cols>x<rows>  Set multiview grid (default 2x2, max 16 feeds)\n"
              << "  --fps-cap <fps>       Limit render loop FPS (default 60)\n"
              << "  --max-v210-uploads <n> Limit v210 uploads per frame (0 = unlimited)\n"
              << "  --present <mode>      Present mode: fifo, mailbox, immediate (default mailbox)\n"
              << "  --memory-budget <MiB> Memory for all flows' grain buffers (default 1/4 of RAM)\n"
              << "  --scaler <mode>       Live video scaling: area, point (default area)\n"
              << "  --decode <where>      Live video decode: auto, gpu, cpu (default auto)\n"
              << "  --feed <idx> <kind>   Set feed slot kind explicitly\n"
              << "  --domain <idx> <path> Set MXL domain for feed slot\n"
              << "  --flow <idx> <uuid>   Set MXL flow UUID for feed slot\n"
              << "  --browse <dir>        Also list the flows of this MXL domain (repeatable)\n"
              << "  --tsl <addr>:<port>   Receive TSL UMD v5.0 tally and labels over UDP (default off)\n"
              << "  --tsl-screen <n>      TSL screen addressing the slots (default 0)\n"
              << "  --layout-file <path>  Where the layout is saved (default ~/.config/gridlume/layout.json)\n"
              << "  --lost-hold <ms>      Alarm after a flow is lost this long (default 1000)\n"
              << "  --stall-hold <ms>     Alarm after no new grain this long (default 10 grains, min 200)\n"
              << "  --freeze-hold <ms>    Alarm after an unchanged picture this long (default 2000)\n"
              << "  --black-hold <ms>     Alarm after a black picture this long (default 2000)\n"
              << "  --events <path>       Append alarm events as JSON lines (- for stdout)\n"
              << "  --version             Print version\n"
              << "  --help                Print this help\n"
              << "Feed kinds: nosignal, none, fake, mxl, smpte, mxlsdk\n"
              << "  nosignal, none, fake  the no-signal card\n"
              << "  mxl                   an animated placeholder (reads no flow)\n"
              << "  smpte                 colour bars\n"
              << "  mxlsdk                a live flow from a domain (--domain, --flow)\n"
              << "Default: 2x2 grid, all slots nosignal\n";
    // Printed to stdout even after an error, whose message went to stderr; the flush puts the text
    // out before the caller goes on to exit.
    std::cout.flush();
}

// ---- Shared helpers ----

namespace config::detail {

bool parseUint32(const char* text, uint32_t& value) {
    return text != nullptr && parseDigits(text, value);
}

// Indices count from 0 and must be below maxFeeds: with four slots, 3 is the last one accepted.
// index is left as it was on failure.
bool parseFeedIndex(const char* text, uint32_t maxFeeds, uint32_t& index) {
    uint32_t parsed = 0;
    if (!parseUint32(text, parsed) || parsed >= maxFeeds) {
        return false;
    }
    index = parsed;
    return true;
}

// Splits at the first lower-case x, so 4x4x1 fails because the second half is not all digits. cols
// and rows are written together and only on success, which keeps a failed call from leaving half a
// grid behind.
bool parseGrid(std::string_view text, uint32_t& cols, uint32_t& rows) {
    size_t separator = text.find('x');
    if (separator == std::string_view::npos) {
        return false;
    }
    uint32_t parsedCols = 0;
    uint32_t parsedRows = 0;
    if (!parseDigits(text.substr(0, separator), parsedCols) || !parseDigits(text.substr(separator + 1), parsedRows)) {
        return false;
    }
    // Dividing instead of multiplying can't overflow. With a limit of 16 and 3 rows the quotient
    // is 5, so 5x3 passes and 6x3 does not; the test for rows below 1 comes first and guards the
    // division.
    if (parsedCols < 1 || parsedRows < 1 || parsedCols > MaxFeedCount / parsedRows) {
        return false;
    }
    cols = parsedCols;
    rows = parsedRows;
    return true;
}

// Checks the shape alone: 36 characters, dashes at the four fixed places and hex digits of either
// case elsewhere. The version and variant digits are not looked at.
bool isFlowId(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) {
            return false;
        }
    }
    return true;
}

// feeds is kept at this many entries, so code that changes gridCols or gridRows must call
// resizeFeedsForGrid afterwards. The checks on every grid that is read in keep the product at
// MaxFeedCount or less.
uint32_t feedCount(const AppConfig& config) {
    return config.gridCols * config.gridRows;
}

void applyDefaultFeeds(AppConfig& config) {
    config.feeds.assign(feedCount(config), FeedConfig{});
}

void resizeFeedsForGrid(AppConfig& config) {
    // Slots that still fit keep their settings, new ones start from a default FeedConfig, and
    // those past the new count are lost: 3x2 down to 2x2 drops indices 4 and 5.
    config.feeds.resize(feedCount(config));
}

} // namespace config::detail

// ---- Command line ----

ConfigParseResult parseAppConfig(int argc, const char* const argv[]) {
    // Goes over the arguments several times: help, version, files, grid, then everything else, so
    // an option overrides the same setting in a file wherever it stands. A failure prints its
    // message and returns at once with exit code 1.
    ConfigParseResult result;
    AppConfig& config = result.config;
    applyDefaultFeeds(config);

    const char* executableName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "gridlume";
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        // args leaves out the program name, so args[i] is argv[i + 1] and an option's value is
        // argv[i + 2]. A null entry becomes an empty view, since a string_view can't be built from
        // null.
        args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    const size_t count = args.size();

    // Help and version win over everything, wherever they appear, even as another option's value.
    for (std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") {
            printUsage(executableName);
            return exitWith(result, 0);
        }
    }
    for (std::string_view arg : args) {
        if (arg == "--version" || arg == "-v") {
            std::cout << AppName << ' ' << AppVersionMajor << '.' << AppVersionMinor << '.' << AppVersionPatch
                      << std::endl;
            return exitWith(result, 0);
        }
    }

    // Files first, then the grid, so options and feed arguments are checked against the final slots.
    for (size_t i = 0; i < count; ++i) {
        if (args[i] != "--config") {
            continue;
        }
        if (i + 1 >= count) {
            printError("--config requires <path>");
            return exitWith(result, 1);
        }
        std::string error;
        // Several files may be given; they are applied in order to the same config, so a later
        // file overrides the settings it shares with an earlier one and adds to its browse list.
        if (!applyConfigFile(config, argv[i + 2], error)) {
            printError("--config " + std::string(args[i + 1]) + ": " + error);
            return exitWith(result, 1);
        }
        // Steps over the path, so a path that reads like the option isn't taken for a second one.
        ++i;
    }
    for (size_t i = 0; i < count; ++i) {
        if (args[i] != "--grid") {
            continue;
        }
        if (i + 1 >= count || !parseGrid(args[i + 1], config.gridCols, config.gridRows)) {
            printError("--grid must be <cols>x<rows> with 1-" + std::to_string(MaxFeedCount) + " total feeds");
            return exitWith(result, 1);
        }
        resizeFeedsForGrid(config);
        ++i;
    }

    // Fixed from here on: no option below changes the grid, so one index range serves them all.
    // The grid has at least one tile, so lastSlot doesn't wrap.
    const uint32_t slots = feedCount(config);
    const std::string lastSlot = std::to_string(slots - 1);
    std::vector<std::string_view> feedArgs;
    for (size_t i = 0; i < count; ++i) {
        const std::string_view arg = args[i];
        const size_t remaining = count - i - 1;
        // The same argument as args[i + 1], but as the terminated string the number helpers take;
        // null when the option is the last argument. A branch that needs a value tests remaining
        // before using it, and then steps i past what it consumed.
        const char* value = remaining >= 1 ? argv[i + 2] : nullptr;
        if (arg == "--no-fps") {
            config.logFps = false;
        } else if (arg == "--perf") {
            config.logPerf = true;
        } else if (arg == "--verbose") {
            config.verbose = true;
        } else if (arg == "--pace-uploads") {
            config.paceUploads = true;
        } else if (arg == "--config" || arg == "--grid") {
            // Only the value has to be passed over, or the path would be taken for a feed kind.
            i += remaining >= 1 ? 1 : 0; // already applied above
        } else if (arg == "--fps-cap") {
            if (remaining < 1) {
                printError("--fps-cap requires <fps>");
                return exitWith(result, 1);
            }
            uint32_t fps = 0;
            if (!parseUint32(value, fps) || fps < 1 || fps > 240) {
                printError("--fps-cap must be 1-240");
                return exitWith(result, 1);
            }
            config.fpsCap = fps;
            i += 1;
        } else if (arg == "--max-v210-uploads") {
            if (remaining < 1) {
                printError("--max-v210-uploads requires <count>");
                return exitWith(result, 1);
            }
            uint32_t uploads = 0;
            // 0 is allowed here and means no limit, unlike --fps-cap and --memory-budget, which
            // start at 1.
            if (!parseUint32(value, uploads) || uploads > MaxFeedCount) {
                printError("--max-v210-uploads must be 0-" + std::to_string(MaxFeedCount));
                return exitWith(result, 1);
            }
            config.maxV210UploadsPerFrame = uploads;
            i += 1;
        } else if (arg == "--memory-budget") {
            if (remaining < 1) {
                printError("--memory-budget requires <MiB>");
                return exitWith(result, 1);
            }
            uint32_t mib = 0;
            if (!parseUint32(value, mib) || mib < 1 || mib > MaxMemoryBudgetMiB) {
                printError("--memory-budget must be 1-" + std::to_string(MaxMemoryBudgetMiB) + " MiB");
                return exitWith(result, 1);
            }
            config.memoryBudgetMiB = mib;
            i += 1;
        } else if (arg == "--present") {
            if (remaining < 1) {
                printError("--present requires <mode>");
                return exitWith(result, 1);
            }
            std::optional<PresentModeConfig> mode = parsePresentMode(args[i + 1]);
            if (!mode) {
                printError("--present must be fifo, mailbox, or immediate");
                return exitWith(result, 1);
            }
            config.presentMode = *mode;
            i += 1;
        } else if (arg == "--tsl") {
            if (remaining < 1) {
                printError("--tsl requires <address>:<port>");
                return exitWith(result, 1);
            }
            std::optional<ListenAddress> address = parseListenAddress(args[i + 1]);
            if (!address) {
                printError("--tsl must be <address>:<port>");
                return exitWith(result, 1);
            }
            config.tsl = std::move(address);
            i += 1;
        } else if (arg == "--tsl-screen") {
            if (remaining < 1) {
                printError("--tsl-screen requires <screen>");
                return exitWith(result, 1);
            }
            uint32_t screen = 0;
            if (!parseUint32(value, screen) || screen > 65535) {
                printError("--tsl-screen must be 0-65535");
                return exitWith(result, 1);
            }
            config.tslScreen = static_cast<uint16_t>(screen);
            i += 1;
        } else if (arg == "--layout-file") {
            if (remaining < 1) {
                printError("--layout-file requires <path>");
                return exitWith(result, 1);
            }
            config.layoutFile = args[i + 1];
            i += 1;
        } else if (const AlarmHold* hold = findAlarmHold(arg, &AlarmHold::option)) {
            // One branch serves all rows of AlarmHolds, and the messages carry the spelling that
            // matched. A hold of 0 is accepted.
            const std::string option(arg);
            if (remaining < 1) {
                printError(option + " requires <ms>");
                return exitWith(result, 1);
            }
            uint32_t ms = 0;
            if (!parseUint32(value, ms) || ms > MaxAlarmHoldMs) {
                printError(option + " must be 0-" + std::to_string(MaxAlarmHoldMs));
                return exitWith(result, 1);
            }
            hold->set(config, ms);
            i += 1;
        } else if (arg == "--browse") {
            if (remaining < 1) {
                printError("--browse requires <dir>");
                return exitWith(result, 1);
            }
            // Adds to the list, so the option can be repeated and the files' domains stay.
            config.browseDomains.emplace_back(args[i + 1]);
            i += 1;
        } else if (arg == "--events") {
            if (remaining < 1) {
                printError("--events requires <path>");
                return exitWith(result, 1);
            }
            config.eventsPath = args[i + 1];
            i += 1;
        } else if (arg == "--scaler") {
            if (remaining < 1) {
                printError("--scaler requires <mode>");
                return exitWith(result, 1);
            }
            std::optional<ScalerConfig> scaler = parseScaler(args[i + 1]);
            if (!scaler) {
                printError("--scaler must be area or point");
                return exitWith(result, 1);
            }
            config.scaler = *scaler;
            i += 1;
        } else if (arg == "--decode") {
            if (remaining < 1) {
                printError("--decode requires <where>");
                return exitWith(result, 1);
            }
            std::optional<DecodeConfig> decode = parseDecode(args[i + 1]);
            if (!decode) {
                printError("--decode must be auto, gpu or cpu");
                return exitWith(result, 1);
            }
            config.decode = *decode;
            i += 1;
        } else if (arg == "--feed" || arg == "--domain" || arg == "--flow") {
            const std::string option(arg);
            if (remaining < 2) {
                const char* operands = arg == "--feed" ? " requires <index> <kind>"
                                       : arg == "--domain" ? " requires <index> <path>"
                                                           : " requires <index> <uuid>";
                printError(option + operands);
                return exitWith(result, 1);
            }
            uint32_t index = 0;
            // Zero-based, whereas the wall's log lines count slots from 1.
            if (!parseFeedIndex(value, slots, index)) {
                printError(option + " index must be 0-" + lastSlot);
                return exitWith(result, 1);
            }
            FeedConfig& feed = config.feeds[index];
            if (arg == "--feed") {
                std::optional<FeedKind> kind = parseFeedKind(args[i + 2]);
                if (!kind) {
                    printError("Unknown feed kind: " + std::string(args[i + 2]));
                    printUsage(executableName);
                    return exitWith(result, 1);
                }
                feed.kind = *kind;
            } else if (arg == "--domain") {
                // A domain alone leaves the kind unchanged; it is --flow that turns the slot into
                // a live one. Their order doesn't matter, since each writes its own fields.
                feed.mxlDomain = args[i + 2];
            } else {
                // An empty id passes and clears the one from a file, yet the slot still becomes
                // MxlSdk.
                if (!args[i + 2].empty() && !isFlowId(args[i + 2])) {
                    printError("--flow uuid must be a UUID (8-4-4-4-12 hex digits)");
                    return exitWith(result, 1);
                }
                feed.mxlFlowId = args[i + 2];
                feed.kind = FeedKind::MxlSdk;
            }
            i += 2;
        } else {
            // Whatever matched no option counts as a feed kind, a misspelt option included:
            // --perff ends the run below, normally as an unknown feed kind.
            feedArgs.push_back(arg);
        }
    }

    // Positional feed kinds fill the slots in order, passing over slots already bound to an MXL flow.
    if (feedArgs.size() > config.feeds.size()) {
        printError("Too many feed arguments");
        printUsage(executableName);
        return exitWith(result, 1);
    }
    size_t feedArgIndex = 0;
    // On a 2x2 grid with slot 1 live, the arguments smpte mxl go to slots 0 and 2. Only the kind
    // is replaced, so a label or domain from a file stays.
    for (size_t slot = 0; slot < config.feeds.size() && feedArgIndex < feedArgs.size(); ++slot) {
        FeedConfig& feed = config.feeds[slot];
        if (feed.kind == FeedKind::MxlSdk) {
            continue;
        }
        std::optional<FeedKind> kind = parseFeedKind(feedArgs[feedArgIndex]);
        if (!kind) {
            printError("Unknown feed kind: " + std::string(feedArgs[feedArgIndex]));
            printUsage(executableName);
            return exitWith(result, 1);
        }
        feed.kind = *kind;
        ++feedArgIndex;
    }
    // The earlier count looked at all slots, live ones included. Four arguments on 2x2 pass it,
    // but with one slot live only three are placed and the fourth is left over.
    if (feedArgIndex < feedArgs.size()) {
        printError("Too many feed arguments for available slots");
        printUsage(executableName);
        return exitWith(result, 1);
    }
    return result;
}

// ---- JSON reader ----

namespace config::detail {

// Accepts exactly one value with whitespace around it; anything after it fails the whole text. The
// position and depth are reset first, so parse can be called again on the same text.
std::optional<JsonValue> JsonParser::parse() {
    mPos = 0;
    mDepth = 0;
    JsonValue root;
    if (!parseValue(root)) {
        return std::nullopt;
    }
    skipWhitespace();
    if (mPos != mText.size()) {
        return std::nullopt;
    }
    return root;
}

// Chooses the branch by the first character after whitespace, and calls itself through parseObject
// and parseArray for nested values. out is assigned only once a value has been read whole.
bool JsonParser::parseValue(JsonValue& out) {
    skipWhitespace();
    if (mPos >= mText.size()) {
        return false;
    }
    const char c = mText[mPos];
    if (c == '{') {
        return parseObject(out);
    }
    if (c == '[') {
        return parseArray(out);
    }
    if (c == '"') {
        std::string text;
        if (!parseString(text)) {
            return false;
        }
        out.value = std::move(text);
        return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        return parseNumber(out);
    }
    const std::string_view rest = mText.substr(mPos);
    // Only the prefix is compared; in truest the leftover st is refused by the caller, which
    // expects a comma, a closing bracket or the end.
    if (rest.substr(0, 4) == "true") {
        out.value = true;
        mPos += 4;
        return true;
    }
    if (rest.substr(0, 5) == "false") {
        out.value = false;
        mPos += 5;
        return true;
    }
    if (rest.substr(0, 4) == "null") {
        out.value = nullptr;
        mPos += 4;
        return true;
    }
    return false;
}

bool JsonParser::parseObject(JsonValue& out) {
    // The depth limit bounds the recursion, so deeply nested text fails as invalid instead of
    // using up the stack.
    if (mDepth >= MaxDepth || !consume('{')) {
        return false;
    }
    ++mDepth;
    Object object;
    skipWhitespace();
    bool ok = true;
    // The empty object is handled apart, because the loop asks for a key each time round; that is
    // also what makes a comma before the closing brace an error.
    if (mPos < mText.size() && mText[mPos] == '}') {
        ++mPos;
    } else {
        for (;;) {
            std::string key;
            JsonValue member;
            skipWhitespace();
            if (!parseString(key) || !consume(':') || !parseValue(member)) {
                ok = false;
                break;
            }
            // A repeated key keeps its last value.
            object.insert_or_assign(std::move(key), std::move(member));
            if (consume('}')) {
                break;
            }
            if (!consume(',')) {
                ok = false;
                break;
            }
        }
    }
    // Runs on failure as well as success, which is why the loop breaks instead of returning:
    // siblings must start at the same depth.
    --mDepth;
    if (ok) {
        out.value = std::move(object);
    }
    return ok;
}

// Same scheme as parseObject, with the depth shared between the two: [{}] needs two levels. After
// a comma another element must follow, so [1,] fails when parseValue meets the bracket.
bool JsonParser::parseArray(JsonValue& out) {
    if (mDepth >= MaxDepth || !consume('[')) {
        return false;
    }
    ++mDepth;
    Array array;
    skipWhitespace();
    bool ok = true;
    if (mPos < mText.size() && mText[mPos] == ']') {
        ++mPos;
    } else {
        for (;;) {
            JsonValue element;
            if (!parseValue(element)) {
                ok = false;
                break;
            }
            array.push_back(std::move(element));
            if (consume(']')) {
                break;
            }
            if (!consume(',')) {
                ok = false;
                break;
            }
        }
    }
    --mDepth;
    if (ok) {
        out.value = std::move(array);
    }
    return ok;
}

// Copies bytes as they stand, so UTF-8 passes through undecoded and even a raw line break is
// accepted. out may hold part of the text when the string turns out to be broken.
bool JsonParser::parseString(std::string& out) {
    if (mPos >= mText.size() || mText[mPos] != '"') {
        return false;
    }
    ++mPos;
    out.clear();
    while (mPos < mText.size()) {
        const char c = mText[mPos++];
        if (c == '"') {
            return true;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (mPos >= mText.size()) {
            return false;
        }
        switch (mText[mPos++]) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false; // "\u" included: no code-point decoding here
        }
    }
    return false;
}

bool JsonParser::parseNumber(JsonValue& out) {
    // First finds how far the number reaches, then converts exactly that stretch. An exponent
    // isn't part of it: 1e3 is read as 1, and the leftover e3 then makes the document invalid.
    const size_t start = mPos;
    auto isDigit = [this] { return mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '9'; };
    if (mPos < mText.size() && mText[mPos] == '-') {
        ++mPos;
    }
    while (isDigit()) {
        ++mPos;
    }
    if (mPos < mText.size() && mText[mPos] == '.') {
        ++mPos;
        while (isDigit()) {
            ++mPos;
        }
    }
    // from_chars rather than strtod: the decimal point must not depend on the process locale.
    const char* first = mText.data() + start;
    const char* last = mText.data() + mPos;
    double number = 0.0;
    // The conversion must succeed and use up the whole stretch, so a lone minus sign fails here,
    // as does a number too large for a double.
    const std::from_chars_result converted = std::from_chars(first, last, number, std::chars_format::fixed);
    if (converted.ec != std::errc{} || converted.ptr != last) {
        return false;
    }
    out.value = number;
    return true;
}

// Skips whitespace first and leaves it skipped even when the character doesn't match, so callers
// can try a closing brace and then a comma in turn.
bool JsonParser::consume(char expected) {
    skipWhitespace();
    if (mPos < mText.size() && mText[mPos] == expected) {
        ++mPos;
        return true;
    }
    return false;
}

void JsonParser::skipWhitespace() {
    while (mPos < mText.size() && isJsonWhitespace(mText[mPos])) {
        ++mPos;
    }
}

// Returns a pointer into object, good only as long as object lives and the entry stays in it. Null
// stands for a missing key, and the json readers below take null, so lookups can be chained
// without a test between.
const JsonValue* objectField(const Object& object, const char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    auto it = object.find(std::string_view(key));
    return it != object.end() ? &it->second : nullptr;
}

const std::string* jsonString(const JsonValue* value) {
    return value != nullptr ? std::get_if<std::string>(&value->value) : nullptr;
}

// False covers a missing key, another type and a number that doesn't fit alike, so callers that
// only test the result skip a bad value in silence. 3.0 passes and 3.5 doesn't.
bool jsonUint32(const JsonValue* value, uint32_t& out) {
    const double* number = value != nullptr ? std::get_if<double>(&value->value) : nullptr;
    // The negated comparison also turns away NaN, and the range is settled before the cast because
    // converting an out-of-range double is undefined.
    if (number == nullptr || !(*number >= 0.0) || *number > 4294967295.0 || std::trunc(*number) != *number) {
        return false;
    }
    out = static_cast<uint32_t>(*number);
    return true;
}

bool jsonBool(const JsonValue* value, bool& out) {
    const bool* flag = value != nullptr ? std::get_if<bool>(&value->value) : nullptr;
    if (flag == nullptr) {
        return false;
    }
    out = *flag;
    return true;
}

const Array* jsonArray(const JsonValue* value) {
    return value != nullptr ? std::get_if<Array>(&value->value) : nullptr;
}

} // namespace config::detail

void appendJsonString(std::string& out, std::string_view text, JsonControlBytes controls) {
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (controls == JsonControlBytes::Unicode && (byte < 0x20 || byte == 0x7F)) {
                static constexpr char Hex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(Hex[byte >> 4]);
                out.push_back(Hex[byte & 0xF]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// ---- Configuration file ----

namespace {

// "alarms": {"lost": bool, "stalled": bool, "frozen": bool, "black": bool}. A switch of another type
// is skipped like any mistyped key, but an unknown alarm name is an error: a misspelt switch would
// otherwise leave on the very alarm it was meant to silence.
bool applyAlarmSwitches(AlarmSwitches& switches, const JsonValue* value, std::string& error) {
    // Null covers both an absent key and a value that isn't an object; neither is an error.
    const Object* object = value != nullptr ? std::get_if<Object>(&value->value) : nullptr;
    if (object == nullptr) {
        return true;
    }
    for (const auto& [name, setting] : *object) {
        // The targets are optionals, so a switch left out stays unset and remains distinct from
        // one set to false.
        std::optional<bool>* target = name == "lost"      ? &switches.lost
                                      : name == "stalled" ? &switches.stalled
                                      : name == "frozen"  ? &switches.frozen
                                      : name == "black"   ? &switches.black
                                                          : nullptr;
        if (target == nullptr) {
            error = "unknown alarm: " + name;
            return false;
        }
        bool on = false;
        if (jsonBool(&setting, on)) {
            *target = on;
        }
    }
    return true;
}

bool applyFeedEntries(AppConfig& config, const Array& entries, std::string& error) {
    const size_t n = entries.size();
    if (n > MaxFeedCount) {
        error = "feeds array exceeds 16 entries";
        return false;
    }
    // More entries than slots grows the grid to the smallest near-square shape that holds them.
    if (n > config.feeds.size()) {
        // Five entries give side 3 and rows (5 + 2) / 3 = 2, so 3x2; ten give 4x3. With at most 16
        // entries side stops at 4, which keeps the grid inside the limit.
        uint32_t side = 1;
        while (side * side < n) {
            ++side;
        }
        config.gridCols = side;
        config.gridRows = static_cast<uint32_t>((n + side - 1) / side);
        resizeFeedsForGrid(config);
    }
    for (size_t i = 0; i < n; ++i) {
        const Object* entry = std::get_if<Object>(&entries[i].value);
        if (entry == nullptr) {
            error = "each feed must be an object";
            return false;
        }
        // Starts from defaults, so an entry replaces its slot completely, including settings an
        // earlier file gave it; slots past the last entry keep theirs.
        FeedConfig feed;
        if (const std::string* kindText = jsonString(objectField(*entry, "kind"))) {
            std::optional<FeedKind> kind = parseFeedKind(*kindText);
            if (!kind) {
                error = "unknown feed kind: " + *kindText;
                return false;
            }
            feed.kind = *kind;
        }
        if (const std::string* domain = jsonString(objectField(*entry, "domain"))) {
            feed.mxlDomain = *domain;
        }
        const std::string* flow = jsonString(objectField(*entry, "flow"));
        if (flow == nullptr) {
            // flowId only counts when flow is missing or not a string.
            flow = jsonString(objectField(*entry, "flowId"));
        }
        if (flow != nullptr) {
            if (!flow->empty() && !isFlowId(*flow)) {
                error = "flowId must be a UUID (8-4-4-4-12 hex digits)";
                return false;
            }
            feed.mxlFlowId = *flow;
            // Overrides the entry's own kind, even when the id is empty.
            feed.kind = FeedKind::MxlSdk;
        }
        if (const std::string* label = jsonString(objectField(*entry, "label"))) {
            feed.label = *label;
        }
        if (!applyAlarmSwitches(feed.alarms, objectField(*entry, "alarms"), error)) {
            return false;
        }
        // Entries before a faulty one are already stored when the error is found; parseAppConfig
        // ends the run in that case.
        config.feeds[i] = std::move(feed);
    }
    return true;
}

} // namespace

// Applies the keys in a fixed order, not the order of the file: grid first, feeds last, so that
// the feed list meets the final number of slots. Unknown keys at the top level are skipped. On
// failure error holds the reason and config may be partly changed.
bool applyConfigFile(AppConfig& config, const char* path, std::string& error) {
    std::string text;
    bool tooLarge = false;
    if (!readWholeFile(path, text, tooLarge)) {
        error = tooLarge ? "config file larger than 16 MiB" : "failed to open config file";
        return false;
    }
    std::optional<JsonValue> parsed = JsonParser(text).parse();
    if (!parsed) {
        error = "invalid JSON";
        return false;
    }
    const Object* root = std::get_if<Object>(&parsed->value);
    if (root == nullptr) {
        error = "config root must be an object";
        return false;
    }

    if (const std::string* grid = jsonString(objectField(*root, "grid"))) {
        if (!parseGrid(*grid, config.gridCols, config.gridRows)) {
            error = "grid must be <cols>x<rows> with 1-16 total feeds";
            return false;
        }
        resizeFeedsForGrid(config);
    }

    uint32_t cols = 0;
    uint32_t rows = 0;
    // cols and rows come after grid and win over it when both are given. One without the other is
    // an error, and a mistyped one counts as missing.
    const bool haveCols = jsonUint32(objectField(*root, "cols"), cols);
    const bool haveRows = jsonUint32(objectField(*root, "rows"), rows);
    if (haveCols || haveRows) {
        if (!haveCols || !haveRows || cols == 0 || rows == 0 || cols > MaxFeedCount / rows) {
            error = "cols and rows must describe 1-16 total feeds";
            return false;
        }
        config.gridCols = cols;
        config.gridRows = rows;
        resizeFeedsForGrid(config);
    }

    uint32_t number = 0;
    // A value that is no whole number leaves the setting as it was, while a whole number out of
    // range is an error.
    if (jsonUint32(objectField(*root, "fpsCap"), number)) {
        if (number < 1 || number > 240) {
            error = "fpsCap must be 1-240";
            return false;
        }
        config.fpsCap = number;
    }
    if (jsonUint32(objectField(*root, "maxV210UploadsPerFrame"), number)) {
        if (number > MaxFeedCount) {
            error = "maxV210UploadsPerFrame must be 0-16";
            return false;
        }
        config.maxV210UploadsPerFrame = number;
    }

    if (const JsonValue* budget = objectField(*root, "memoryBudget")) {
        // Tested for presence first, so unlike fpsCap a value of the wrong type, such as 512 in
        // quotes, is refused.
        if (!jsonUint32(budget, number) || number < 1 || number > MaxMemoryBudgetMiB) {
            error = "memoryBudget must be 1-" + std::to_string(MaxMemoryBudgetMiB) + " MiB";
            return false;
        }
        config.memoryBudgetMiB = number;
    }

    bool flag = false;
    if (jsonBool(objectField(*root, "noFps"), flag)) {
        // Stored the other way round, so false switches the logging back on after an earlier file
        // turned it off.
        config.logFps = !flag;
    }
    if (jsonBool(objectField(*root, "perf"), flag)) {
        config.logPerf = flag;
    }
    if (jsonBool(objectField(*root, "verbose"), flag)) {
        config.verbose = flag;
    }
    if (jsonBool(objectField(*root, "paceUploads"), flag)) {
        config.paceUploads = flag;
    }

    if (const std::string* present = jsonString(objectField(*root, "present"))) {
        // Text that names no mode is an error, but a value that isn't text was already passed
        // over.
        std::optional<PresentModeConfig> mode = parsePresentMode(*present);
        if (!mode) {
            error = "present must be fifo, mailbox, or immediate";
            return false;
        }
        config.presentMode = *mode;
    }

    if (const std::string* tsl = jsonString(objectField(*root, "tsl"))) {
        std::optional<ListenAddress> address = parseListenAddress(*tsl);
        if (!address) {
            error = "tsl must be <address>:<port>";
            return false;
        }
        config.tsl = std::move(address);
    }
    if (jsonUint32(objectField(*root, "tslScreen"), number)) {
        if (number > 65535) {
            error = "tslScreen must be 0-65535";
            return false;
        }
        config.tslScreen = static_cast<uint16_t>(number);
    }
    if (const std::string* layoutFile = jsonString(objectField(*root, "layoutFile"))) {
        config.layoutFile = *layoutFile;
    }
    for (const AlarmHold& hold : AlarmHolds) {
        // number is shared by the lookups and read only after jsonUint32 has returned true, so a
        // value left from another key can't reach this setting.
        if (jsonUint32(objectField(*root, hold.key), number)) {
            if (number > MaxAlarmHoldMs) {
                error = std::string(hold.key) + " must be 0-" + std::to_string(MaxAlarmHoldMs);
                return false;
            }
            hold.set(config, number);
        }
    }
    if (!applyAlarmSwitches(config.alarms, objectField(*root, "alarms"), error)) {
        return false;
    }
    // Added to the command line's and earlier files' domains; entries that are not strings are skipped
    // like any value of the wrong type.
    if (const Array* browse = jsonArray(objectField(*root, "browse"))) {
        for (const JsonValue& entry : *browse) {
            if (const std::string* dir = jsonString(&entry)) {
                config.browseDomains.push_back(*dir);
            }
        }
    }
    if (const std::string* events = jsonString(objectField(*root, "events"))) {
        config.eventsPath = *events;
    }
    if (const std::string* scalerName = jsonString(objectField(*root, "scaler"))) {
        std::optional<ScalerConfig> scaler = parseScaler(*scalerName);
        if (!scaler) {
            error = "scaler must be area or point";
            return false;
        }
        config.scaler = *scaler;
    }

    if (const std::string* decodeName = jsonString(objectField(*root, "decode"))) {
        std::optional<DecodeConfig> decode = parseDecode(*decodeName);
        if (!decode) {
            error = "decode must be auto, gpu or cpu";
            return false;
        }
        config.decode = *decode;
    }

    if (const Array* feeds = jsonArray(objectField(*root, "feeds"))) {
        // Comes last because the list may enlarge the grid; its result is the result of the whole
        // call.
        return applyFeedEntries(config, *feeds, error);
    }
    return true;
}
