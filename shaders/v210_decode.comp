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

// Area averaging. A work group's 16 x 16 outputs cover one source rectangle; it is walked in chunks
// of up to 16 lines by 32 groups, each source word loaded once into shared memory. Invocation (i, j)
// then sums output column i's footprint on chunk line j (the row pass), and after a barrier each
// invocation adds the rows of the chunk that lie in its own footprint (the column pass). The
// weights and both roundings are those of the reference, all in 32-bit unsigned arithmetic.
const uint ChunkLines = 16u;
const uint ChunkGroups = 32u;
const uint ChunkWords = ChunkGroups * 4u;
shared uint chunk[ChunkLines * ChunkWords];
shared uint rowValues[3u * ChunkLines * 16u];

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

// Field f (0-11, wire order Cb0 Y0 Cr0 Y1 Cb2 Y2 Cr2 Y3 Cb4 Y4 Cr4 Y5) of the group at `base`.
uint chunkField(uint base, uint f) {
    return (chunk[base + f / 3u] >> ((f % 3u) * 10u)) & 0x3FFu;
}

void areaAverage() {
    const uvec2 local = gl_LocalInvocationID.xy;
    const uvec2 origin = gl_WorkGroupID.xy * 16u;
    const uint sw = geo.srcWidth;
    const uint sh = geo.srcHeight;
    const uint dw = geo.dstWidth;
    const uint dh = geo.dstHeight;
    // Whole work groups leave here together, so every barrier below is reached by all or none.
    if (sw == 0u || sh == 0u || origin.x >= dw || origin.y >= dh) {
        return;
    }
    const uint blockRight = min(origin.x + 16u, dw);
    const uint blockBottom = min(origin.y + 16u, dh);
    const uint firstGroup = origin.x * sw / dw / 6u;
    const uint lastGroup = ((blockRight * sw - 1u) / dw) / 6u;
    const uint firstLine = origin.y * sh / dh;
    const uint lastLine = (blockBottom * sh - 1u) / dh;

    const uvec2 dst = origin + local;
    const bool hasColumn = dst.x < blockRight;
    const uint left = dst.x * sw / dw;
    const uint right = ((dst.x + 1u) * sw - 1u) / dw;
    const uint top = dst.y * sh / dh;
    const uint bottom = ((dst.y + 1u) * sh - 1u) / dh;
    const uint localIndex = gl_LocalInvocationIndex;

    uvec3 sum = uvec3(0u);
    for (uint chunkLine = firstLine; chunkLine <= lastLine; chunkLine += ChunkLines) {
        const uint lines = min(ChunkLines, lastLine - chunkLine + 1u);
        const bool filtersLine = hasColumn && local.y < lines;
        uvec3 rowSum = uvec3(0u);
        for (uint chunkGroup = firstGroup; chunkGroup <= lastGroup; chunkGroup += ChunkGroups) {
            const uint groups = min(ChunkGroups, lastGroup - chunkGroup + 1u);
            const uint words = groups * 4u;
            for (uint i = localIndex; i < lines * words; i += 256u) {
                const uint line = i / words;
                const uint k = i - line * words;
                chunk[line * ChunkWords + k] = sourceWord(chunkLine + line, chunkGroup + k / 4u, k & 3u);
            }
            barrier();
            if (filtersLine) {
                const uint from = max(left, chunkGroup * 6u);
                const uint to = min(right, (chunkGroup + groups) * 6u - 1u);
                for (uint sx = from; sx <= to; ++sx) {
                    const uint w = areaWeight(dst.x, sx, sw, dw);
                    const uint base = local.y * ChunkWords + (sx / 6u - chunkGroup) * 4u;
                    const uint pos = sx % 6u;
                    // Both pixels of a pair carry the pair's chroma: Cb at field 4p, Cr at 4p + 2.
                    const uint pair = pos >> 1;
                    rowSum += w * uvec3(chunkField(base, 2u * pos + 1u), chunkField(base, 4u * pair),
                                        chunkField(base, 4u * pair + 2u));
                }
            }
            if (chunkGroup + ChunkGroups <= lastGroup) {
                barrier();
            }
        }
        if (filtersLine) {
            const uvec3 rowValue = (rowSum * 256u + sw / 2u) / sw;
            const uint at = local.y * 16u + local.x;
            rowValues[at] = rowValue.x;
            rowValues[256u + at] = rowValue.y;
            rowValues[512u + at] = rowValue.z;
        }
        barrier();
        if (hasColumn && dst.y < blockBottom) {
            const uint from = max(top, chunkLine);
            const uint to = min(bottom, chunkLine + lines - 1u);
            for (uint sy = from; sy <= to; ++sy) {
                const uint w = areaWeight(dst.y, sy, sh, dh);
                const uint at = (sy - chunkLine) * 16u + local.x;
                sum += w * uvec3(rowValues[at], rowValues[256u + at], rowValues[512u + at]);
            }
        }
    }

    if (insideImage(dst)) {
        const uint d = sh * 256u;
        const uvec3 codes = (sum + d / 2u) / d;
        imageStore(dstImage, ivec2(dst), rgbaFromCodes(codes.x, codes.y, codes.z));
    }
}

void main() {
    if (AreaAverage) {
        areaAverage();
    } else {
        pointSample();
    }
}
