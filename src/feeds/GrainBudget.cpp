/*
 * Admits flows by plain arithmetic on two counters, the limit and the bytes reserved; no memory is
 * allocated here, so callers must release what they reserved.
 */
#include "feeds/GrainBudget.h"

#include <algorithm>

#include <unistd.h>

uint64_t defaultGrainBudget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return uint64_t(1) << 30;
    return uint64_t(pages) * uint64_t(pageSize) / 4;
}

GrainBudget& GrainBudget::instance()
{
    static GrainBudget budget;
    return budget;
}

GrainBudget::GrainBudget() : mLimit(defaultGrainBudget()) {}

void GrainBudget::setLimit(uint64_t bytes)
{
    mLimit = bytes != 0 ? bytes : defaultGrainBudget();
}

bool GrainBudget::reserve(uint64_t bytes)
{
    // Testing bytes against the limit first keeps the subtraction from wrapping, as adding to
    // mReserved could.
    if (bytes > mLimit || mReserved > mLimit - bytes) return false;
    mReserved += bytes;
    return true;
}

void GrainBudget::release(uint64_t bytes)
{
    // Clamped at zero, since an unsigned wrap would refuse later flows.
    mReserved = bytes < mReserved ? mReserved - bytes : 0;
}

uint64_t GrainBudget::slotMemory(uint32_t width, uint32_t height, uint32_t stride) const
{
    return slotGrainMemory(width, height, stride, mSlotGrainBuffers);
}

uint64_t slotGrainMemory(uint32_t width, uint32_t height, uint32_t stride, uint32_t grainBuffers)
{
    // Widened before multiplying; 1920x1080 at stride 5120 with two buffers gives 27,648,000
    // bytes.
    const uint64_t image = uint64_t(width) * height * 4;
    const uint64_t grain = uint64_t(stride) * height;
    return 2 * image + uint64_t(grainBuffers) * grain;
}
