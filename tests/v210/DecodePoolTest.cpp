// The decode pool: many slots' grains in bands over several workers, frame after frame with the same
// jobs, must equal the reference; a faulting guard fails its own job only; the loop's hand-over
// refuses what it cannot take. Meant to run under ThreadSanitizer as well.
#include "v210/DecodePool.h"
#include "v210/PixelFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
        b = uint8_t(random());
    }
    return bytes;
}

std::vector<uint8_t> referenceBytes(const uint8_t* src, const V210CpuGeometry& g)
{
    std::vector<uint32_t> rgba(size_t(g.dstWidth) * g.dstHeight);
    convertV210ToRgba(src, g.srcWidth, g.srcHeight, g.srcStride, rgba.data(), g.dstWidth, g.dstHeight);
    std::vector<uint8_t> bytes(rgba.size() * 4);
    std::memcpy(bytes.data(), rgba.data(), bytes.size());
    return bytes;
}

struct Slot {
    V210CpuDecoder decoder;
    std::vector<uint8_t> grains[2];
    std::vector<uint8_t> expected[2];
    std::vector<uint8_t> out;
    DecodeJob job;
};

TEST(DecodePool, SlotsDecodedInBandsFrameAfterFrameMatchTheReference)
{
    // Sixteen slots of three geometries, two alternating grains each, like a loop that resubmits
    // each slot's job every frame.
    const V210CpuGeometry geometries[] = {
        {1920, 1080, 5120, 5120u * 1080, 320, 180, 320 * 4},
        {1280, 720, 3456, 3456u * 720, 512, 288, 512 * 4},
        {37, 19, 115, 115u * 19, 17, 19, 17 * 4},
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (uint32_t i = 0; i < 16; ++i) {
        auto slot = std::make_unique<Slot>();
        const V210CpuGeometry& g = geometries[i % 3];
        ASSERT_TRUE(slot->decoder.configure(g));
        for (int k = 0; k < 2; ++k) {
            slot->grains[k] = randomBytes(g.srcBytes, i * 2 + k);
            slot->expected[k] = referenceBytes(slot->grains[k].data(), g);
        }
        slot->out.assign(g.dstPitch * g.dstHeight, 0);
        slot->job.decoder = &slot->decoder;
        slot->job.dst = slot->out.data();
        slot->job.bands = 1 + i % 5;
        slots.push_back(std::move(slot));
    }
    for (unsigned threads : {1u, 3u, 6u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        DecodePool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (int frame = 0; frame < 6; ++frame) {
            for (auto& slot : slots) {
                slot->job.src = slot->grains[frame % 2].data();
                ASSERT_TRUE(pool.submit(slot->job));
            }
            for (size_t i = 0; i < slots.size(); ++i) {
                // Poll half of them to completion, wait for the others.
                Slot& slot = *slots[i];
                if (i % 2 == 0) {
                    while (!slot.job.done()) {
                        std::this_thread::yield();
                    }
                    EXPECT_FALSE(slot.job.failed());
                } else {
                    EXPECT_TRUE(pool.wait(slot.job));
                }
                EXPECT_EQ(slot.out, slot.expected[frame % 2]) << "slot " << i << " frame " << frame;
            }
        }
    }
}

// A guard that runs each band and reports the fault it was told to simulate for one of them.
struct FaultyGuard {
    uint32_t faultAtCall = UINT32_MAX; // which call reports a fault
    std::atomic<uint32_t> calls{0};

    static bool run(void* context, void (*read)(void*), void* readContext)
    {
        auto& self = *static_cast<FaultyGuard*>(context);
        const uint32_t call = self.calls.fetch_add(1);
        if (call == self.faultAtCall) {
            return false; // as if the mapping faulted before the read ran to the end
        }
        read(readContext);
        return true;
    }
};

TEST(DecodePool, AFaultingGuardFailsItsOwnJobOnly)
{
    const V210CpuGeometry g{1280, 720, 3456, 3456u * 720, 512, 288, 512 * 4};
    V210CpuDecoder decoder;
    ASSERT_TRUE(decoder.configure(g));
    const std::vector<uint8_t> grain = randomBytes(g.srcBytes, 3);
    const std::vector<uint8_t> expected = referenceBytes(grain.data(), g);

    DecodePool pool(4);
    FaultyGuard faulty;
    faulty.faultAtCall = 2;
    FaultyGuard honest;
    std::vector<uint8_t> outFaulty(expected.size()), outHonest(expected.size());
    DecodeJob jobFaulty, jobHonest;
    for (auto [job, guard, out] : {std::tuple{&jobFaulty, &faulty, &outFaulty}, std::tuple{&jobHonest, &honest, &outHonest}}) {
        job->decoder = &decoder;
        job->src = grain.data();
        job->dst = out->data();
        job->bands = 4;
        job->guard = &FaultyGuard::run;
        job->guardContext = guard;
        ASSERT_TRUE(pool.submit(*job));
    }
    EXPECT_FALSE(pool.wait(jobFaulty));
    EXPECT_TRUE(jobFaulty.failed());
    EXPECT_TRUE(pool.wait(jobHonest));
    EXPECT_EQ(outHonest, expected);
    EXPECT_EQ(faulty.calls.load(), 4u); // one guarded read per band
    EXPECT_EQ(honest.calls.load(), 4u);

    // The next run of the same job starts clean.
    faulty.faultAtCall = UINT32_MAX;
    ASSERT_TRUE(pool.submit(jobFaulty));
    EXPECT_TRUE(pool.wait(jobFaulty));
    EXPECT_EQ(outFaulty, expected);
}

// A job without a decoder copies its bytes, in whole-page bands (the last one short), every byte
// exactly once, and a faulting band fails the copy as it fails a decode.
TEST(DecodePool, CopyJobsCopyEveryByteInPageBands)
{
    DecodePool pool(3);
    for (const size_t bytes : {size_t{1}, size_t{4096}, size_t{5120} * 1080 + 12}) {
        SCOPED_TRACE(bytes);
        const std::vector<uint8_t> src = randomBytes(bytes, uint32_t(bytes));
        std::vector<uint8_t> dst(bytes + 64, 0xAB);
        FaultyGuard guard;
        DecodeJob job;
        job.copyBytes = bytes;
        job.src = src.data();
        job.dst = dst.data();
        job.bands = 7;
        job.guard = &FaultyGuard::run;
        job.guardContext = &guard;
        ASSERT_TRUE(pool.submit(job));
        EXPECT_TRUE(pool.wait(job));
        EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin()));
        EXPECT_EQ(std::count(dst.begin() + ptrdiff_t(bytes), dst.end(), 0xAB), 64) << "a byte past the copy";
        const uint32_t bands = guard.calls.load();
        EXPECT_EQ(bands, std::min<size_t>(7, (bytes + 4095) / 4096));

        guard.calls = 0;
        guard.faultAtCall = 1;
        ASSERT_TRUE(pool.submit(job));
        EXPECT_EQ(pool.wait(job), bands < 2);
    }
}

// A guard that holds its band until released, so a job can be kept in flight.
struct HoldingGuard {
    std::atomic<bool> release{false};
    std::atomic<uint32_t> entered{0};

    static bool run(void* context, void (*read)(void*), void* readContext)
    {
        auto& self = *static_cast<HoldingGuard*>(context);
        self.entered.fetch_add(1);
        while (!self.release.load()) {
            std::this_thread::yield();
        }
        read(readContext);
        return true;
    }
};

TEST(DecodePool, SubmitRefusesWhatItCannotTake)
{
    const V210CpuGeometry g{12, 4, 128, 512, 12, 4, 48};
    V210CpuDecoder decoder;
    ASSERT_TRUE(decoder.configure(g));
    const std::vector<uint8_t> grain = randomBytes(g.srcBytes, 1);
    std::vector<uint8_t> outs[4];

    DecodePool pool(1, 2);
    DecodeJob unconfigured;
    V210CpuDecoder blank;
    unconfigured.decoder = &blank;
    EXPECT_FALSE(pool.submit(unconfigured)) << "a decoder that was never configured";
    DecodeJob none;
    EXPECT_FALSE(pool.submit(none)) << "no decoder and nothing to copy";
    EXPECT_TRUE(pool.wait(none)) << "a job never submitted is done";

    HoldingGuard hold;
    DecodeJob jobs[4];
    for (int i = 0; i < 4; ++i) {
        DecodeJob& job = jobs[i];
        outs[i].resize(g.dstPitch * g.dstHeight);
        job.decoder = &decoder;
        job.src = grain.data();
        job.dst = outs[i].data();
        job.guard = &HoldingGuard::run;
        job.guardContext = &hold;
    }
    // The one worker takes the first job's only band (the job leaves the queue) and is held there,
    // so the next two jobs fill the queue whatever the scheduler does.
    ASSERT_TRUE(pool.submit(jobs[0]));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hold.entered.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    if (hold.entered.load() == 0) {
        hold.release = true; // lets the pool finish the job when it goes
        FAIL() << "the worker never took the first job";
    }
    ASSERT_TRUE(pool.submit(jobs[1]));
    ASSERT_TRUE(pool.submit(jobs[2]));
    EXPECT_FALSE(pool.submit(jobs[0])) << "a job still in flight";
    EXPECT_FALSE(pool.submit(jobs[3])) << "a full queue";
    EXPECT_FALSE(jobs[0].done());
    hold.release = true;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pool.wait(jobs[i])) << i;
    }
    EXPECT_TRUE(pool.submit(jobs[3])) << "room again once the queue drained";
    EXPECT_TRUE(pool.wait(jobs[3]));
    EXPECT_EQ(hold.entered.load(), 4u);
}

TEST(DecodePool, OneWorkerPerThreeCpusAndTwoFromTwoOnThenOnePerSixteenTiles)
{
    // {cpus, tiles, workers}
    const std::array<std::array<unsigned, 3>, 14> cases = {
        {{0, 16, 1}, {1, 16, 1}, {2, 16, 2}, {3, 16, 2}, {6, 16, 2}, {8, 16, 2}, {9, 16, 3}, {15, 16, 5},
         {8, 32, 2}, {8, 33, 3}, {8, 64, 4}, {6, 64, 3}, {2, 64, 2}, {15, 64, 5}}};
    for (const auto& [cpus, tiles, workers] : cases) {
        EXPECT_EQ(decodeWorkerCount(cpus, tiles), workers) << cpus << " CPUs, " << tiles << " tiles";
    }
    EXPECT_GE(allowedCpuCount(), 1u);
}

// Which threads ran bands.
struct ThreadRecordingGuard {
    std::mutex mutex;
    std::set<std::thread::id> threads;

    static bool run(void* context, void (*read)(void*), void* readContext)
    {
        auto& self = *static_cast<ThreadRecordingGuard*>(context);
        {
            std::lock_guard<std::mutex> lock(self.mutex);
            self.threads.insert(std::this_thread::get_id());
        }
        read(readContext);
        return true;
    }
};

// Workers put to sleep take no band; the jobs are still finished (by the rest, or by the waiting
// caller) and a pool with fewer active workers decodes as exactly as a full one.
TEST(DecodePool, SleepingWorkersTakeNoBandsAndTheWaiterHelps)
{
    ThreadRecordingGuard recorder;
    const V210CpuGeometry g{1280, 720, 3456, 3456u * 720, 320, 180, 320 * 4};
    std::vector<std::unique_ptr<Slot>> slots;
    for (uint32_t i = 0; i < 12; ++i) {
        auto slot = std::make_unique<Slot>();
        ASSERT_TRUE(slot->decoder.configure(g));
        slot->grains[0] = randomBytes(g.srcBytes, 100 + i);
        slot->expected[0] = referenceBytes(slot->grains[0].data(), g);
        slot->out.assign(g.dstPitch * g.dstHeight, 0);
        slot->job.decoder = &slot->decoder;
        slot->job.src = slot->grains[0].data();
        slot->job.dst = slot->out.data();
        slot->job.bands = 3;
        slot->job.guard = &ThreadRecordingGuard::run;
        slot->job.guardContext = &recorder;
        slots.push_back(std::move(slot));
    }
    DecodePool pool(4);
    for (unsigned active : {1u, 4u, 2u, 0u}) {
        SCOPED_TRACE("active " + std::to_string(active));
        pool.setActiveWorkers(active);
        EXPECT_EQ(pool.activeWorkers(), std::max(active, 1u));
        recorder.threads.clear();
        for (auto& slot : slots) {
            std::fill(slot->out.begin(), slot->out.end(), uint8_t(0));
            ASSERT_TRUE(pool.submit(slot->job));
        }
        // Waiting for the last job first: the caller runs the others' bands meanwhile.
        for (size_t i = slots.size(); i-- > 0;) {
            EXPECT_TRUE(pool.wait(slots[i]->job));
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            EXPECT_TRUE(slots[i]->job.done());
            EXPECT_EQ(slots[i]->out, slots[i]->expected[0]) << "slot " << i;
        }
        recorder.threads.erase(std::this_thread::get_id());
        EXPECT_LE(recorder.threads.size(), size_t(std::max(active, 1u))) << "bands ran on sleeping workers";
    }
    pool.setActiveWorkers(99);
    EXPECT_EQ(pool.activeWorkers(), 4u);
}

} // namespace
