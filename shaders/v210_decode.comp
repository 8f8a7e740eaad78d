#version 450
// v210 (10-bit 4:2:2 Y'CbCr, BT.709 video range) to RGBA8, point-sampled to the output size, one
// invocation per output pixel. Only integer arithmetic up to the final store, so every pixel equals
// the CPU reference conversion (convertV210ToRgba) bit for bit: the store writes an exact byte / 255,
// which the UNORM conversion turns back into the same byte.
//
// Software Vulkan (lavapipe) turns every storage-buffer load into a loop over the lanes, and runs
// both sides of every branch, so the cost of this shader is the number of load instructions in it:
// each invocation reads only the two words its pixel pair needs (three where a stride that is not a
// multiple of four puts the group off word boundaries) and stores once.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

// The grain's bytes, read as little-endian 32-bit words.
layout(set = 0, binding = 0, std430) readonly buffer V210Source {
    uint words[];
} src;

layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dstImage;

layout(push_constant) uniform Geometry {
    uint srcWidth;
    uint srcHeight;
    uint srcStrideBytes;
    uint dstWidth;
    uint dstHeight;
} geo;

// The 32 bits that start `shift` bits into word `low`; `high` is the word after it.
uint stitch(uint low, uint high, uint shift) {
    return shift == 0u ? low : (low >> shift) | (high << (32u - shift));
}

void main() {
    const uvec2 dst = gl_GlobalInvocationID.xy;
    if (dst.x >= geo.dstWidth || dst.y >= geo.dstHeight) {
        return;
    }
    // A push-constant size larger than the bound image must not turn into stores past its edge.
    const ivec2 imageExtent = imageSize(dstImage);
    if (dst.x >= uint(imageExtent.x) || dst.y >= uint(imageExtent.y)) {
        return;
    }

    const uint sy = dst.y * geo.srcHeight / geo.dstHeight;
    const uint sx = dst.x * geo.srcWidth / geo.dstWidth;
    const uint groupIndex = sx / 6u;
    const uint position = sx % 6u;
    // Pixels 2k and 2k+1 of a group share one Cb/Cr pair, and all they need lies in group words k and k+1.
    const uint pair = position >> 1;

    const uint groupByte = sy * geo.srcStrideBytes + groupIndex * 16u;
    const uint first = groupByte >> 2;
    const uint shift = (groupByte & 3u) * 8u;
    const uint last = first + (shift == 0u ? 3u : 4u);

    // A geometry that does not fit the buffer shows black instead of reading beyond it.
    vec4 colour = vec4(0.0, 0.0, 0.0, 1.0);
    if (last >= first && last < uint(src.words.length())) {
        const uint at = first + pair;
        const uint a = src.words[at];
        const uint b = src.words[at + 1u];
        // Word-aligned groups need no third word; reading the second again keeps the load unconditional.
        const uint c = src.words[shift == 0u ? at + 1u : at + 2u];
        const uint lo = stitch(a, b, shift);
        const uint hi = stitch(b, c, shift);

        const bool odd = (position & 1u) != 0u;
        uint luma;
        uint cb;
        uint cr;
        if (pair == 0u) {
            cb = lo;
            luma = odd ? hi : lo >> 10;
            cr = lo >> 20;
        } else if (pair == 1u) {
            cb = lo >> 10;
            luma = odd ? hi >> 10 : lo >> 20;
            cr = hi;
        } else {
            cb = lo >> 20;
            luma = odd ? hi >> 20 : hi;
            cr = hi >> 10;
        }

        // Signed arithmetic shifts: codes below the offsets round towards minus infinity.
        const int yp = (int(luma & 0x3FFu) - 64) >> 2;
        const int cbp = (int(cb & 0x3FFu) - 512) >> 2;
        const int crp = (int(cr & 0x3FFu) - 512) >> 2;
        const int r = clamp((298 * yp + 459 * crp + 128) >> 8, 0, 255);
        const int g = clamp((298 * yp - 137 * crp - 55 * cbp + 128) >> 8, 0, 255);
        const int bl = clamp((298 * yp + 541 * cbp + 128) >> 8, 0, 255);
        colour = vec4(float(r), float(g), float(bl), 255.0) / 255.0;
    }
    imageStore(dstImage, ivec2(dst), colour);
}
