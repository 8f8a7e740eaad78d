#version 450
// v210 (10-bit 4:2:2 Y'CbCr, BT.709 video range) to RGBA8 at the output size, one invocation per
// output pixel, in one of two modes chosen by a specialisation constant: point sampling
// (convertV210ToRgba) or area averaging (scaleV210AreaToRgba). Exact integer results up to the
// final store (a float estimate only seeds divisions that are then corrected), so every pixel
// equals the CPU reference bit for bit: the store writes an exact byte / 255, which the UNORM
// conversion turns back into the same byte.
//
// Software Vulkan (lavapipe) turns every storage-buffer load into a loop over the lanes, and runs
// both sides of every branch, so the cost of this shader is the number of load instructions in it:
// a point-sampling invocation reads only the two words its pixel pair needs (three where a stride
// that is not a multiple of four puts the group off word boundaries) and stores once; an
// area-averaging invocation reads the four words of each group its footprint touches, on each line.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

// False: point sampling. True: area averaging.
layout(constant_id = 0) const bool AreaAverage = false;
// Area averaging only: true when the stride is a multiple of 16 bytes, so every group can be read as
// one 128-bit load; otherwise groups may start anywhere and each word is stitched from two (a
// constant rather than a branch, because lavapipe would pay for both ways).
layout(constant_id = 1) const bool AlignedGroups = false;

// The grain's bytes, read as little-endian 32-bit words.
layout(set = 0, binding = 0, std430) readonly buffer V210Source {
    uint words[];
} src;

// The same bytes as whole v210 groups, for pictures whose groups all start on 16-byte boundaries.
layout(set = 0, binding = 0, std430) readonly buffer V210Groups {
    uvec4 groups[];
} srcGroups;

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

// The reference colour step (yCbCr10ToRgba) on 10-bit codes, as the normalised value to store.
vec4 rgbaFromCodes(uint luma, uint cb, uint cr) {
    // Signed arithmetic shifts: codes below the offsets round towards minus infinity.
    const int yp = (int(luma & 0x3FFu) - 64) >> 2;
    const int cbp = (int(cb & 0x3FFu) - 512) >> 2;
    const int crp = (int(cr & 0x3FFu) - 512) >> 2;
    const int r = clamp((298 * yp + 459 * crp + 128) >> 8, 0, 255);
    const int g = clamp((298 * yp - 137 * crp - 55 * cbp + 128) >> 8, 0, 255);
    const int b = clamp((298 * yp + 541 * cbp + 128) >> 8, 0, 255);
    return vec4(float(r), float(g), float(b), 255.0) / 255.0;
}

bool insideImage(uvec2 dst) {
    // A push-constant size larger than the bound image must not turn into stores past its edge.
    const ivec2 imageExtent = imageSize(dstImage);
    return dst.x < geo.dstWidth && dst.y < geo.dstHeight && dst.x < uint(imageExtent.x) &&
           dst.y < uint(imageExtent.y);
}

void pointSample() {
    const uvec2 dst = gl_GlobalInvocationID.xy;
    if (!insideImage(dst)) {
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

        colour = rgbaFromCodes(luma, cb, cr);
    }
    imageStore(dstImage, ivec2(dst), colour);
}

// Area averaging. Each invocation filters its own footprint group by group, down the lines first:
// for each group of the footprint's columns it sums the twelve fields of the group's four words
// over the footprint's lines, each line weighted by its overlap, rounds every sum to a column value
// with 8 fraction bits, and adds the column values weighted by their pixels' overlap; the total is
// divided once at the end. Those are the reference's weights and roundings, in 32-bit unsigned
// arithmetic, with one division per field of a group rather than per pixel and line. Groups are
// read straight from the buffer: on lavapipe a shared-memory read costs as much as a buffer read,
// and staging a work group's source rectangle there, with its barriers, measured slower than
// reading the few groups a neighbour also reads twice.

// n / d for each n < 2^31 and quotients below 2^19, without an integer division (which lavapipe
// does lane by lane). Scaling the reciprocal by 1 - 2^-20 outweighs the float errors together
// (under 2^-21 relative: the reciprocal's 2.5 ulp and three roundings), so the estimate lies below
// the quotient by less than one: it is the quotient or one less, and one step corrects it.
uvec4 divide(uvec4 n, uint d, float reciprocal) {
    uvec4 q = uvec4(vec4(n) * (reciprocal * (1.0 - 1.0 / 1048576.0)));
    q += uvec4(greaterThanEqual(n - q * d, uvec4(d)));
    return q;
}

uint divide(uint n, uint d, float reciprocal) {
    return divide(uvec4(n), d, reciprocal).x;
}

// Bytes of the buffer from the start of source line `line` on (0 past the end), and the line's
// first byte.
uint lineRoom(uint line, out uint lineByte) {
    uint high;
    umulExtended(line, geo.srcStrideBytes, high, lineByte);
    const uint limit = uint(src.words.length()) * 4u;
    return high != 0u || lineByte > limit ? 0u : limit - lineByte;
}

// The four words of group g of the line at lineByte; a group that is not wholly inside the buffer
// (room bytes from the line start) reads as black: Y' 64, Cb and Cr 512.
uvec4 sourceGroup(uint lineByte, uint room, uint g) {
    if (room < 16u || room - 16u < g * 16u) {
        const uint even = 512u | (64u << 10) | (512u << 20);
        const uint odd = 64u | (512u << 10) | (64u << 20);
        return uvec4(even, odd, even, odd);
    }
    const uint byteAt = lineByte + g * 16u;
    if (AlignedGroups) {
        return srcGroups.groups[byteAt >> 4];
    }
    // The group's last word lies inside the buffer, so the one after its first four words exists
    // whenever the group is off word boundaries; word-aligned groups read their last word twice.
    const uint at = byteAt >> 2;
    const uint shift = (byteAt & 3u) * 8u;
    const uint w0 = src.words[at];
    const uint w1 = src.words[at + 1u];
    const uint w2 = src.words[at + 2u];
    const uint w3 = src.words[at + 3u];
    const uint w4 = src.words[shift == 0u ? at + 3u : at + 4u];
    return uvec4(stitch(w0, w1, shift), stitch(w1, w2, shift), stitch(w2, w3, shift), stitch(w3, w4, shift));
}

// Adds group g's column values to sum (Y', Cb, Cr), each pixel's weighted by its overlap with the
// column footprint [footLo, footHi) in units of 1 / dstWidth pixel (the reference's areaWeight); a
// pair's chroma counts with both of its pixels' weights. low, middle and high hold the values of
// the fields at bits 0, 10 and 20 of the group's four words.
void addGroup(inout uvec3 sum, uvec4 low, uvec4 middle, uvec4 high, uint g, uint footLo, uint footHi) {
    const uint dw = geo.dstWidth;
    const uint edge = 6u * g * dw;
    const uint b0 = clamp(edge, footLo, footHi);
    const uint b1 = clamp(edge + dw, footLo, footHi);
    const uint b2 = clamp(edge + 2u * dw, footLo, footHi);
    const uint b3 = clamp(edge + 3u * dw, footLo, footHi);
    const uint b4 = clamp(edge + 4u * dw, footLo, footHi);
    const uint b5 = clamp(edge + 5u * dw, footLo, footHi);
    const uint b6 = clamp(edge + 6u * dw, footLo, footHi);
    const uint a0 = b1 - b0;
    const uint a1 = b2 - b1;
    const uint a2 = b3 - b2;
    const uint a3 = b4 - b3;
    const uint a4 = b5 - b4;
    const uint a5 = b6 - b5;
    // Y'0 Y'1 Y'2 Y'3 Y'4 Y'5, Cb0 Cb1 Cb2 and Cr0 Cr1 Cr2 sit in words 0 1 1 2 3 3, 0 1 2 and 0 2 3.
    sum.x += a0 * middle.x + a1 * low.y + a2 * high.y + a3 * middle.z + a4 * low.w + a5 * high.w;
    sum.y += (a0 + a1) * low.x + (a2 + a3) * middle.y + (a4 + a5) * high.z;
    sum.z += (a0 + a1) * high.x + (a2 + a3) * low.z + (a4 + a5) * middle.w;
}

void areaAverage() {
    const uvec2 dst = gl_GlobalInvocationID.xy;
    const uint sw = geo.srcWidth;
    const uint sh = geo.srcHeight;
    const uint dw = geo.dstWidth;
    const uint dh = geo.dstHeight;
    if (!insideImage(dst)) {
        return;
    }
    // Beyond 8192 in any axis the sums would leave 31 bits and an overflowed footprint could run for
    // billions of steps; such a geometry (it comes from another process's flow) shows black.
    if (sw == 0u || sh == 0u || max(max(sw, sh), max(dw, dh)) > 8192u) {
        imageStore(dstImage, ivec2(dst), vec4(0.0, 0.0, 0.0, 1.0));
        return;
    }
    const float perDw = 1.0 / float(dw);
    const float perDh = 1.0 / float(dh);
    const float perSh = 1.0 / float(sh);
    const uint roundUp = sh / 2u;
    // The footprint: source interval [footLo, footHi) across and [footTop, footBottom) down, in
    // 1 / dw and 1 / dh pixels, where source pixel i covers [i * dw, (i + 1) * dw) and line j
    // [j * dh, (j + 1) * dh); a pixel's or line's weight is its overlap with the footprint.
    const uint footLo = dst.x * sw;
    const uint footHi = footLo + sw;
    const uint footTop = dst.y * sh;
    const uint footBottom = footTop + sh;
    const uint leftGroup = divide(footLo, dw, perDw) / 6u;
    const uint rightGroup = divide(footHi - 1u, dw, perDw) / 6u;
    const uint top = divide(footTop, dh, perDh);
    const uint bottom = divide(footBottom - 1u, dh, perDh);
    uint firstByte;
    const uint firstRoom = lineRoom(top, firstByte);

    // The line weights add up to sh, so a field's sum stays below 1023 * 8192 and its dividend,
    // 256 times that plus sh / 2, below 2^31; the column weights add up to sw, so the total stays
    // below 1023 * 256 * 8192 + sw * 128 < 2^31 as well.
    uvec3 sum = uvec3(0u);
    for (uint g = leftGroup; g <= rightGroup; ++g) {
        uvec4 low = uvec4(0u);
        uvec4 middle = uvec4(0u);
        uvec4 high = uvec4(0u);
        uint lineByte = firstByte;
        uint room = firstRoom;
        uint lineTop = top * dh;
        for (uint sy = top; sy <= bottom; ++sy) {
            const uvec4 w = sourceGroup(lineByte, room, g);
            const uint wy = min(lineTop + dh, footBottom) - max(lineTop, footTop);
            low += wy * (w & 0x3FFu);
            middle += wy * ((w >> 10) & 0x3FFu);
            high += wy * ((w >> 20) & 0x3FFu);
            // Once room is 0 nothing is read, so lineByte may then wrap.
            lineByte += geo.srcStrideBytes;
            room -= min(room, geo.srcStrideBytes);
            lineTop += dh;
        }
        addGroup(sum, divide(low * 256u + roundUp, sh, perSh), divide(middle * 256u + roundUp, sh, perSh),
                 divide(high * 256u + roundUp, sh, perSh), g, footLo, footHi);
    }

    const uint d = sw * 256u;
    const uvec3 codes = divide(uvec4(sum + d / 2u, 0u), d, 1.0 / float(d)).xyz;
    imageStore(dstImage, ivec2(dst), rgbaFromCodes(codes.x, codes.y, codes.z));
}

void main() {
    if (AreaAverage) {
        areaAverage();
    } else {
        pointSample();
    }
}
