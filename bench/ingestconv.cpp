// gridlume-bench-ingestconv: what the ingest's conversion costs per grain at a given size: libswscale
// from the decoder's format to 4:2:2 10-bit, then our v210 line packer, timed apart.
//   gridlume-bench-ingestconv [WxH] [pixfmt] [grains]   (defaults 1920x1080 yuv420p 200)
#include "ingest/V210Pack.h"
#include "mxl/mxl.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    int width = 1920, height = 1080, grains = 200;
    // Both numbers must parse, so "1920" alone is refused.
    if (argc > 1 && std::sscanf(argv[1], "%dx%d", &width, &height) != 2) return 1;
    const AVPixelFormat format = argc > 2 ? av_get_pix_fmt(argv[2]) : AV_PIX_FMT_YUV420P;
    if (format == AV_PIX_FMT_NONE) return 1;
    if (argc > 3) grains = std::atoi(argv[3]);

    AVFrame* in = av_frame_alloc();
    // av_frame_get_buffer sizes the planes from format, width and height, so all three are set
    // first; alignment 0 lets the library choose, and linesize may exceed the visible row.
    in->format = format;
    in->width = width;
    in->height = height;
    av_frame_get_buffer(in, 0);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    for (int p = 0; p < 4 && in->data[p] != nullptr; ++p) {
        // Negating around the shift rounds chroma rows up: with a shift of 1, 1080 gives 540 and
        // 1081 gives 541. Planes 0 and 3 keep full height.
        const int rows = p == 1 || p == 2 ? -((-height) >> desc->log2_chroma_h) : height;
        // The pattern is written per byte over the whole linesize, whatever the sample format, and
        // wraps at 256: x = 40 in the first row of plane 0 gives 280, stored as 24.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < in->linesize[p]; ++x) in->data[p][y * in->linesize[p] + x] = uint8_t(x * 7 + y * 3 + p);
    }
    AVFrame* out = av_frame_alloc();
    out->format = AV_PIX_FMT_YUV422P10LE;
    out->width = width;
    out->height = height;
    av_frame_get_buffer(out, 0);
    // Source and target sizes match, so only the format changes; the filter matters where chroma
    // must be resampled, as from 4:2:0 to 4:2:2.
    SwsContext* sws = sws_getContext(width, height, format, width, height, AV_PIX_FMT_YUV422P10LE,
                                     SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    const uint32_t stride = mxlV210LineStride(uint32_t(width));
    std::vector<uint8_t> grain(size_t(stride) * height);

    using Clock = std::chrono::steady_clock;
    double scaleSeconds = 0, packSeconds = 0;
    // Every pass converts the same input into the same buffers, so no allocation or set-up is
    // timed.
    for (int g = 0; g < grains; ++g) {
        const auto t0 = Clock::now();
        sws_scale(sws, in->data, in->linesize, 0, height, out->data, out->linesize);
        const auto t1 = Clock::now();
        // linesize counts bytes, so the row offset is added before the cast to 16-bit samples.
        // 4:2:2 chroma has full height, so one row index serves all three planes.
        for (int row = 0; row < height; ++row)
            ingest::packV210Line(reinterpret_cast<const uint16_t*>(out->data[0] + row * out->linesize[0]),
                                 reinterpret_cast<const uint16_t*>(out->data[1] + row * out->linesize[1]),
                                 reinterpret_cast<const uint16_t*>(out->data[2] + row * out->linesize[2]),
                                 uint32_t(width), grain.data() + size_t(row) * stride);
        const auto t2 = Clock::now();
        scaleSeconds += std::chrono::duration<double>(t1 - t0).count();
        packSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // Totals become milliseconds per grain: 0.4 s over 200 grains prints 2.000.
    std::printf("INGESTCONV size=%dx%d from=%s grains=%d swscale_ms=%.3f pack_ms=%.3f total_ms=%.3f\n", width, height,
                av_get_pix_fmt_name(format), grains, 1e3 * scaleSeconds / grains, 1e3 * packSeconds / grains,
                1e3 * (scaleSeconds + packSeconds) / grains);
    sws_freeContext(sws);
    av_frame_free(&in);
    av_frame_free(&out);
    return 0;
}
