// DecodePool: a few worker threads that run CPU v210 decodes for the frame loop, in parallel across
// slots and, by bands of output rows, within one grain. A job without a decoder copies bytes
// instead, in bands of the same kind (the GPU path's one copy of a grain into the decoder input).
//
// Hand-over: the loop fills a DecodeJob it owns (one per slot, reused every frame), submits it and
// carries on; later it polls done() or waits in wait(), running queued bands itself meanwhile.
// Submitting copies nothing and allocates nothing: the pool queues a pointer to the job, and
// workers claim its bands one at a time. A job's fields belong to the loop again once done() has
// returned true.
//
// Reads of memory another process owns can fault. A job may carry a guard that runs each band's
// decode and reports whether it finished; a band the guard reports as interrupted fails the job.
#pragma once

#include "v210/V210CpuDecoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Runs read(readContext) and returns true if it ran to the end, false if a fault cut it short. read
// only loads and stores; it allocates nothing and throws nothing, so it may be abandoned midway.
using DecodeGuard = bool (*)(void* guardContext, void (*read)(void*), void* readContext);

struct DecodeJob {
    const V210CpuDecoder* decoder = nullptr; // configured; its geometry gives the rows
    size_t copyBytes = 0; // without a decoder: copy this many bytes from src to dst
    const uint8_t* src = nullptr;
    uint8_t* dst = nullptr;
    uint32_t bands = 1; // row bands the output is split into (1..dstHeight), or byte bands of a copy
    DecodeGuard guard = nullptr; // null: the bands run unguarded
    void* guardContext = nullptr;

    DecodeJob() = default;
    DecodeJob(const DecodeJob&) = delete;
    DecodeJob& operator=(const DecodeJob&) = delete;

    // True once every band has run (or none was submitted yet); the job may then be resubmitted.
    bool done() const { return m_remaining.load(std::memory_order_acquire) == 0; }
    // Whether a band of the last completed run faulted; meaningful once done().
    bool failed() const { return m_failed.load(std::memory_order_relaxed); }

private:
    friend class DecodePool;
    uint32_t m_bandCount = 0;   // bands of the current run, fixed at submit
    uint32_t m_nextBand = 0;    // next band to claim; under the pool's mutex
    std::atomic<uint32_t> m_remaining{0};
    std::atomic<bool> m_failed{false};
};

class DecodePool {
public:
    // threads >= 1 workers; at most queueCapacity jobs waiting or running at once.
    explicit DecodePool(unsigned threads, size_t queueCapacity = 64);
    ~DecodePool(); // finishes the queued jobs, then joins the workers
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    unsigned threads() const { return unsigned(m_workers.size()); }
    // How many of the workers take bands (1..threads()); the others sleep until asked again.
    void setActiveWorkers(unsigned count);
    unsigned activeWorkers() const;

    // Queues the job and returns at once; false (nothing queued) if the job is still running, has
    // neither a configured decoder nor bytes to copy, or the queue is full.
    bool submit(DecodeJob& job);
    // Runs the job's unclaimed bands on the calling thread, then the bands of other queued jobs
    // while the workers finish this one's, and blocks only when nothing is left to claim; returns
    // !job.failed().
    bool wait(DecodeJob& job);

private:
    void workerLoop(unsigned index);
    // Under m_mutex: a band of the oldest queued job, and the next band of a given job.
    bool claimBand(DecodeJob*& job, uint32_t& band);
    uint32_t takeBand(DecodeJob& job);
    void runBand(DecodeJob& job, uint32_t band);
    void finishBand(DecodeJob& job);

    mutable std::mutex m_mutex;
    std::condition_variable m_work;     // the active workers wait here for bands
    std::condition_variable m_idle;     // the others, until setActiveWorkers reaches them
    std::condition_variable m_finished;
    unsigned m_active = 0;
    std::vector<DecodeJob*> m_queue; // [0, m_count): jobs with bands left to claim, oldest first
    size_t m_count = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

// Output rows [first, second) of band `band` of `bands` over `height` rows: contiguous, in order,
// covering every row exactly once.
inline std::pair<uint32_t, uint32_t> decodeBandRows(uint32_t height, uint32_t bands, uint32_t band)
{
    return {uint32_t(uint64_t(height) * band / bands), uint32_t(uint64_t(height) * (band + 1) / bands)};
}

// Workers for a process allowed on `cpus` CPUs showing `tiles` tiles: one per three CPUs, and two
// where there are two or more. Every worker decoding at the same time makes each grain dearer,
// since they share the caches and the memory bus with each other and with the publishers (sixteen
// 1080p50 flows on six CPUs: 0.48-0.50 ms of CPU a grain with two workers, 0.59-0.61 with five),
// while two decode those sixteen flows with half their time to spare; the frame loop and the
// Vulkan driver's threads keep the other CPUs. A wall of more tiles than that needs one worker per
// sixteen of them, up to half the CPUs, or a frame's grains (fifty-three of sixty-four 1080p50
// flows, 0.26 ms each) outlast the frame period on two workers.
inline unsigned decodeWorkerCount(unsigned cpus, unsigned tiles = 16)
{
    const unsigned base = cpus <= 2 ? std::max(cpus, 1u) : std::max(2u, cpus / 3);
    return std::max(base, std::min(cpus / 2, (tiles + 15) / 16));
}

// The CPUs this process may run on (sched_getaffinity), at least 1.
unsigned allowedCpuCount();
