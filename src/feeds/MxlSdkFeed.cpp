#include "feeds/MxlSdkFeed.h"

#if GRIDLUME_HAVE_MXL

#error "MxlSdkFeed: the MXL SDK form is not written yet; build with GRIDLUME_HAVE_MXL=0"

#else // !GRIDLUME_HAVE_MXL

namespace {

constexpr RgbColor DisabledLight{80, 80, 80};
constexpr RgbColor DisabledDark{40, 40, 40};

} // namespace

MxlSdkFeed::MxlSdkFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                       uint32_t outputHeight, bool /*verbose*/)
    : mDomain(domain), mFlowId(flowId)
{
    mFrame.width = outputWidth;
    mFrame.height = outputHeight;
    mFrame.pixels.assign(size_t(outputWidth) * outputHeight, 0u);
}

const VideoFrame& MxlSdkFeed::getFrame(uint32_t /*frameCounter*/)
{
    const uint32_t light = packRgba8(DisabledLight);
    const uint32_t dark = packRgba8(DisabledDark);
    for (uint32_t y = 0; y < mFrame.height; ++y) {
        for (uint32_t x = 0; x < mFrame.width; ++x) {
            mFrame.pixels[size_t(y) * mFrame.width + x] = (x + y) % 2 == 0 ? light : dark;
        }
    }
    return mFrame;
}

#endif // GRIDLUME_HAVE_MXL
