#include "feeds/GuardedRead.h"

#if GRIDLUME_HAVE_MXL

#include <cstring>

mxlStatus readGrainGuarded(mxlFlowReader* /*reader*/, const uint8_t* src, size_t bytes, uint8_t* out)
{
    std::memcpy(out, src, bytes);
    return MXL_STATUS_OK;
}

#endif // GRIDLUME_HAVE_MXL
