// FlowWriter: builds a flow file under a temporary name, renames it into place (invalidating any
// flow it replaces) and publishes grains into its ring.
#include "Internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mxl::detail;

namespace {

std::atomic<uint64_t> g_tempCounter{0};

FlowHeader* headerOf(mxlFlowWriter* writer) { return reinterpret_cast<FlowHeader*>(writer->base); }

SlotRecord* slotOf(mxlFlowWriter* writer, uint64_t index)
{
    const Geometry& g = writer->geometry;
    return reinterpret_cast<SlotRecord*>(writer->base + g.slotTableOffset) + index % g.grainCount;
}

// Someone able to write the file could shrink it under our mapping, and touching a vanished page
// raises SIGBUS; checked before every access to the mapping so the writer reports it instead.
bool mappingIntact(const mxlFlowWriter* writer)
{
    return mxl::detail::mappingIntact(writer->fd, writer->mapSize, false);
}

// Ends the slot's open (odd) sequence; the even value that follows names the slot's new contents.
void closeSlot(SlotRecord* slot)
{
    storeRelaxed(&slot->sequence, (loadRelaxed(&slot->sequence) | 1) + 1);
}

// Creates the domain directory when it is missing (the parent must exist) and checks that we may
// publish into it: another user's directory only when it is sticky, since in any other she could
// rename her own file over ours. 13 (errno set) or 15.
mxlStatus ensureDomainDirectory(const std::string& domain)
{
    if (::mkdir(domain.c_str(), 0755) == 0) {
        // Readers in other accounts must be able to look in, whatever the writer's umask says.
        ::chmod(domain.c_str(), 0755);
    } else if (errno != EEXIST) {
        return MXL_ERR_IO;
    }
    struct stat st {};
    if (::stat(domain.c_str(), &st) != 0) return MXL_ERR_IO;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return MXL_ERR_IO;
    }
    if (st.st_uid != ::geteuid() && (st.st_mode & S_ISVTX) == 0) return MXL_ERR_FOREIGN_FLOW;
    return MXL_STATUS_OK;
}

// Where the domain's writers serialise: a file only the domain's owner (and, in a domain its group
// may write, that group) may open, since anyone able to open it could hold its lock and keep every
// publisher out. Readers never open it.
constexpr const char* DomainLockName = ".mxl-domain.lock";

// A domain is its group's when the group may write it and the world may not (in a domain open to
// all, as /dev/shm is, the group is nobody in particular).
mode_t lockFileMode(const struct stat& dir)
{
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) == S_IWGRP ? 0660 : 0600;
}

// Whether the open file at the lock's name is one that only the writers it serves can open.
bool lockFileSound(const struct stat& file, const struct stat& dir)
{
    const mode_t allowed = lockFileMode(dir);
    return S_ISREG(file.st_mode) && (file.st_uid == dir.st_uid || file.st_uid == 0) &&
           (file.st_mode & 0777 & ~allowed) == 0 && ((file.st_mode & 0070) == 0 || file.st_gid == dir.st_gid);
}

// Makes a fresh lock file of the right mode (and group) in a domain we own. -1 when that fails.
int createLockFile(int dirFd, const struct stat& dir)
{
    const mode_t mode = lockFileMode(dir);
    const int fd = ::openat(dirFd, DomainLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    // The umask may have taken bits the group needs, and the group must be the domain's, not ours:
    // where it cannot be, the file stays ours alone and the group's writers go without it.
    if ((mode & 0060) != 0 && ::fchown(fd, uid_t(-1), dir.st_gid) != 0) {
        ::fchmod(fd, 0600);
    } else {
        ::fchmod(fd, mode);
    }
    return fd;
}

// Opens the domain's lock file, creating it (in a domain from before it existed) or putting a
// planted or too open one right when the domain is ours. -1 when this writer may not use it: the
// file is another user's and the domain is not ours to mend (a sticky domain of someone else).
int openLockFile(int dirFd, const struct stat& dir)
{
    const bool ourDomain = dir.st_uid == ::geteuid();
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dirFd, DomainLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && errno == ENOENT && ourDomain) {
            fd = createLockFile(dirFd, dir);
            if (fd < 0 && errno == EEXIST) continue; // another writer made it first
        }
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            if (lockFileSound(st, dir)) return fd;
            // Ours but too open (made by hand, or the domain's group changed): narrowed to what the
            // domain's writers need.
            if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (dir.st_uid == st.st_uid || st.st_uid == 0) &&
                ::fchmod(fd, st.st_gid == dir.st_gid ? lockFileMode(dir) : 0600) == 0)
                return fd;
        }
        if (fd >= 0) ::close(fd);
        // Whatever else sits under the name (another user's file, a symlink, a FIFO) goes when the
        // domain is ours; in a shared sticky domain its owner mends it, and we go without.
        if (!ourDomain || ::unlinkat(dirFd, DomainLockName, 0) != 0) return -1;
    }
    return -1;
}

// Holds an exclusive flock on the domain's lock file, which serialises replacing and removing flows
// between writers. A writer that may not open the file goes without: the domain is then a sticky
// one of another user, where nobody can rename over or remove another's file anyway, so there is
// nothing of others' to guard. The lock is only ever tried, for a bounded time, so that even a
// writer who holds it for ever cannot hang another: mayProceed() says whether we got it or there is
// none for us (errno EWOULDBLOCK when it stayed taken).
class DomainLock {
public:
    static constexpr int TryMs = 200;

    explicit DomainLock(const std::string& domain)
        : mDirFd(::open(domain.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        struct stat dir {};
        if (mDirFd < 0 || ::fstat(mDirFd, &dir) != 0) return;
        mLockFd = openLockFile(mDirFd, dir);
        if (mLockFd < 0) {
            mProceed = true;
            return;
        }
        for (int waited = 0; !(mProceed = ::flock(mLockFd, LOCK_EX | LOCK_NB) == 0); ++waited) {
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            if (waited >= TryMs) break;
            ::usleep(1000);
        }
    }
    ~DomainLock()
    {
        ErrnoKeeper keep;
        if (mLockFd >= 0) ::close(mLockFd);
        if (mDirFd >= 0) ::close(mDirFd);
    }
    DomainLock(const DomainLock&) = delete;
    DomainLock& operator=(const DomainLock&) = delete;
    int fd() const { return mDirFd; }
    bool mayProceed() const { return mDirFd >= 0 && mProceed; }

private:
    int mDirFd;
    int mLockFd = -1;
    bool mProceed = false;
};

// Whether name in the directory is absent or owned by us, so that renaming over it takes nothing
// that belongs to another user.
bool mayReplace(int dirFd, const std::string& name)
{
    ErrnoKeeper keep;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return st.st_uid == ::geteuid();
}

// Marks whatever flow of this magic currently sits at name as invalid, so its readers learn that it
// is being replaced. A file that is not such a flow of ours, or one we may not write, is left alone:
// the rename that follows still replaces it, and its readers notice the new inode. Every kind of
// flow file opens with a header of one page, its magic first.
void invalidateExisting(int dirFd, const std::string& name, const char (&magic)[8])
{
    ErrnoKeeper keep;
    const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    alignas(8) char header[PageSize];
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= PageSize &&
        ::pread(fd, header, sizeof(header), 0) == ssize_t(sizeof(header)) &&
        std::memcmp(header, magic, sizeof(magic)) == 0) {
        void* map = ::mmap(nullptr, PageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            __atomic_store_n(stateWord(static_cast<uint8_t*>(map)), uint32_t(FlowStateInvalid), __ATOMIC_SEQ_CST);
            ::munmap(map, PageSize);
        }
    }
    ::close(fd);
}

// Creates path (which must not exist) as a file of size bytes, every page reserved, locked by us
// and mapped writable into fd and base; on failure nothing is left and errno says why.
bool createMappedFlowFile(const std::string& path, uint64_t size, int& fd, uint8_t*& base)
{
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = false;
    // Readers in other accounts need to read the flow whatever the writer's umask says. Reserving
    // every page now turns a full tmpfs into an error here instead of a SIGBUS later.
    if (::fchmod(fd, 0644) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (const int err = ::posix_fallocate(fd, 0, off_t(size)); err != 0) {
            errno = err;
        } else if (void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); map != MAP_FAILED) {
            base = static_cast<uint8_t*>(map);
            ok = true;
        }
    }
    if (!ok) {
        ErrnoKeeper keep;
        ::unlink(path.c_str());
        ::close(fd);
        fd = -1;
    }
    return ok;
}

// Under the domain lock, tempName replaces finalName (which must be absent or ours: 15), after a
// flow file of that magic at finalName was marked invalid, to tell its readers.
mxlStatus renameIntoPlace(const std::string& domain, const std::string& tempName, const std::string& finalName,
                          const char (&magic)[8])
{
    DomainLock lock(domain);
    if (!lock.mayProceed()) return MXL_ERR_IO;
    if (!mayReplace(lock.fd(), finalName)) return MXL_ERR_FOREIGN_FLOW;
    invalidateExisting(lock.fd(), finalName, magic);
    return ::renameat(lock.fd(), tempName.c_str(), lock.fd(), finalName.c_str()) == 0 ? MXL_STATUS_OK : MXL_ERR_IO;
}

// Removes path while it still names (dev, ino).
mxlStatus unlinkUnderDomainLock(const std::string& domain, const std::string& path, dev_t dev, ino_t ino)
{
    DomainLock lock(domain);
    if (pathStillNames(path, dev, ino) && ::unlink(path.c_str()) != 0 && errno != ENOENT) return MXL_ERR_IO;
    return MXL_STATUS_OK;
}

} // namespace

namespace mxl::detail {

mxlStatus destroyWriter(mxlFlowWriter* writer)
{
    const mxlStatus status = retireMapping(*writer);
    writer->cookie = 0;
    delete writer;
    return status;
}

mxlStatus retireMapping(WriteMapping& writer)
{
    if (writer.base != nullptr && mxl::detail::mappingIntact(writer.fd, writer.mapSize, false))
        __atomic_store_n(stateWord(writer.base), uint32_t(FlowStateInvalid), __ATOMIC_SEQ_CST);
    // Goes ahead even when the lock stays taken: a stopping publisher must not hang on it.
    const mxlStatus status = unlinkUnderDomainLock(writer.instance->domain, writer.path, writer.dev, writer.ino);
    ErrnoKeeper keep;
    if (writer.base != nullptr) ::munmap(writer.base, writer.mapSize);
    if (writer.fd >= 0) ::close(writer.fd);
    return status;
}

NewFlowFile::~NewFlowFile()
{
    ErrnoKeeper keep;
    if (mTempExists) ::unlink((mDomain + "/" + mTempName).c_str());
    if (mBase != nullptr) ::munmap(mBase, mSize);
    if (mFd >= 0) ::close(mFd);
}

mxlStatus NewFlowFile::create(const std::string& domain, const std::string& id, const char* tag, uint64_t size)
{
    mDomain = domain;
    mTempName = "." + id + "." + std::to_string(::getpid()) + "." + tag + std::to_string(g_tempCounter.fetch_add(1)) +
                ".tmp";
    mSize = size;
    if (const mxlStatus status = ensureDomainDirectory(domain); status != MXL_STATUS_OK) return status;
    if (!createMappedFlowFile(domain + "/" + mTempName, size, mFd, mBase)) return MXL_ERR_IO;
    mTempExists = true;
    return MXL_STATUS_OK;
}

mxlStatus NewFlowFile::publish(const std::string& finalName, const char (&magic)[8])
{
    if (const mxlStatus status = renameIntoPlace(mDomain, mTempName, finalName, magic); status != MXL_STATUS_OK)
        return status;
    mTempExists = false;
    struct stat st {};
    if (::fstat(mFd, &st) != 0) {
        ErrnoKeeper keep;
        ::unlink((mDomain + "/" + finalName).c_str());
        return MXL_ERR_IO;
    }
    mDev = st.st_dev;
    mIno = st.st_ino;
    return MXL_STATUS_OK;
}

void NewFlowFile::release(WriteMapping& writer)
{
    writer.fd = mFd;
    writer.base = mBase;
    writer.mapSize = mSize;
    writer.dev = mDev;
    writer.ino = mIno;
    mFd = -1;
    mBase = nullptr;
}

} // namespace mxl::detail

extern "C" {

mxlStatus mxlCreateFlowWriter(mxlInstance* instance, const mxlFlowDefinition* definition, uint32_t flags,
                              mxlFlowWriter** writer)
{
    if (!validInstance(instance) || definition == nullptr || writer == nullptr ||
        (flags & ~MXL_WRITER_DEFER_READY) != 0)
        return MXL_ERR_INVALID_ARG;
    *writer = nullptr;
    const auto id = canonicalFlowId(definition->id);
    if (!id) return MXL_ERR_INVALID_FLOW_ID;
    const size_t nameLength = boundedLength(definition->name, MXL_MAX_NAME_LENGTH);
    const size_t labelLength = boundedLength(definition->label, MXL_MAX_NAME_LENGTH);
    if (nameLength > MXL_MAX_NAME_LENGTH || labelLength > MXL_MAX_NAME_LENGTH ||
        boundedLength(definition->description, MXL_MAX_DESCRIPTION_LENGTH) > MXL_MAX_DESCRIPTION_LENGTH)
        return MXL_ERR_INVALID_ARG;
    if (!isValidColour(definition->colorspace, definition->transferCharacteristic)) return MXL_ERR_INVALID_ARG;
    if (!isValidPictureAspect(definition->pictureAspect)) return MXL_ERR_INVALID_ARG;
    const uint32_t stride = mxlV210LineStride(definition->width);
    std::string json;
    try {
        json = buildFlowDefinitionJson(*definition, *id, stride);
    } catch (...) {
        return MXL_ERR_UNKNOWN;
    }
    const auto geometry = computeGeometry(definition->width, definition->height, definition->grainRate.numerator,
                                          definition->grainRate.denominator, definition->grainCount, json.size());
    if (!geometry) return MXL_ERR_INVALID_ARG;
    const Geometry& g = *geometry;

    std::unique_ptr<mxlFlowWriter> w(new (std::nothrow) mxlFlowWriter);
    if (w == nullptr) return MXL_ERR_UNKNOWN;
    w->instance = instance;
    w->id = *id;
    w->path = flowPath(instance->domain, *id);
    w->geometry = g;
    flowIdBytes(*id, w->idBytes);

    NewFlowFile file;
    if (const mxlStatus status = file.create(instance->domain, *id, "", g.totalSize); status != MXL_STATUS_OK)
        return status;
    auto* h = reinterpret_cast<FlowHeader*>(file.base());
    std::memcpy(h->magic, FlowMagic, sizeof(FlowMagic));
    h->version = FlowFileVersion;
    h->headerSize = sizeof(FlowHeader);
    h->state = FlowStateSettingUp;
    h->format = MXL_FORMAT_V210;
    h->rateNumerator = g.rateNumerator;
    h->rateDenominator = g.rateDenominator;
    h->width = g.width;
    h->height = g.height;
    h->stride = g.stride;
    h->grainCount = g.grainCount;
    h->grainSize = g.grainSize;
    h->defOffset = g.defOffset;
    h->defSize = g.defSize;
    h->slotTableOffset = g.slotTableOffset;
    h->payloadOffset = g.payloadOffset;
    h->payloadStride = g.payloadStride;
    h->totalSize = g.totalSize;
    h->createdTime = mxlGetTime();
    h->writerPid = int32_t(::getpid());
    std::memcpy(h->flowId, id->c_str(), MXL_FLOW_ID_LENGTH);
    const char* shownName = nameLength > 0 ? definition->name : definition->label;
    if (shownName != nullptr) std::memcpy(h->name, shownName, nameLength > 0 ? nameLength : labelLength);
    std::memcpy(file.base() + g.defOffset, json.data(), json.size());

    if (const mxlStatus status = file.publish(flowFileName(*id), FlowMagic); status != MXL_STATUS_OK) return status;
    file.release(*w);
    if ((flags & MXL_WRITER_DEFER_READY) == 0) storeRelease(&h->state, uint32_t(FlowStateReady));
    try {
        std::lock_guard lock(instance->mutex);
        instance->writers.insert(w.get());
    } catch (...) {
        destroyWriter(w.release());
        return MXL_ERR_UNKNOWN;
    }
    *writer = w.release();
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowWriterSetReady(mxlFlowWriter* writer)
{
    if (!validWriter(writer)) return MXL_ERR_INVALID_FLOW_WRITER;
    if (!mappingIntact(writer)) return MXL_ERR_DAMAGED_FLOW;
    uint32_t expected = FlowStateSettingUp;
    if (__atomic_compare_exchange_n(&headerOf(writer)->state, &expected, uint32_t(FlowStateReady), false,
                                    __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
        return MXL_STATUS_OK;
    return expected == FlowStateInvalid ? MXL_ERR_FLOW_INVALID : MXL_STATUS_OK;
}

mxlStatus mxlFlowWriterOpenGrain(mxlFlowWriter* writer, uint64_t index, uint8_t** payload)
{
    if (!validWriter(writer)) return MXL_ERR_INVALID_FLOW_WRITER;
    if (payload == nullptr || index == 0) return MXL_ERR_INVALID_ARG;
    if (writer->grainOpen) return MXL_ERR_INVALID_STATE;
    if (!mappingIntact(writer)) return MXL_ERR_DAMAGED_FLOW;
    if (loadAcquire(&headerOf(writer)->state) == FlowStateInvalid) return MXL_ERR_FLOW_INVALID;
    SlotRecord* slot = slotOf(writer, index);
    // The slot must read as open and empty before its old bytes start to change; the full fence
    // keeps the payload stores that follow from overtaking these.
    storeRelaxed(&slot->sequence, loadRelaxed(&slot->sequence) | 1);
    storeRelaxed(&slot->committedIndex, uint64_t(0));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const Geometry& g = writer->geometry;
    *payload = writer->base + g.payloadOffset + (index % g.grainCount) * g.payloadStride;
    writer->grainOpen = true;
    writer->openIndex = index;
    writer->openLostPackets = 0;
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowWriterSetGrainLostPackets(mxlFlowWriter* writer, uint32_t lostPackets)
{
    if (!validWriter(writer)) return MXL_ERR_INVALID_FLOW_WRITER;
    if (!writer->grainOpen) return MXL_ERR_INVALID_STATE;
    writer->openLostPackets = lostPackets;
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowWriterCommitGrain(mxlFlowWriter* writer)
{
    if (!validWriter(writer)) return MXL_ERR_INVALID_FLOW_WRITER;
    if (!writer->grainOpen) return MXL_ERR_INVALID_STATE;
    writer->grainOpen = false;
    if (!mappingIntact(writer)) return MXL_ERR_DAMAGED_FLOW;
    const uint64_t index = writer->openIndex;
    const uint64_t now = mxlGetTime();
    SlotRecord* slot = slotOf(writer, index);
    storeRelaxed(&slot->commitTime, now);
    // Always stored, so a reused slot never shows the count of the grain it held before.
    storeRelaxed(&slot->lostPackets, writer->openLostPackets);
    closeSlot(slot);
    storeRelease(&slot->committedIndex, index);
    FlowHeader* h = headerOf(writer);
    if (index > loadRelaxed(&h->headIndex)) {
        storeRelaxed(&h->headTime, now);
        storeRelease(&h->headIndex, index);
    }
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowWriterCancelGrain(mxlFlowWriter* writer)
{
    if (!validWriter(writer)) return MXL_ERR_INVALID_FLOW_WRITER;
    if (!writer->grainOpen) return MXL_ERR_INVALID_STATE;
    writer->grainOpen = false;
    if (!mappingIntact(writer)) return MXL_ERR_DAMAGED_FLOW;
    closeSlot(slotOf(writer, writer->openIndex));
    return MXL_STATUS_OK;
}

mxlStatus mxlFlowWriterGetConfigInfo(mxlFlowWriter* writer, mxlFlowConfigInfo* info)
{
    if (!validWriter(writer)) return MXL_ERR_INVALID_FLOW_WRITER;
    if (info == nullptr) return MXL_ERR_INVALID_ARG;
    fillConfigInfo(writer->geometry, writer->idBytes, *info);
    return MXL_STATUS_OK;
}

mxlStatus mxlRemoveFlowWriter(mxlInstance* instance, mxlFlowWriter* writer)
{
    if (!validInstance(instance)) return MXL_ERR_INVALID_ARG;
    if (!validWriter(writer) || writer->instance != instance) return MXL_ERR_INVALID_FLOW_WRITER;
    {
        std::lock_guard lock(instance->mutex);
        instance->writers.erase(writer);
    }
    return destroyWriter(writer);
}

} // extern "C"
