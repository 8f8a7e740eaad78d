// V210Pack: planar 10-bit 4:2:2 lines (what libswscale gives as AV_PIX_FMT_YUV422P10LE) packed into
// v210. Gives the same bytes as encodeV210Line (v210/V210Encode.h) for the same samples, padding
// group included, only much faster: whole groups take no per-pixel branches.
#pragma once

#include <cstdint>

namespace ingest {

// Packs one line of width pixels: y holds width samples, cb and cr (width + 1) / 2 each, all 10-bit
// in the low bits of 16-bit words. Writes ceil(width / 6) 16-byte groups at out; a group running
// past the line end repeats the last pixel. The stride padding after the last group is untouched.
void packV210Line(const uint16_t* y, const uint16_t* cb, const uint16_t* cr, uint32_t width, uint8_t* out);

} // namespace ingest
