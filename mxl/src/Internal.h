// Internal: the handle structures behind the opaque API types and the file helpers that readers,
// writers and the inspection calls share.
#pragma once

#include "FlowLayout.h"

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

struct mxlFlowReader {
    uint64_t cookie = mxl::detail::ReaderCookie;
    mxlInstance* instance = nullptr;
    std::string id;
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    const uint8_t* base = nullptr;
    size_t mapSize = 0;
    // Copied at open; offsets never come from the mapping afterwards, whatever its bytes become.
    mxl::detail::Geometry geometry;
    uint8_t idBytes[16] = {};
    // Per slot, the sequence of the grain last handed out, for mxlFlowReaderGrainIntact (atomic:
    // that call may run on another thread than the lookups).
    uint64_t takenSequence[MXL_MAX_GRAIN_COUNT] = {};
    // CLOCK_MONOTONIC ns before which mxlFlowReaderGetRuntimeInfo skips its replacement check.
    uint64_t nextGoneCheck = 0;
};

struct mxlFlowWriter {
    uint64_t cookie = mxl::detail::WriterCookie;
    mxlInstance* instance = nullptr;
    std::string id;
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uint8_t* base = nullptr;
    size_t mapSize = 0;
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

// What a writer of any kind of flow file does around its own layout. ensureDomain: the domain
// directory exists and we may publish into it (13 with errno, or 15). renameIntoPlace: under the
// domain lock, tempName replaces finalName (which must be absent or ours: 15), after
// markInvalid(dirFd, finalName) told the readers of the file it replaces. unlinkUnderDomainLock:
// removes path while it still names (dev, ino).
mxlStatus ensureDomain(const std::string& domain);
mxlStatus renameIntoPlace(const std::string& domain, const std::string& tempName, const std::string& finalName,
                          void (*markInvalid)(int dirFd, const std::string& name));
mxlStatus unlinkUnderDomainLock(const std::string& domain, const std::string& path, dev_t dev, ino_t ino);
// Creates path (which must not exist) as a file of size bytes, every page reserved, locked by us
// and mapped writable into fd and base; on failure nothing is left and errno says why.
bool createMappedFlowFile(const std::string& path, uint64_t size, int& fd, uint8_t*& base);
// Calls visit for every "<canonical id><suffix>" file of the domain (the statuses of mxlForEachFlow).
mxlStatus forEachFlowFile(const std::string& domain, const char* suffix, mxlFlowVisitor visit, void* user);
} // namespace mxl::detail
