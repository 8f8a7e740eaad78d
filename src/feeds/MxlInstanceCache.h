// MxlInstanceCache: the process-wide registry of MXL SDK instances, one per domain path, shared by
// every flow feed of that domain and destroyed with its last user. Single-threaded apart from the
// first-call construction. Without the SDK the cache is inert: acquire always yields null.
#pragma once

#include <string>

#ifndef GRIDLUME_HAVE_MXL
#error "GRIDLUME_HAVE_MXL must be set by the build (gridlume_feeds defines it)"
#endif

#if GRIDLUME_HAVE_MXL

// The SDK form is built on the mxl/ library and lands together with it.
#error "MxlInstanceCache: the MXL SDK form is not written yet; build with GRIDLUME_HAVE_MXL=0"

#else // !GRIDLUME_HAVE_MXL

// Never created in this build; callers only ever hold null.
struct MxlInstanceHandle;

class MxlInstanceCache {
public:
    static MxlInstanceCache& instance();

    // Always null: there is no SDK to create an instance with. Prints nothing.
    MxlInstanceHandle* acquire(const std::string& domain, bool verbose);
    // Nothing to give back.
    void release(MxlInstanceHandle* handle);

    MxlInstanceCache(const MxlInstanceCache&) = delete;
    MxlInstanceCache& operator=(const MxlInstanceCache&) = delete;

private:
    MxlInstanceCache() = default;
};

#endif // GRIDLUME_HAVE_MXL
