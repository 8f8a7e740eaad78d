// MxlSdkFeed: a live MXL video flow, handed on as raw v210 grains for the GPU to decode. Without the
// MXL SDK it keeps its constructor and interface but shows a fixed grey checkerboard and reports
// Error, so a configured flow slot visibly says that this build cannot read flows.
#pragma once

#include "feeds/IVideoFeed.h"

#include <cstdint>
#include <string>

#ifndef GRIDLUME_HAVE_MXL
#error "GRIDLUME_HAVE_MXL must be set by the build (gridlume_feeds defines it)"
#endif

#if GRIDLUME_HAVE_MXL

// The SDK form is built on the mxl/ library and lands together with it.
#error "MxlSdkFeed: the MXL SDK form is not written yet; build with GRIDLUME_HAVE_MXL=0"

#else // !GRIDLUME_HAVE_MXL

class MxlSdkFeed : public IVideoFeed {
public:
    // Prints nothing and does not touch the instance cache in this build.
    MxlSdkFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
               uint32_t outputHeight, bool verbose);
    ~MxlSdkFeed() override = default;

    // Refills the disabled card on every call.
    const VideoFrame& getFrame(uint32_t frameCounter) override;
    FeedRuntimeStatus status() const override { return FeedRuntimeStatus::Error; }
    std::string displayName() const override { return "MXL SDK DISABLED"; }
    std::string sourceInfo() const override { return {}; }
    uint64_t frameVersion() const override { return 0; }
    bool hasGrainIndex() const override { return false; }
    uint64_t grainIndex() const override { return 0; }
    bool hasFrameRate() const override { return false; }
    double frameRate() const override { return 0.0; }
    float srcAspectRatio() const override { return 16.0f / 9.0f; }
    bool hasV210() const override { return false; }
    const uint8_t* v210Data() const override { return nullptr; }
    uint32_t v210Width() const override { return 0; }
    uint32_t v210Height() const override { return 0; }
    uint32_t v210Stride() const override { return 0; }

private:
    bool openFlow() { return false; }
    void closeFlow() {}

    std::string mDomain;
    std::string mFlowId;
    std::string mFlowName;
    VideoFrame mFrame;
};

#endif // GRIDLUME_HAVE_MXL
