// One mutex guards the queue and the band counters; it is held only to claim a band or to count
// one finished, never while decoding. A job's completion is an atomic the loop can poll without it.
#include "v210/DecodePool.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <pthread.h>
#include <sched.h>

namespace {

struct BandRead {
    const V210CpuDecoder* decoder; // null: copy bytes [begin, end)
    const uint8_t* src;
    uint8_t* dst;
    size_t begin;
    size_t end;
};

void readBand(void* context)
{
    const BandRead& band = *static_cast<const BandRead*>(context);
    if (band.decoder != nullptr) {
        band.decoder->decodeRows(band.src, band.dst, uint32_t(band.begin), uint32_t(band.end));
    } else {
        std::memcpy(band.dst + band.begin, band.src + band.begin, band.end - band.begin);
    }
}

// Bands of a job: output rows of a decode, or whole pages of a copy (no band shares a page).
constexpr size_t CopyBandUnit = 4096;

size_t bandUnits(const DecodeJob& job)
{
    if (job.decoder != nullptr) return job.decoder->geometry().dstHeight;
    return (job.copyBytes + CopyBandUnit - 1) / CopyBandUnit;
}

} // namespace

unsigned allowedCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return std::max(1u, std::thread::hardware_concurrency());
    }
    return std::max(1, CPU_COUNT(&set));
}

DecodePool::DecodePool(unsigned threads, size_t queueCapacity)
    : m_queue(std::max<size_t>(queueCapacity, 1), nullptr)
{
    threads = std::max(threads, 1u);
    m_active = threads;
    m_workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        m_workers.emplace_back([this, i] { workerLoop(i); });
    }
}

void DecodePool::setActiveWorkers(unsigned count)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_active = std::clamp(count, 1u, unsigned(m_workers.size()));
    }
    // Those put to sleep leave m_work, so a later notify_one always reaches an active worker.
    m_work.notify_all();
    m_idle.notify_all();
}

unsigned DecodePool::activeWorkers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

DecodePool::~DecodePool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_all();
    m_idle.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
}

bool DecodePool::submit(DecodeJob& job)
{
    const bool decode = job.decoder != nullptr && job.decoder->configured();
    if ((!decode && (job.decoder != nullptr || job.copyBytes == 0)) || !job.done()) {
        return false;
    }
    const uint32_t bands =
        uint32_t(std::clamp<size_t>(job.bands, 1, std::max<size_t>(bandUnits(job), 1)));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == m_queue.size()) {
            return false;
        }
        m_queue[m_count++] = &job;
        job.m_bandCount = bands;
        job.m_nextBand = 0;
        job.m_failed.store(false, std::memory_order_relaxed);
        job.m_remaining.store(job.m_bandCount, std::memory_order_relaxed);
    }
    // Wake as many workers as there are bands to claim, not all of them for every job.
    for (size_t i = 0; i < std::min<size_t>(bands, m_active); ++i) {
        m_work.notify_one();
    }
    return true;
}

bool DecodePool::claimBand(DecodeJob*& job, uint32_t& band)
{
    if (m_count == 0) {
        return false;
    }
    job = m_queue[0];
    band = takeBand(*job);
    return true;
}

uint32_t DecodePool::takeBand(DecodeJob& job)
{
    // A job leaves the queue the moment its last band is claimed, before it can complete, so the
    // queue never points at a job the loop has already taken back (and may have destroyed).
    const uint32_t band = job.m_nextBand++;
    if (job.m_nextBand == job.m_bandCount) {
        const auto end = m_queue.begin() + ptrdiff_t(m_count);
        const auto at = std::find(m_queue.begin(), end, &job);
        std::copy(at + 1, end, at);
        --m_count;
    }
    return band;
}

void DecodePool::runBand(DecodeJob& job, uint32_t band)
{
    BandRead read{job.decoder, job.src, job.dst, 0, 0};
    if (job.decoder != nullptr) {
        std::tie(read.begin, read.end) = decodeBandRows(job.decoder->geometry().dstHeight, job.m_bandCount, band);
    } else {
        const size_t units = bandUnits(job);
        read.begin = std::min(job.copyBytes, units * band / job.m_bandCount * CopyBandUnit);
        read.end = std::min(job.copyBytes, units * (band + 1) / job.m_bandCount * CopyBandUnit);
    }
    if (job.guard == nullptr) {
        readBand(&read);
    } else if (!job.guard(job.guardContext, &readBand, &read)) {
        job.m_failed.store(true, std::memory_order_relaxed);
    }
    finishBand(job);
}

void DecodePool::finishBand(DecodeJob& job)
{
    // The release store publishes the band's pixels and failure flag; after it the job is the
    // loop's again and may be reused at once, so nothing of it is touched later.
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        last = job.m_remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    if (last) {
        m_finished.notify_all();
    }
}

void DecodePool::workerLoop(unsigned index)
{
    pthread_setname_np(pthread_self(), "gridlume-decode");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (index >= m_active && !m_stopping) {
            m_idle.wait(lock, [&] { return index < m_active || m_stopping; });
            continue;
        }
        DecodeJob* job = nullptr;
        uint32_t band = 0;
        m_work.wait(lock, [&] { return index >= m_active || claimBand(job, band) || m_stopping; });
        if (job == nullptr) {
            if (m_stopping) {
                return; // stopping with nothing left to run
            }
            continue; // put to sleep
        }
        lock.unlock();
        runBand(*job, band);
        // Decoding is throughput work and the frame is not: the loop, the Vulkan driver's threads
        // and the display server must get a CPU soon after they wake, or a frame waits out a whole
        // time slice behind a band (on two CPUs that took sixteen 1080p flows in a 4x4 grid from
        // 60 to under 45 fps). Giving the CPU up after every band bounds that wait by one band; a
        // lower priority would do it too, but would starve the decode whenever anything else
        // keeps the CPUs busy.
        sched_yield();
        lock.lock();
    }
}

// The caller is the loop, which waits for every job it staged in a frame: a band of another one
// run here while the workers finish this job's is one they need not run later, so the caller
// works as one more worker instead of sleeping.
bool DecodePool::wait(DecodeJob& job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!job.done()) {
        DecodeJob* next = &job;
        uint32_t band = 0;
        if (job.m_nextBand < job.m_bandCount) {
            band = takeBand(job);
        } else if (!claimBand(next, band)) {
            m_finished.wait(lock, [&] { return job.done() || m_count > 0; });
            continue;
        }
        lock.unlock();
        runBand(*next, band);
        lock.lock();
    }
    return !job.failed();
}
