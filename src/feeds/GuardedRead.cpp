#include "feeds/GuardedRead.h"

#if GRIDLUME_HAVE_MXL

#include <algorithm>

namespace {

struct Probe {
    const uint8_t* src;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    PictureProbe* out;
};

// A sample of the picture, not a copy: a few kilobytes however large the grain. Loads only: a fault
// leaves it by a jump, past anything that would need unwinding.
void probeLines(void* context)
{
    const Probe* probe = static_cast<const Probe*>(context);
    *probe->out = probeV210Picture(probe->src, probe->width, probe->height, probe->stride);
}

} // namespace

mxlStatus probeGrainGuarded(mxlFlowReader* reader, const uint8_t* src, size_t bytes, uint32_t width,
                            uint32_t height, uint32_t stride, PictureProbe& out)
{
    out = PictureProbe{};
    // Only lines the grain really holds are sampled, whatever height the flow claims.
    const uint64_t lines = stride == 0 ? 0 : std::min<uint64_t>(height, bytes / stride);
    if (src == nullptr || lines == 0) return MXL_STATUS_OK;
    PictureProbe result;
    Probe probe{src, width, uint32_t(lines), stride, &result};
    const mxlStatus status = mxlFlowReaderGuardedRead(reader, probeLines, &probe);
    if (status == MXL_STATUS_OK) out = result;
    return status;
}

#endif // GRIDLUME_HAVE_MXL
