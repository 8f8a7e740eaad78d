#include "feeds/GuardedRead.h"

#if GRIDLUME_HAVE_MXL

#include <cstring>

namespace {

struct Copy {
    const uint8_t* src;
    size_t bytes;
    uint8_t* out;
};

// Loads and stores only: a fault leaves it by a jump, past anything that would need unwinding.
void copyBytes(void* context)
{
    const Copy* copy = static_cast<const Copy*>(context);
    std::memcpy(copy->out, copy->src, copy->bytes);
}

} // namespace

mxlStatus readGrainGuarded(mxlFlowReader* reader, const uint8_t* src, size_t bytes, uint8_t* out)
{
    Copy copy{src, bytes, out};
    return mxlFlowReaderGuardedRead(reader, copyBytes, &copy);
}

#endif // GRIDLUME_HAVE_MXL
