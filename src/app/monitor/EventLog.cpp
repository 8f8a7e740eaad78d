#include "app/monitor/EventLog.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int PollSliceMs = 100; // how often a waiting writer looks at the drain deadline

uint64_t steadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

std::unique_ptr<EventLog> EventLog::open(const std::string& path, std::string& error, size_t capacity) {
    if (path == "-") {
        return std::unique_ptr<EventLog>(new EventLog(STDOUT_FILENO, false, path, capacity));
    }
    // O_NONBLOCK: a FIFO without a reader fails now instead of hanging start-up, and a write to a full
    // pipe returns at once so the writer can keep an eye on the drain deadline.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        error = "--events " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<EventLog>(new EventLog(fd, true, path, capacity));
}

EventLog::EventLog(int fd, bool ownsFd, std::string path, size_t capacity)
    : mFd(fd), mOwnsFd(ownsFd), mPath(std::move(path)), mCapacity(capacity > 0 ? capacity : 1) {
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
    if (mOwnsFd) {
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
        if (!mBroken && writeLine(line)) {
            mWritten.fetch_add(1);
        } else {
            mDropped.fetch_add(1);
        }
    }
}

bool EventLog::writeLine(const std::string& line) {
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
        // output stays a blocking descriptor, shared with the loop's own lines; after POLLOUT a line
        // of up to PIPE_BUF bytes fits without waiting.
        const ssize_t n = ::write(mFd, line.data() + offset, line.size() - offset);
        if (n > 0) {
            offset += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        } else {
            const std::string message =
                "EventLog: write failed path=" + mPath + " error=" + std::strerror(n < 0 ? errno : EIO) + "\n";
            [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
            mBroken = true;
            return false;
        }
    }
    return true;
}

std::string formatEventLogSummary(uint64_t written, uint64_t dropped) {
    return "EVENTS written=" + std::to_string(written) + " dropped=" + std::to_string(dropped);
}
