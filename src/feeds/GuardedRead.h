// GuardedRead: the one way the viewer reads memory a publisher owns. A flow file can be truncated or
// holed under our mapping at any moment, and touching such a page must cost that flow, not the
// process.
#pragma once

#if GRIDLUME_HAVE_MXL

#include "mxl/mxl.h"

#include <cstddef>
#include <cstdint>

// Copies bytes from src (inside reader's mapping) to out, guarded by the library. Callable from any
// thread. MXL_STATUS_OK, or MXL_ERR_DAMAGED_FLOW when the mapping faulted during the copy (out then
// holds an unspecified part of the grain), or the library's status when it could not guard the read.
mxlStatus readGrainGuarded(mxlFlowReader* reader, const uint8_t* src, size_t bytes, uint8_t* out);

#endif // GRIDLUME_HAVE_MXL
