// IngestRun: the FFmpeg side of the publisher. One thread: read a packet, decode, deinterlace when
// the pictures are interlaced, convert to 4:2:2 10-bit, wait for the grain's time, pack into the
// grain and commit it. Every blocking FFmpeg call runs under an interrupt callback with a deadline
// and the stop flag, so neither a silent input nor SIGTERM can hold the process.
#include "ingest/Ingest.h"
#include "ingest/V210Pack.h"

#include "mxl/mxl.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <unistd.h>

namespace ingest {
namespace {

// Ring of the published flow: enough for a reader polling at the viewer's pace to take every grain.
constexpr uint32_t GrainCount = 6;
// Decoded pictures the memory budget counts for the decoder (its references and frame threads).
constexpr uint32_t DecodeFrames = 8;
// Reconnect delays double from the first value to the last: 0.5, 1, 2, 4, 8 and then 8 seconds
// each time.
constexpr double FirstRetrySeconds = 0.5;
constexpr double LastRetrySeconds = 8.0;
// Stands in when FFmpeg can guess no positive frame rate for the stream.
constexpr mxlRational FallbackRate{25, 1};

// For deadlines and progress, which must not jump when the system clock is set. Grain times use
// mxlGetTime and its index functions instead.
uint64_t monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Flushed line by line, because stdout into a pipe is block buffered and a program reading the
// status would otherwise see it late.
void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void complain(const std::string& line)
{
    std::fputs(("gridlume-ingest: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

std::string rateText(const mxlRational& r)
{
    return r.denominator == 1 ? std::to_string(r.numerator)
                              : std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
}

// Rounds up, so 1048577 bytes read as 2 MiB and a small need never shows as 0.
std::string mib(uint64_t bytes)
{
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

// sysconf answers -1 for a value it cannot tell; the budget is then a fixed 1 GiB.
uint64_t defaultBudget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 1ull << 30;
    return uint64_t(pages) * uint64_t(pageSize) / 4;
}

// Sleeps until CLOCK_REALTIME reaches ns; false when stop was set first.
bool sleepUntil(uint64_t ns, const std::atomic<bool>& stop)
{
    for (;;) {
        if (stop.load()) return false;
        const uint64_t now = mxlGetTime();
        if (now >= ns) return true;
        // Naps of at most 20 ms bound how long a stop goes unnoticed. The clock is read again on
        // each pass, so a nap cut short by a signal or a clock that was set only changes the next
        // step.
        const uint64_t step = std::min<uint64_t>(ns - now, 20'000'000);
        timespec ts{time_t(step / 1'000'000'000), long(step % 1'000'000'000)};
        ::nanosleep(&ts, nullptr);
    }
}

// Shared between Source, which moves the deadline before each blocking step, and the callback
// FFmpeg polls during it. The stop pointer must be set before the first FFmpeg call, as the
// callback follows it unchecked.
struct Interrupt {
    std::atomic<uint64_t> deadline{0}; // monotonic ns; 0: none
    const std::atomic<bool>* stop = nullptr;
};

// A result of 1 makes FFmpeg abandon the blocking call and return an error. It stays 1 until the
// deadline is moved, so each new operation has to call arm() first.
int onInterrupt(void* opaque)
{
    const auto* in = static_cast<const Interrupt*>(opaque);
    const uint64_t deadline = in->deadline.load();
    return in->stop->load() || (deadline != 0 && monotonicNs() > deadline) ? 1 : 0;
}

// Progressive and unknown orders both give false; for an unknown one the flag on the first picture
// can still decide, in Run::onPicture.
bool isInterlaced(AVFieldOrder order)
{
    return order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB || order == AV_FIELD_BT;
}

// ---- The input: demuxer and decoder ------------------------------------------------------------------

class Source {
public:
    // Keeps references only, so the options, the drive and the interrupt must outlive the source.
    Source(const IngestOptions& options, const IngestDrive& drive, Interrupt& interrupt)
        : mOptions(options), mDrive(drive), mInterrupt(interrupt) {}
    ~Source() { close(); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Empty on success, else why the input cannot be used. refuse judges the declared picture size
    // before the decoder is opened; refused tells its answer apart from FFmpeg's.
    std::string open(int64_t maxPixels, const std::function<std::string(uint32_t, uint32_t)>& refuse, bool& refused)
    {
        refused = false;
        // Makes open() usable again for reconnecting. A failed open leaves whatever it had built
        // to the next close(), either here or in the destructor.
        close();
        mFormat = avformat_alloc_context();
        mPacket = av_packet_alloc();
        if (mFormat == nullptr || mPacket == nullptr) return "out of memory";
        mFormat->interrupt_callback.callback = onInterrupt;
        mFormat->interrupt_callback.opaque = &mInterrupt;
        // One deadline covers both opening and probing the streams below; it is not moved in
        // between.
        arm();
        AVDictionary* formatOptions = nullptr;
        // Sockets get the same limit as the interrupt, so a peer that accepts and says nothing fails too.
        const std::string micros = std::to_string(int64_t(mOptions.timeoutSeconds * 1e6));
        // The option counts microseconds, so 5 seconds become "5000000". Entries FFmpeg does not
        // consume stay in the dictionary, hence the free after the call on success and failure
        // alike.
        av_dict_set(&formatOptions, "rw_timeout", micros.c_str(), 0);
        if (!mDrive.protocols.empty())
            av_dict_set(&formatOptions, "protocol_whitelist", mDrive.protocols.c_str(), 0);
        int r = avformat_open_input(&mFormat, mOptions.input.c_str(), nullptr, &formatOptions);
        av_dict_free(&formatOptions);
        if (r < 0) {
            mFormat = nullptr; // freed by avformat_open_input on failure
            return avError(r);
        }
        // The probe decodes a few pictures: the pixel limit keeps a huge declared size from
        // allocating before we can refuse it.
        const std::string limit = std::to_string(maxPixels);
        // avformat_find_stream_info takes an array with one dictionary per stream. Each is set and
        // freed on its own, before the result is looked at, so an error return leaks none.
        std::vector<AVDictionary*> probeOptions(mFormat->nb_streams, nullptr);
        for (AVDictionary*& d : probeOptions) av_dict_set(&d, "max_pixels", limit.c_str(), 0);
        r = avformat_find_stream_info(mFormat, probeOptions.empty() ? nullptr : probeOptions.data());
        for (AVDictionary*& d : probeOptions) av_dict_free(&d);
        if (r < 0) return "cannot read its streams: " + avError(r);

        const AVCodec* decoder = nullptr;
        if (mOptions.stream >= 0) {
            if (unsigned(mOptions.stream) >= mFormat->nb_streams)
                return "it has no stream " + std::to_string(mOptions.stream) + " (" +
                       std::to_string(mFormat->nb_streams) + " streams)";
            if (mFormat->streams[mOptions.stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
                return "stream " + std::to_string(mOptions.stream) + " is not video";
            // From here r is either the index of the chosen stream or a negative error, the same
            // convention as av_find_best_stream, so both branches share the checks that follow.
            r = mOptions.stream;
            decoder = avcodec_find_decoder(mFormat->streams[r]->codecpar->codec_id);
            if (decoder == nullptr) r = AVERROR_DECODER_NOT_FOUND;
        } else {
            r = av_find_best_stream(mFormat, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        }
        if (r == AVERROR_STREAM_NOT_FOUND) return "it has no video stream";
        if (r == AVERROR_DECODER_NOT_FOUND || (r >= 0 && decoder == nullptr)) {
            const AVCodecParameters* p =
                mFormat->streams[mOptions.stream >= 0 ? mOptions.stream : 0]->codecpar;
            return std::string("no decoder for its video codec ") + avcodec_get_name(p->codec_id);
        }
        if (r < 0) return avError(r);
        mStream = mFormat->streams[r];
        // Lets the demuxer skip data nobody decodes. next() still compares the stream index, since
        // discarding is a request that a demuxer may not honour for each packet.
        for (unsigned i = 0; i < mFormat->nb_streams; ++i)
            if (int(i) != r) mFormat->streams[i]->discard = AVDISCARD_ALL;

        const AVCodecParameters* p = mStream->codecpar;
        // A size not known yet is passed as 0x0, which needs no memory and is let through.
        // Run::publish judges the real size once a picture has been decoded.
        if (std::string no = refuse(uint32_t(std::max(p->width, 0)), uint32_t(std::max(p->height, 0))); !no.empty()) {
            refused = true;
            return no;
        }
        mCodec = avcodec_alloc_context3(decoder);
        if (mCodec == nullptr) return "out of memory";
        r = avcodec_parameters_to_context(mCodec, mStream->codecpar);
        if (r < 0) return avError(r);
        // 0 lets FFmpeg choose the number of threads. Frame threads hold pictures back, so the
        // last ones come out only when the decoder is drained at the end.
        mCodec->thread_count = 0;
        mCodec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        // The probe's limit applied only to the probe. Set here as well, it makes a stream that
        // grows beyond the budget midway fail to decode instead of allocating.
        mCodec->max_pixels = maxPixels;
        mCodec->pkt_timebase = mStream->time_base;
        r = avcodec_open2(mCodec, decoder, nullptr);
        if (r < 0) return "cannot open its decoder: " + avError(r);
        // Packet and decoder are new, so state left from an earlier connection must not carry
        // over: a stale mDraining would end the input at once.
        mDraining = false;
        mPending = false;
        return {};
    }

    void close()
    {
        // The FFmpeg free functions null the pointers they are given, which makes a second close()
        // harmless. mStream belongs to mFormat and is only forgotten, not freed.
        avcodec_free_context(&mCodec);
        if (mFormat != nullptr) avformat_close_input(&mFormat);
        av_packet_free(&mPacket);
        mStream = nullptr;
    }

    // 1: a picture in frame; 0: the input ended (the decoder drained); < 0: a read failed.
    int next(AVFrame* frame)
    {
        // Asks the decoder for a picture before feeding it, since one packet may yield none or
        // several. Each pass ends in a result, a packet sent or skipped, a counted error or the
        // start of draining.
        for (;;) {
            int r = avcodec_receive_frame(mCodec, frame);
            if (r == 0) return 1;
            if (r == AVERROR_EOF) return 0;
            // Damaged data costs a count, not the run. While draining there is nothing left to
            // feed, so an error there counts as the end.
            if (r != AVERROR(EAGAIN)) {
                ++mDecodeErrors;
                if (mDraining) return 0;
                continue;
            }
            if (mDraining) return 0;
            if (!mPending) {
                // Each read gets the full timeout anew, so a slow but steady input never runs out
                // of time.
                arm();
                r = av_read_frame(mFormat, mPacket);
                // Some demuxers report an error rather than EOF when the data stops, and that is
                // treated as the end so the decoder still gets drained. A read broken off by the
                // deadline or by stop is excluded and goes out as an error, which Run takes for a
                // stall.
                if (r == AVERROR_EOF || (r < 0 && mFormat->pb != nullptr && avio_feof(mFormat->pb) && !mInterrupted())) {
                    mDraining = true;
                    // A null packet tells the decoder that no more data comes; it then hands out
                    // the pictures it holds and finally AVERROR_EOF.
                    avcodec_send_packet(mCodec, nullptr);
                    continue;
                }
                if (r < 0) return r;
                if (mPacket->stream_index != mStream->index) {
                    av_packet_unref(mPacket);
                    continue;
                }
                // Keeps the packet across passes until the decoder has accepted it, so a full
                // decoder does not lose it.
                mPending = true;
            }
            r = avcodec_send_packet(mCodec, mPacket);
            if (r == AVERROR(EAGAIN)) continue; // take a picture out first, then send it again
            mPending = false;
            av_packet_unref(mPacket);
            if (r < 0) ++mDecodeErrors; // damaged data: the decoder resynchronises on later packets
        }
    }

    // Back to the first picture, decoder reset, for --loop.
    bool rewind()
    {
        arm();
        // Many files do not start at timestamp 0. The seek may land at or before the start but not
        // after it, which would cut off the first pictures. The second call is another way in for
        // demuxers that refuse the first.
        const int64_t start = mFormat->start_time != AV_NOPTS_VALUE ? mFormat->start_time : 0;
        if (avformat_seek_file(mFormat, -1, INT64_MIN, start, start, 0) < 0 &&
            av_seek_frame(mFormat, mStream->index, 0, AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        // After draining, a decoder answers only EOF until it is flushed. Without this the second
        // round of a loop would end at once.
        avcodec_flush_buffers(mCodec);
        mDraining = false;
        mPending = false;
        av_packet_unref(mPacket);
        return true;
    }

    // Inputs that deliver pictures at their own pace: published as they come, never waited for.
    bool realTime() const
    {
        static const char* const devices[] = {"video4linux2,v4l2", "rtsp", "rtp", "sdp", "x11grab", "kmsgrab"};
        for (const char* name : devices)
            if (std::strcmp(mFormat->iformat->name, name) == 0) return true;
        // Input without a byte stream of its own, and not named above, counts as not real time:
        // its pictures are paced by the clock, yet reconnects() still has it reopened.
        return mFormat->pb != nullptr && (mFormat->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0;
    }

    // Anything but a plain seekable file is reopened when it stalls or ends.
    bool reconnects() const { return realTime() || mFormat->pb == nullptr; }

    // Valid after a successful open() and freed by the next one, so callers fetch it anew instead
    // of keeping it across a reconnect.
    AVStream* stream() const { return mStream; }
    AVCodecContext* codec() const { return mCodec; }
    AVFormatContext* format() const { return mFormat; }
    // Counts over the whole run, because neither open() nor close() resets it.
    uint64_t decodeErrors() const { return mDecodeErrors; }

private:
    void arm() { mInterrupt.deadline = monotonicNs() + uint64_t(mOptions.timeoutSeconds * 1e9); }
    // A method, despite its name: the test FFmpeg's callback makes, used to tell a timeout or a
    // stop from a true end of data.
    bool mInterrupted() const { return onInterrupt(&mInterrupt) != 0; }

    const IngestOptions& mOptions;
    const IngestDrive& mDrive;
    Interrupt& mInterrupt;
    AVFormatContext* mFormat = nullptr;
    AVCodecContext* mCodec = nullptr;
    AVPacket* mPacket = nullptr;
    AVStream* mStream = nullptr;
    // True once the null packet was sent, until open() or rewind() clears it; no packet may be
    // read or sent meanwhile.
    bool mDraining = false;
    // True while mPacket holds a packet the decoder has not taken yet.
    bool mPending = false;
    uint64_t mDecodeErrors = 0;
};

// ---- Deinterlacing -------------------------------------------------------------------------------------

// One picture in, one progressive picture out (bwdif or yadif in send_frame mode, so the rate stays
// the stream's); pictures flagged progressive pass untouched.
class Deinterlacer {
public:
    // The graph owns its filters, so mSource and mSink are freed with it and must not be freed or
    // used afterwards.
    ~Deinterlacer() { avfilter_graph_free(&mGraph); }

    // The filter that will run for pictures like frame ("bwdif", else "yadif"); empty when neither
    // accepts them. Rebuilt whenever the size or format changes.
    std::string prepare(const AVFrame* frame, AVRational timeBase)
    {
        // The usual path: the graph is kept as long as size and format stay the same. The time
        // base is not compared, which is why a reconnect has to reset the graph itself.
        if (mGraph != nullptr && frame->width == mWidth && frame->height == mHeight && frame->format == mFormat)
            return mFilter;
        avfilter_graph_free(&mGraph);
        mFilter.clear();
        mWidth = frame->width;
        mHeight = frame->height;
        mFormat = frame->format;
        for (const char* filter : {"bwdif", "yadif"}) {
            if (build(frame, timeBase, filter)) {
                mFilter = filter;
                break;
            }
            // A failed build leaves a partial graph behind; it goes before the next filter is
            // tried, and after the last one this leaves active() false.
            avfilter_graph_free(&mGraph);
        }
        return mFilter;
    }

    // KEEP_REF makes the graph take a reference of its own, so the caller's frame stays intact and
    // Run::run unreferences it as usual.
    int push(AVFrame* frame) { return av_buffersrc_add_frame_flags(mSource, frame, AV_BUFFERSRC_FLAG_KEEP_REF); }
    // Negative when the filter needs another picture first or has given its last one; callers loop
    // until then.
    int pull(AVFrame* out) { return av_buffersink_get_frame(mSink, out); }
    void flush()
    {
        // A null frame marks the end of the stream, so the filter releases the picture it held
        // while waiting for a successor. The graph takes no pictures after that and must be reset
        // before a loop starts over.
        if (mGraph != nullptr && av_buffersrc_add_frame(mSource, nullptr) < 0) reset();
    }
    void reset() { avfilter_graph_free(&mGraph); }
    bool active() const { return mGraph != nullptr; }

private:
    bool build(const AVFrame* frame, AVRational timeBase, const char* filter)
    {
        mGraph = avfilter_graph_alloc();
        if (mGraph == nullptr) return false;
        mGraph->nb_threads = 1;
        // An unknown aspect ratio has numerator 0; square pixels stand in for it, so the filter
        // gets a usable value.
        const AVRational aspect = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
        char args[256];
        // The buffer source must be told the exact size, format and time base of the frames to
        // come, as it has no input to learn them from. The denominator is kept at 1 or more.
        std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                      frame->width, frame->height, frame->format, timeBase.num, std::max(timeBase.den, 1),
                      aspect.num, aspect.den);
        if (avfilter_graph_create_filter(&mSource, avfilter_get_by_name("buffer"), "in", args, nullptr, mGraph) < 0 ||
            avfilter_graph_create_filter(&mSink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                         mGraph) < 0)
            return false;
        // send_frame gives one picture per frame rather than per field, so 25 interlaced frames a
        // second stay 25. deint=interlaced leaves pictures not flagged as interlaced alone. The
        // text after the first "=" is what the filter receives as its options.
        const std::string chain = std::string(filter) + "=mode=send_frame:parity=auto:deint=interlaced";
        AVFilterContext* deint = nullptr;
        if (avfilter_graph_create_filter(&deint, avfilter_get_by_name(filter), "deint",
                                         chain.substr(chain.find('=') + 1).c_str(), nullptr, mGraph) < 0)
            return false;
        // The links form source, deinterlacer, sink. Configuring comes last, because it checks the
        // complete chain and settles the formats between the filters.
        return avfilter_link(mSource, 0, deint, 0) >= 0 && avfilter_link(deint, 0, mSink, 0) >= 0 &&
               avfilter_graph_config(mGraph, nullptr) >= 0;
    }

    AVFilterGraph* mGraph = nullptr;
    AVFilterContext* mSource = nullptr;
    AVFilterContext* mSink = nullptr;
    int mWidth = 0;
    int mHeight = 0;
    int mFormat = -1;
    std::string mFilter;
};

// ---- Conversion to 4:2:2 10-bit --------------------------------------------------------------------------

class Converter {
public:
    ~Converter()
    {
        sws_freeContext(mSws);
        av_frame_free(&mOut);
    }

    // Converts picture into the held 4:2:2 10-bit picture of the same size; false when libswscale
    // cannot take its format.
    bool convert(const AVFrame* picture, bool bt2020)
    {
        const auto format = AVPixelFormat(picture->format);
        // The output picture is reused from call to call and rebuilt when the size changes.
        if (mOut == nullptr || mOut->width != picture->width || mOut->height != picture->height) {
            av_frame_free(&mOut);
            mOut = av_frame_alloc();
            if (mOut == nullptr) return false;
            mOut->format = AV_PIX_FMT_YUV422P10LE;
            mOut->width = picture->width;
            mOut->height = picture->height;
            if (av_frame_get_buffer(mOut, 0) < 0) return false;
        }
        SwsContext* sws = sws_getCachedContext(mSws, picture->width, picture->height, format, picture->width,
                                               picture->height, AV_PIX_FMT_YUV422P10LE,
                                               SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (sws == nullptr) return false;
        // The YUVJ formats mean full range by definition, even when the frame's range field is
        // unset.
        const bool fullRange = picture->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                               format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
        if (sws != mSws || fullRange != mFullRange || bt2020 != mBt2020) {
            // Full-range sources come down to video range; RGB sources are matrixed for the
            // colorspace the flow declares.
            const int* table = sws_getCoefficients(bt2020 ? SWS_CS_BT2020 : SWS_CS_ITU709);
            // The source flag follows the input and the destination flag 0 is video range: 8-bit
            // full-range black 0 and white 255 become 64 and 940 in 10 bits. The same table on
            // both sides leaves the matrix of YUV input as it is. Brightness 0 and 1 << 16, which
            // is 1.0 in 16.16 fixed point, leave the picture unadjusted.
            sws_setColorspaceDetails(sws, table, fullRange ? 1 : 0, table, 0, 0, 1 << 16, 1 << 16);
            mFullRange = fullRange;
            mBt2020 = bt2020;
        }
        mSws = sws;
        // sws_scale returns the number of lines written; fewer than the full height counts as a
        // failed conversion.
        return sws_scale(mSws, picture->data, picture->linesize, 0, picture->height, mOut->data, mOut->linesize) ==
               picture->height;
    }

    // Needs a successful convert() first. FFmpeg's line sizes are in bytes, so each offset is
    // added before the cast to 16-bit samples. In 4:2:2 the chroma planes have half the width but
    // the full height, hence one row index for all three.
    void pack(uint8_t* payload, uint32_t stride) const
    {
        for (int row = 0; row < mOut->height; ++row)
            packV210Line(reinterpret_cast<const uint16_t*>(mOut->data[0] + ptrdiff_t(row) * mOut->linesize[0]),
                         reinterpret_cast<const uint16_t*>(mOut->data[1] + ptrdiff_t(row) * mOut->linesize[1]),
                         reinterpret_cast<const uint16_t*>(mOut->data[2] + ptrdiff_t(row) * mOut->linesize[2]),
                         uint32_t(mOut->width), payload + size_t(row) * stride);
    }

private:
    SwsContext* mSws = nullptr;
    AVFrame* mOut = nullptr;
    bool mFullRange = false;
    bool mBt2020 = false;
};

// ---- The flow -----------------------------------------------------------------------------------------------

struct Colour {
    // Both pointers refer to string literals, so a Colour can be copied and kept freely.
    const char* colorspace = nullptr; // NULL: the definition's defaults (BT709, SDR)
    const char* transfer = nullptr;
};

// Each property comes from the frame when it says, else from the stream's parameters, so a
// container's tags fill what the codec leaves out.
Colour colourOf(const AVFrame* frame, const AVCodecParameters* p)
{
    Colour c;
    const AVColorTransferCharacteristic trc =
        frame->color_trc != AVCOL_TRC_UNSPECIFIED ? frame->color_trc : p->color_trc;
    const AVColorPrimaries primaries =
        frame->color_primaries != AVCOL_PRI_UNSPECIFIED ? frame->color_primaries : p->color_primaries;
    const AVColorSpace space = frame->colorspace != AVCOL_SPC_UNSPECIFIED ? frame->colorspace : p->color_space;
    if (trc == AVCOL_TRC_SMPTE2084) c.transfer = "PQ";
    if (trc == AVCOL_TRC_ARIB_STD_B67) c.transfer = "HLG";
    // Must follow the transfer tests, since it reads their result: BT.2020 with PQ or HLG is
    // declared BT2100, and without them BT2020.
    if (primaries == AVCOL_PRI_BT2020 || space == AVCOL_SPC_BT2020_NCL || space == AVCOL_SPC_BT2020_CL)
        c.colorspace = c.transfer != nullptr ? "BT2100" : "BT2020";
    return c;
}

// Owns at most one writer. The instance must outlive it, because the destructor hands the writer
// back to the instance.
class Flow {
public:
    explicit Flow(mxlInstance* instance) : mInstance(instance) {}
    ~Flow()
    {
        if (mWriter != nullptr) mxlRemoveFlowWriter(mInstance, mWriter);
    }
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    // Publishes the flow at a new size (or for the first time). A flow already there is replaced in
    // one step: the new file takes the id, then the old writer goes, so readers see one change.
    std::string publish(const std::string& id, const std::string& name, const std::string& description,
                        uint32_t width, uint32_t height, mxlRational rate, Colour colour)
    {
        mxlFlowDefinition d{};
        d.id = id.c_str();
        d.name = name.c_str();
        d.label = name.c_str();
        d.description = description.c_str();
        d.width = width;
        d.height = height;
        d.grainRate = rate;
        d.grainCount = GrainCount;
        d.colorspace = colour.colorspace;
        d.transferCharacteristic = colour.transfer;
        mxlFlowWriter* writer = nullptr;
        // On failure the function returns before any member changes, so an existing flow keeps its
        // writer, size and stride.
        const mxlStatus status = mxlCreateFlowWriter(mInstance, &d, 0, &writer);
        if (status != MXL_STATUS_OK)
            return status == MXL_ERR_IO ? std::strerror(errno) : mxlStatusName(status);
        if (mWriter != nullptr) mxlRemoveFlowWriter(mInstance, mWriter);
        mWriter = writer;
        mWidth = width;
        mHeight = height;
        mStride = mxlV210LineStride(width);
        return {};
    }

    // Also false before the first publish(), so the first picture and a resized one take the same
    // path in Run::publish.
    bool matches(uint32_t width, uint32_t height) const { return mWriter != nullptr && width == mWidth && height == mHeight; }
    mxlFlowWriter* writer() const { return mWriter; }
    uint32_t stride() const { return mStride; }

private:
    mxlInstance* mInstance;
    mxlFlowWriter* mWriter = nullptr;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mStride = 0;
};

// ---- The run -------------------------------------------------------------------------------------------------

class Run {
public:
    // Members are built in the order of their declaration, so mInterrupt exists before mSource
    // takes a reference to it. Its stop pointer is set in the body, which is early enough because
    // building a Source calls nothing in FFmpeg.
    Run(const IngestOptions& o, const IngestDrive& drive, const std::atomic<bool>& stop, mxlInstance* instance)
        : mOptions(o), mDrive(drive), mStop(stop), mSource(o, drive, mInterrupt), mFlow(instance)
    {
        mInterrupt.stop = &stop;
        // The form without a password, for use in each message and status line; the original text
        // goes to FFmpeg and flowIdForInput.
        mShown = displayInput(o.input);
        mFlowId = o.flowId.empty() ? flowIdForInput(o.input) : o.flowId;
        mBudget = o.memoryBudget != 0 ? o.memoryBudget : defaultBudget();
        // The largest picture whose memory fits the budget, for the decoder's own limit.
        const uint64_t perPixel = GrainCount * 3 + 4 + DecodeFrames * 4;
        mMaxPixels = int64_t(std::min<uint64_t>(mBudget / perPixel,
                                                uint64_t(MXL_MAX_FRAME_DIMENSION) * MXL_MAX_FRAME_DIMENSION));
    }

    // Only the first open is final: when it fails the run ends, while later losses of a live input
    // are retried.
    int run()
    {
        bool refused = false;
        const std::string why = openSource(refused);
        if (!why.empty()) {
            // A stop breaks off the open, which then looks like a failure; it is a normal end and
            // not reported.
            if (mStop.load()) return 0;
            warn((refused ? "cannot ingest '" : "cannot open '") + mShown + "': " + why);
            return 1;
        }
        const AVCodecParameters* p = mSource.stream()->codecpar;
        // Chosen once and kept through loops and reconnects, because grain indexes count periods
        // of this rate and would lose their meaning if it changed.
        if (!chooseRate()) return 1;
        mCodecName = avcodec_get_name(p->codec_id);
        mTitle = titleOf();
        mStartNs = monotonicNs();
        mNextProgressNs = mStartNs + 1'000'000'000;

        AVFrame* frame = av_frame_alloc();
        AVFrame* filtered = av_frame_alloc();
        int exitCode = 0;
        while (!mStop.load() && exitCode == 0) {
            // Tested before reading, so a cap of 3 decodes three pictures and ends on the fourth
            // pass. A cap also overrides looping and reconnecting below.
            const bool capped = mDrive.maxPictures != 0 && mPictures >= mDrive.maxPictures;
            const int r = capped ? 0 : mSource.next(frame);
            if (r == 1) {
                ++mPictures;
                exitCode = onPicture(frame, filtered);
                av_frame_unref(frame);
                continue;
            }
            // Comes before the error is looked at, since a stop makes a pending read fail.
            if (mStop.load()) break;
            if (capped || !mSource.reconnects()) {
                if (r < 0) {
                    warn("reading '" + mShown + "' failed: " + avError(r));
                    exitCode = 1;
                    break;
                }
                // The deinterlacer holds back a picture until it sees the next; without this the
                // last one of the file, or of each round of a loop, would be missing.
                exitCode = drainDeinterlacer(filtered);
                if (exitCode != 0) break;
                if (capped || !mOptions.loop) {
                    // The last picture lasts its period like the others before the flow goes.
                    if (mLast != 0 && mDrive.pace)
                        sleepUntil(mxlIndexToTimestamp(&mRate, mLast + 1), mStop);
                    break;
                }
                // The old graph has been told its input ended, so the next interlaced picture must
                // build a new one.
                mDeinterlacer.reset();
                if (!mSource.rewind()) {
                    warn("cannot start '" + mShown + "' over: it does not seek");
                    exitCode = 1;
                }
                continue;
            }
            reconnect(r < 0 ? avError(r) : "end of stream");
        }
        // Reported without waiting for the interval, so the totals of a short run are printed too.
        progress(true);
        av_frame_free(&frame);
        av_frame_free(&filtered);
        return exitCode;
    }

private:
    std::string openSource(bool& refused)
    {
        return mSource.open(std::max<int64_t>(mMaxPixels, 1),
                            [this](uint32_t w, uint32_t h) { return refuse(w, h); }, refused);
    }

    // Empty when a width x height picture may be published, else why not.
    std::string refuse(uint32_t width, uint32_t height) const
    {
        // Tested first, so the multiplications in ingestMemory work on bounded sizes.
        if (width > MXL_MAX_FRAME_DIMENSION || height > MXL_MAX_FRAME_DIMENSION)
            return "its picture of " + std::to_string(width) + "x" + std::to_string(height) + " is larger than " +
                   std::to_string(MXL_MAX_FRAME_DIMENSION) + "x" + std::to_string(MXL_MAX_FRAME_DIMENSION);
        // With a stride of 5120 bytes, 1920x1080 needs 107827200 bytes, shown as 103 MiB: a budget
        // of 100 MiB refuses it and 103 MiB accepts it.
        const uint64_t need = ingestMemory(width, height, GrainCount, DecodeFrames);
        if (need > mBudget)
            return std::to_string(width) + "x" + std::to_string(height) + " needs " + mib(need) +
                   ", more than the memory budget of " + mib(mBudget);
        return {};
    }

    bool chooseRate()
    {
        const AVRational guessed = av_guess_frame_rate(mSource.format(), mSource.stream(), nullptr);
        if (guessed.num <= 0 || guessed.den <= 0) {
            mRate = FallbackRate;
            return true;
        }
        int num = 0, den = 0;
        // Brings the fraction to lowest terms, 50/2 to 25/1, and approximates it when a term would
        // exceed the limit. A very low rate can end as numerator 0, which the next test refuses.
        av_reduce(&num, &den, guessed.num, guessed.den, MXL_MAX_RATE_TERM);
        // Multiplied out in 64 bits, which avoids both a division that rounds and an overflow.
        if (num <= 0 || den <= 0 || int64_t(num) > int64_t(den) * MXL_MAX_GRAIN_RATE) {
            warn("cannot ingest '" + mShown + "': its frame rate " + std::to_string(guessed.num) + "/" +
                 std::to_string(guessed.den) + " is beyond " + std::to_string(MXL_MAX_GRAIN_RATE) +
                 " frames per second");
            return false;
        }
        mRate = mxlRational{num, den};
        return true;
    }

    // The stream's own tags come before the container's, and an empty value is passed over like a
    // missing one.
    std::string titleOf() const
    {
        for (AVDictionary* metadata : {mSource.stream()->metadata, mSource.format()->metadata}) {
            for (const char* key : {"title", "service_name"}) {
                const AVDictionaryEntry* e = av_dict_get(metadata, key, nullptr, 0);
                if (e != nullptr && e->value != nullptr && e->value[0] != '\0') return e->value;
            }
        }
        return {};
    }

    // Like drainDeinterlacer and publish, returns the exit code of the run: 0 goes on, even when
    // the picture was left out, and anything else ends it.
    int onPicture(AVFrame* frame, AVFrame* filtered)
    {
        if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0) {
            ++mDrops; // a damaged picture is left out rather than shown
            return 0;
        }
        // Decided on the first undamaged picture and kept for the whole run, reconnects included.
        // Either the picture's flag or the stream's declared field order is enough; progressive
        // pictures in such a stream still pass the filter unchanged.
        if (!mScanDecided) {
            mScanDecided = true;
            mInterlaced = frame->interlaced_frame != 0 || isInterlaced(mSource.stream()->codecpar->field_order);
        }
        if (mInterlaced) {
            mFilterName = mDeinterlacer.prepare(frame, mSource.stream()->time_base);
            // When neither filter could be built, the picture is published as it is and the status
            // line says deinterlace=none.
            if (mDeinterlacer.active()) {
                if (mDeinterlacer.push(frame) < 0) return 0;
                // A push can yield no picture, typically the first, or more than one, so the graph
                // is emptied each time.
                while (mDeinterlacer.pull(filtered) >= 0) {
                    const int r = publish(filtered);
                    av_frame_unref(filtered);
                    if (r != 0) return r;
                }
                return 0;
            }
        }
        return publish(frame);
    }

    int drainDeinterlacer(AVFrame* filtered)
    {
        if (!mDeinterlacer.active()) return 0;
        mDeinterlacer.flush();
        while (mDeinterlacer.pull(filtered) >= 0) {
            const int r = publish(filtered);
            av_frame_unref(filtered);
            if (r != 0) return r;
        }
        return 0;
    }

    // Works in a fixed order: judge the size, convert, choose the grain, wait, create the flow if
    // needed, then fill and commit. The slow conversion comes before the wait so that it does not
    // delay a grain already due.
    int publish(AVFrame* picture)
    {
        const uint32_t width = uint32_t(picture->width);
        const uint32_t height = uint32_t(picture->height);
        if (!mFlow.matches(width, height)) {
            if (const std::string refused = refuse(width, height); !refused.empty()) {
                // Without a flow there is nothing to keep alive, so the run ends. Once one exists,
                // a picture too large is merely left out and the flow stays as it was.
                if (mFlow.writer() == nullptr) {
                    warn("cannot ingest '" + mShown + "': " + refused);
                    return 1;
                }
                // Warns once for a run of pictures of the same refused size, not for each picture.
                if (mRefusedWidth != width || mRefusedHeight != height)
                    warn("leaving out pictures of '" + mShown + "': " + refused);
                mRefusedWidth = width;
                mRefusedHeight = height;
                ++mDrops;
                return 0;
            }
            // Taken only while the size differs from the flow's, so it keeps matching what the
            // flow declares; a colour change at the same size has no effect.
            mColour = colourOf(picture, mSource.stream()->codecpar);
        }
        // A colorspace is set only for BT2020 and BT2100, and both use the BT.2020 matrix.
        if (!mConverter.convert(picture, mColour.colorspace != nullptr)) {
            if (!mConvertFailed)
                warn("cannot convert pictures of '" + mShown + "' from " +
                     (av_get_pix_fmt_name(AVPixelFormat(picture->format)) != nullptr
                          ? av_get_pix_fmt_name(AVPixelFormat(picture->format))
                          : "an unknown format"));
            mConvertFailed = true;
            ++mDrops;
            return 0;
        }
        GrainStep step;
        // Files are paced and real-time inputs are not. The slack of 5 is one less than the ring,
        // so a file may fall that many grains behind before it jumps ahead.
        if (mDrive.pace)
            step = nextGrain(mLast, mxlGetCurrentIndex(&mRate), !mSource.realTime(), GrainCount - 1);
        else
            step.index = mLast != 0 ? mLast + 1 : mxlGetCurrentIndex(&mRate) + 1;
        if (step.drop) {
            ++mDrops;
            return 0;
        }
        // Only stop ends the wait early; returning 0 lets the loop in run() notice it and end
        // normally.
        if (step.wait && !sleepUntil(mxlIndexToTimestamp(&mRate, step.index), mStop)) return 0;
        // A new size takes over the flow only now, when its first grain is due, so the old flow's
        // last grain was there for its whole period.
        if (!mFlow.matches(width, height)) {
            const bool first = mFlow.writer() == nullptr;
            const std::string name = mOptions.name.empty() ? defaultFlowName(mTitle, mOptions.input) : mOptions.name;
            const std::string description = "gridlume-ingest " + mCodecName + " " + std::to_string(width) + "x" +
                                            std::to_string(height);
            if (const std::string failed = mFlow.publish(mFlowId, name, description, width, height, mRate, mColour);
                !failed.empty()) {
                warn("cannot create flow " + mFlowId + " in '" + mOptions.domain + "': " + failed);
                return 1;
            }
            std::string line = (first ? "INGEST input=" : "INGEST resize input=") + mShown + " video=" +
                               std::to_string(width) + "x" + std::to_string(height) + "@" + rateText(mRate) +
                               " codec=" + mCodecName + " flow=" + mFlowId;
            if (mInterlaced) line += " deinterlace=" + (mFilterName.empty() ? std::string("none") : mFilterName);
            if (mColour.transfer != nullptr) line += std::string(" hdr=") + mColour.transfer;
            status(line);
        }
        uint8_t* payload = nullptr;
        // The payload points into the grain itself, so the packing below writes straight into the
        // flow; readers get the grain with the commit.
        const mxlStatus opened = mxlFlowWriterOpenGrain(mFlow.writer(), step.index, &payload);
        if (opened != MXL_STATUS_OK) {
            warn(opened == MXL_ERR_FLOW_INVALID
                     ? "flow " + mFlowId + " was replaced by another writer"
                     : std::string("cannot write grain: ") + mxlStatusName(opened));
            return 1;
        }
        mConverter.pack(payload, mFlow.stride());
        if (mDrive.onGrain) {
            mxlFlowConfigInfo info{};
            mxlFlowWriterGetConfigInfo(mFlow.writer(), &info);
            mDrive.onGrain(info, payload);
        }
        mxlFlowWriterCommitGrain(mFlow.writer());
        // Moves only after a commit, so pictures dropped on the way do not use up an index.
        mLast = step.index;
        ++mFrames;
        progress(false);
        return 0;
    }

    // Returns with the source open or with stop set, and run() tests stop before touching the
    // source. The flow and mLast are left alone, so readers keep their flow and indexes go on
    // rising after the gap.
    void reconnect(const std::string& reason)
    {
        status("INGEST lost input=" + mShown + " reason=" + reason);
        double delay = FirstRetrySeconds;
        for (uint64_t attempt = 1; !mStop.load(); ++attempt) {
            if (!sleepUntil(mxlGetTime() + uint64_t(delay * 1e9), mStop)) return;
            status("INGEST reconnect input=" + mShown + " attempt=" + std::to_string(attempt));
            bool refused = false;
            // A refusal by size is retried like any other failure, as the input may come back with
            // another picture.
            const std::string why = openSource(refused);
            if (why.empty()) {
                // The graph may hold a picture from before the loss and was built for the old time
                // base, which prepare() does not compare.
                mDeinterlacer.reset();
                status("INGEST reconnected input=" + mShown + " attempt=" + std::to_string(attempt));
                return;
            }
            delay = std::min(delay * 2, LastRetrySeconds);
        }
    }

    void status(const std::string& line) const {
        if (!mDrive.quiet)
            say(line);
    }

    void warn(const std::string& line) const {
        if (!mDrive.quiet)
            complain(line);
    }

    void progress(bool final)
    {
        if (!mOptions.progress) return;
        const uint64_t now = monotonicNs();
        if (!final && now < mNextProgressNs) return;
        mNextProgressNs = now + 1'000'000'000;
        const double wall = double(now - mStartNs) / 1e9;
        // Seconds of video published: 250 frames at 25/1 are 10 seconds, which over 10 seconds of
        // wall time give a speed of 1.00. Time spent reconnecting counts as wall time and lowers
        // it.
        const double media = double(mFrames) * double(mRate.denominator) / double(mRate.numerator);
        char speed[32];
        std::snprintf(speed, sizeof(speed), "%.2f", wall > 0 ? media / wall : 0.0);
        status("INGEST progress frames=" + std::to_string(mFrames) + " drops=" + std::to_string(mDrops) +
               " decode_errors=" + std::to_string(mSource.decodeErrors()) + " speed=" + speed);
    }

    const IngestOptions& mOptions;
    const IngestDrive& mDrive;
    const std::atomic<bool>& mStop;
    // Must stay declared before mSource: members are destroyed in reverse order, and closing the
    // input may still call the callback that reads this.
    Interrupt mInterrupt;
    Source mSource;
    Flow mFlow;
    Deinterlacer mDeinterlacer;
    Converter mConverter;
    std::string mShown;
    std::string mFlowId;
    std::string mCodecName;
    std::string mTitle;
    std::string mFilterName;
    uint64_t mBudget = 0;
    int64_t mMaxPixels = 0;
    mxlRational mRate = FallbackRate;
    Colour mColour;
    bool mScanDecided = false;
    bool mInterlaced = false;
    bool mConvertFailed = false;
    // The last size left out for lack of memory or for its dimensions, so the warning is not
    // repeated while it stays the same.
    uint32_t mRefusedWidth = 0;
    uint32_t mRefusedHeight = 0;
    // Index of the last committed grain; 0 means none yet, the meaning nextGrain gives it too.
    uint64_t mLast = 0;
    uint64_t mFrames = 0;
    uint64_t mPictures = 0; // out of the decoder, for the drive's cap
    uint64_t mDrops = 0;
    uint64_t mStartNs = 0;
    uint64_t mNextProgressNs = 0;
};

} // namespace

// Default drive: paced, uncapped, with status lines and no protocol limit.
int runIngest(const IngestOptions& options, const std::atomic<bool>& stop) {
    return runIngest(options, stop, IngestDrive{});
}

int runIngest(const IngestOptions& options, const std::atomic<bool>& stop, const IngestDrive& drive) {
    // Applies to the whole process, not just this run, so a program that embeds the publisher has
    // its FFmpeg logging changed too.
    av_log_set_level(AV_LOG_FATAL); // FFmpeg's reasons reach the user through our own messages
    avformat_network_init();
    mxlInstance* instance = mxlCreateInstance(options.domain.c_str(), nullptr);
    if (instance == nullptr) {
        if (!drive.quiet)
            complain("cannot use domain '" + options.domain + "': " + std::strerror(errno));
        return 1;
    }
    int exitCode = 0;
    {
        // The inner scope destroys the run, and with it the flow's writer, before the instance it
        // belongs to is destroyed.
        Run run(options, drive, stop, instance);
        exitCode = run.run();
    }
    mxlDestroyInstance(instance);
    return exitCode;
}

} // namespace ingest
