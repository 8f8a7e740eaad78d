#version 450
// v210 (10-bit 4:2:2 Y'CbCr, BT.709 video range) to RGBA8 at the output size, one invocation per
// output pixel, in one of two modes chosen by a specialisation constant: point sampling
// (convertV210ToRgba) or area averaging (scaleV210AreaToRgba). Only integer arithmetic up to the
// final store, so every pixel equals the CPU reference bit for bit: the store writes an exact
// byte / 255, which the UNORM conversion turns back into the same byte.
//
// Software Vulkan (lavapipe) turns every storage-buffer load into a loop over the lanes, and runs
// both sides of every branch, so the cost of this shader is the number of load instructions in it:
// a point-sampling invocation reads only the two words its pixel pair needs (three where a stride
// that is not a multiple of four puts the group off word boundaries) and stores once; the area mode
// loads each source word of its work group's footprint once into shared memory.

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

// False: point sampling. True: area averaging.
layout(constant_id = 0) const bool AreaAverage = false;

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

// Area averaging. A work group's 16 x 16 outputs cover one source rectangle, whose lines are
// loaded into shared memory in chunks as wide as the rectangle, each source word once. Every
// invocation then filters its own footprint group by group: the row pass sums a line's weighted
// codes and rounds them to 8 fraction bits, the column pass sums the rows' weighted values, with
// the reference's weights and roundings in 32-bit unsigned arithmetic. A rectangle wider than the
// chunk (a reduction beyond about 1:380 across) is read from the buffer directly instead.
const uint ChunkCapacity = 4096u; // words: 16 KiB, the least shared memory every device has
shared uint chunk[ChunkCapacity];

// n / d for n < 2^31 and a quotient below 2^20, without an integer division (which lavapipe does
// lane by lane): the float estimate is within one of the quotient, and one step corrects it.
uint divide(uint n, uint d, float reciprocal) {
    uint q = uint(float(n) * reciprocal);
    if (q * d > n) {
        q -= 1u;
    } else if (n - q * d >= d) {
        q += 1u;
    }
    return q;
}

// Source index s's weight in output index o (areaWeight).
uint areaWeight(uint o, uint s, uint srcSize, uint dstSize) {
    const uint lo = max(s * dstSize, o * srcSize);
    const uint hi = min((s + 1u) * dstSize, (o + 1u) * srcSize);
    return hi > lo ? hi - lo : 0u;
}

// Word k (0-3) of group `group` on source line `line`; a group that is not wholly inside the buffer
// reads as black (Y' 64, Cb and Cr 512), whose words 0 and 2 and words 1 and 3 are alike.
uint sourceWord(uint line, uint group, uint k) {
    uint high;
    uint lineByte;
    umulExtended(line, geo.srcStrideBytes, high, lineByte);
    const uint limit = uint(src.words.length()) * 4u;
    const uint groupOffset = group * 16u;
    if (high != 0u || lineByte > limit || limit - lineByte < 16u || limit - lineByte - 16u < groupOffset) {
        return (k & 1u) == 0u ? (512u | (64u << 10) | (512u << 20)) : (64u | (512u << 10) | (64u << 20));
    }
    const uint byteAt = lineByte + groupOffset + 4u * k;
    const uint at = byteAt >> 2;
    const uint shift = (byteAt & 3u) * 8u;
    if (shift == 0u) {
        return src.words[at];
    }
    return stitch(src.words[at], src.words[at + 1u], shift);
}

// Adds group g's six pixels to rowSum (Y', Cb, Cr), each weighted by its overlap with the column
// footprint [footLo, footHi) in units of 1 / dstWidth pixel (areaWeight); a pair's chroma counts
// with both of its pixels' weights.
void addGroup(inout uvec3 rowSum, uint w0, uint w1, uint w2, uint w3, uint g, uint footLo, uint footHi) {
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
    rowSum.x += a0 * ((w0 >> 10) & 0x3FFu) + a1 * (w1 & 0x3FFu) + a2 * ((w1 >> 20) & 0x3FFu) +
                a3 * ((w2 >> 10) & 0x3FFu) + a4 * (w3 & 0x3FFu) + a5 * ((w3 >> 20) & 0x3FFu);
    rowSum.y += (a0 + a1) * (w0 & 0x3FFu) + (a2 + a3) * ((w1 >> 10) & 0x3FFu) + (a4 + a5) * ((w2 >> 20) & 0x3FFu);
    rowSum.z += (a0 + a1) * ((w0 >> 20) & 0x3FFu) + (a2 + a3) * (w2 & 0x3FFu) + (a4 + a5) * ((w3 >> 10) & 0x3FFu);
}

// Rounds a line's weighted sums to 8 fraction bits and adds them to sum with the line's weight.
void addLine(inout uvec3 sum, uvec3 rowSum, uint dy, uint sy, float perSw) {
    const uint sw = geo.srcWidth;
    const uvec3 n = rowSum * 256u + sw / 2u;
    const uvec3 rowValue = uvec3(divide(n.x, sw, perSw), divide(n.y, sw, perSw), divide(n.z, sw, perSw));
    sum += areaWeight(dy, sy, geo.srcHeight, geo.dstHeight) * rowValue;
}

void areaAverage() {
    const uvec2 origin = gl_WorkGroupID.xy * 16u;
    const uint sw = geo.srcWidth;
    const uint sh = geo.srcHeight;
    const uint dw = geo.dstWidth;
    const uint dh = geo.dstHeight;
    // Whole work groups leave here together, so every barrier below is reached by all or none.
    if (sw == 0u || sh == 0u || origin.x >= dw || origin.y >= dh) {
        return;
    }
    const float perDw = 1.0 / float(dw);
    const float perDh = 1.0 / float(dh);
    const float perSw = 1.0 / float(sw);
    const uint firstGroup = divide(origin.x * sw, dw, perDw) / 6u;
    const uint lastGroup = divide(min(origin.x + 16u, dw) * sw - 1u, dw, perDw) / 6u;
    const uint firstLine = divide(origin.y * sh, dh, perDh);
    const uint lastLine = divide(min(origin.y + 16u, dh) * sh - 1u, dh, perDh);

    const uvec2 dst = gl_GlobalInvocationID.xy;
    const bool inside = dst.x < dw && dst.y < dh;
    // The footprint: source interval [footLo, footHi) across (in 1 / dw pixels), lines top to bottom.
    const uint footLo = dst.x * sw;
    const uint footHi = footLo + sw;
    const uint leftGroup = divide(footLo, dw, perDw) / 6u;
    const uint rightGroup = divide(footHi - 1u, dw, perDw) / 6u;
    const uint top = divide(dst.y * sh, dh, perDh);
    const uint bottom = divide((dst.y + 1u) * sh - 1u, dh, perDh);

    uvec3 sum = uvec3(0u);
    const uint lineWords = (lastGroup - firstGroup + 1u) * 4u;
    if (lineWords <= ChunkCapacity) {
        const uint chunkLines = ChunkCapacity / lineWords;
        const float perLineWords = 1.0 / float(lineWords);
        for (uint chunkLine = firstLine; chunkLine <= lastLine; chunkLine += chunkLines) {
            const uint lines = min(chunkLines, lastLine - chunkLine + 1u);
            for (uint i = gl_LocalInvocationIndex; i < lines * lineWords; i += 256u) {
                const uint line = divide(i, lineWords, perLineWords);
                const uint k = i - line * lineWords;
                chunk[i] = sourceWord(chunkLine + line, firstGroup + k / 4u, k % 4u);
            }
            barrier();
            if (inside) {
                const uint to = min(bottom, chunkLine + lines - 1u);
                for (uint sy = max(top, chunkLine); sy <= to; ++sy) {
                    uvec3 rowSum = uvec3(0u);
                    const uint lineBase = (sy - chunkLine) * lineWords;
                    for (uint g = leftGroup; g <= rightGroup; ++g) {
                        const uint at = lineBase + (g - firstGroup) * 4u;
                        addGroup(rowSum, chunk[at], chunk[at + 1u], chunk[at + 2u], chunk[at + 3u], g, footLo,
                                 footHi);
                    }
                    addLine(sum, rowSum, dst.y, sy, perSw);
                }
            }
            barrier();
        }
    } else if (inside) {
        for (uint sy = top; sy <= bottom; ++sy) {
            uvec3 rowSum = uvec3(0u);
            for (uint g = leftGroup; g <= rightGroup; ++g) {
                addGroup(rowSum, sourceWord(sy, g, 0u), sourceWord(sy, g, 1u), sourceWord(sy, g, 2u),
                         sourceWord(sy, g, 3u), g, footLo, footHi);
            }
            addLine(sum, rowSum, dst.y, sy, perSw);
        }
    }

    if (insideImage(dst)) {
        const uint d = sh * 256u;
        const float perD = 1.0 / float(d);
        const uvec3 n = sum + d / 2u;
        imageStore(dstImage, ivec2(dst),
                   rgbaFromCodes(divide(n.x, d, perD), divide(n.y, d, perD), divide(n.z, d, perD)));
    }
}

void main() {
    if (AreaAverage) {
        areaAverage();
    } else {
        pointSample();
    }
}
