// Fuzz target: the mxl/ library opening and reading an audio flow whose file holds arbitrary bytes.
//
// The first input byte picks how the file is made:
//  - even: the rest of the input is the whole file "<domain>/<id>.mxl-audio", written by the target,
//    which holds the writer's lock on it (or not, for a stale flow) while the reader works;
//  - odd: the library's writer publishes a small flow from fuzzed channels, format and batches,
//    then fuzzed patches overwrite bytes of its file, which may be cut or grown before the reader
//    opens it or cut under the open reader.
// Then every reader call runs against it: the definition, inspection, the domain walk, a reader with
// its configuration, its head and windows at, around and far from the head. Every window handed out
// must hold samples within full scale, and none may come from a file left cut short. A record that
// contradicts its own documented relations traps.
#include "DamagedFile.h"
#include "ScratchDomain.h"
#include "mxl/mxl.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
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

constexpr const char* FlowId = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

ScratchDomain g_scratch;
std::string g_audioPath;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_mxl_audio: %s\n", what);
    std::abort();
}

void cleanUp() {
    ::unlink(g_audioPath.c_str());
    closeScratchDomain(g_scratch);
}

void checkWindow(const std::vector<float>& out, size_t values) {
    for (size_t i = 0; i < values; ++i) {
        if (!(out[i] >= -1.0f && out[i] <= 1.0f)) {
            fail("sample outside full scale handed out");
        }
    }
}

void readEverything(const char* flowId, FuzzedDataProvider& input, int cutFd = -1, off_t cutAt = 0) {
    size_t size = 0;
    if (mxlGetAudioFlowDef(g_scratch.instance, flowId, nullptr, &size) == MXL_STATUS_OK) {
        if (size > MXL_MAX_FLOW_DEF_SIZE) {
            fail("definition larger than the library's limit");
        }
        std::vector<char> json(size + 1);
        size_t got = json.size();
        if (mxlGetAudioFlowDef(g_scratch.instance, flowId, json.data(), &got) == MXL_STATUS_OK && json[got] != '\0') {
            fail("definition not terminated although room remained");
        }
    }
    mxlAudioSummary summary;
    if (mxlInspectAudioFlow(g_scratch.instance, flowId, &summary) == MXL_STATUS_OK &&
        (std::memchr(summary.name, '\0', sizeof(summary.name)) == nullptr ||
         std::memchr(summary.groupId, '\0', sizeof(summary.groupId)) == nullptr ||
         summary.channels < 1 || summary.channels > MXL_MAX_AUDIO_CHANNELS)) {
        fail("summary breaks its documented relations");
    }
    mxlForEachAudioFlow(g_scratch.instance, [](const char* id, void*) {
        if (!mxlIsValidFlowId(id)) {
            fail("domain walk handed out an invalid flow id");
        }
        return 0;
    }, nullptr);

    mxlAudioReader* reader = nullptr;
    if (mxlCreateAudioReader(g_scratch.instance, flowId, nullptr, &reader) != MXL_STATUS_OK) {
        if (reader != nullptr) {
            fail("failed reader creation left a handle");
        }
        return;
    }
    mxlAudioConfigInfo config;
    if (mxlAudioReaderGetConfigInfo(reader, &config) != MXL_STATUS_OK || config.channels < 1 ||
        config.channels > MXL_MAX_AUDIO_CHANNELS || config.ringSamples < MXL_MIN_AUDIO_RING ||
        config.ringSamples > MXL_MAX_AUDIO_RING || config.sampleRate != MXL_AUDIO_SAMPLE_RATE ||
        (config.format != MXL_AUDIO_FLOAT32 && config.format != MXL_AUDIO_INT24)) {
        fail("configuration breaks its documented relations");
    }
    bool cut = false;
    if (cutFd >= 0) {
        cut = ::ftruncate(cutFd, cutAt) == 0;
    }
    uint64_t head = 0;
    mxlAudioReaderGetHead(reader, &head);
    const uint32_t most = config.ringSamples / 2;
    std::vector<float> out(size_t(most) * config.channels);
    std::vector<uint64_t> firsts = {head, head - 1, head - 64, head - config.ringSamples, 0, UINT64_MAX - 10};
    for (int i = 0; i < 3 && input.remaining_bytes() > 0; ++i) {
        firsts.push_back(input.ConsumeIntegral<uint64_t>());
    }
    for (uint64_t first : firsts) {
        const uint32_t count = input.ConsumeIntegralInRange<uint32_t>(0, most + 1);
        const mxlStatus status = mxlAudioReaderRead(reader, first, count, out.data());
        if (status == MXL_STATUS_OK) {
            if (cut) {
                fail("window handed out from a file cut under the reader");
            }
            if (count < 1 || count > most) {
                fail("window of a refused size handed out");
            }
            checkWindow(out, size_t(count) * config.channels);
        }
    }
    uint64_t at = 0;
    const uint32_t latest = input.ConsumeIntegralInRange<uint32_t>(1, most);
    if (mxlAudioReaderReadLatest(reader, latest, out.data(), &at) == MXL_STATUS_OK) {
        if (cut) {
            fail("latest window handed out from a file cut under the reader");
        }
        checkWindow(out, size_t(latest) * config.channels);
    }
    if (mxlReleaseAudioReader(g_scratch.instance, reader) != MXL_STATUS_OK) {
        fail("reader release failed");
    }
}

void rawFlow(FuzzedDataProvider& input) {
    const char* error = nullptr;
    const int fd = writeRawFile(g_audioPath, input, error);
    if (fd < 0) {
        fail(error);
    }
    readEverything(FlowId, input);
    ::unlink(g_audioPath.c_str());
    ::close(fd);
}

void writtenFlow(FuzzedDataProvider& input) {
    const std::string name = input.ConsumeRandomLengthString(MXL_MAX_NAME_LENGTH + 2);
    mxlAudioDefinition definition{};
    definition.id = FlowId;
    definition.name = name.c_str();
    definition.groupId = input.ConsumeBool() ? "5fbec3b1-1c2f-4c2e-9a5f-0f1e2d3c4b5a" : nullptr;
    definition.channels = input.ConsumeIntegralInRange<uint32_t>(0, MXL_MAX_AUDIO_CHANNELS + 1);
    definition.sampleRate = input.ConsumeBool() ? MXL_AUDIO_SAMPLE_RATE : input.ConsumeIntegral<uint32_t>();
    definition.format = input.ConsumeIntegralInRange<uint32_t>(0, 3);
    definition.ringSamples = input.ConsumeIntegralInRange<uint32_t>(MXL_MIN_AUDIO_RING - 1, MXL_MIN_AUDIO_RING * 2);
    mxlAudioWriter* writer = nullptr;
    if (mxlCreateAudioWriter(g_scratch.instance, &definition, 0, &writer) != MXL_STATUS_OK) {
        if (writer != nullptr) {
            fail("failed writer creation left a handle");
        }
        return;
    }
    const mxlRational rate{MXL_AUDIO_SAMPLE_RATE, 1};
    uint64_t next = mxlGetCurrentIndex(&rate) - 4 * definition.ringSamples;
    const int batches = input.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < batches; ++i) {
        next += input.ConsumeIntegralInRange<uint64_t>(0, definition.ringSamples);
        const uint32_t count = input.ConsumeIntegralInRange<uint32_t>(0, definition.ringSamples / 2 + 1);
        std::vector<float> samples(size_t(count) * definition.channels + 1);
        for (float& s : samples) {
            s = input.ConsumeFloatingPoint<float>();
        }
        if (mxlAudioWriterWrite(writer, next, count, samples.data()) == MXL_STATUS_OK) {
            next += count;
        }
    }
    off_t originalSize = 0;
    const int fd = openForDamage(g_audioPath, originalSize);
    if (fd < 0) {
        fail("cannot open the written flow file");
    }
    if (damageFile(fd, originalSize, input) == Resize::CutUnderReader) {
        readEverything(FlowId, input, fd, static_cast<off_t>(input.ConsumeIntegralInRange<uint64_t>(0, originalSize - 1)));
    } else {
        readEverything(FlowId, input);
    }
    // The writer still maps the whole original file and touches its header when it goes away.
    if (::ftruncate(fd, originalSize) != 0) {
        fail("cannot restore the flow file's size");
    }
    ::close(fd);
    mxlRemoveAudioWriter(g_scratch.instance, writer);
    ::unlink(g_audioPath.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* failed = openScratchDomain("gridlume-fuzz-audio", FlowId, g_scratch)) {
        fail(failed);
    }
    g_audioPath = g_scratch.domain + "/" + FlowId + ".mxl-audio";
    std::atexit(cleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runFileInput(data, size, writtenFlow, rawFlow, [](const char* id, FuzzedDataProvider& input) {
        readEverything(id, input);
    });
    return 0;
}
