// GrainBudget: one process-wide allowance for the grain-sized buffers of every live flow together,
// so a set of huge flows is refused on the tile instead of allocating until the machine swaps.
// Flow feeds reserve when a flow opens and give the bytes back when it closes. Used from the loop
// thread only, like the feeds themselves.
#pragma once

#include <cstdint>

class GrainBudget {
public:
    static GrainBudget& instance();

    // bytes 0 restores the default (a quarter of physical memory).
    void setLimit(uint64_t bytes);
    uint64_t limit() const { return mLimit; }
    uint64_t reserved() const { return mReserved; }
    // True and counted when bytes fit beside what is already reserved; false changes nothing.
    bool reserve(uint64_t bytes);
    // Gives back bytes taken by an earlier reserve.
    void release(uint64_t bytes);

    GrainBudget(const GrainBudget&) = delete;
    GrainBudget& operator=(const GrainBudget&) = delete;

private:
    GrainBudget();

    uint64_t mLimit = 0;
    uint64_t mReserved = 0;
};

// A quarter of the machine's physical memory (1 GiB when the system cannot say).
uint64_t defaultGrainBudget();
