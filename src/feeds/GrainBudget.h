// GrainBudget: one process-wide allowance for the memory every live flow costs the viewer beyond
// its ring, so a set of huge flows is refused on the tile instead of allocating until the machine
// swaps. Flow feeds reserve slotMemory when a flow opens and give it back when it closes. Used
// from the loop thread only, like the feeds themselves.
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
    // How many grain-sized buffers a slot holds for its flow beside its two decoded images: two on
    // the GPU path (its decode inputs), none on the CPU path, which decodes the grain where its
    // publisher wrote it. Set once the decode path is chosen, before any flow opens; until then two,
    // the larger, for a feed whose path nobody knows.
    void setSlotGrainBuffers(uint32_t count) { mSlotGrainBuffers = count; }
    // slotGrainMemory for the decode path set.
    uint64_t slotMemory(uint32_t width, uint32_t height, uint32_t stride) const;
    // Gives back bytes taken by an earlier reserve.
    void release(uint64_t bytes);

    GrainBudget(const GrainBudget&) = delete;
    GrainBudget& operator=(const GrainBudget&) = delete;

private:
    GrainBudget();

    uint64_t mLimit = 0;
    uint64_t mReserved = 0;
    uint32_t mSlotGrainBuffers = 2;
};

// A quarter of the machine's physical memory (1 GiB when the system cannot say).
uint64_t defaultGrainBudget();

// What a slot holds for a flow of width x height pixels in lines of stride bytes: two decoded RGBA
// images and grainBuffers buffers of one grain. The feed opening the flow does not know the size the
// tile decodes to (it follows the window, the grid and full-screen), so each image counts at the
// source's own size, which a decoded tile picture never exceeds.
uint64_t slotGrainMemory(uint32_t width, uint32_t height, uint32_t stride, uint32_t grainBuffers);
