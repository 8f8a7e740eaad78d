#include "feeds/MxlInstanceCache.h"

#if GRIDLUME_HAVE_MXL

#error "MxlInstanceCache: the MXL SDK form is not written yet; build with GRIDLUME_HAVE_MXL=0"

#else // !GRIDLUME_HAVE_MXL

MxlInstanceCache& MxlInstanceCache::instance()
{
    static MxlInstanceCache cache;
    return cache;
}

MxlInstanceHandle* MxlInstanceCache::acquire(const std::string& /*domain*/, bool /*verbose*/)
{
    return nullptr;
}

void MxlInstanceCache::release(MxlInstanceHandle* /*handle*/) {}

#endif // GRIDLUME_HAVE_MXL
