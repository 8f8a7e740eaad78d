// Instance: domains, the clock, flow file access shared by readers and writers, and the inspection
// calls used by tools.
#include "AudioLayout.h"
#include "Internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mxl::detail;

namespace {

__extension__ typedef unsigned __int128 Uint128;

constexpr uint64_t NanosPerSecond = 1000000000ull;

// Guards the conversions against a zero divisor, and against a negative value that would turn huge
// when cast to unsigned.
bool positiveRate(const mxlRational* rate)
{
    return rate != nullptr && rate->numerator > 0 && rate->denominator > 0;
}

} // namespace

namespace mxl::detail {

// Declare one before cleanup calls: whatever close or munmap does to errno is undone at the end of
// the scope, so the caller sees the error that caused the failure.
ErrnoKeeper::ErrnoKeeper() : saved(errno) {}
ErrnoKeeper::~ErrnoKeeper() { errno = saved; }

std::string flowFileName(const std::string& id) { return id + FlowFileSuffix; }

std::string flowPath(const std::string& domain, const std::string& id)
{
    return domain + "/" + flowFileName(id);
}

// On success the open descriptor passes to file and the caller must close it. On failure it is
// closed here and file is not touched, though header may already have been written.
mxlStatus openFileHeader(const std::string& domain, const std::string& path, void* header, size_t headerSize,
                         FlowFile& file, uint64_t& fileSize)
{
    // O_NONBLOCK keeps a FIFO planted under a flow's name from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        // O_NOFOLLOW makes open fail with ELOOP when the name itself is a symlink, which no writer
        // creates.
        if (err == ELOOP) return MXL_ERR_DAMAGED_FLOW;
        if (err != ENOENT && err != ENOTDIR && err != EACCES) return MXL_ERR_IO;
        // Say what is wrong with the domain rather than the flow when that is where it lies.
        const mxlStatus state = domainStatus(domain);
        if (state == MXL_ERR_DOMAIN_NOT_DIRECTORY || state == MXL_ERR_DOMAIN_UNREADABLE) return state;
        // domainStatus made system calls of its own, so the errno of the open is put back. A
        // missing domain also gets this far and is reported as a flow not found.
        errno = err;
        return err == EACCES ? MXL_ERR_IO : MXL_ERR_FLOW_NOT_FOUND;
    }
    struct stat st {};
    mxlStatus status = MXL_STATUS_OK;
    // Asks the descriptor rather than the path, so the identity recorded below belongs to the file
    // actually opened even if a writer renames another over it meanwhile.
    if (::fstat(fd, &st) != 0) {
        status = MXL_ERR_IO;
    } else if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) < headerSize) {
        status = MXL_ERR_DAMAGED_FLOW;
    } else {
        // Copying the header instead of mapping it means a file cut short after the fstat shows up
        // as a short read, not as SIGBUS.
        const ssize_t n = ::pread(fd, header, headerSize, 0);
        if (n < 0)
            status = MXL_ERR_IO;
        else if (size_t(n) != headerSize)
            status = MXL_ERR_DAMAGED_FLOW;
    }
    if (status != MXL_STATUS_OK) {
        ErrnoKeeper keep;
        ::close(fd);
        return status;
    }
    file.fd = fd;
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    file.owner = st.st_uid;
    fileSize = uint64_t(st.st_size);
    return MXL_STATUS_OK;
}

// Validates a private copy of the header, which the flow's writer can no longer change, and
// derives the geometry from it. On success the caller closes the file.
mxlStatus openFlowFile(const std::string& domainPath, const std::string& id, FlowFile& file)
{
    uint64_t fileSize = 0;
    mxlStatus status =
        openFileHeader(domainPath, flowPath(domainPath, id), &file.header, sizeof(FlowHeader), file, fileSize);
    if (status == MXL_STATUS_OK) status = validateHeader(file.header, fileSize, id.c_str(), file.geometry);
    if (status != MXL_STATUS_OK) {
        ErrnoKeeper keep;
        closeFlowFile(file);
    }
    return status;
}

// Consumes file on failure: every error path closes it. On success the descriptor stays open
// beside the mapping, because the later size, hole and writer checks all need it. The caller
// passes state from the header it has read.
mxlStatus mapForReading(const std::string& domain, FlowFile& file, uint32_t state, size_t mapSize,
                        const uint8_t*& base)
{
    mxlStatus status = checkFlowOwner(domain, file);
    if (status == MXL_STATUS_OK) {
        // Holes are refused before mapping, since touching an unbacked page on a full tmpfs raises
        // SIGBUS.
        struct stat st {};
        if (::fstat(file.fd, &st) != 0)
            status = MXL_ERR_IO;
        else if (!fullyAllocated(file.fd, st))
            status = MXL_ERR_DAMAGED_FLOW;
        else if (state == FlowStateSettingUp)
            status = MXL_ERR_FLOW_NOT_READY;
        else if (state == FlowStateInvalid || !writerAlive(file.fd))
            status = MXL_ERR_FLOW_NOT_FOUND; // removed, or left behind by a writer that died
    }
    if (status != MXL_STATUS_OK) {
        closeFlowFile(file);
        return status;
    }
    void* map = ::mmap(nullptr, mapSize, PROT_READ, MAP_SHARED, file.fd, 0);
    if (map == MAP_FAILED) {
        ErrnoKeeper keep;
        closeFlowFile(file);
        return MXL_ERR_IO;
    }
    base = static_cast<const uint8_t*>(map);
    return MXL_STATUS_OK;
}

// Size works both ways. A null buffer only asks for the length; a short one fails but still learns
// the length needed. The descriptor is left open for the caller.
mxlStatus readDefinition(const std::string& domain, const FlowFile& file, uint32_t state, uint64_t offset,
                         uint64_t length, char* buffer, size_t* size)
{
    mxlStatus status = checkFlowOwner(domain, file);
    if (status != MXL_STATUS_OK) {
        // nothing to copy from a flow we do not trust
    } else if (state == FlowStateInvalid) {
        status = MXL_ERR_FLOW_NOT_FOUND;
    } else if (buffer == nullptr) {
        *size = length;
    } else if (*size < length) {
        *size = length;
        status = MXL_ERR_BUFFER_TOO_SMALL;
    } else {
        const ssize_t n = ::pread(file.fd, buffer, length, off_t(offset));
        if (n < 0) {
            status = MXL_ERR_IO;
        } else if (uint64_t(n) != length) {
            status = MXL_ERR_DAMAGED_FLOW;
        } else {
            // The terminator is added only when there is room and is not counted: for a 300-byte
            // definition, a buffer of 301 gets one at index 300, a buffer of 300 gets none, and
            // both report 300.
            if (*size > length) buffer[length] = '\0';
            *size = length;
        }
    }
    return status;
}

// A failed fstat counts as not intact. Passing allocated also looks for holes punched since
// mapping, which leave the size unchanged; the writer's own checks pass false.
bool mappingIntact(int fd, size_t mapSize, bool allocated)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= mapSize && (!allocated || fullyAllocated(fd, st));
}

// The coarse clock is cheap to read but advances only in timer ticks. Use it for intervals only:
// its values cannot be compared with those of mxlGetTime.
uint64_t monotonicNow()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return uint64_t(ts.tv_sec) * NanosPerSecond + uint64_t(ts.tv_nsec);
}

// Runs from cheapest to dearest: a load from shared memory, an lstat, then a lock attempt. The
// state word shows an orderly stop or replacement, the path a file swapped or removed without
// being marked, and the lock a writer that died. The mapping must still be readable.
bool flowGone(const ReadMapping& reader)
{
    return loadAcquire(stateWord(reader.base)) == FlowStateInvalid ||
           !pathStillNames(reader.path, reader.dev, reader.ino) || !writerAlive(reader.fd);
}

// False may mean merely that no check was due. The caller keeps nextCheck between calls; starting
// it at zero makes the first call check. It is not advanced once the flow is gone, so later calls
// check again.
bool goneAtBoundedRate(const ReadMapping& reader, uint64_t& nextCheck)
{
    const uint64_t now = monotonicNow();
    if (now < nextCheck) return false;
    if (flowGone(reader)) return true;
    nextCheck = now + GoneCheckPeriodNs;
    return false;
}

// Call once per mapping, as neither base nor fd is reset.
void releaseMapping(ReadMapping& reader)
{
    if (reader.base != nullptr) ::munmap(const_cast<uint8_t*>(reader.base), reader.mapSize);
    if (reader.fd >= 0) ::close(reader.fd);
}

mxlStatus domainStatus(const std::string& domain)
{
    struct stat st {};
    if (::stat(domain.c_str(), &st) != 0) {
        // ENOTDIR here means that a parent in the path is not a directory; the domain itself being
        // a plain file is caught below.
        if (errno == ENOENT || errno == ENOTDIR) return MXL_ERR_NO_DOMAIN;
        return errno == EACCES ? MXL_ERR_DOMAIN_UNREADABLE : MXL_ERR_IO;
    }
    if (!S_ISDIR(st.st_mode)) return MXL_ERR_DOMAIN_NOT_DIRECTORY;
    // AT_EACCESS tests the effective ids, which a later open will use, instead of the real ones.
    // Listing flows needs read permission, reaching them needs search permission.
    if (::faccessat(AT_FDCWD, domain.c_str(), R_OK | X_OK, AT_EACCESS) != 0)
        return errno == EACCES ? MXL_ERR_DOMAIN_UNREADABLE : MXL_ERR_IO;
    return MXL_STATUS_OK;
}

// Accepts a flow of our own or of the domain's owner. With a reader of uid 1000 in a domain of uid
// 1001, a file of uid 1002 is foreign.
mxlStatus checkFlowOwner(const std::string& domain, const FlowFile& file)
{
    if (file.owner == ::geteuid()) return MXL_STATUS_OK;
    struct stat st {};
    if (::stat(domain.c_str(), &st) != 0) return MXL_ERR_IO;
    return file.owner == st.st_uid ? MXL_STATUS_OK : MXL_ERR_FOREIGN_FLOW;
}

void closeFlowFile(FlowFile& file)
{
    if (file.fd >= 0) ::close(file.fd);
    // Makes a second close of the same file do nothing.
    file.fd = -1;
}

// The writer locks its file before renaming it into place, and the kernel drops that lock when the
// last descriptor goes, even after a crash. Readers probing at once share the lock, so they do not
// take each other for a writer.
bool writerAlive(int fd)
{
    // A shared lock is granted only when no writer holds its exclusive one. Each open file
    // description locks on its own, so this works inside the writer's process too.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return true;
}

bool fullyAllocated(int fd, const struct stat& st)
{
    // st_blocks counts 512-byte units whatever the filesystem's block size: a file of 8388608
    // bytes needs 16384. This settles the usual case without a seek.
    if (uint64_t(st.st_blocks) * 512 >= uint64_t(st.st_size)) return true;
    // Too few blocks need not mean a hole, as a compressing filesystem also reports fewer. The end
    // of the file counts as a hole, so a result at or past the size means none inside. EINVAL
    // means the filesystem cannot say, and the file passes.
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    return hole < 0 ? errno == EINVAL || errno == ENXIO : hole >= st.st_size;
}

// lstat makes a symlink placed at the path count as a different file. Errors other than absence
// answer true, so a passing failure does not make a live flow look gone.
bool pathStillNames(const std::string& path, dev_t dev, ino_t ino)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    return st.st_dev == dev && st.st_ino == ino;
}

// The cookie is zeroed just before an instance is deleted; the writer's check below relies on the
// same rule.
bool validInstance(const mxlInstance* instance)
{
    return instance != nullptr && instance->cookie == InstanceCookie;
}

bool validReader(const mxlFlowReader* reader) { return reader != nullptr && reader->cookie == ReaderCookie; }

bool validWriter(const mxlFlowWriter* writer) { return writer != nullptr && writer->cookie == WriterCookie; }

void fillConfigInfo(const Geometry& g, const uint8_t idBytes[16], mxlFlowConfigInfo& info)
{
    // Clears padding and fields not set below, so the caller gets no stale bytes.
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.id, idBytes, sizeof(info.id));
    info.version = 1;
    info.size = sizeof(mxlFlowConfigInfo);
    info.grainRate = mxlRational{g.rateNumerator, g.rateDenominator};
    info.format = MXL_FORMAT_V210;
    info.width = g.width;
    info.height = g.height;
    info.grainSize = g.grainSize;
    info.lineStride = g.stride;
    info.grainCount = g.grainCount;
}

} // namespace mxl::detail

extern "C" {

const char* mxlStatusName(mxlStatus status)
{
    // Without a default label, a value outside the list falls through to the final return.
    switch (status) {
    case MXL_STATUS_OK: return "MXL_STATUS_OK";
    case MXL_ERR_UNKNOWN: return "MXL_ERR_UNKNOWN";
    case MXL_ERR_FLOW_NOT_FOUND: return "MXL_ERR_FLOW_NOT_FOUND";
    case MXL_ERR_OUT_OF_RANGE_TOO_LATE: return "MXL_ERR_OUT_OF_RANGE_TOO_LATE";
    case MXL_ERR_OUT_OF_RANGE_TOO_EARLY: return "MXL_ERR_OUT_OF_RANGE_TOO_EARLY";
    case MXL_ERR_INVALID_FLOW_READER: return "MXL_ERR_INVALID_FLOW_READER";
    case MXL_ERR_INVALID_FLOW_WRITER: return "MXL_ERR_INVALID_FLOW_WRITER";
    case MXL_ERR_INVALID_ARG: return "MXL_ERR_INVALID_ARG";
    case MXL_ERR_INVALID_STATE: return "MXL_ERR_INVALID_STATE";
    case MXL_ERR_FLOW_NOT_READY: return "MXL_ERR_FLOW_NOT_READY";
    case MXL_ERR_BUFFER_TOO_SMALL: return "MXL_ERR_BUFFER_TOO_SMALL";
    case MXL_ERR_FLOW_INVALID: return "MXL_ERR_FLOW_INVALID";
    case MXL_ERR_INVALID_FLOW_ID: return "MXL_ERR_INVALID_FLOW_ID";
    case MXL_ERR_IO: return "MXL_ERR_IO";
    case MXL_ERR_DAMAGED_FLOW: return "MXL_ERR_DAMAGED_FLOW";
    case MXL_ERR_FOREIGN_FLOW: return "MXL_ERR_FOREIGN_FLOW";
    case MXL_ERR_NO_DOMAIN: return "MXL_ERR_NO_DOMAIN";
    case MXL_ERR_DOMAIN_NOT_DIRECTORY: return "MXL_ERR_DOMAIN_NOT_DIRECTORY";
    case MXL_ERR_DOMAIN_UNREADABLE: return "MXL_ERR_DOMAIN_UNREADABLE";
    }
    return "MXL_ERR_(unknown status)";
}

int mxlIsValidFlowId(const char* text) { return canonicalFlowId(text) ? 1 : 0; }

// V210 lines are padded to whole groups of 48 pixels in 128 bytes: width 1280 gives 1327 / 48 = 27
// groups, or 3456 bytes. Widening first keeps the addition from wrapping.
uint32_t mxlV210LineStride(uint32_t width) { return uint32_t((uint64_t(width) + 47) / 48 * 128); }

// Wall-clock time, so separate processes derive the same grain index from it; it can jump when the
// system clock is set.
uint64_t mxlGetTime(void)
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * NanosPerSecond + uint64_t(ts.tv_nsec);
}

// Rounds down to the grain in progress: at 30000/1001, one second is 29.97 grains and gives 29. An
// invalid rate gives 0, which is also the result for any time within the first grain.
uint64_t mxlTimestampToIndex(const mxlRational* rate, uint64_t ns)
{
    if (!positiveRate(rate)) return 0;
    const Uint128 scaled = Uint128(ns) * uint64_t(rate->numerator);
    const Uint128 index = scaled / (Uint128(uint64_t(rate->denominator)) * NanosPerSecond);
    return index > UINT64_MAX ? UINT64_MAX : uint64_t(index);
}

uint64_t mxlGetCurrentIndex(const mxlRational* rate) { return mxlTimestampToIndex(rate, mxlGetTime()); }

uint64_t mxlIndexToTimestamp(const mxlRational* rate, uint64_t index)
{
    if (!positiveRate(rate)) return 0;
    const Uint128 num = Uint128(index) * uint64_t(rate->denominator) * NanosPerSecond;
    const uint64_t n = uint64_t(rate->numerator);
    // Rounds up so that converting back yields the same index. At 30000/1001, index 1 starts at
    // 33366666.67 ns; 33366667 maps back to 1, while 33366666 would map to 0.
    const Uint128 ns = (num + n - 1) / n;
    return ns > UINT64_MAX ? UINT64_MAX : uint64_t(ns);
}

// Returns null with errno set on failure. Options must be null or empty.
mxlInstance* mxlCreateInstance(const char* domain, const char* options)
{
    if (domain == nullptr || domain[0] == '\0' || (options != nullptr && options[0] != '\0')) {
        errno = EINVAL;
        return nullptr;
    }
    std::string path = domain;
    // Room for "/<id>.mxl-flow" and the writer's temporary names.
    if (path.size() + 80 >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return nullptr;
        }
    } else if (errno != ENOENT) {
        return nullptr;
    }
    auto* instance = new (std::nothrow) mxlInstance;
    if (instance == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    instance->domain = std::move(path);
    return instance;
}

// Ends every reader and writer still open, which also removes the writers' flow files. The mutex
// is not taken, so no other thread may be using the instance or its handles.
mxlStatus mxlDestroyInstance(mxlInstance* instance)
{
    if (!validInstance(instance)) return MXL_ERR_INVALID_ARG;
    for (mxlFlowReader* reader : instance->readers) destroyReader(reader);
    // destroyWriter does not erase from this set, so the iteration stays valid. It reads the
    // domain through the instance, which therefore has to be deleted last.
    for (mxlFlowWriter* writer : instance->writers) destroyWriter(writer);
    for (mxlAudioReader* reader : instance->audioReaders) destroyAudioReader(reader);
    for (mxlAudioWriter* writer : instance->audioWriters) destroyAudioWriter(writer);
    instance->cookie = 0;
    delete instance;
    return MXL_STATUS_OK;
}

mxlStatus mxlGetDomainStatus(mxlInstance* instance)
{
    if (!validInstance(instance)) return MXL_ERR_INVALID_ARG;
    return domainStatus(instance->domain);
}

mxlStatus mxlGetFlowDef(mxlInstance* instance, const char* flowId, char* buffer, size_t* size)
{
    if (!validInstance(instance) || size == nullptr) return MXL_ERR_INVALID_ARG;
    const auto id = canonicalFlowId(flowId);
    if (!id) return MXL_ERR_INVALID_FLOW_ID;
    FlowFile file;
    mxlStatus status = openFlowFile(instance->domain, *id, file);
    if (status != MXL_STATUS_OK) return status;
    // Judges the flow by the state copied at opening; a flow still being set up already yields its
    // definition.
    status = readDefinition(instance->domain, file, file.header.state, file.geometry.defOffset,
                            file.geometry.defSize, buffer, size);
    ErrnoKeeper keep;
    closeFlowFile(file);
    return status;
}

// Reports a snapshot taken from the header at opening, without mapping the flow. Flows that are
// not ready are described too, and summary is untouched when opening fails.
mxlStatus mxlInspectFlow(mxlInstance* instance, const char* flowId, mxlFlowSummary* summary)
{
    if (!validInstance(instance) || summary == nullptr) return MXL_ERR_INVALID_ARG;
    const auto id = canonicalFlowId(flowId);
    if (!id) return MXL_ERR_INVALID_FLOW_ID;
    FlowFile file;
    const mxlStatus status = openFlowFile(instance->domain, *id, file);
    if (status != MXL_STATUS_OK) return status;
    std::memset(summary, 0, sizeof(*summary));
    const Geometry& g = file.geometry;
    std::memcpy(summary->id, id->c_str(), MXL_FLOW_ID_LENGTH);
    // Leaves the last byte as the memset's zero, so the name is terminated even when it fills the
    // field.
    std::memcpy(summary->name, file.header.name, sizeof(summary->name) - 1);
    summary->width = g.width;
    summary->height = g.height;
    summary->grainRate = mxlRational{g.rateNumerator, g.rateDenominator};
    summary->grainCount = g.grainCount;
    summary->headIndex = file.header.headIndex;
    summary->ready = file.header.state == FlowStateReady ? 1 : 0;
    // A ready flow whose writer died stays ready but is not live.
    summary->live = summary->ready && writerAlive(file.fd) ? 1 : 0;
    closeFlowFile(file);
    return MXL_STATUS_OK;
}

mxlStatus mxlForEachFlow(mxlInstance* instance, mxlFlowVisitor visit, void* user)
{
    if (!validInstance(instance) || visit == nullptr) return MXL_ERR_INVALID_ARG;
    return forEachFlowFile(instance->domain, FlowFileSuffix, visit, user);
}

} // extern "C"

namespace mxl::detail {

// Selects by file name alone and opens nothing, so the visitor may be given a flow that is invalid
// or already removed. A nonzero return from the visitor stops the walk and still counts as
// success.
mxlStatus forEachFlowFile(const std::string& domain, const char* suffix, mxlFlowVisitor visit, void* user)
{
    DIR* dir = ::opendir(domain.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) return MXL_ERR_FLOW_NOT_FOUND;
        if (errno == ENOTDIR) return MXL_ERR_DOMAIN_NOT_DIRECTORY;
        return errno == EACCES ? MXL_ERR_DOMAIN_UNREADABLE : MXL_ERR_IO;
    }
    const size_t suffixLength = std::strlen(suffix);
    mxlStatus status = MXL_STATUS_OK;
    for (;;) {
        // readdir returns null both at the end and on error, and only errno tells them apart. It
        // is cleared each round because the visitor may have changed it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) status = MXL_ERR_IO;
            break;
        }
        const std::string name = entry->d_name;
        // Skips the lock file and the writers' temporary files. The length test comes first so
        // that compare starts within the name.
        if (name.size() != MXL_FLOW_ID_LENGTH + suffixLength ||
            name.compare(MXL_FLOW_ID_LENGTH, suffixLength, suffix) != 0)
            continue;
        const std::string id = name.substr(0, MXL_FLOW_ID_LENGTH);
        const auto canonical = canonicalFlowId(id.c_str());
        // Flow paths are built from canonical ids, so a file under any other spelling could not be
        // opened by the id passed on.
        if (!canonical || *canonical != id) continue;
        if (visit(id.c_str(), user) != 0) break;
    }
    ErrnoKeeper keep;
    ::closedir(dir);
    return status;
}

} // namespace mxl::detail
