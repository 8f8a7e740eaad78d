// EventLog: the alarm event log ("--events PATH", "-" for standard output), one line per raise or
// clear, appended and flushed line by line by a writer thread of its own.
//
// The loop only queues: push takes a short lock and never waits for the disk or a reader. When the
// bounded queue is full (a full pipe nobody drains, a stalled disk) the line is dropped and counted.
// The writer waits for the descriptor with poll, so at close it gives up on a reader that does not
// drain within the drain time and counts what is left as dropped instead of hanging the exit.
// A FIFO whose reader left is opened again for the first line after a new reader came (the lines in
// between are dropped); a file takes a line whole or not at all, a full disk costs only the lines
// that found no room, and a file an earlier run left without a final newline gets one first.
// Ownership: the loop thread owns the object and calls push and close; the writer thread touches
// only the queue (under the lock), the counters (atomics) and its descriptor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class EventLog {
public:
    static constexpr size_t DefaultCapacity = 1024; // lines waiting for the writer
    static constexpr uint32_t DefaultDrainMs = 1000;

    // Opens path for appending, creating it if needed ("-": standard output). On failure returns null
    // with the start-up message in error ("--events PATH: No such file or directory"); a symlink
    // another user owns in a world-writable sticky directory is refused.
    static std::unique_ptr<EventLog> open(const std::string& path, std::string& error,
                                          size_t capacity = DefaultCapacity);
    // The viewer's own standard output, for its log lines: failures are not reported (there is no
    // one to tell but stderr, and a reader that left is no fault), and every line is tried, so the
    // lines after a broken pipe are dropped one by one and counted.
    static std::unique_ptr<EventLog> openStandardOutput(size_t capacity = DefaultCapacity);
    ~EventLog(); // close()

    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Queues one line (without its newline); false when the queue is full and the line was dropped.
    bool push(std::string line);
    // Writes what is queued, waiting at most drainMs for a reader that does not drain, then stops
    // the writer. Later pushes are dropped. Safe to call more than once.
    void close(uint32_t drainMs = DefaultDrainMs);

    uint64_t written() const { return mWritten.load(); }
    uint64_t dropped() const { return mDropped.load(); }

private:
    EventLog(int fd, bool ownsFd, std::string path, size_t capacity, bool quiet = false);
    void writerLoop();
    void reconnect();
    bool writeLine(const std::string& line);
    bool appendToFile(const std::string& line);

    int mFd; // writer thread's once it runs; -1 while a FIFO waits for its next reader
    bool mOwnsFd;
    std::string mPath;
    size_t mCapacity;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::string> mQueue; // guarded by mMutex
    bool mStopping = false;         // guarded by mMutex
    bool mClosed = false;           // loop thread only
    std::atomic<uint64_t> mDrainDeadlineMs{0}; // steady clock; 0 while running
    std::atomic<uint64_t> mWritten{0};
    std::atomic<uint64_t> mDropped{0};
    bool mFifo = false;
    bool mRegular = false;
    bool mNeedsNewline = false; // writer thread's once it runs: the file's last line is not ended
    bool mQuiet;                // standard output's log: failures are dropped lines, no more
    bool mBroken = false; // writer thread only: a write failed for good
    std::thread mWriter;
};

// The exit line: "EVENTS written=12 dropped=0".
std::string formatEventLogSummary(uint64_t written, uint64_t dropped);
