#version 450
// v210 (10-bit 4:2:2 Y'CbCr, BT.709 video range) to RGBA8, point-sampled to the output size, one
// invocation per output pixel. Only integer arithmetic up to the final store, so every pixel equals
// the CPU reference conversion (convertV210ToRgba) bit for bit: the store writes an exact byte / 255,
// which the UNORM conversion turns back into the same byte.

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

// Word n of a group starting at word `first`, `shift` bits into it. A stride that is not a multiple
// of four puts groups off word boundaries; then each word straddles two buffer words.
uint groupWord(uint first, uint shift, uint n) {
    if (shift == 0u) {
        return src.words[first + n];
    }
    return (src.words[first + n] >> shift) | (src.words[first + n + 1u] << (32u - shift));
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

    const uint groupByte = sy * geo.srcStrideBytes + groupIndex * 16u;
    const uint first = groupByte >> 2;
    const uint shift = (groupByte & 3u) * 8u;
    const uint last = first + (shift == 0u ? 3u : 4u);
    // A geometry that does not fit the buffer shows black instead of reading beyond it.
    if (last < first || last >= uint(src.words.length())) {
        imageStore(dstImage, ivec2(dst), vec4(0.0, 0.0, 0.0, 1.0));
        return;
    }

    const uint w0 = groupWord(first, shift, 0u);
    const uint w1 = groupWord(first, shift, 1u);
    const uint w2 = groupWord(first, shift, 2u);
    const uint w3 = groupWord(first, shift, 3u);

    const uint lumas[6] = uint[6]((w0 >> 10) & 0x3FFu, w1 & 0x3FFu, (w1 >> 20) & 0x3FFu,
                                  (w2 >> 10) & 0x3FFu, w3 & 0x3FFu, (w3 >> 20) & 0x3FFu);
    uint cb;
    uint cr;
    if (position < 2u) {
        cb = w0 & 0x3FFu;
        cr = (w0 >> 20) & 0x3FFu;
    } else if (position < 4u) {
        cb = (w1 >> 10) & 0x3FFu;
        cr = w2 & 0x3FFu;
    } else {
        cb = (w2 >> 20) & 0x3FFu;
        cr = (w3 >> 10) & 0x3FFu;
    }

    // Signed arithmetic shifts: codes below the offsets round towards minus infinity.
    const int yp = (int(lumas[position]) - 64) >> 2;
    const int cbp = (int(cb) - 512) >> 2;
    const int crp = (int(cr) - 512) >> 2;
    const int r = clamp((298 * yp + 459 * crp + 128) >> 8, 0, 255);
    const int g = clamp((298 * yp - 137 * crp - 55 * cbp + 128) >> 8, 0, 255);
    const int b = clamp((298 * yp + 541 * cbp + 128) >> 8, 0, 255);

    imageStore(dstImage, ivec2(dst), vec4(float(r), float(g), float(b), 255.0) / 255.0);
}
