// Fuzz target: the live flow feed (LiveFlowFeed) over a real flow whose definition holds arbitrary
// bytes.
//
// The mxl writer publishes a small flow of fuzzed geometry and rate with a few grains; then the
// definition's bytes in the flow file are replaced by the fuzz input (cut to the definition's length,
// NUL padded), so the feed scrapes sizes and names that need not match the flow: a height or width
// the grains cannot hold, a definition that is no JSON at all. The feed is polled a few times, with
// a new grain in between, and everything it promises is checked: all v210Stride() x v210Height()
// bytes behind v210Data() must be addressable (AddressSanitizer's shadow memory tells a short
// buffer), the state is one the feed may report, and its texts and ratios are usable.
#include "feeds/LiveFlowFeed.h"
#include "DamagedFile.h"
#include "ScratchDomain.h"
#include "mxl/mxl.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* FlowId = "9b0c54e2-7d41-4f0a-b2a8-61c3de5f7a90";

ScratchDomain g_scratch;
volatile uint8_t g_sink = 0;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_flow_feed: %s\n", what);
    std::abort();
}

void cleanUp() {
    closeScratchDomain(g_scratch);
}

void commitGrain(mxlFlowWriter* writer, uint64_t index, uint64_t grainSize) {
    uint8_t* payload = nullptr;
    if (index == 0 || mxlFlowWriterOpenGrain(writer, index, &payload) != MXL_STATUS_OK) {
        return;
    }
    std::memset(payload, static_cast<int>(index & 0xFF), static_cast<size_t>(grainSize));
    mxlFlowWriterCommitGrain(writer);
}

// Finds the definition text in the flow file and overwrites it in place with text.
void replaceDefinition(const std::string& text) {
    size_t size = 0;
    if (mxlGetFlowDef(g_scratch.instance, FlowId, nullptr, &size) != MXL_STATUS_OK || size == 0) {
        fail("no flow definition to replace");
    }
    std::vector<char> original(size);
    if (mxlGetFlowDef(g_scratch.instance, FlowId, original.data(), &size) != MXL_STATUS_OK) {
        fail("flow definition unreadable");
    }
    off_t fileSize = 0;
    const int fd = openForDamage(g_scratch.flowPath, fileSize);
    if (fd < 0) {
        fail("cannot open the flow file");
    }
    std::vector<char> file(static_cast<size_t>(fileSize));
    if (::pread(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
        fail("cannot read the flow file");
    }
    const void* at = ::memmem(file.data(), file.size(), original.data(), original.size());
    if (at == nullptr) {
        fail("flow definition not found in its file");
    }
    std::vector<char> replacement(size, '\0');
    std::memcpy(replacement.data(), text.data(), std::min(text.size(), size));
    const off_t offset = static_cast<const char*>(at) - file.data();
    if (!writeAll(fd, reinterpret_cast<const uint8_t*>(replacement.data()), replacement.size(), offset)) {
        fail("cannot write the flow definition");
    }
    ::close(fd);
}

void checkFeed(const LiveFlowFeed& feed) {
    const FeedRuntimeStatus status = feed.status();
    if (status != FeedRuntimeStatus::Connecting && status != FeedRuntimeStatus::Live &&
        status != FeedRuntimeStatus::Reconnecting) {
        fail("state the live feed never reports");
    }
    if ((status == FeedRuntimeStatus::Live) != feed.hasV210()) {
        fail("Live state and v210 availability disagree");
    }
    if (feed.hasV210()) {
        const uint8_t* data = feed.v210Data();
        const size_t length = size_t{feed.v210Stride()} * feed.v210Height();
        if (data == nullptr || length == 0) {
            fail("v210 promised without bytes");
        }
        // The shadow-memory check covers every byte at a fraction of the cost of reading them all.
        if (__asan_region_is_poisoned(const_cast<uint8_t*>(data), length) != nullptr) {
            fail("v210 bytes beyond the feed's buffer");
        }
        g_sink = static_cast<uint8_t>(g_sink + data[0] + data[length - 1]);
    }
    const float aspect = feed.srcAspectRatio();
    if (!std::isfinite(aspect) || aspect <= 0.0f) {
        fail("unusable aspect ratio");
    }
    const double rate = feed.frameRate();
    if (!std::isfinite(rate) || rate < 0.0) {
        fail("unusable frame rate");
    }
    g_sink = static_cast<uint8_t>(g_sink + feed.sourceInfo().size() + feed.displayName().size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* failed = openScratchDomain("gridlume-fuzz-feed", FlowId, g_scratch)) {
        fail(failed);
    }
    std::atexit(cleanUp);
    // The feed's own lines (failures, verbose steps) would drown libFuzzer's; fd 2 stays open for it.
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string padding(input.ConsumeIntegralInRange<size_t>(0, MXL_MAX_DESCRIPTION_LENGTH), 'd');
    mxlFlowDefinition definition{};
    definition.id = FlowId;
    definition.name = "fuzz";
    definition.description = padding.c_str();
    definition.width = input.ConsumeIntegralInRange<uint32_t>(1, 400);
    definition.height = input.ConsumeIntegralInRange<uint32_t>(1, 24);
    definition.grainRate.numerator = input.ConsumeIntegralInRange<int64_t>(1, 120000);
    definition.grainRate.denominator = input.ConsumeIntegralInRange<int64_t>(1, 1001);
    definition.grainCount = input.ConsumeIntegralInRange<uint32_t>(MXL_MIN_GRAIN_COUNT, 8);
    const bool verbose = input.ConsumeBool();
    const int grains = input.ConsumeIntegralInRange<int>(0, 3);
    const std::string text = input.ConsumeRemainingBytesAsString();

    mxlFlowWriter* writer = nullptr;
    if (mxlCreateFlowWriter(g_scratch.instance, &definition, 0, &writer) != MXL_STATUS_OK) {
        return 0; // a rate above the library's limit
    }
    mxlFlowConfigInfo config{};
    mxlFlowWriterGetConfigInfo(writer, &config);
    const uint64_t now = mxlGetCurrentIndex(&definition.grainRate);
    for (int i = grains; i > 0; --i) {
        commitGrain(writer, now - static_cast<uint64_t>(i) + 1, config.grainSize);
    }
    replaceDefinition(text);

    {
        LiveFlowFeed feed(g_scratch.domain, FlowId, 64, 36, verbose);
        checkFeed(feed);
        for (uint32_t poll = 0; poll < 3; ++poll) {
            feed.getFrame(poll);
            checkFeed(feed);
            commitGrain(writer, mxlGetCurrentIndex(&definition.grainRate), config.grainSize);
        }
    }
    mxlRemoveFlowWriter(g_scratch.instance, writer);
    return 0;
}
