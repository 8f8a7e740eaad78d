/*
 * Keeps a flat list of reference-counted handles, searched by domain on acquire and pruned on
 * release when a count reaches zero. Each successful acquire needs exactly one matching release.
 */
#include "feeds/MxlInstanceCache.h"

#if GRIDLUME_HAVE_MXL

#include <algorithm>
#include <iostream>

MxlInstanceCache& MxlInstanceCache::instance()
{
    static MxlInstanceCache cache;
    return cache;
}

MxlInstanceHandle* MxlInstanceCache::acquire(const std::string& domain, bool verbose)
{
    // No path normalisation: "/a" and "/a/" are two domains with two instances.
    for (const auto& entry : mEntries) {
        if (entry->domain == domain) {
            ++entry->refCount;
            return entry.get();
        }
    }
    mxlInstance* sdkInstance = mxlCreateInstance(domain.c_str(), nullptr);
    // MxlSdkFeed::openFlow reads errno after a null result, so nothing that could change it may
    // come between the failed call and this return.
    if (sdkInstance == nullptr) return nullptr; // the caller reports it
    if (verbose) {
        std::cerr << "MxlInstanceCache: created instance for domain: " << domain << std::endl;
    }
    auto entry = std::make_unique<MxlInstanceHandle>();
    entry->instance = sdkInstance;
    entry->domain = domain;
    entry->refCount = 1;
    mEntries.push_back(std::move(entry));
    return mEntries.back().get();
}

void MxlInstanceCache::release(MxlInstanceHandle* handle)
{
    if (handle == nullptr) return;
    if (--handle->refCount > 0) return;
    mxlDestroyInstance(handle->instance); // nothing useful to do about a failure here
    // Null marks the entry for the erase below, which frees the handle itself, so the caller's
    // pointer dangles afterwards.
    handle->instance = nullptr;
    std::erase_if(mEntries, [](const std::unique_ptr<MxlInstanceHandle>& entry) {
        return entry->instance == nullptr;
    });
}

#else // !GRIDLUME_HAVE_MXL

MxlInstanceCache& MxlInstanceCache::instance()
{
    static MxlInstanceCache cache;
    return cache;
}

MxlInstanceHandle* MxlInstanceCache::acquire(const std::string& /*domain*/, bool /*verbose*/)
{
    // Same answer as a failed creation in the SDK build, so one null check covers both.
    return nullptr;
}

void MxlInstanceCache::release(MxlInstanceHandle* /*handle*/) {}

#endif // GRIDLUME_HAVE_MXL
