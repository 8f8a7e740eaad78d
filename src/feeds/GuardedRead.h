// GuardedRead: the feed's own look at a grain where its publisher wrote it, under the library's
// guard like every other read of publisher memory (the slots read through IVideoFeed::readGrain). A
// flow file can be truncated or holed under our mapping at any moment, and touching such a page must
// cost that flow, not the process.
#pragma once

#if GRIDLUME_HAVE_MXL

#include "mxl/mxl.h"
#include "v210/PictureProbe.h"

#include <cstddef>
#include <cstdint>

// probeV210Picture over the whole lines of a grain of bytes bytes at src (inside reader's mapping),
// guarded by the library. MXL_STATUS_OK, or MXL_ERR_DAMAGED_FLOW when the mapping faulted during the
// read, or the library's status when it could not guard it; the probe stays invalid when the read
// did not complete or no line fits.
mxlStatus probeGrainGuarded(mxlFlowReader* reader, const uint8_t* src, size_t bytes, uint32_t width,
                            uint32_t height, uint32_t stride, PictureProbe& out);

#endif // GRIDLUME_HAVE_MXL
