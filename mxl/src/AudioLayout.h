// AudioLayout: the on-disk form of one audio flow file, its checks, and the handles behind the
// audio API.
//
//   [0, 4096)                     AudioHeader
//   [4096, 4096 + defSize)        flow definition JSON
//   dataOffset (page aligned)     ringSamples sample frames, frameSize bytes each, interleaved
//
// Sample s lives in frame s mod ringSamples. The writer stores writeIndex (the end of the batch it
// is about to write) before touching a frame and headIndex (the same end) after, so a reader that
// copied frames [first, first + n) with headIndex >= first + n knows they are whole when writeIndex,
// loaded after the copy, is still at most first + ringSamples.
#pragma once

#include "Internal.h"

#include <optional>
#include <string>

namespace mxl::detail {

inline constexpr char AudioMagic[8] = {'G', 'L', 'M', 'X', 'A', 'U', 'D', 'I'};
inline constexpr uint32_t AudioFileVersion = 1;
inline constexpr const char* AudioFileSuffix = ".mxl-audio";

struct AudioHeader {
    char magic[8];            //   0
    uint32_t version;         //   8
    uint32_t headerSize;      //  12
    uint32_t state;           //  16 atomic FlowState (where the video header keeps it too)
    uint32_t format;          //  20 MXL_AUDIO_FLOAT32 or MXL_AUDIO_INT24
    uint32_t channels;        //  24
    uint32_t sampleRate;      //  28
    uint32_t ringSamples;     //  32
    uint32_t frameSize;       //  36 bytes of one sample frame
    uint64_t defOffset;       //  40
    uint64_t defSize;         //  48
    uint64_t dataOffset;      //  56
    uint64_t dataSize;        //  64
    uint64_t totalSize;       //  72
    uint64_t createdTime;     //  80
    int32_t writerPid;        //  88 informational only
    uint32_t reserved0;       //  92
    char flowId[40];          //  96 lower-case UUID text, NUL padded
    char groupId[40];         // 136 the video flow's id, or empty
    char name[MXL_MAX_NAME_LENGTH + 1]; // 176 NUL terminated
    uint8_t reserved1[80];    // 432
    uint64_t headIndex;       // 512 atomic: one past the newest sample written
    uint64_t writeIndex;      // 520 atomic: one past the last sample of the batch being written
    uint64_t headTime;        // 528 atomic: CLOCK_REALTIME ns of the last batch
    uint64_t startIndex;      // 536 atomic: the first sample ever written
    uint8_t reserved2[4096 - 544];
};
static_assert(sizeof(AudioHeader) == PageSize);
static_assert(offsetof(AudioHeader, state) == offsetof(FlowHeader, state));
static_assert(offsetof(AudioHeader, headIndex) == 512);
static_assert(offsetof(AudioHeader, name) == 176);

struct AudioGeometry {
    uint32_t format = 0;
    uint32_t channels = 0;
    uint32_t ringSamples = 0;
    uint32_t frameSize = 0;
    uint64_t defOffset = 0;
    uint64_t defSize = 0;
    uint64_t dataOffset = 0;
    uint64_t dataSize = 0;
    uint64_t totalSize = 0;
};

uint32_t audioSampleBytes(uint32_t format);

// Geometry for the given flow; nullopt when any value is outside the library's limits.
std::optional<AudioGeometry> computeAudioGeometry(uint32_t format, uint32_t channels, uint32_t sampleRate,
                                                  uint32_t ringSamples, uint64_t defSize);

// Checks a header copied out of a file of fileSize bytes; 0 and geometry filled, or 14.
mxlStatus validateAudioHeader(const AudioHeader& header, uint64_t fileSize, const char* expectedId,
                              AudioGeometry& geometry);

std::string buildAudioDefinitionJson(const mxlAudioDefinition& definition, const std::string& id,
                                     const std::string& groupId);

// The sample index due now on the shared clock.
uint64_t currentSampleIndex();

void destroyAudioReader(mxlAudioReader* reader);
mxlStatus destroyAudioWriter(mxlAudioWriter* writer);

} // namespace mxl::detail

struct mxlAudioReader : mxl::detail::ReadMapping {
    uint64_t cookie = 0x4d584c4152443121ull;
    std::string groupId;
    // Copied at open; offsets never come from the mapping afterwards.
    mxl::detail::AudioGeometry geometry;
    uint64_t nextGoneCheck = 0;
};

struct mxlAudioWriter : mxl::detail::WriteMapping {
    uint64_t cookie = 0x4d584c4157523121ull;
    std::string groupId;
    mxl::detail::AudioGeometry geometry;
};
