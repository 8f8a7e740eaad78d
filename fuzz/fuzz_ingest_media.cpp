// Fuzz target: a media file of arbitrary bytes through the ingest's own pipeline (open, probe,
// stream choice, the memory budget's refusal, decode, deinterlace, conversion to 4:2:2 10-bit and
// the v210 packer) into a flow of a private domain.
//
// The bytes sit in a memfd that the ingest opens by its /proc/self/fd path, so a run touches no
// disk; the run is unpaced and ends after a few decoded pictures. Only the file protocol is allowed,
// so a playlist the fuzzer writes reaches no network. Every grain is checked against its flow: the
// geometry within the limits and the budget, the grain exactly height lines of the v210 stride, and
// each line's padding after its last six-pixel group left as the new flow file had it (zero), which
// a packer writing past its line would change.
#include "ScratchDomain.h"
#include "ingest/Ingest.h"
#include "mxl/mxl.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr const char* FlowId = "3c7d2f18-5a9e-4b61-8e0d-2f4a6b9c1e57";
constexpr uint64_t Budget = 16ull << 20;
constexpr uint64_t MaxPictures = 4;

ScratchDomain g_scratch;
int g_memfd = -1;
std::string g_path;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_ingest_media: %s\n", what);
    std::abort();
}

void cleanUp() {
    closeScratchDomain(g_scratch);
}

void checkGrain(const mxlFlowConfigInfo& flow, const uint8_t* payload) {
    if (flow.width < 1 || flow.height < 1 || flow.width > MXL_MAX_FRAME_DIMENSION ||
        flow.height > MXL_MAX_FRAME_DIMENSION) {
        fail("a grain of a flow without a valid geometry");
    }
    if (ingest::ingestMemory(flow.width, flow.height, flow.grainCount, 8) > Budget) {
        fail("a flow larger than the memory budget");
    }
    if (flow.lineStride != mxlV210LineStride(flow.width) ||
        flow.grainSize != uint64_t(flow.lineStride) * flow.height) {
        fail("a grain whose size is not its definition's");
    }
    // The pipeline stops after MaxPictures (plus what the deinterlacer hands on when drained), fewer
    // than the ring holds, so every slot written is still the fresh file's zeros around the lines.
    const uint32_t packed = (flow.width + 5) / 6 * 16;
    if (packed > flow.lineStride) {
        fail("the packed line is longer than the stride");
    }
    for (uint32_t row = 0; row < flow.height; ++row) {
        const uint8_t* line = payload + size_t(row) * flow.lineStride;
        for (uint32_t x = packed; x < flow.lineStride; ++x) {
            if (line[x] != 0) {
                fail("the packer wrote past its line");
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A playlist may name the standard input as a file: give it nothing to wait for.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
        ::dup2(null, 0);
        ::close(null);
    }
    if (const char* error = openScratchDomain("fuzz_ingest_media", FlowId, g_scratch)) {
        fail(error);
    }
    std::atexit(cleanUp);
    g_memfd = ::memfd_create("fuzz_ingest_media", MFD_CLOEXEC);
    if (g_memfd < 0) {
        fail("memfd_create failed");
    }
    g_path = "/proc/self/fd/" + std::to_string(g_memfd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (::ftruncate(g_memfd, 0) != 0) {
        fail("cannot empty the memfd");
    }
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(g_memfd, data + done, size - done, off_t(done));
        if (n <= 0) {
            fail("cannot fill the memfd");
        }
        done += size_t(n);
    }

    ingest::IngestOptions options;
    options.input = g_path;
    options.domain = g_scratch.domain;
    options.flowId = FlowId;
    options.timeoutSeconds = 2;
    options.memoryBudget = Budget;

    ingest::IngestDrive drive;
    drive.pace = false;
    drive.maxPictures = MaxPictures;
    drive.quiet = true;
    drive.protocols = "file";
    uint64_t grains = 0;
    drive.onGrain = [&grains](const mxlFlowConfigInfo& flow, const uint8_t* payload) {
        ++grains;
        if (grains <= flow.grainCount) {
            checkGrain(flow, payload);
        }
    };

    const std::atomic<bool> stop{false};
    const int exitCode = ingest::runIngest(options, stop, drive);
    if (exitCode != 0 && exitCode != 1) {
        fail("an exit code other than 0 or 1");
    }
    // The run removes its flow when it ends.
    if (::access(g_scratch.flowPath.c_str(), F_OK) == 0) {
        fail("the flow outlived its run");
    }
    return 0;
}
