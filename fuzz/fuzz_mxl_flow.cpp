// Fuzz target: the mxl/ library opening and reading a flow whose file holds arbitrary bytes.
//
// The first input byte picks how the flow file is made:
//  - even: the rest of the input is the whole file "<domain>/<id>.mxl-flow", written by the target,
//    which holds the writer's lock on it (or not, for a stale flow) while the reader works;
//  - odd: the library's writer publishes a small flow from fuzzed geometry, names and grain indices
//    (some grains left open, as by a publisher that stops mid-grain), then fuzzed patches overwrite
//    bytes of its file, and the file may be cut short or grown (before the reader opens it, or
//    mid-grain under the open reader), while the writer keeps its lock.
// Then every reader call runs against it: flow definition (size query, exact, roomy and short
// buffers), inspection, the domain walk, a reader with its configuration and runtime info, and grains
// at the head, around it, at 0, 1, huge and fuzzed indices. Every byte the library hands out is read
// up to the size it reports, under the reader's fault guard, so an out-of-bounds pointer or size
// shows up under AddressSanitizer; halfway through such a read the file may be cut, cut and grown
// back, or holed, which must end in a damage status, never a crash, and no grain handed out from a
// file left short.
// A record that contradicts its own documented relations traps. Last, a fuzzed flow id ("../x", an
// absolute path, overlong, empty) goes through every call that takes one.
#include "DamagedFile.h"
#include "ScratchDomain.h"
#include "mxl/mxl.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* FlowId = "5fbec3b1-1c2f-4c2e-9a5f-0f1e2d3c4b5a";

ScratchDomain g_scratch;
volatile uint8_t g_sink = 0;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_mxl_flow: %s\n", what);
    std::abort();
}

void touch(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    g_sink = static_cast<uint8_t>(g_sink + sum);
}

void cleanUp() {
    closeScratchDomain(g_scratch);
}

int countFlow(const char* flowId, void* user) {
    if (std::strlen(flowId) != MXL_FLOW_ID_LENGTH || !mxlIsValidFlowId(flowId)) {
        fail("domain walk handed out an invalid flow id");
    }
    ++*static_cast<int*>(user);
    return 0;
}

void readFlowDefinition(const char* flowId) {
    size_t size = 0;
    if (mxlGetFlowDef(g_scratch.instance, flowId, nullptr, &size) != MXL_STATUS_OK) {
        return;
    }
    if (size > MXL_MAX_FLOW_DEF_SIZE) {
        fail("flow definition larger than the library's limit");
    }
    // Exact, one byte of room for the NUL, and one byte short.
    std::vector<char> exact(size);
    size_t got = size;
    if (mxlGetFlowDef(g_scratch.instance, flowId, exact.data(), &got) == MXL_STATUS_OK) {
        if (got != size) {
            fail("flow definition length changed between calls");
        }
        touch(exact.data(), got);
    }
    std::vector<char> roomy(size + 1, 'x');
    got = roomy.size();
    if (mxlGetFlowDef(g_scratch.instance, flowId, roomy.data(), &got) == MXL_STATUS_OK && roomy[got] != '\0') {
        fail("flow definition not NUL-terminated although room remained");
    }
    if (size > 0) {
        std::vector<char> shortBuffer(size - 1);
        got = shortBuffer.size();
        const mxlStatus status = mxlGetFlowDef(g_scratch.instance, flowId, shortBuffer.data(), &got);
        if (status == MXL_STATUS_OK) {
            fail("short buffer accepted");
        }
        if (status == MXL_ERR_BUFFER_TOO_SMALL && got != size) {
            fail("short buffer did not report the length");
        }
    }
}

void inspect(const char* flowId) {
    mxlFlowSummary summary;
    std::memset(&summary, 0xA5, sizeof(summary));
    if (mxlInspectFlow(g_scratch.instance, flowId, &summary) != MXL_STATUS_OK) {
        return;
    }
    if (std::memchr(summary.id, '\0', sizeof(summary.id)) == nullptr ||
        std::memchr(summary.name, '\0', sizeof(summary.name)) == nullptr) {
        fail("summary text not terminated");
    }
    touch(&summary, sizeof(summary));
}

// The flow file, open for writing, so a guarded read can have it changed under its feet; -1 when
// the current input has no file to change.
int g_flowFd = -1;

enum class Mutation { None, Cut, Regrow, PunchHole };

// What happens halfway through a guarded read of a payload: the file is cut, cut and grown back
// (the cut pages come back as holes) or holed, always by at least one whole page.
struct GuardedTouch {
    const uint8_t* data = nullptr;
    size_t size = 0;
    Mutation mutation = Mutation::None;
    off_t at = 0;
    off_t originalSize = 0;
};

void touchWhileMutating(void* context) {
    auto* job = static_cast<GuardedTouch*>(context);
    const size_t half = job->size / 2;
    touch(job->data, half);
    switch (job->mutation) {
    case Mutation::None: break;
    case Mutation::Cut: ::ftruncate(g_flowFd, job->at); break;
    case Mutation::Regrow:
        if (::ftruncate(g_flowFd, job->at) == 0) {
            ::ftruncate(g_flowFd, job->originalSize);
        }
        break;
    case Mutation::PunchHole: ::fallocate(g_flowFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, job->at, 4096); break;
    }
    touch(job->data + half, job->size - half);
}

// Reads a grain the way the viewer does: under the guard, then asks whether it stayed whole. Returns
// whether the file was left cut short. (A hole may be filled again by the rest of the read, so only
// a cut is sure to be seen by the next call.)
bool guardedGrainRead(mxlFlowReader* reader, const mxlFlowConfigInfo& config, uint64_t index,
                      const uint8_t* payload, size_t size, FuzzedDataProvider& input) {
    GuardedTouch job;
    job.data = payload;
    job.size = size;
    struct stat st {};
    if (g_flowFd >= 0 && input.remaining_bytes() > 0 && ::fstat(g_flowFd, &st) == 0 && st.st_size >= 8192) {
        job.mutation = static_cast<Mutation>(input.ConsumeIntegralInRange<int>(0, 3));
        job.originalSize = st.st_size;
        const uint64_t pages = uint64_t(st.st_size) / 4096;
        uint64_t page = input.ConsumeIntegralInRange<uint64_t>(0, pages - 1);
        // Mostly within the payload being read, so the rest of the read meets the change: its file
        // offset from the header's payload offset and stride at bytes 88 and 96 (a hint only: the file may
        // be patched).
        uint64_t layout[2] = {0, 0};
        if (input.ConsumeBool() && ::pread(g_flowFd, layout, sizeof(layout), 88) == ssize_t(sizeof(layout))) {
            const uint64_t start = layout[0] + (index % config.grainCount) * layout[1];
            const uint64_t within = (start + size / 2) / 4096 + input.ConsumeIntegralInRange<uint64_t>(0, size / 8192);
            if (within < pages) {
                page = within;
            }
        }
        job.at = static_cast<off_t>(page * 4096);
    }
    const mxlStatus status = mxlFlowReaderGuardedRead(reader, touchWhileMutating, &job);
    if (status != MXL_STATUS_OK && status != MXL_ERR_DAMAGED_FLOW) {
        fail("guarded read failed for another reason than damage");
    }
    if (status == MXL_ERR_DAMAGED_FLOW && job.mutation == Mutation::None) {
        fail("guarded read of an unchanged file reported damage");
    }
    const mxlStatus intact = mxlFlowReaderGrainIntact(reader, index);
    if (intact != MXL_STATUS_OK && intact != MXL_ERR_OUT_OF_RANGE_TOO_LATE && intact != MXL_ERR_DAMAGED_FLOW) {
        fail("grain check gave an undocumented status");
    }
    return job.mutation == Mutation::Cut;
}

void checkGrain(const mxlFlowConfigInfo& config, uint64_t index, const mxlGrainInfo& info,
                const uint8_t* payload) {
    if (payload == nullptr || info.index != index || info.grainSize != config.grainSize ||
        info.width != config.width || info.height != config.height || info.lineStride != config.lineStride) {
        fail("grain record disagrees with the flow's configuration");
    }
}

void readGrains(mxlFlowReader* reader, FuzzedDataProvider& input) {
    mxlFlowConfigInfo config;
    std::memset(&config, 0xA5, sizeof(config));
    if (mxlFlowReaderGetConfigInfo(reader, &config) != MXL_STATUS_OK) {
        fail("configuration info refused for an open reader");
    }
    if (config.version != 1 || config.size != sizeof(config) || config.format != MXL_FORMAT_V210 ||
        config.width < 1 || config.width > MXL_MAX_FRAME_DIMENSION || config.height < 1 ||
        config.height > MXL_MAX_FRAME_DIMENSION || config.lineStride != mxlV210LineStride(config.width) ||
        config.grainSize != uint64_t{config.height} * config.lineStride ||
        config.grainCount < MXL_MIN_GRAIN_COUNT || config.grainCount > MXL_MAX_GRAIN_COUNT ||
        config.grainRate.numerator < 1 || config.grainRate.denominator < 1) {
        fail("configuration info breaks its documented relations");
    }

    mxlFlowRuntimeInfo runtime{};
    uint64_t head = 0;
    if (mxlFlowReaderGetRuntimeInfo(reader, &runtime) == MXL_STATUS_OK) {
        head = runtime.headIndex;
    }
    std::vector<uint64_t> indices = {head, head - 1, head + 1, head - config.grainCount, 0, 1,
                                     UINT64_MAX, UINT64_MAX - 1, mxlGetCurrentIndex(&config.grainRate)};
    for (int i = 0; i < 3 && input.remaining_bytes() > 0; ++i) {
        indices.push_back(input.ConsumeIntegral<uint64_t>());
    }
    bool cut = false;
    for (uint64_t index : indices) {
        mxlGrainInfo info{};
        info.version = MXL_GRAIN_INFO_VERSION;
        info.size = sizeof(info);
        const uint8_t* payload = nullptr;
        const mxlStatus status = mxlFlowReaderGetGrainNonBlocking(reader, index, &info, &payload);
        if (status == MXL_STATUS_OK) {
            if (cut) {
                fail("grain handed out from a file cut under the reader");
            }
            checkGrain(config, index, info, payload);
            cut = guardedGrainRead(reader, config, index, payload, static_cast<size_t>(info.grainSize), input);
        }
    }
    mxlGrainInfo badRecord{};
    badRecord.version = MXL_GRAIN_INFO_VERSION + 1;
    badRecord.size = sizeof(badRecord);
    const uint8_t* payload = nullptr;
    if (mxlFlowReaderGetGrainNonBlocking(reader, head, &badRecord, &payload) == MXL_STATUS_OK) {
        fail("grain record of another version accepted");
    }
}

// afterOpen runs once a reader is open, to change the file under it.
void readEverything(const char* flowId, FuzzedDataProvider& input, const std::function<void()>& afterOpen = {}) {
    readFlowDefinition(flowId);
    inspect(flowId);
    int flows = 0;
    mxlForEachFlow(g_scratch.instance, countFlow, &flows);

    mxlFlowReader* reader = nullptr;
    const mxlStatus status = mxlCreateFlowReader(g_scratch.instance, flowId, nullptr, &reader);
    if (status == MXL_STATUS_OK) {
        if (reader == nullptr) {
            fail("reader created but not returned");
        }
        if (afterOpen) {
            afterOpen();
        }
        readGrains(reader, input);
        if (mxlReleaseFlowReader(g_scratch.instance, reader) != MXL_STATUS_OK) {
            fail("reader release failed");
        }
    } else if (reader != nullptr) {
        fail("failed reader creation left a handle");
    }
}

// Raw mode: the input is the file.
void rawFlow(FuzzedDataProvider& input) {
    const char* error = nullptr;
    const int fd = writeRawFile(g_scratch.flowPath, input, error);
    if (fd < 0) {
        fail(error);
    }
    g_flowFd = fd;
    readEverything(FlowId, input);
    g_flowFd = -1;
    ::unlink(g_scratch.flowPath.c_str());
    ::close(fd);
}

// Writer mode: a genuine flow, then damage.
void writtenFlow(FuzzedDataProvider& input) {
    const std::string name = input.ConsumeRandomLengthString(MXL_MAX_NAME_LENGTH + 2);
    const std::string label = input.ConsumeRandomLengthString(MXL_MAX_NAME_LENGTH + 2);
    const std::string description = input.ConsumeRandomLengthString(MXL_MAX_DESCRIPTION_LENGTH + 2);
    mxlFlowDefinition definition{};
    definition.id = FlowId;
    definition.name = name.c_str();
    definition.label = label.c_str();
    definition.description = description.c_str();
    definition.width = input.ConsumeIntegralInRange<uint32_t>(0, 200);
    definition.height = input.ConsumeIntegralInRange<uint32_t>(0, 24);
    definition.grainRate.numerator = input.ConsumeIntegralInRange<int64_t>(-1, 1001);
    definition.grainRate.denominator = input.ConsumeIntegralInRange<int64_t>(-1, 1001);
    definition.grainCount = input.ConsumeIntegralInRange<uint32_t>(0, MXL_MAX_GRAIN_COUNT + 1);
    const uint32_t flags = input.ConsumeBool() ? MXL_WRITER_DEFER_READY : 0;

    mxlFlowWriter* writer = nullptr;
    if (mxlCreateFlowWriter(g_scratch.instance, &definition, flags, &writer) != MXL_STATUS_OK) {
        if (writer != nullptr) {
            fail("failed writer creation left a handle");
        }
        return;
    }
    mxlFlowConfigInfo config{};
    if (mxlFlowWriterGetConfigInfo(writer, &config) != MXL_STATUS_OK) {
        fail("writer configuration refused");
    }
    if (flags != 0 && input.ConsumeBool()) {
        mxlFlowWriterSetReady(writer);
    }
    const uint64_t now = mxlGetCurrentIndex(&definition.grainRate);
    const int grains = input.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < grains; ++i) {
        const uint64_t index = input.ConsumeBool() ? now + input.ConsumeIntegralInRange<uint64_t>(0, 3)
                                                   : input.ConsumeIntegral<uint64_t>();
        uint8_t* payload = nullptr;
        if (mxlFlowWriterOpenGrain(writer, index, &payload) != MXL_STATUS_OK) {
            continue;
        }
        std::memset(payload, static_cast<int>(index & 0xFF), static_cast<size_t>(config.grainSize));
        const int ending = input.ConsumeIntegralInRange<int>(0, 2);
        if (ending == 0) {
            mxlFlowWriterCommitGrain(writer);
        } else if (ending == 1) {
            mxlFlowWriterCancelGrain(writer);
        } else {
            break; // left open, like a publisher that stopped mid-grain
        }
    }

    off_t originalSize = 0;
    const int fd = openForDamage(g_scratch.flowPath, originalSize);
    if (fd < 0) {
        fail("cannot open the written flow file");
    }
    // Cut under an open reader, anywhere down to nothing: every page the reader still maps may be
    // gone, and touching one of them would fault.
    std::function<void()> cutUnderReader;
    if (damageFile(fd, originalSize, input) == Resize::CutUnderReader) {
        const off_t cut = static_cast<off_t>(input.ConsumeIntegralInRange<uint64_t>(0, originalSize - 1));
        cutUnderReader = [fd, cut] { ::ftruncate(fd, cut); };
    }

    g_flowFd = fd;
    readEverything(FlowId, input, cutUnderReader);
    g_flowFd = -1;

    // The writer still maps the whole original file and touches its header when it goes away.
    if (::ftruncate(fd, originalSize) != 0) {
        fail("cannot restore the flow file's size");
    }
    ::close(fd);
    mxlRemoveFlowWriter(g_scratch.instance, writer);
    ::unlink(g_scratch.flowPath.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* failed = openScratchDomain("gridlume-fuzz-mxl", FlowId, g_scratch)) {
        fail(failed);
    }
    std::atexit(cleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runFileInput(data, size, writtenFlow, rawFlow, [](const char* id, FuzzedDataProvider& input) {
        readEverything(id, input);
    });
    return 0;
}
