// FlowReader: maps a flow read-only and takes grains from its ring without locks.
#include "Internal.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mxl::detail;

namespace {

// Opens a flow as a read-only mapping, registers the handle with its instance and answers queries
// from the shared memory. Values that another process may change are loaded into locals inside
// guarded, then judged, and the caller's structures are filled only after that. Sizes and offsets
// come from the geometry copied at open. A grain is handed out as a pointer into the ring, not a
// copy, so a caller takes it with mxlFlowReaderGetGrainNonBlocking, uses the bytes, and then asks
// mxlFlowReaderGrainIntact whether they stayed unchanged; takenSequence links the two calls.
const FlowHeader* headerOf(const mxlFlowReader* reader)
{
    return reinterpret_cast<const FlowHeader*>(reader->base);
}

// Grains share slots by remainder: with 8 slots, index 21 uses slot 5, which is 320 bytes into the
// table. The caller must still compare committedIndex, because indexes 13 and 29 use the same
// slot.
const SlotRecord* slotOf(const mxlFlowReader* reader, uint64_t index)
{
    const Geometry& g = reader->geometry;
    return reinterpret_cast<const SlotRecord*>(reader->base + g.slotTableOffset) + index % g.grainCount;
}

bool mappingIntact(const mxlFlowReader* reader)
{
    // The full qualification is needed: this function's own name hides the three-argument one in
    // the enclosing scopes.
    return mxl::detail::mappingIntact(reader->fd, reader->mapSize, true);
}

} // namespace

namespace mxl::detail {

// Leaves the instance's readers set alone, so a registered reader must be erased from it first.
// The mapping goes before the delete because its details are stored in the reader.
void destroyReader(mxlFlowReader* reader)
{
    releaseMapping(*reader);
    reader->cookie = 0;
    delete reader;
}

} // namespace mxl::detail

extern "C" {

mxlStatus mxlCreateFlowReader(mxlInstance* instance, const char* flowId, const char* options,
                              mxlFlowReader** reader)
{
    // Non-empty options are refused, not ignored. The output pointer is cleared only after this
    // check, so later failures leave it null while this one leaves it untouched.
    if (!validInstance(instance) || reader == nullptr || (options != nullptr && options[0] != '\0'))
        return MXL_ERR_INVALID_ARG;
    *reader = nullptr;
    const auto id = canonicalFlowId(flowId);
    if (!id) return MXL_ERR_INVALID_FLOW_ID;

    FlowFile file;
    mxlStatus status = openFlowFile(instance->domain, *id, file);
    if (status != MXL_STATUS_OK) return status;
    const size_t mapSize = file.geometry.totalSize;
    const uint8_t* base = nullptr;
    status = mapForReading(instance->domain, file, file.header.state, mapSize, base);
    if (status != MXL_STATUS_OK) return status;
    auto* r = new (std::nothrow) mxlFlowReader;
    // No reader owns the mapping and the file yet, so both are given back by hand. Once the fields
    // below are set, destroyReader does that work.
    if (r == nullptr) {
        ::munmap(const_cast<uint8_t*>(base), mapSize);
        closeFlowFile(file);
        return MXL_ERR_UNKNOWN;
    }
    r->instance = instance;
    r->id = *id;
    r->path = flowPath(instance->domain, *id);
    r->fd = file.fd;
    r->dev = file.dev;
    r->ino = file.ino;
    r->base = base;
    r->mapSize = mapSize;
    r->geometry = file.geometry;
    flowIdBytes(*id, r->idBytes);
    // Locking and inserting can throw, and an exception must not leave a C function. The lock is
    // already released when the handler runs, so the reader is destroyed outside the mutex.
    try {
        std::lock_guard lock(instance->mutex);
        instance->readers.insert(r);
    } catch (...) {
        destroyReader(r);
        return MXL_ERR_UNKNOWN;
    }
    *reader = r;
    return MXL_STATUS_OK;
}

mxlStatus mxlReleaseFlowReader(mxlInstance* instance, mxlFlowReader* reader)
{
    if (!validInstance(instance)) return MXL_ERR_INVALID_ARG;
    if (!validReader(reader) || reader->instance != instance) return MXL_ERR_INVALID_FLOW_READER;
    {
        // The mutex covers only the set; the reader is torn down after it is released, so other
        // users of the instance do not wait for the unmapping.
        std::lock_guard lock(instance->mutex);
        instance->readers.erase(reader);
    }
    destroyReader(reader);
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowReaderGetConfigInfo(mxlFlowReader* reader, mxlFlowConfigInfo* info)
{
    if (!validReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    if (info == nullptr) return MXL_ERR_INVALID_ARG;
    // Uses only the reader's own copies, so no check of the mapping or the flow's state is needed.
    fillConfigInfo(reader->geometry, reader->idBytes, *info);
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowReaderGetGrainRing(mxlFlowReader* reader, mxlGrainRing* ring)
{
    if (!validReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    if (ring == nullptr) return MXL_ERR_INVALID_ARG;
    const Geometry& g = reader->geometry;
    std::memset(ring, 0, sizeof(*ring));
    // The payload of a grain is at payloads + (index % grainCount) * slotStride. Step by
    // slotStride, not grainSize, which may be smaller because of page rounding. The pointer dies
    // with the reader.
    ring->payloads = reader->base + g.payloadOffset;
    ring->slotStride = g.payloadStride;
    ring->grainSize = g.grainSize;
    ring->grainCount = g.grainCount;
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowReaderGetRuntimeInfo(mxlFlowReader* reader, mxlFlowRuntimeInfo* info)
{
    if (!validReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    if (info == nullptr) return MXL_ERR_INVALID_ARG;
    if (!mappingIntact(reader)) return MXL_ERR_DAMAGED_FLOW;
    const FlowHeader* h = headerOf(reader);
    uint32_t state = 0;
    uint64_t head = 0, headTime = 0;
    auto load = [&] {
        state = loadAcquire(&h->state);
        head = loadAcquire(&h->headIndex);
        headTime = loadRelaxed(&h->headTime);
    };
    // The loads write to locals, so a failure here leaves info untouched.
    if (const mxlStatus status = guarded(*reader, load); status != MXL_STATUS_OK) return status;
    if (state == FlowStateInvalid) return MXL_ERR_FLOW_INVALID;
    if (goneAtBoundedRate(*reader, reader->nextGoneCheck)) return MXL_ERR_FLOW_INVALID;
    std::memset(info, 0, sizeof(*info));
    info->headIndex = head;
    info->lastWriteTime = headTime;
    const mxlRational rate{reader->geometry.rateNumerator, reader->geometry.rateDenominator};
    // This index comes from the clock and the flow's rate, not from the file, so it moves on even
    // when the writer has stopped.
    info->currentIndex = mxlGetCurrentIndex(&rate);
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowReaderGrainIntact(mxlFlowReader* reader, uint64_t index)
{
    if (!validReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    // Zero marks an empty slot and would otherwise match one.
    if (index == 0) return MXL_ERR_OUT_OF_RANGE_TOO_LATE;
    // Orders the caller's payload loads before the loads below: had any of them seen a byte of a
    // rewrite, these see the slot opened (or its sequence moved on).
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const SlotRecord* slot = slotOf(reader, index);
    uint64_t committed = 0, sequence = 0;
    auto load = [&] {
        committed = loadRelaxed(&slot->committedIndex);
        sequence = loadRelaxed(&slot->sequence);
    };
    if (const mxlStatus status = guarded(*reader, load); status != MXL_STATUS_OK) return status;
    const uint64_t taken = loadRelaxed(&reader->takenSequence[index % reader->geometry.grainCount]);
    // Suppose grain 21 was taken at sequence 6 and is then rewritten under the same index. The
    // sequence goes to 7 and then 8, so committedIndex is 21 again but the sequence differs and
    // the grain is reported lost. A taken value of 0 gives nothing to compare, which leaves the
    // index and the even sequence to decide.
    const bool intact = committed == index && (sequence & 1) == 0 && (taken == 0 || sequence == taken);
    return intact ? MXL_STATUS_OK : MXL_ERR_OUT_OF_RANGE_TOO_LATE;
}

mxlStatus mxlFlowReaderGetGrainNonBlocking(mxlFlowReader* reader, uint64_t index, mxlGrainInfo* info,
                                           const uint8_t** payload)
{
    if (!validReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    // The caller must set version and size before the call; they tell whether its structure has
    // the layout written below.
    if (info == nullptr || payload == nullptr || info->version != MXL_GRAIN_INFO_VERSION ||
        info->size != sizeof(mxlGrainInfo))
        return MXL_ERR_INVALID_ARG;
    if (!mappingIntact(reader)) return MXL_ERR_DAMAGED_FLOW;
    const FlowHeader* h = headerOf(reader);
    const SlotRecord* slot = slotOf(reader, index);
    uint32_t state = 0;
    uint64_t head = 0, before = 0, after = 0, commitTime = 0, sequence = 0;
    uint32_t lostPackets = 0;
    auto load = [&] {
        state = loadAcquire(&h->state);
        // The head is read first: a head at or past index guarantees that the commit of index is
        // visible too, unless a newer grain has since taken the slot.
        head = loadAcquire(&h->headIndex);
        before = loadAcquire(&slot->committedIndex);
        commitTime = loadRelaxed(&slot->commitTime);
        sequence = loadRelaxed(&slot->sequence);
        lostPackets = loadRelaxed(&slot->lostPackets);
        // Keeps the loads above from moving past the second load of committedIndex. Without it,
        // equal values in before and after would not prove that commitTime, sequence and
        // lostPackets belong to this grain.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        after = loadRelaxed(&slot->committedIndex);
    };
    if (const mxlStatus status = guarded(*reader, load); status != MXL_STATUS_OK) return status;
    if (state == FlowStateInvalid) return MXL_ERR_FLOW_INVALID;

    // The slot decides before the head does, so a committed grain is handed out even if the head
    // loaded above has not reached it.
    if (index != 0 && before == index && after == index && (sequence & 1) == 0) {
        const Geometry& g = reader->geometry;
        // Remembered per slot for mxlFlowReaderGrainIntact, which compares it after the caller has
        // used the payload.
        storeRelaxed(&reader->takenSequence[index % g.grainCount], sequence);
        info->index = index;
        info->grainSize = g.grainSize;
        info->commitTime = commitTime;
        info->width = g.width;
        info->height = g.height;
        info->lineStride = g.stride;
        info->lostPackets = lostPackets;
        *payload = reader->base + g.payloadOffset + (index % g.grainCount) * g.payloadStride;
        return MXL_STATUS_OK;
    }
    // With 8 slots and head 30, index 31 is too early, while index 21 is too late because 29 has
    // taken its slot. Only the early case asks flowGone, since a caller may otherwise keep waiting
    // for a grain that a removed flow will not deliver.
    if (index > head) return flowGone(*reader) ? MXL_ERR_FLOW_INVALID : MXL_ERR_OUT_OF_RANGE_TOO_EARLY;
    return MXL_ERR_OUT_OF_RANGE_TOO_LATE;
}

} // extern "C"
