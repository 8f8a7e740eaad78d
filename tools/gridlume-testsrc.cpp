// gridlume-testsrc: publishes one v210 test flow (75% bars, optionally with a moving block, or plain
// black) into an mxl domain, one grain whenever one falls due, until its time is up or SIGINT/SIGTERM arrives.
//
// Cheap enough to run many at once: the bar line is encoded once, and since the ring slots keep
// their bytes, a slot is painted in full only the first time it is used; afterwards only the block
// of the motion pattern is redrawn.
#include "mxl/mxl.h"
#include "v210/V210Encode.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// This is the type a signal handler may write portably. The handler does nothing but set it, and
// the publishing loop tests it once per pass, so cleanup runs in normal code.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

// The defaults named here repeat the initial values in Options; change both together.
constexpr const char* Usage =
    "usage: gridlume-testsrc --domain DIR --flow UUID [--size WxH] [--rate N/D] [--name TEXT]\n"
    "                        [--pattern bars|motion|stripes|black] [--seconds S] [--grains N]\n"
    "Publishes a v210 test flow into an mxl domain until SIGINT/SIGTERM or S seconds have passed.\n"
    "Defaults: --size 1920x1080 --rate 50/1 --pattern bars --grains 3 (grains the flow keeps).\n";

// Stripes: vertical white and black stripes two pixels wide (a 4-pixel period), the finest detail a
// scaled picture must neither alias nor lose. Black: video black in every pixel.
enum class Pattern { Bars, Motion, Stripes, Black };

// The initial values stand for options that were not given. Domain and flow id have no default:
// parseOptions rejects them when they are still empty.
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
};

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
    // Help ends parsing at once, whatever follows it. Every other option consumes the next
    // argument, even one that starts with dashes. A repeated option overwrites the earlier value.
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
        if (arg == "--domain") {
            o.domain = value;
        } else if (arg == "--flow") {
            o.flowId = value;
        } else if (arg == "--name") {
            if (value.size() > MXL_MAX_NAME_LENGTH)
                return fail("name longer than " + std::to_string(MXL_MAX_NAME_LENGTH) + " bytes");
            o.name = value;
        } else if (arg == "--size") {
            // parsePair lets zero through, so it is refused here.
            if (!parsePair(value, 'x', false, MXL_MAX_FRAME_DIMENSION, a, b) || a == 0 || b == 0)
                return fail("invalid size '" + value + "': expected WxH, each from 1 to " +
                            std::to_string(MXL_MAX_FRAME_DIMENSION));
            o.width = uint32_t(a);
            o.height = uint32_t(b);
        } else if (arg == "--rate") {
            // Multiplying out compares N/D with the limit exactly and without division: 60000/1001
            // is tested as 60000 > 1001 * limit.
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
            // Written as !(x > 0) so that NaN is refused too. The upper bound also refuses
            // infinity and keeps the later conversion to nanoseconds at or below 1e18, which fits
            // 64 bits.
            if (value.empty() || *end != '\0' || !(o.seconds > 0) || o.seconds > 1e9)
                return fail("invalid seconds '" + value + "': expected a positive number");
        } else if (arg == "--grains") {
            if (!parseUnsigned(value.c_str(), MXL_MAX_GRAIN_COUNT, a) || a < MXL_MIN_GRAIN_COUNT)
                return fail("invalid grains '" + value + "': expected " + std::to_string(MXL_MIN_GRAIN_COUNT) +
                            " to " + std::to_string(MXL_MAX_GRAIN_COUNT));
            o.grains = uint32_t(a);
        } else {
            std::fprintf(stderr, "gridlume-testsrc: unknown option '%s'\n%s", arg.c_str(), Usage);
            return 2;
        }
    }
    if (o.domain.empty() || o.flowId.empty()) {
        std::fprintf(stderr, "gridlume-testsrc: --domain and --flow are required\n%s", Usage);
        return 2;
    }
    if (!mxlIsValidFlowId(o.flowId.c_str()))
        return fail("invalid flow id '" + o.flowId + "': expected a UUID such as "
                    "5fbec3b1-1b0f-417d-9059-8b94a47197ed");
    // Gives the id a single lower-case spelling for the flow definition and the messages. The
    // check above has already passed, so only hex letters are affected.
    for (char& c : o.flowId)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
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

} // namespace

int main(int argc, char** argv)
{
    Options o;
    // Help yields 0, so the test has to be >= 0 rather than non-zero.
    if (const int exitCode = parseOptions(argc, argv, o); exitCode >= 0) return exitCode;

    // The handlers are installed before the flow exists. A signal during setup then just keeps the
    // loop from starting, and the flow is still removed at the end.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    mxlInstance* instance = mxlCreateInstance(o.domain.c_str(), nullptr);
    if (instance == nullptr) return fail("cannot use domain '" + o.domain + "': not a directory path");

    const char* patternName = o.pattern == Pattern::Motion    ? "motion"
                              : o.pattern == Pattern::Stripes ? "stripes"
                              : o.pattern == Pattern::Black   ? "black"
                                                              : "bars";
    // Kept in a variable because the definition stores only a raw pointer; the text must live
    // until the writer has been created.
    const std::string description = std::string("gridlume-testsrc ") + patternName + " " +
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
    mxlFlowWriter* writer = nullptr;
    const mxlStatus created = mxlCreateFlowWriter(instance, &definition, 0, &writer);
    if (created != MXL_STATUS_OK) {
        // Read before the instance is destroyed, since cleanup may overwrite errno.
        const std::string cause = created == MXL_ERR_IO ? std::strerror(errno) : mxlStatusName(created);
        mxlDestroyInstance(instance);
        if (created == MXL_ERR_INVALID_ARG)
            return fail("cannot publish " + std::to_string(o.width) + "x" + std::to_string(o.height) + " at " +
                        std::to_string(o.rate.numerator) + "/" + std::to_string(o.rate.denominator));
        return fail("cannot create flow " + o.flowId + " in '" + o.domain + "': " + cause);
    }

    mxlFlowConfigInfo config{};
    mxlFlowWriterGetConfigInfo(writer, &config);
    // Stride and slot count come from the writer's own configuration, because the painter's
    // offsets and slot records must match the real buffers.
    Painter painter(o, config.lineStride, config.grainCount);
    std::printf("publishing %s %ux%u %lld/%lld into %s\n", o.flowId.c_str(), o.width, o.height,
                static_cast<long long>(o.rate.numerator), static_cast<long long>(o.rate.denominator),
                o.domain.c_str());
    // Without the flush, a program reading through a pipe would not see this line while the source
    // keeps running.
    std::fflush(stdout);

    // With no time limit, the maximum value makes the deadline test fail and the sleep below
    // always pick the next grain's time.
    const uint64_t deadline = o.seconds > 0 ? mxlGetTime() + uint64_t(o.seconds * 1e9) : UINT64_MAX;
    uint64_t lastWritten = 0;
    int exitCode = 0;
    while (!g_stop) {
        // The index is taken from the clock on every pass, not counted up. After an early wake-up
        // it equals lastWritten and nothing is written twice.
        const uint64_t current = mxlGetCurrentIndex(&o.rate);
        if (current > lastWritten) {
            // After a stall only the two newest grains are written: a reader that falls behind jumps
            // to the grain before the head, so that one must exist; older gaps are skipped over.
            const uint64_t first = lastWritten != 0 && current - 1 > lastWritten ? current - 1 : current;
            // After grain 100, a current index of 101 writes just 101, while 105 writes 104 and
            // 105. The first pass writes the current grain alone.
            for (uint64_t index = first; index <= current; ++index) {
                uint8_t* payload = nullptr;
                const mxlStatus status = mxlFlowWriterOpenGrain(writer, index, &payload);
                if (status != MXL_STATUS_OK) {
                    exitCode = fail(status == MXL_ERR_FLOW_INVALID
                                        ? "flow " + o.flowId + " was replaced by another writer"
                                        : std::string("cannot write grain: ") + mxlStatusName(status));
                    // Leaves only the inner loop; the non-zero exit code then ends the outer one
                    // before lastWritten is advanced.
                    break;
                }
                // Painting must happen between open and commit, while the payload belongs to this
                // writer.
                painter.paint(index, payload);
                mxlFlowWriterCommitGrain(writer);
            }
            if (exitCode != 0) break;
            lastWritten = current;
        }
        const uint64_t now = mxlGetTime();
        if (now >= deadline) break;
        const uint64_t due = mxlIndexToTimestamp(&o.rate, lastWritten + 1);
        // Capped at the deadline so that a slow grain rate does not delay the end.
        sleepUntil(std::min(due, deadline));
    }
    // Signal, deadline and write failure all arrive here. The writer goes first because removing
    // it needs the instance.
    mxlRemoveFlowWriter(instance, writer);
    mxlDestroyInstance(instance);
    return exitCode;
}
