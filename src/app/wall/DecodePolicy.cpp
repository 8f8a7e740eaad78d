#include "app/wall/DecodePolicy.h"

#include "v210/ScalePolicy.h"

#include <algorithm>

namespace {

// Grain copies are split into about this many bytes a band, so a few workers share a 1080p grain.
constexpr size_t CopyBandBytes = size_t{2} << 20;

} // namespace

DecodePath decodePathFor(const DecodeSettings& settings) {
    if (settings.cpu) {
        return DecodePath::Cpu;
    }
    return settings.hostImport ? DecodePath::GpuImport : DecodePath::GpuCopy;
}

DecodePolicy resolveDecodePolicy(const DecodeSettings& settings, const V210Geometry& geometry, PixelSize size) {
    DecodePolicy policy;
    policy.path = decodePathFor(settings);
    policy.scaler = scalerForSize(settings.scaler, geometry.width, geometry.height, size.width, size.height);
    const unsigned workers = std::max(settings.workers, 1u);
    if (policy.onCpu()) {
        policy.bands = std::max(1u, std::min(workers, size.height));
    } else {
        const size_t grainBytes = size_t(geometry.stride) * geometry.height;
        policy.bands = uint32_t(std::clamp<size_t>(grainBytes / CopyBandBytes, 1, workers));
    }
    return policy;
}
