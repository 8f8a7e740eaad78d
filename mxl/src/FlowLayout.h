// FlowLayout: the on-disk form of one flow file and the checks a reader applies before trusting it.
//
//   [0, 4096)                      FlowHeader
//   [4096, 4096 + defSize)         flow definition JSON
//   slotTableOffset (page aligned) grainCount SlotRecords, 64 bytes each
//   payloadOffset   (page aligned) grainCount payloads, payloadStride (grainSize rounded to a page)
//
// Every offset is a pure function of (width, height, grainCount, defSize); a reader recomputes them
// and demands that the stored values and the file size match exactly, so no offset taken from a file
// is ever used unchecked. Fields marked "atomic" are only accessed through the __atomic builtins
// (lock-free on every target we build for, so they work between processes).
#pragma once

#include "mxl/mxl.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mxl::detail {

static_assert(__atomic_always_lock_free(sizeof(uint64_t), 0), "shared-memory atomics must be lock-free");

inline constexpr char FlowMagic[8] = {'G', 'L', 'M', 'X', 'F', 'L', 'O', 'W'};
inline constexpr uint32_t FlowFileVersion = 1;
inline constexpr uint64_t PageSize = 4096;
inline constexpr const char* FlowFileSuffix = ".mxl-flow";

constexpr uint64_t alignUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

enum FlowState : uint32_t {
    FlowStateSettingUp = 0,
    FlowStateReady = 1,
    FlowStateInvalid = 2, // removed or replaced; never leaves this state
};

struct FlowHeader {
    char magic[8];            //   0
    uint32_t version;         //   8
    uint32_t headerSize;      //  12
    uint32_t state;           //  16 atomic FlowState
    uint32_t format;          //  20 MXL_FORMAT_V210
    int64_t rateNumerator;    //  24
    int64_t rateDenominator;  //  32
    uint32_t width;           //  40
    uint32_t height;          //  44
    uint32_t stride;          //  48
    uint32_t grainCount;      //  52
    uint64_t grainSize;       //  56
    uint64_t defOffset;       //  64
    uint64_t defSize;         //  72
    uint64_t slotTableOffset; //  80
    uint64_t payloadOffset;   //  88
    uint64_t payloadStride;   //  96
    uint64_t totalSize;       // 104
    uint64_t createdTime;     // 112
    int32_t writerPid;        // 120 informational only: pids mean nothing across namespaces
    uint32_t reserved0;       // 124
    char flowId[40];          // 128 lower-case UUID text, NUL padded
    char name[MXL_MAX_NAME_LENGTH + 1]; // 168 NUL terminated (name, or label when the name is empty)
    uint8_t reserved1[88];    // 424
    uint64_t headIndex;       // 512 atomic, own cache line
    uint64_t headTime;        // 520 atomic
    uint8_t reserved2[4096 - 528];
};
static_assert(sizeof(FlowHeader) == PageSize);
static_assert(offsetof(FlowHeader, headIndex) == 512);
static_assert(offsetof(FlowHeader, name) == 168);

// A slot holds a grain when committedIndex equals that grain's index. The writer zeroes
// committedIndex before touching the payload and stores the new index with release ordering only
// once every byte is written, so a reader that loads it with acquire ordering never takes a grain
// that is incomplete or belongs to another index. sequence goes odd when the writer opens the slot
// and even again when it commits or cancels, so a reader can also tell a grain rewritten under the
// same index from the one it took (a writer that predates it leaves it 0: index checks only).
// lostPackets is written with the grain and read between the two loads of committedIndex, so it
// always belongs to the grain handed out; files from writers that predate it hold 0 there, which
// reads as "nothing lost", so the file version stays 1 and older readers take these files as before.
struct SlotRecord {
    uint64_t committedIndex;  //  0 atomic; 0 = empty or being written
    uint64_t commitTime;      //  8 atomic
    uint64_t sequence;        // 16 atomic; odd while the slot is open for writing
    uint32_t lostPackets;     // 24 atomic
    uint32_t reserved0;       // 28
    uint8_t reserved[32];     // 32
};
static_assert(sizeof(SlotRecord) == 64);
static_assert(offsetof(SlotRecord, lostPackets) == 24);

struct Geometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t grainCount = 0;
    int64_t rateNumerator = 0;
    int64_t rateDenominator = 0;
    uint64_t grainSize = 0;
    uint64_t defOffset = 0;
    uint64_t defSize = 0;
    uint64_t slotTableOffset = 0;
    uint64_t payloadOffset = 0;
    uint64_t payloadStride = 0;
    uint64_t totalSize = 0;
};

// Geometry for the given picture and ring; nullopt when any value is outside the library's limits.
std::optional<Geometry> computeGeometry(uint32_t width, uint32_t height, int64_t rateNumerator,
                                        int64_t rateDenominator, uint32_t grainCount, uint64_t defSize);

bool isValidRate(int64_t numerator, int64_t denominator);

// Checks a header copied out of a file of fileSize bytes: magic, version, sizes, layout, id. Returns
// MXL_STATUS_OK and fills geometry, or MXL_ERR_DAMAGED_FLOW. expectedId may be null.
mxlStatus validateHeader(const FlowHeader& header, uint64_t fileSize, const char* expectedId,
                         Geometry& geometry);

// Lower-case canonical form of a valid flow id; nullopt for anything else.
std::optional<std::string> canonicalFlowId(const char* text);

// The flow definition JSON of a validated definition.
// Whether the definition's colour fields are NULL or one of the names the definition JSON knows.
bool isValidColour(const char* colorspace, const char* transferCharacteristic);

// Whether a picture aspect is NULL or "W:H" with W and H whole numbers from 1 to 9999.
bool isValidPictureAspect(const char* aspect);

std::string buildFlowDefinitionJson(const mxlFlowDefinition& definition, const std::string& id,
                                    uint32_t stride);

// JSON string literal (with quotes) for arbitrary bytes: quote, backslash and control characters
// escaped, everything else passed through.
std::string jsonQuote(const char* text);

// The 16 bytes of a canonical flow id.
void flowIdBytes(const std::string& id, uint8_t out[16]);

} // namespace mxl::detail
