// ScalePolicy: which scaler a v210 decode actually runs for the sizes it decodes between. Shared by
// the CPU and GPU decoders and by whoever chooses a slot's decode, so the three agree.
#pragma once

#include <cstdint>

// The scaler a decode from srcWidth x srcHeight to dstWidth x dstHeight runs when asked for
// requested: at the source's own size every output pixel's area is its one source pixel, so area
// averaging gives exactly what point sampling does, at a fraction of the cost. Scaler is either
// decoder's enum (V210Scaler, V210CpuScaler); both name Point.
template <typename Scaler>
constexpr Scaler scalerForSize(Scaler requested, uint32_t srcWidth, uint32_t srcHeight, uint32_t dstWidth,
                               uint32_t dstHeight) {
    return srcWidth == dstWidth && srcHeight == dstHeight ? Scaler::Point : requested;
}
