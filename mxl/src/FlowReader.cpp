// FlowReader: maps a flow read-only and takes grains from its ring without locks.
#include "Internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mxl::detail;

namespace {

const FlowHeader* headerOf(const mxlFlowReader* reader)
{
    return reinterpret_cast<const FlowHeader*>(reader->base);
}

const SlotRecord* slotOf(const mxlFlowReader* reader, uint64_t index)
{
    const Geometry& g = reader->geometry;
    return reinterpret_cast<const SlotRecord*>(reader->base + g.slotTableOffset) + index % g.grainCount;
}

// Touching a page beyond the end of a file that shrank under the mapping raises SIGBUS, and touching
// a hole allocates a page (or faults on a full tmpfs), so every call that reads the mapping first
// makes sure the file still covers it with allocated pages. One fstat (about a microsecond) per call;
// the fault guard catches whatever changes after it.
bool mappingIntact(const mxlFlowReader* reader)
{
    struct stat st {};
    return ::fstat(reader->fd, &st) == 0 && uint64_t(st.st_size) >= reader->mapSize &&
           fullyAllocated(reader->fd, st);
}

uint64_t monotonicNow()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// How often mxlFlowReaderGetRuntimeInfo looks for a replaced flow or a dead writer.
constexpr uint64_t GoneCheckPeriodNs = 100000000ull;

// Runs body (loads from the mapping only) under the reader's fault guard.
template <typename F> mxlStatus guarded(mxlFlowReader* reader, F& body)
{
    return mxlFlowReaderGuardedRead(reader, [](void* context) { (*static_cast<F*>(context))(); }, &body);
}

// Called only when a grain is missing, so the system calls stay off the path of a healthy flow.
bool flowGone(const mxlFlowReader* reader)
{
    return loadAcquire(&headerOf(reader)->state) == FlowStateInvalid ||
           !pathStillNames(reader->path, reader->dev, reader->ino) || !writerAlive(reader->fd);
}

} // namespace

namespace mxl::detail {

void destroyReader(mxlFlowReader* reader)
{
    if (reader->base != nullptr) ::munmap(const_cast<uint8_t*>(reader->base), reader->mapSize);
    if (reader->fd >= 0) ::close(reader->fd);
    reader->cookie = 0;
    delete reader;
}

} // namespace mxl::detail

extern "C" {

mxlStatus mxlCreateFlowReader(mxlInstance* instance, const char* flowId, const char* options,
                              mxlFlowReader** reader)
{
    if (!validInstance(instance) || reader == nullptr || (options != nullptr && options[0] != '\0'))
        return MXL_ERR_INVALID_ARG;
    *reader = nullptr;
    const auto id = canonicalFlowId(flowId);
    if (!id) return MXL_ERR_INVALID_FLOW_ID;

    FlowFile file;
    mxlStatus status = openFlowFile(instance->domain, *id, file);
    if (status != MXL_STATUS_OK) return status;
    status = checkFlowOwner(instance->domain, file);
    if (status == MXL_STATUS_OK) {
        struct stat st {};
        if (::fstat(file.fd, &st) != 0)
            status = MXL_ERR_IO;
        else if (!fullyAllocated(file.fd, st))
            status = MXL_ERR_DAMAGED_FLOW;
        else if (file.header.state == FlowStateSettingUp)
            status = MXL_ERR_FLOW_NOT_READY;
        else if (file.header.state == FlowStateInvalid || !writerAlive(file.fd))
            status = MXL_ERR_FLOW_NOT_FOUND; // removed, or left behind by a writer that died
    }
    if (status != MXL_STATUS_OK) {
        closeFlowFile(file);
        return status;
    }

    const size_t mapSize = file.geometry.totalSize;
    void* base = ::mmap(nullptr, mapSize, PROT_READ, MAP_SHARED, file.fd, 0);
    if (base == MAP_FAILED) {
        ErrnoKeeper keep;
        closeFlowFile(file);
        return MXL_ERR_IO;
    }
    auto* r = new (std::nothrow) mxlFlowReader;
    if (r == nullptr) {
        ::munmap(base, mapSize);
        closeFlowFile(file);
        return MXL_ERR_UNKNOWN;
    }
    r->instance = instance;
    r->id = *id;
    r->path = flowPath(instance->domain, *id);
    r->fd = file.fd;
    r->dev = file.dev;
    r->ino = file.ino;
    r->base = static_cast<const uint8_t*>(base);
    r->mapSize = mapSize;
    r->geometry = file.geometry;
    flowIdBytes(*id, r->idBytes);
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
    fillConfigInfo(reader->geometry, reader->idBytes, *info);
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowReaderGetGrainRing(mxlFlowReader* reader, mxlGrainRing* ring)
{
    if (!validReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    if (ring == nullptr) return MXL_ERR_INVALID_ARG;
    const Geometry& g = reader->geometry;
    std::memset(ring, 0, sizeof(*ring));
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
    if (const mxlStatus status = guarded(reader, load); status != MXL_STATUS_OK) return status;
    if (state == FlowStateInvalid) return MXL_ERR_FLOW_INVALID;
    // A writer that died, or a flow replaced by one that could not mark the old file, leaves no
    // trace in the mapping; looked for at a bounded rate so that polling stays cheap.
    if (const uint64_t now = monotonicNow(); now >= reader->nextGoneCheck) {
        if (flowGone(reader)) return MXL_ERR_FLOW_INVALID;
        reader->nextGoneCheck = now + GoneCheckPeriodNs;
    }
    std::memset(info, 0, sizeof(*info));
    info->headIndex = head;
    info->lastWriteTime = headTime;
    const mxlRational rate{reader->geometry.rateNumerator, reader->geometry.rateDenominator};
    info->currentIndex = mxlGetCurrentIndex(&rate);
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowReaderGrainIntact(mxlFlowReader* reader, uint64_t index)
{
    if (!validReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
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
    if (const mxlStatus status = guarded(reader, load); status != MXL_STATUS_OK) return status;
    const uint64_t taken = loadRelaxed(&reader->takenSequence[index % reader->geometry.grainCount]);
    const bool intact = committed == index && (sequence & 1) == 0 && (taken == 0 || sequence == taken);
    return intact ? MXL_STATUS_OK : MXL_ERR_OUT_OF_RANGE_TOO_LATE;
}

mxlStatus mxlFlowReaderGetGrainNonBlocking(mxlFlowReader* reader, uint64_t index, mxlGrainInfo* info,
                                           const uint8_t** payload)
{
    if (!validReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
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
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        after = loadRelaxed(&slot->committedIndex);
    };
    if (const mxlStatus status = guarded(reader, load); status != MXL_STATUS_OK) return status;
    if (state == FlowStateInvalid) return MXL_ERR_FLOW_INVALID;

    if (index != 0 && before == index && after == index && (sequence & 1) == 0) {
        const Geometry& g = reader->geometry;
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
    if (index > head) return flowGone(reader) ? MXL_ERR_FLOW_INVALID : MXL_ERR_OUT_OF_RANGE_TOO_EARLY;
    return MXL_ERR_OUT_OF_RANGE_TOO_LATE;
}

} // extern "C"
