// V210CpuDecoder: v210 to RGBA8 on the CPU, for devices where the GPU is the CPU. Point sampling
// gives exactly what the compute shader and convertV210ToRgba give, area averaging exactly what
// scaleV210AreaToRgba gives.
// Vectorised with Google Highway; the best SIMD target the running CPU supports is picked at run
// time, so one binary serves machines with and without AVX-512.
//
// A decoder is configured once per geometry (that builds its column tables, the only allocation)
// and then decodes any band of output rows from any thread; bands never share an output row, so a
// grain can be split across workers (an area decode keeps about 300 KB of scratch on the calling
// thread's stack). The source may be memory another process owns: the decode
// only loads and stores, so it can run inside a fault guard that unwinds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Where a grain comes from and where its picture goes.
struct V210CpuGeometry {
    uint32_t srcWidth = 0;  // pixels
    uint32_t srcHeight = 0; // lines
    uint32_t srcStride = 0; // bytes from one line to the next
    size_t srcBytes = 0;    // bytes readable at the source pointer; groups beyond them decode black
    uint32_t dstWidth = 0;
    uint32_t dstHeight = 0;
    size_t dstPitch = 0; // bytes from one output row to the next, at least dstWidth * 4
    bool bgra = false;   // each output pixel's bytes B, G, R, A (a B8G8R8A8 texel) instead of R, G, B, A
};

enum class V210CpuScaler { Point, Area };

class V210CpuDecoder {
public:
    // Prepares for a geometry; false (and nothing to decode) for a zero source size, a pitch shorter
    // than an output row or a line too long for the column tables, and for area averaging a source
    // or output side above 8192.
    bool configure(const V210CpuGeometry& geometry, V210CpuScaler scaler = V210CpuScaler::Point);
    const V210CpuGeometry& geometry() const { return m_geometry; }
    bool configured() const { return m_configured; }

    // Writes output rows [rowBegin, rowEnd) (clipped to dstHeight) from the grain at src. Only loads
    // from src, only stores to dst's rows in that range; const, so bands may run concurrently.
    void decodeRows(const uint8_t* src, uint8_t* dst, uint32_t rowBegin, uint32_t rowEnd) const;

private:
    V210CpuGeometry m_geometry;
    V210CpuScaler m_scaler = V210CpuScaler::Point;
    bool m_configured = false;
    // Per output column, padded to a whole vector by repeating the last column: the byte offset
    // within the line of the 8 bytes holding its Y', Cb and Cr, and each field's bit position.
    std::vector<int32_t> m_columns;
    size_t m_paddedWidth = 0;
    uint64_t m_lineBytesRead = 0; // bytes from a line's start to the end of its last sampled group

    // Area averaging: each output row first sums its lines down every pixel's column (all fields
    // of a vector of words at once), then weighs each output column's pixels; m_areaTable holds
    // per output column its first source pair and the weights of the m_areaPairs pairs from that
    // one on (see the .cpp). Both passes are vectorised, and so is the colour step.
    void decodeAreaRows(const uint8_t* src, uint8_t* dst, uint32_t rowBegin, uint32_t rowEnd) const;
    std::vector<uint32_t> m_areaTable;
    uint32_t m_areaPairs = 0;
};

// The Highway target the decode dispatches to on this CPU now ("AVX3", "AVX2", "SSE4", "EMU128", ...).
const char* v210CpuDecodeTargetName();
