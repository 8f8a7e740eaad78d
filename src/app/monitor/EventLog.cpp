#include "app/monitor/EventLog.h"

#include "app/monitor/LinkPolicy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int PollSliceMs = 100; // how often a waiting writer looks at the drain deadline

uint64_t steadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The write failures after which the disk may take lines again: nothing is broken, there is only no
// room (a full file system, a quota, a file-size limit) for now.
bool isOutOfSpace(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Opens the log file or FIFO for appending, without following a symlink another user planted in a
// shared directory. O_NONBLOCK: a FIFO without a reader fails now instead of hanging, and a write to
// a full pipe returns at once so the writer can keep an eye on the drain deadline.
int openLogFile(const std::string& path, std::string& reason) {
    if (std::string refused = refusedLinkReason(path); !refused.empty()) {
        reason = std::move(refused);
        return -1;
    }
    struct stat link {};
    const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    // What was no link when looked at must not become one before the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | (isLink ? 0 : O_NOFOLLOW),
                          0644);
    if (fd < 0) {
        reason = std::strerror(errno);
    }
    return fd;
}

// The last byte of the file open for writing only as fd, read through a second descriptor of the
// same file (not of whatever the path names by now); '\n' when it cannot be read.
char lastByte(int fd, off_t size) {
    const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    char last = '\n';
    if (reader >= 0) {
        if (::pread(reader, &last, 1, size - 1) != 1) {
            last = '\n';
        }
        ::close(reader);
    }
    return last;
}

} // namespace

std::unique_ptr<EventLog> EventLog::open(const std::string& path, std::string& error, size_t capacity) {
    if (path == "-") {
        return std::unique_ptr<EventLog>(new EventLog(STDOUT_FILENO, false, path, capacity));
    }
    std::string reason;
    const int fd = openLogFile(path, reason);
    if (fd < 0) {
        error = "--events " + path + ": " + reason;
        return nullptr;
    }
    return std::unique_ptr<EventLog>(new EventLog(fd, true, path, capacity));
}

std::unique_ptr<EventLog> EventLog::openStandardOutput(size_t capacity) {
    return std::unique_ptr<EventLog>(new EventLog(STDOUT_FILENO, false, "-", capacity, true));
}

EventLog::EventLog(int fd, bool ownsFd, std::string path, size_t capacity, bool quiet)
    : mFd(fd), mOwnsFd(ownsFd), mPath(std::move(path)), mCapacity(capacity > 0 ? capacity : 1), mQuiet(quiet) {
    struct stat info {};
    if (mOwnsFd && ::fstat(mFd, &info) == 0) {
        mFifo = S_ISFIFO(info.st_mode);
        mRegular = S_ISREG(info.st_mode);
        // A last line torn by an earlier run (a full disk, a crash) is ended before ours begin, so
        // it costs its own line and not the next one.
        mNeedsNewline = mRegular && info.st_size > 0 && lastByte(mFd, info.st_size) != '\n';
    }
    mWriter = std::thread([this] { writerLoop(); });
}

EventLog::~EventLog() {
    close();
}

bool EventLog::push(std::string line) {
    line.push_back('\n');
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mStopping && mQueue.size() < mCapacity) {
            mQueue.push_back(std::move(line));
            mWake.notify_one();
            return true;
        }
    }
    mDropped.fetch_add(1);
    return false;
}

void EventLog::close(uint32_t drainMs) {
    if (mClosed) {
        return;
    }
    mClosed = true;
    mDrainDeadlineMs.store(steadyMs() + drainMs);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_one();
    mWriter.join();
    if (mOwnsFd && mFd >= 0) {
        ::close(mFd);
    }
}

void EventLog::writerLoop() {
    // A reader that went away must cost us its lines, not the process: with SIGPIPE blocked in this
    // thread the write fails with EPIPE instead.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    for (;;) {
        std::string line;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
            if (mQueue.empty()) {
                return; // stopping, and everything is written
            }
            line = std::move(mQueue.front());
            mQueue.pop_front();
        }
        if (mFd < 0) {
            reconnect();
        }
        if (!mBroken && mFd >= 0 && writeLine(line)) {
            mWritten.fetch_add(1);
        } else {
            mDropped.fetch_add(1);
        }
    }
}

void EventLog::reconnect() {
    // A FIFO whose reader left: a new reader makes the open succeed; until then (ENXIO) lines drop.
    std::string reason;
    mFd = openLogFile(mPath, reason);
}

bool EventLog::writeLine(const std::string& line) {
    if (mRegular) {
        return appendToFile(line);
    }
    size_t offset = 0;
    while (offset < line.size()) {
        const uint64_t deadline = mDrainDeadlineMs.load();
        if (deadline != 0 && steadyMs() >= deadline) {
            mBroken = true; // closing, and the reader does not drain: the rest is dropped
            return false;
        }
        pollfd target{mFd, POLLOUT, 0};
        const int ready = ::poll(&target, 1, PollSliceMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        // Writable, or an error (a reader gone, POLLERR) that the write itself now reports. Standard
        // output stays a blocking descriptor; after POLLOUT up to PIPE_BUF bytes fit without waiting,
        // and that many go in one piece, so a line no longer than that is never torn.
        const size_t chunk = std::min<size_t>(line.size() - offset, PIPE_BUF);
        const ssize_t n = ::write(mFd, line.data() + offset, chunk);
        if (n > 0) {
            offset += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        } else {
            const int error = n < 0 ? errno : EIO;
            if (mQuiet) {
                return false;
            }
            const std::string message = "EventLog: write failed path=" + mPath + " error=" + std::strerror(error) + "\n";
            [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
            if (mFifo && error == EPIPE) {
                ::close(mFd); // reopened for the next line once a reader is back
                mFd = -1;
            } else {
                mBroken = true;
            }
            return false;
        }
    }
    return true;
}

bool EventLog::appendToFile(const std::string& line) {
    // A line goes in whole or not at all: what a failed write left of it is cut off again, so a full
    // disk costs lines, never the file's shape, and the next line that fits is written.
    struct stat before {};
    if (::fstat(mFd, &before) != 0) {
        return false;
    }
    const std::string text = mNeedsNewline ? "\n" + line : line;
    size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t n = ::write(mFd, text.data() + offset, text.size() - offset);
        if (n > 0) {
            offset += static_cast<size_t>(n);
            continue;
        }
        const int error = n < 0 ? errno : EIO;
        if (error == EINTR || error == EAGAIN) {
            continue;
        }
        if (offset > 0 && ::ftruncate(mFd, before.st_size) != 0) {
            mNeedsNewline = true; // the piece stays: at least end it before the next line
        }
        if (!isOutOfSpace(error)) {
            const std::string message = "EventLog: write failed path=" + mPath + " error=" + std::strerror(error) + "\n";
            [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
            mBroken = true;
        }
        return false;
    }
    mNeedsNewline = false;
    return true;
}

std::string formatEventLogSummary(uint64_t written, uint64_t dropped) {
    return "EVENTS written=" + std::to_string(written) + " dropped=" + std::to_string(dropped);
}
