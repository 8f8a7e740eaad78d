// Internal: the handle structures behind the opaque API types and the file helpers that readers,
// writers and the inspection calls share.
#pragma once

#include "FlowLayout.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace mxl::detail {

// Cookies catch a handle of the wrong kind or one already freed (while its memory is not reused).
inline constexpr uint64_t InstanceCookie = 0x4d584c494e535421ull;
inline constexpr uint64_t ReaderCookie = 0x4d584c5244523121ull;
inline constexpr uint64_t WriterCookie = 0x4d584c5752543121ull;

template <typename T> T loadAcquire(const T* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> T loadRelaxed(const T* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T> void storeRelease(T* p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
template <typename T> void storeRelaxed(T* p, T v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

std::string flowFileName(const std::string& id);
std::string flowPath(const std::string& domain, const std::string& id);

// An open, validated flow file: descriptor, identity and a copy of its header.
struct FlowFile {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t owner = 0;
    FlowHeader header{};
    Geometry geometry;
};

// Opens and validates "<domain>/<id>.mxl-flow" read-only, never following a symlink. Statuses: 2 no
// such file (or domain), 14 not a regular file / damaged, 13 other I/O errors. On failure nothing is
// left open. The header's state is not judged here.
mxlStatus openFlowFile(const std::string& domain, const std::string& id, FlowFile& file);

// 0 when the domain is a directory this process may list and search, else 16, 17 or 18 (see
// mxlGetDomainStatus).
mxlStatus domainStatus(const std::string& domain);

// 0 when the open flow file's owner is trusted (the domain's owner or our effective user), 15 when
// not, 13 when either cannot be looked at.
mxlStatus checkFlowOwner(const std::string& domain, const FlowFile& file);
void closeFlowFile(FlowFile& file);

// Whether a writer still holds the flow's lock. Unknown answers count as alive, so a file system
// without flock never makes a live flow look stale.
bool writerAlive(int fd);

// Whether every page of a file of st.st_size bytes is allocated. A hole would be filled by the
// first reader to touch it, at the reader's expense (and on a full tmpfs the touch faults). The
// block count from fstat answers this for free on tmpfs; only a short count costs a lseek, for file
// systems that store data in fewer blocks than its size (compression).
bool fullyAllocated(int fd, const struct stat& st);

// Whether the path still names the file (dev, ino).
bool pathStillNames(const std::string& path, dev_t dev, ino_t ino);

// Restores errno on scope exit, so cleanup after a failed call keeps the cause for the caller.
struct ErrnoKeeper {
    int saved;
    ErrnoKeeper();
    ~ErrnoKeeper();
};

} // namespace mxl::detail

struct mxlInstance {
    uint64_t cookie = mxl::detail::InstanceCookie;
    std::string domain;
    std::mutex mutex;
    std::set<mxlFlowReader*> readers;
    std::set<mxlFlowWriter*> writers;
    std::set<mxlAudioReader*> audioReaders;
    std::set<mxlAudioWriter*> audioWriters;
};

namespace mxl::detail {

// What every handle on a mapped flow file holds, whatever kind of flow it is: readers map it
// read-only (Byte const), writers writable.
template <typename Byte> struct MappedFlowFile {
    mxlInstance* instance = nullptr;
    std::string id;
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    Byte* base = nullptr;
    size_t mapSize = 0;
};
using ReadMapping = MappedFlowFile<const uint8_t>;
using WriteMapping = MappedFlowFile<uint8_t>;

} // namespace mxl::detail

struct mxlFlowReader : mxl::detail::ReadMapping {
    uint64_t cookie = mxl::detail::ReaderCookie;
    // Copied at open; offsets never come from the mapping afterwards, whatever its bytes become.
    mxl::detail::Geometry geometry;
    uint8_t idBytes[16] = {};
    // Per slot, the sequence of the grain last handed out, for mxlFlowReaderGrainIntact (atomic:
    // that call may run on another thread than the lookups).
    uint64_t takenSequence[MXL_MAX_GRAIN_COUNT] = {};
    // CLOCK_MONOTONIC ns before which mxlFlowReaderGetRuntimeInfo skips its replacement check.
    uint64_t nextGoneCheck = 0;
};

struct mxlFlowWriter : mxl::detail::WriteMapping {
    uint64_t cookie = mxl::detail::WriterCookie;
    mxl::detail::Geometry geometry;
    uint8_t idBytes[16] = {};
    bool grainOpen = false;
    uint64_t openIndex = 0;
    uint32_t openLostPackets = 0;
};

namespace mxl::detail {
bool validInstance(const mxlInstance* instance);
bool validReader(const mxlFlowReader* reader);
bool validWriter(const mxlFlowWriter* writer);
void fillConfigInfo(const Geometry& g, const uint8_t idBytes[16], mxlFlowConfigInfo& info);
// Frees a reader's mapping and descriptor and the handle itself; no bookkeeping in the instance.
void destroyReader(mxlFlowReader* reader);
// Invalidates, unlinks and frees a writer; no bookkeeping in the instance.
mxlStatus destroyWriter(mxlFlowWriter* writer);

// Runs read(context) with faults from [begin, begin + size) caught: 14 when one ended it, 13 when
// the handler cannot be installed (see mxlFlowReaderGuardedRead).
mxlStatus guardedRead(const void* begin, size_t size, void (*read)(void* context), void* context);

// Calls visit for every "<canonical id><suffix>" file of the domain (the statuses of mxlForEachFlow).
mxlStatus forEachFlowFile(const std::string& domain, const char* suffix, mxlFlowVisitor visit, void* user);

// Every kind of flow file keeps its atomic FlowState at the same offset of its first page.
inline uint32_t* stateWord(uint8_t* base) { return reinterpret_cast<uint32_t*>(base + offsetof(FlowHeader, state)); }
inline const uint32_t* stateWord(const uint8_t* base)
{
    return reinterpret_cast<const uint32_t*>(base + offsetof(FlowHeader, state));
}

// strnlen that takes null as empty and stops one past limit, so a longer text reads as too long.
inline size_t boundedLength(const char* text, size_t limit)
{
    return text == nullptr ? 0 : ::strnlen(text, limit + 1);
}

// Opens path (a file of the domain) read-only, never following a symlink nor blocking on a FIFO
// planted under its name, and copies its first headerSize bytes into header; the statuses of
// openFlowFile (14 for a file shorter than that). On success file's descriptor, identity and owner
// are set and fileSize is the file's size; on failure nothing is left open.
mxlStatus openFileHeader(const std::string& domain, const std::string& path, void* header, size_t headerSize,
                         FlowFile& file, uint64_t& fileSize);

// What a reader asks of an open flow file before it maps mapSize bytes of it read-only: trusted
// (15, 13), no holes (14), set up (3) and neither removed nor left by a writer that died (2). 0 with
// base set, or the status with the file closed.
mxlStatus mapForReading(const std::string& domain, FlowFile& file, uint32_t state, size_t mapSize,
                        const uint8_t*& base);

// mxlGetFlowDef's copy of the definition JSON at [offset, offset + length) of an open flow file in
// the given state; the file stays open.
mxlStatus readDefinition(const std::string& domain, const FlowFile& file, uint32_t state, uint64_t offset,
                         uint64_t length, char* buffer, size_t* size);

// Touching a page beyond the end of a file that shrank under the mapping raises SIGBUS, and a reader
// touching a hole allocates a page (or faults on a full tmpfs), so every call that uses a mapping
// first makes sure the file still covers mapSize bytes (readers: with allocated pages). One fstat
// (about a microsecond) per call; the fault guard catches whatever changes after it.
bool mappingIntact(int fd, size_t mapSize, bool allocated);

// CLOCK_MONOTONIC_COARSE in ns.
uint64_t monotonicNow();

// Whether the reader's flow was marked invalid, replaced, removed or left by a writer that died.
// Costs system calls: for when data is missing, or at a bounded rate (goneAtBoundedRate).
bool flowGone(const ReadMapping& reader);

// flowGone at most once a GoneCheckPeriodNs (nextCheck is the reader's own), so that polling a head
// stays cheap: a writer that died, or a flow replaced by one that could not mark the old file,
// leaves no trace in the mapping.
inline constexpr uint64_t GoneCheckPeriodNs = 100000000ull;
bool goneAtBoundedRate(const ReadMapping& reader, uint64_t& nextCheck);

// Runs body (loads from the mapping only) under the fault guard of the reader's mapping.
template <typename F> mxlStatus guarded(const ReadMapping& reader, F& body)
{
    return guardedRead(reader.base, reader.mapSize, [](void* context) { (*static_cast<F*>(context))(); }, &body);
}

// A reader's mapping and descriptor freed.
void releaseMapping(ReadMapping& reader);

// A writer's file taken down: marked invalid while the mapping is whole, unlinked under the domain
// lock while the path still names it, unmapped and closed. 0, or 13 when the unlink failed.
mxlStatus retireMapping(WriteMapping& writer);

// A flow file in the making: created under a temporary name in the domain, every page reserved,
// locked by us and mapped writable, then renamed into place. Whatever release() has not handed to a
// handle is taken back when it goes (the temporary file unlinked), errno kept.
class NewFlowFile {
public:
    NewFlowFile() = default;
    ~NewFlowFile();
    NewFlowFile(const NewFlowFile&) = delete;
    NewFlowFile& operator=(const NewFlowFile&) = delete;

    // Makes the domain directory when it is missing and checks that we may publish into it, then
    // "<domain>/.<id>.<pid>.<tag><n>.tmp" of size bytes: 0, 13 (errno set) or 15.
    mxlStatus create(const std::string& domain, const std::string& id, const char* tag, uint64_t size);
    uint8_t* base() const { return mBase; }
    // Under the domain lock, renames the file over finalName (absent or ours, else 15), a flow file
    // of that magic there marked invalid first; then learns the file's identity: 0, 13 or 15.
    mxlStatus publish(const std::string& finalName, const char (&magic)[8]);
    // Hands descriptor, mapping and identity to the writer's handle.
    void release(WriteMapping& writer);

private:
    std::string mDomain;
    std::string mTempName;
    bool mTempExists = false;
    int mFd = -1;
    uint8_t* mBase = nullptr;
    uint64_t mSize = 0;
    dev_t mDev = 0;
    ino_t mIno = 0;
};
} // namespace mxl::detail
