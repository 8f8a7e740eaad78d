// Ingest: the command line and the pure decisions of the publisher (ids, names, memory, pacing).
#include "ingest/Ingest.h"

#include "mxl/mxl.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace ingest {
namespace {

// Also appended to the errors for an unknown option and for missing required arguments, so one
// edit changes all of these texts.
constexpr const char* Usage =
    "usage: gridlume-ingest INPUT --domain DIR [--flow UUID] [--name TEXT] [--loop] [--stream N]\n"
    "                       [--progress] [--timeout S] [--memory MIB]\n"
    "Publishes the video of INPUT (a file, a URL or /dev/videoN) as a v210 flow into an mxl domain.\n"
    "Files play in real time (--loop: over and over); live inputs are reconnected when they stall.\n"
    "Defaults: --timeout 5 (seconds an open or a read may take), --memory a quarter of the RAM.\n";

// Leaves options unset, which tells the caller to print the message and end with code 1.
ParsedArgs failure(const std::string& message)
{
    ParsedArgs r;
    r.exitCode = 1;
    r.message = "gridlume-ingest: " + message + "\n";
    return r;
}

// The first character must be a digit, which shuts out signs, leading blanks, "inf" and "nan" that
// strtod would accept. The end check refuses trailing text: "5s" stops at the "s" and fails. Lower
// bounds and whole numbers are left to the caller.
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
    // Options fill this as they are met, so a repeated option keeps its last value. Nothing of it
    // reaches the caller when a later word fails.
    IngestOptions o;
    bool haveInput = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" every word is the input, so a name that starts with a dash cannot pose as an option.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Other words with a single dash, such as "-x", are not options here and fall through to
        // become the input.
        const bool option = !optionsEnded && (arg == "-h" || (arg.size() > 2 && arg.compare(0, 2, "--") == 0));
        if (option && (arg == "--help" || arg == "-h")) {
            ParsedArgs r;
            r.message = Usage;
            return r;
        }
        if (option && arg == "--loop") {
            o.loop = true;
            continue;
        }
        if (option && arg == "--progress") {
            o.progress = true;
            continue;
        }
        if (option) {
            if (arg != "--domain" && arg != "--flow" && arg != "--name" && arg != "--stream" && arg != "--timeout" &&
                arg != "--memory")
                return failure("unknown option '" + arg + "'\n" + Usage);
            if (i + 1 >= args.size()) return failure(arg + " needs a value");
            // Takes the next word whatever it looks like, so "--name --loop" names the flow
            // "--loop". The increment keeps the loop from reading that word again.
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
                // Lower case gives one spelling per id, however the user typed it.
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
                // MiB to bytes: 256 becomes 268435456. The upper limit of 1048576 MiB gives 2^40,
                // far inside 64 bits.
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

uint64_t ingestMemory(uint32_t width, uint32_t height, uint32_t grainCount, uint32_t decodeFrames)
{
    // Widened before multiplying, as 32 bits could overflow. At 1920x1080 with 6 grains, a stride
    // of 5120 bytes and 8 decoded pictures, the ring takes 33177600 bytes, the converted picture
    // 8294400 and the decoder 66355200, 107827200 in all.
    const uint64_t pixels = uint64_t(width) * height;
    const uint64_t ring = uint64_t(grainCount) * mxlV210LineStride(width) * height;
    return ring + pixels * 4 + uint64_t(decodeFrames) * pixels * 4;
}

GrainStep nextGrain(uint64_t last, uint64_t current, bool paced, uint64_t slack)
{
    GrainStep step;
    if (paced) {
        step.index = last + 1;
        // A last of 0 means nothing was published yet. With last 100 and slack 5, a clock at 106
        // still gives grain 101, while 107 is over the limit and gives 108, the grain after the
        // current one.
        if (last == 0 || current > step.index + slack) {
            step.skipped = last != 0;
            step.index = current + 1;
        }
        step.wait = true;
        return step;
    }
    // With last 100, a clock at 103 gives 103 and leaves a gap, while a clock at 100 gives 101.
    // The index rises with each published grain, so a burst of pictures moves ahead of the clock
    // until the lead limit drops one.
    step.index = current > last ? current : last + 1;
    step.drop = step.index > current + MXL_MAX_HEAD_LEAD - 1;
    return step;
}

} // namespace ingest
