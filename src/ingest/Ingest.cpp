// Ingest: the command line and the pure decisions of the publisher (ids, names, memory, pacing).
#include "ingest/Ingest.h"

#include "mxl/mxl.h"
#include "uuid/NameUuid.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace ingest {
namespace {

// Our namespace for flow ids derived from ingest inputs (a random UUID, fixed once).
constexpr std::array<uint8_t, 16> InputNamespace = {0x8d, 0x2b, 0x47, 0xe1, 0x5c, 0x90, 0x4f, 0x3a,
                                                    0x9e, 0x61, 0x0b, 0xd7, 0x24, 0xc8, 0x73, 0x15};

constexpr const char* Usage =
    "usage: gridlume-ingest INPUT --domain DIR [--flow UUID] [--name TEXT] [--loop] [--stream N]\n"
    "                       [--progress] [--timeout S] [--memory MIB]\n"
    "Publishes the video of INPUT (a file, a URL or /dev/videoN) as a v210 flow into an mxl domain.\n"
    "Files play in real time (--loop: over and over); live inputs are reconnected when they stall.\n"
    "Defaults: --timeout 5 (seconds an open or a read may take), --memory a quarter of the RAM.\n";

ParsedArgs failure(const std::string& message)
{
    ParsedArgs r;
    r.exitCode = 1;
    r.message = "gridlume-ingest: " + message + "\n";
    return r;
}

bool parseNumber(const std::string& text, double max, double& value)
{
    if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value) && value <= max;
}

} // namespace

ParsedArgs parseIngestArgs(const std::vector<std::string>& args)
{
    IngestOptions o;
    bool haveInput = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            ParsedArgs r;
            r.message = Usage;
            return r;
        }
        if (arg == "--loop") {
            o.loop = true;
            continue;
        }
        if (arg == "--progress") {
            o.progress = true;
            continue;
        }
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            if (arg != "--domain" && arg != "--flow" && arg != "--name" && arg != "--stream" && arg != "--timeout" &&
                arg != "--memory")
                return failure("unknown option '" + arg + "'\n" + Usage);
            if (i + 1 >= args.size()) return failure(arg + " needs a value");
            const std::string& value = args[++i];
            double number = 0;
            if (arg == "--domain") {
                if (value.empty()) return failure("--domain needs a directory");
                o.domain = value;
            } else if (arg == "--flow") {
                if (!mxlIsValidFlowId(value.c_str()))
                    return failure("invalid flow id '" + value + "': expected a UUID such as "
                                   "5fbec3b1-1b0f-417d-9059-8b94a47197ed");
                o.flowId = value;
                for (char& c : o.flowId)
                    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
            } else if (arg == "--name") {
                if (value.size() > MXL_MAX_NAME_LENGTH)
                    return failure("name longer than " + std::to_string(MXL_MAX_NAME_LENGTH) + " bytes");
                o.name = value;
            } else if (arg == "--stream") {
                if (!parseNumber(value, 65535, number) || number != std::floor(number))
                    return failure("invalid stream '" + value + "': expected a stream number from 0");
                o.stream = int(number);
            } else if (arg == "--timeout") {
                if (!parseNumber(value, 3600, number) || number < 0.1)
                    return failure("invalid timeout '" + value + "': expected seconds from 0.1 to 3600");
                o.timeoutSeconds = number;
            } else if (arg == "--memory") {
                if (!parseNumber(value, 1 << 20, number) || number < 1 || number != std::floor(number))
                    return failure("invalid memory '" + value + "': expected MiB from 1 to 1048576");
                o.memoryBudget = uint64_t(number) << 20;
            }
            continue;
        }
        if (haveInput) return failure("one input only (got '" + o.input + "' and '" + arg + "')");
        if (arg.empty()) return failure("the input is empty");
        o.input = arg;
        haveInput = true;
    }
    if (!haveInput || o.domain.empty()) return failure("an INPUT and --domain are required\n" + std::string(Usage));
    ParsedArgs r;
    r.options = o;
    return r;
}

std::string flowIdForInput(const std::string& input)
{
    return uuid::nameBasedUuid(InputNamespace, input);
}

std::string displayInput(const std::string& input)
{
    const size_t scheme = input.find("://");
    if (scheme == std::string::npos) return input;
    const size_t authority = scheme + 3;
    const size_t end = input.find_first_of("/?#", authority);
    const size_t at = input.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority) return input;
    const size_t colon = input.find(':', authority);
    if (colon == std::string::npos || colon > at) return input;
    return input.substr(0, colon) + input.substr(at);
}

std::string defaultFlowName(const std::string& title, const std::string& input)
{
    std::string name = title;
    if (name.empty()) {
        std::string shown = displayInput(input);
        while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
        // A URL keeps its host: "udp://127.0.0.1:5000" says more than any part of it.
        const size_t scheme = shown.find("://");
        const size_t slash = shown.rfind('/');
        const bool inPath = slash != std::string::npos && (scheme == std::string::npos || slash > scheme + 2);
        name = inPath ? shown.substr(slash + 1) : shown;
    }
    if (name.size() <= MXL_MAX_NAME_LENGTH) return name;
    size_t end = MXL_MAX_NAME_LENGTH;
    while (end > 0 && (uint8_t(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

uint64_t ingestMemory(uint32_t width, uint32_t height, uint32_t grainCount, uint32_t decodeFrames)
{
    const uint64_t pixels = uint64_t(width) * height;
    const uint64_t ring = uint64_t(grainCount) * mxlV210LineStride(width) * height;
    return ring + pixels * 4 + uint64_t(decodeFrames) * pixels * 4;
}

GrainStep nextGrain(uint64_t last, uint64_t current, bool paced, uint64_t slack)
{
    GrainStep step;
    if (paced) {
        step.index = last + 1;
        if (last == 0 || current > step.index + slack) {
            step.skipped = last != 0;
            step.index = current + 1;
        }
        step.wait = true;
        return step;
    }
    step.index = current > last ? current : last + 1;
    step.drop = step.index > current + MXL_MAX_HEAD_LEAD - 1;
    return step;
}

} // namespace ingest
