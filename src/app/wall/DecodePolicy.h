// DecodePolicy: how a live slot decodes, decided once when its decode is set up for a geometry and
// a size, from what the wall was started with: the path (on the CPU, or on the GPU from a copy of
// each grain or from the grain read in place in the feed's ring), the scaler the decode runs with,
// and how many bands the pool splits each grain's job into. A pure function, so the rules are
// unit-tested; the slot only carries the answer out.
#pragma once

#include "app/wall/UploadSchedule.h"
#include "gpu/TileLayout.h"
#include "v210/V210ComputeDecoder.h"
#include "v210/V210CpuDecoder.h"

#include <cstdint>

enum class DecodePath : uint8_t {
    Cpu,       // the pool decodes each grain into a mapped image
    GpuCopy,   // the pool copies each grain into the compute decode's input
    GpuImport, // the compute decode reads the grain in the feed's ring, imported; a grain the
               // import cannot reach (a ring the device refuses, a misaligned slot) is copied
};

// What the wall was started with, the same for every slot.
struct DecodeSettings {
    bool cpu = false;        // a CPU decode pool is given
    bool hostImport = false; // the device imports host memory and importing is wanted
    V210Scaler scaler = V210Scaler::Point;
    unsigned workers = 1; // the pool's threads
};

struct DecodePolicy {
    DecodePath path = DecodePath::GpuCopy;
    V210Scaler scaler = V210Scaler::Point; // the configured one, or point where the size is the source's
    uint32_t bands = 1;                    // of each grain's pool job

    bool onCpu() const { return path == DecodePath::Cpu; }
    V210CpuScaler cpuScaler() const { return scaler == V210Scaler::Area ? V210CpuScaler::Area : V210CpuScaler::Point; }
    bool operator==(const DecodePolicy&) const = default;
};

// The path alone, which does not depend on the geometry.
DecodePath decodePathFor(const DecodeSettings& settings);
// The policy for a source of geometry decoded to size (both non-zero).
DecodePolicy resolveDecodePolicy(const DecodeSettings& settings, const V210Geometry& geometry, PixelSize size);
