// MxlInstanceCache: the process-wide registry of MXL SDK instances, one per domain path, shared by
// every flow feed of that domain and destroyed with its last user. Single-threaded apart from the
// first-call construction. Without the SDK the cache is inert: acquire always yields null.
#pragma once

#include <string>

#ifndef GRIDLUME_HAVE_MXL
#error "GRIDLUME_HAVE_MXL must be set by the build (gridlume_feeds defines it)"
#endif

#if GRIDLUME_HAVE_MXL

#include "mxl/mxl.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One shared SDK instance. Users read only `instance`.
struct MxlInstanceHandle {
    mxlInstance* instance = nullptr; // null once destroyed
    std::string domain;              // lookup key, compared byte for byte
    int32_t refCount = 0;            // acquisitions not yet released
};

class MxlInstanceCache {
public:
    static MxlInstanceCache& instance();

    // The handle for domain, creating its SDK instance on first demand; null when the SDK refuses
    // (nothing is cached then, so the next call tries again). verbose only adds the creation line.
    MxlInstanceHandle* acquire(const std::string& domain, bool verbose);
    // Gives one acquisition back; the last one destroys the SDK instance and the handle. Null is
    // ignored.
    void release(MxlInstanceHandle* handle);

    // Domains currently cached (for diagnostics and tests).
    size_t entryCount() const { return mEntries.size(); }

    MxlInstanceCache(const MxlInstanceCache&) = delete;
    MxlInstanceCache& operator=(const MxlInstanceCache&) = delete;

private:
    MxlInstanceCache() = default;

    // Individually allocated, so a handle survives other domains coming and going. At exit only
    // these records are freed: SDK instances are destroyed solely by their last release.
    std::vector<std::unique_ptr<MxlInstanceHandle>> mEntries;
};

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
