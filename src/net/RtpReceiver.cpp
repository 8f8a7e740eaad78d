// RtpReceiver: set-up checks, the receive thread, and the frame sink that turns depacketised frames
// into grains.
#include "net/RtpReceiver.h"

#include "net/AudioRtp.h"
#include "net/Rfc4175.h"
#include "net/UdpSocket.h"
#include "uuid/NameUuid.h"
#include "v210/V210Encode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <numeric>
#include <poll.h>

namespace net {

namespace {

// Each wake takes at most this many batches from each socket before it looks at the clock and the
// stop flag again, so a flood cannot keep the thread from either.
constexpr int BatchesPerWake = 16;
// Upper bound on a sleep with no packets. The silence timeouts and the stop flag are only looked
// at between polls, so both can react up to this much late.
constexpr int PollTimeoutMs = 20;
// Frames whose timestamps the rate is measured from, and how long to wait for them at most.
constexpr size_t RateSampleFrames = 6;
// Counted from the first sampled frame and tested only when another frame begins, so it does not
// run out by itself during silence.
constexpr uint64_t RateSampleTimeoutNs = 2'000'000'000;
// Taken when the timestamps give no rate at all, or one above MXL_MAX_GRAIN_RATE.
constexpr SdpFrameRate FallbackRate{50, 1};
// The audio flow's sample clock, and what it keeps: a second, room for any reader's window.
constexpr mxlRational AudioRate{MXL_AUDIO_SAMPLE_RATE, 1};
constexpr uint32_t AudioRingSamples = 48000;
// Audio held back for reordering goes out after this much silence.
constexpr uint64_t AudioSilenceNs = 20'000'000;

// The monotonic clock, so that setting the wall clock neither fires nor stalls the silence
// timeouts. Differences between two readings are what count, not the value itself.
uint64_t monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

std::string rateText(const mxlRational& r)
{
    return r.denominator == 1 ? std::to_string(r.numerator)
                              : std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
}

// A name of at most max bytes, cut before a UTF-8 sequence rather than inside it.
std::string boundedName(const std::string& text, size_t max)
{
    if (text.size() <= max) return text;
    // text[end] is the first byte left out. If it is a UTF-8 continuation byte (10xxxxxx), the cut
    // falls inside a character and moves back to its lead byte. With max 4 and three ASCII letters
    // followed by a two-byte character, end goes from 4 to 3 and the three letters remain.
    size_t end = max;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Our namespace for flow ids derived from SDP origins (a random UUID, fixed once).
constexpr std::array<uint8_t, 16> OriginNamespace = {0x3c, 0x1f, 0x8e, 0x52, 0x9a, 0x47, 0x4b, 0x6d,
                                         0xb0, 0x2e, 0x61, 0xd4, 0x7f, 0x93, 0xa5, 0x08};

// Borrows the stream from the setup handed to create(), so it is of use only during that call. The
// name says which SDP an error is about.
struct Path {
    const SdpStream* stream = nullptr;
    std::string sdpName;
};

// Flow ids are also hashed as text to derive the audio id, so two spellings of one id must become
// the same string first.
std::string lowerHex(std::string id)
{
    std::transform(id.begin(), id.end(), id.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
    return id;
}

} // namespace

// The same origin gives the same id on every run, so a restarted receiver finds its flow again.
// The session version of the o= line is not part of the name: a session announced again under a
// new version keeps its id.
std::string flowIdFromOrigin(const SdpOrigin& origin)
{
    return uuid::nameBasedUuid(OriginNamespace, origin.username + ' ' + origin.sessionId + ' ' + origin.netType +
                                                    ' ' + origin.addrType + ' ' + origin.address);
}

// Derived from the video id alone, so the pair stays together across restarts. The id is hashed as
// text, so a different letter case would give a different result; create() passes it in lower
// case.
std::string audioFlowIdFor(const std::string& videoFlowId)
{
    return uuid::nameBasedUuid(OriginNamespace, "audio of " + videoFlowId);
}

// Averages the one-frame steps between timestamps and matches the mean to a common rate. Steps of
// 1800, 1800, 3600 and 1800 ticks drop the 3600 as a lost frame, average 1800 and give 50/1.
// Without a single forward step, as with fewer than two timestamps, there is no result.
std::optional<SdpFrameRate> rateFromTimestamps(const std::vector<uint32_t>& timestamps)
{
    std::vector<uint32_t> steps;
    for (size_t i = 1; i < timestamps.size(); ++i) {
        // Unsigned subtraction followed by the signed cast carries a step across the wrap: from
        // 4294967000 to 1504 is 1800. Repeated or backward timestamps come out zero or negative
        // and are dropped.
        const int32_t step = int32_t(timestamps[i] - timestamps[i - 1]); // RTP timestamps wrap
        if (step > 0) steps.push_back(uint32_t(step));
    }
    if (steps.empty()) return std::nullopt;
    // Steps of one frame; a lost frame shows as a step of two or more.
    const uint32_t shortest = *std::min_element(steps.begin(), steps.end());
    // The margin of two ticks keeps the uneven steps of fractional rates together. At 60000/1001 a
    // frame lasts 1501.5 ticks, so senders alternate 1501 and 1502; only the mean of both shows
    // the true period.
    double sum = 0;
    int count = 0;
    for (const uint32_t s : steps)
        if (s <= shortest + 2) {
            sum += s;
            ++count;
        }
    const double period = sum / count;
    static constexpr SdpFrameRate Common[] = {
        {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {48, 1}, {50, 1},
        {60000, 1001}, {60, 1}, {100, 1}, {120000, 1001}, {120, 1},
    };
    const SdpFrameRate* best = nullptr;
    double bestError = 1.0; // ticks per frame: senders round each timestamp to the 90 kHz clock
    for (const SdpFrameRate& r : Common) {
        // Neighbouring rates can both lie within one tick, so the smallest error decides. A mean
        // of 750.75 is 0.75 from 120/1 (750 ticks) but 0 from 120000/1001, which wins.
        const double error = std::fabs(period - 90000.0 * r.den / r.num);
        if (error <= bestError) {
            best = &r;
            bestError = error;
        }
    }
    if (best != nullptr) return *best;
    // A rate outside the table is built from the whole tick count and reduced: 6000 ticks share
    // the divisor 6000 with 90000 and give 15/1; 7000 ticks give 90/7. Steps are at least one
    // tick, so the denominator cannot become zero.
    const uint32_t ticks = uint32_t(std::lround(period));
    const uint32_t g = std::gcd(90000u, ticks);
    return SdpFrameRate{90000 / g, ticks / g};
}

// ---- The receive side ---------------------------------------------------------------------------

struct RtpReceiver::Impl final : FrameSink, AudioSink {
    // Set up by create(), then owned by the receive thread while it runs.
    std::vector<UdpSocket> sockets;
    // Built with this object as its sink, so frames come back through beginFrame() and endFrame()
    // on the thread that pushes or flushes. Null when there is no video.
    std::unique_ptr<Rfc4175Depacketizer> depacketizer;
    mxlInstance* instance = nullptr;
    // Null until the frame rate is known. beginFrame() takes null as the sign that the rate is
    // still to be measured.
    mxlFlowWriter* writer = nullptr;
    std::string domain;
    std::string flowId;
    std::string flowName;
    std::string description;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t grainCount = 4;
    // May be empty. Called from the receive thread when a measured or assumed rate has led to a
    // flow, so the callee must cope with that thread.
    std::function<void(const std::string&)> notice;

    // The flow's rate; written once before the writer exists, read by totals() through rateKnown.
    mxlRational rate{0, 0};
    // Stored with release after rate is filled in and loaded with acquire before it is read, so
    // another thread sees either no rate or the whole fraction, not half of it.
    std::atomic<bool> rateKnown{false};
    std::vector<uint32_t> rateSamples;
    uint64_t firstSampleNs = 0;

    // The grain being filled and the one before it, whose lines fill what a frame lacks.
    uint32_t stride = 0;
    // True from a successful open until the commit or cancel. openIndex and openPayload mean
    // something only while it is set.
    bool grainOpen = false;
    uint64_t openIndex = 0;
    uint8_t* openPayload = nullptr;
    // Index of the last committed grain. Cancelled and skipped frames leave it alone, so their
    // index can still be used.
    uint64_t lastIndex = 0;
    // Points into the memory the writer handed out, not to a copy. Null until the first commit;
    // until then missing lines are filled with black.
    const uint8_t* previousPayload = nullptr;
    std::vector<uint8_t> blackLine;

    // Set for every frame the depacketiser begins, also one that gets no grain because the rate is
    // being measured or the clock is too far behind. The silence timeout needs it to end those
    // frames as well.
    bool frameOpen = false;
    uint64_t lastPacketNs = 0;
    // The starting value holds while the rate is unknown; createFlow() replaces it with one based
    // on the frame period.
    uint64_t frameTimeoutNs = 100'000'000;

    // Totals for other threads.
    std::atomic<uint64_t> bytes{0}, framesCommitted{0}, framesWithLoss{0}, framesSkipped{0};
    // Copies of the depacketiser's running counts, overwritten by publishTotals(). The counters on
    // the line above that are added to directly are a different matter: storing over those would
    // lose counts.
    std::atomic<uint64_t> packets{0}, malformed{0}, wrongPayloadType{0}, wrongSsrc{0}, lost{0}, ssrcChanges{0};
    std::atomic<uint64_t> kernelDrops{0}, rejectedSource{0};
    std::array<std::atomic<uint64_t>, 2> pathReceived{}, pathLost{};

    // The audio stream, when there is one.
    std::vector<UdpSocket> audioSockets;
    std::unique_ptr<AudioDepacketizer> audioDepacketizer;
    mxlAudioWriter* audioWriter = nullptr;
    std::string audioFlowId;
    bool audioPending = false; // samples held back that a silence should flush
    uint64_t lastAudioNs = 0;
    std::atomic<uint64_t> audioPackets{0}, audioMalformed{0}, audioWrongPayloadType{0}, audioWrongSsrc{0};
    std::atomic<uint64_t> audioLate{0}, audioLost{0}, audioSamples{0}, audioSamplesMissing{0}, audioJumps{0};
    std::atomic<uint64_t> audioDrops{0}, audioSsrcChanges{0};

    // Points at the owner's mFailed. create() sets it before anything can call fail().
    std::atomic<bool>* failedFlag = nullptr;
    mutable std::mutex failureMutex;
    std::string failureText;

    // No receive thread may be running here; ~RtpReceiver joins it first. The writers go before
    // the instance they were created from, and the null tests let this clean up after a create()
    // that gave up half way.
    ~Impl() override
    {
        if (audioWriter != nullptr) mxlRemoveAudioWriter(instance, audioWriter);
        if (writer != nullptr) {
            if (grainOpen) mxlFlowWriterCancelGrain(writer);
            mxlRemoveFlowWriter(instance, writer);
        }
        if (instance != nullptr) mxlDestroyInstance(instance);
    }

    // The text is stored before the flag, so whoever sees the flag finds the reason. run() notices
    // the flag at its next loop test, not at once: packets already received in this wake are still
    // pushed. A later failure replaces the text of an earlier one.
    void fail(const std::string& why)
    {
        {
            std::lock_guard lock(failureMutex);
            failureText = why;
        }
        failedFlag->store(true, std::memory_order_release);
    }

    // Creates the flow at the given rate; the error text on failure, with isDomain telling whether
    // the domain (rather than the description) is at fault.
    std::string createFlow(const SdpFrameRate& r, bool& isDomain)
    {
        // The definition only holds pointers to the member strings, which therefore must stay
        // unchanged until the writer has been created.
        mxlFlowDefinition d{};
        d.id = flowId.c_str();
        d.name = flowName.c_str();
        d.label = flowName.c_str();
        d.description = description.c_str();
        d.width = width;
        d.height = height;
        d.grainRate = mxlRational{int64_t(r.num), int64_t(r.den)};
        d.grainCount = grainCount;
        const mxlStatus status = mxlCreateFlowWriter(instance, &d, 0, &writer);
        // This status is blamed on the geometry or rate in the description; any other failure is
        // put down to the domain. create() turns the difference into its error kind.
        if (status == MXL_ERR_INVALID_ARG) {
            isDomain = false;
            return "cannot publish " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                   rateText(d.grainRate) + " as a flow";
        }
        if (status != MXL_STATUS_OK) {
            isDomain = true;
            writer = nullptr;
            // errno belongs to the failed call only until another library call changes it, so it
            // is turned into text straight away.
            const std::string cause = status == MXL_ERR_IO ? std::strerror(errno) : mxlStatusName(status);
            return "cannot create flow " + flowId + " in '" + domain + "': " + cause;
        }
        mxlFlowConfigInfo config{};
        mxlFlowWriterGetConfigInfo(writer, &config);
        stride = config.lineStride;
        rate = d.grainRate;
        rateKnown.store(true, std::memory_order_release);
        // Two frame periods of silence end a frame whose marker never came (within 20 ms .. 0.2 s).
        const uint64_t period = uint64_t(1e9 * double(r.den) / double(r.num));
        // At 50 frames a second the period is 20 ms and the timeout 40 ms. At 120 twice the period
        // is about 16.7 ms and is raised to 20 ms; at 5 it would be 400 ms and is cut to 200 ms.
        frameTimeoutNs = std::clamp<uint64_t>(2 * period, 20'000'000, 200'000'000);
        return {};
    }

    // While the rate is measured frames are only timed; once enough are seen the flow is created.
    bool measureRate(uint32_t rtpTimestamp)
    {
        const uint64_t now = monotonicNs();
        if (rateSamples.empty()) firstSampleNs = now;
        rateSamples.push_back(rtpTimestamp);
        // Six timestamps give at most five steps. The frame that completes the sample is not lost:
        // on true, beginFrame() goes on to open a grain for it.
        if (rateSamples.size() < RateSampleFrames && now - firstSampleNs < RateSampleTimeoutNs) return false;
        std::optional<SdpFrameRate> measured = rateFromTimestamps(rateSamples);
        std::string line;
        // Compares num/den with the limit by multiplying across, in 64 bits, so no fraction is
        // rounded. Timestamps one tick apart would measure as 90000/1, for example, and must not
        // reach createFlow() if that is over the limit.
        if (measured && measured->num <= uint64_t(MXL_MAX_GRAIN_RATE) * measured->den) {
            line = "RX rate=" + rateText({measured->num, measured->den}) + " measured from RTP timestamps";
        } else {
            measured = FallbackRate;
            line = "RX rate=" + rateText({FallbackRate.num, FallbackRate.den}) +
                   " assumed: the RTP timestamps show no usable frame rate";
        }
        // Needed for the call only. Once the thread runs, a failure is reported as text, with no
        // error kind.
        bool isDomain = false;
        if (const std::string error = createFlow(*measured, isDomain); !error.empty()) {
            fail(error);
            return false;
        }
        if (notice) notice(line);
        return true;
    }

    // Finds a grain for the frame that is starting. An empty target means the frame goes nowhere:
    // the rate is still being measured, the receiver has failed, or the index would run too far
    // ahead. endFrame() then finds no open grain and does nothing more.
    FrameTarget beginFrame(uint32_t rtpTimestamp) override
    {
        frameOpen = true;
        if (grainOpen) { // never left open by a frame that ended without an account
            mxlFlowWriterCancelGrain(writer);
            grainOpen = false;
        }
        // The failure flag is tested first so that later frames of the same wake do not try again
        // to create a flow that was just refused. Relaxed order is enough because fail() ran on
        // this same thread.
        if (writer == nullptr && (failedFlag->load(std::memory_order_relaxed) || !measureRate(rtpTimestamp)))
            return {};
        // The grain due now, but always after the last one, and never so far ahead of the clock that
        // readers would take the flow for a damaged one.
        const uint64_t due = mxlGetCurrentIndex(&rate);
        // The RTP timestamp plays no part in the index. If grain 1000 was committed and 1000 is
        // still due, a frame arriving early takes 1001; if 1003 is due, it takes 1003 and the two
        // between are left unwritten.
        const uint64_t index = std::max(due, lastIndex + 1);
        if (index > due + MXL_MAX_HEAD_LEAD) {
            // lastIndex stays where it is, so the clock catches up while frames are skipped and
            // writing resumes without further action.
            framesSkipped.fetch_add(1, std::memory_order_relaxed);
            return {};
        }
        uint8_t* payload = nullptr;
        const mxlStatus status = mxlFlowWriterOpenGrain(writer, index, &payload);
        if (status != MXL_STATUS_OK) {
            fail(status == MXL_ERR_FLOW_INVALID ? "flow " + flowId + " was replaced or removed"
                                                : std::string("cannot write grain: ") + mxlStatusName(status));
            return {};
        }
        grainOpen = true;
        openIndex = index;
        openPayload = payload;
        return FrameTarget{payload, stride};
    }

    // Completes the grain opened by beginFrame(): cancels it if nothing was written, otherwise
    // patches the missing lines and commits it. A failed commit ends the receiver through fail().
    void endFrame(const FrameDone& frame) override
    {
        frameOpen = false;
        if (!grainOpen) return;
        grainOpen = false;
        // With nothing written the patching below would publish a mere repeat of the last frame,
        // so the grain is given up and its index stays free.
        if (!frame.written) {
            mxlFlowWriterCancelGrain(writer);
            return;
        }
        // A slot reused after a jump of whole rings already holds the previous frame's lines.
        const bool sameSlot = previousPayload == openPayload;
        // Has to finish before the commit, after which readers may take the grain. An incomplete
        // line is replaced as a whole, including any pixels that did arrive, except when the slot
        // already holds the previous frame.
        for (uint32_t y = 0; y < height; ++y) {
            if (frame.lineComplete(y)) continue;
            uint8_t* line = openPayload + size_t(y) * stride;
            if (previousPayload == nullptr)
                std::memcpy(line, blackLine.data(), stride);
            else if (!sameSlot)
                std::memcpy(line, previousPayload + size_t(y) * stride, stride);
        }
        mxlFlowWriterSetGrainLostPackets(writer, frame.packetsLost);
        if (const mxlStatus status = mxlFlowWriterCommitGrain(writer); status != MXL_STATUS_OK) {
            fail(std::string("cannot commit grain: ") + mxlStatusName(status));
            return;
        }
        // Moved on only after a successful commit, so the next index and the next patching both
        // refer to a frame that was really published.
        lastIndex = openIndex;
        previousPayload = openPayload;
        framesCommitted.fetch_add(1, std::memory_order_relaxed);
        if (frame.packetsLost > 0) framesWithLoss.fetch_add(1, std::memory_order_relaxed);
    }

    // Called by the audio depacketiser from push() or flush(), on the receive thread. Only a
    // replaced flow, an I/O error or a damaged flow ends the receiver; after any other status the
    // stream goes on.
    void writeSamples(uint64_t first, uint32_t count, const float* samples) override
    {
        const mxlStatus status = mxlAudioWriterWrite(audioWriter, first, count, samples);
        if (status == MXL_ERR_FLOW_INVALID)
            fail("audio flow " + audioFlowId + " was replaced or removed");
        else if (status == MXL_ERR_IO || status == MXL_ERR_DAMAGED_FLOW)
            fail(std::string("cannot write audio: ") + mxlStatusName(status));
    }

    // Copies the depacketiser's counts into atomics, so other threads need not touch its own
    // statistics. Each value stands alone: a reader may see some from this wake and some from the
    // one before.
    void publishAudioTotals()
    {
        if (!audioDepacketizer) return;
        const AudioDepacketizerStats& s = audioDepacketizer->stats();
        audioPackets.store(s.packets, std::memory_order_relaxed);
        audioMalformed.store(s.malformed, std::memory_order_relaxed);
        audioWrongPayloadType.store(s.wrongPayloadType, std::memory_order_relaxed);
        audioWrongSsrc.store(s.wrongSsrc, std::memory_order_relaxed);
        audioLate.store(s.late, std::memory_order_relaxed);
        audioLost.store(s.packetsLost, std::memory_order_relaxed);
        audioSamples.store(s.samplesWritten, std::memory_order_relaxed);
        audioSamplesMissing.store(s.samplesMissing, std::memory_order_relaxed);
        audioJumps.store(s.timestampJumps, std::memory_order_relaxed);
        audioSsrcChanges.store(s.ssrcChanges, std::memory_order_relaxed);
        // Summed afresh each time and stored rather than added, because the sockets keep running
        // counts.
        uint64_t drops = 0;
        for (const UdpSocket& socket : audioSockets) drops += socket.kernelDrops();
        audioDrops.store(drops, std::memory_order_relaxed);
    }

    // One batch from each audio path, pushed in sequence order as the video's are: samples go where
    // their timestamps say, but a packet one path lost must reach the depacketiser before the other
    // path's later ones have moved the written samples past it.
    bool audioRound()
    {
        if (!audioDepacketizer) return false;
        const uint64_t now = monotonicNs();
        const uint64_t nowSample = mxlGetCurrentIndex(&AudioRate);
        auto push = [&](const UdpPacket& p, unsigned path) { audioDepacketizer->push(p.data, p.size, now, nowSample, path); };
        const auto a = audioSockets[0].receive();
        // With one path the second batch is an empty span, so the merge below serves both cases.
        const auto b = audioSockets.size() > 1 ? audioSockets[1].receive() : std::span<const UdpPacket>();
        // Bytes 2 and 3 of an RTP header hold the sequence number, high byte first. A packet too
        // short to have one sorts as 0 and is still handed on.
        auto sequence = [](const UdpPacket& p) { return p.size >= 4 ? uint16_t(p.data[2] << 8 | p.data[3]) : uint16_t(0); };
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            // The 16-bit signed difference keeps the order across the wrap: 65535 against 0 gives
            // -1, so 65535 goes first; 2 against 65534 gives 4, so 65534 goes first. Equal numbers
            // take path 0 first.
            if (j == b.size() || (i < a.size() && int16_t(sequence(a[i]) - sequence(b[j])) <= 0))
                push(a[i++], 0);
            else
                push(b[j++], 1);
        }
        const bool any = !a.empty() || !b.empty();
        if (any) {
            lastAudioNs = now;
            audioPending = true;
        }
        return any;
    }

    // Called on the receive thread once per wake and once more at its end. Audio comes first
    // because an audio-only receiver returns early for want of a video depacketiser.
    void publishTotals()
    {
        publishAudioTotals();
        if (!depacketizer) return;
        const DepacketizerStats& s = depacketizer->stats();
        packets.store(s.packets, std::memory_order_relaxed);
        malformed.store(s.malformed, std::memory_order_relaxed);
        wrongPayloadType.store(s.wrongPayloadType, std::memory_order_relaxed);
        wrongSsrc.store(s.wrongSsrc, std::memory_order_relaxed);
        lost.store(s.packetsLost, std::memory_order_relaxed);
        ssrcChanges.store(s.ssrcChanges, std::memory_order_relaxed);
        uint64_t drops = 0, rejected = 0;
        for (const UdpSocket& socket : sockets) {
            drops += socket.kernelDrops();
            rejected += socket.rejectedSource();
        }
        kernelDrops.store(drops, std::memory_order_relaxed);
        rejectedSource.store(rejected, std::memory_order_relaxed);
        for (size_t p = 0; p < 2; ++p) {
            pathReceived[p].store(s.pathReceived[p], std::memory_order_relaxed);
            pathLost[p].store(s.pathLost[p], std::memory_order_relaxed);
        }
    }

    // The byte count covers every video datagram as it arrived, so both copies of a duplicated
    // packet are in it, and so are packets the depacketiser turns down. Audio is not counted.
    void push(const UdpPacket& p, unsigned path, uint64_t now, uint64_t& received)
    {
        received += p.size;
        // A datagram cut short by the buffer is handed on at its cut length, which the
        // depacketiser's own length checks reject or read safely.
        depacketizer->push(p.data, p.size, now, path);
    }

    // One batch from each path, pushed in sequence order: a packet one path lost and the other
    // brought must reach the depacketiser before the marker that ends its frame, whichever socket
    // happened to be read first.
    bool receiveRound(uint64_t& received)
    {
        const uint64_t now = monotonicNs();
        if (sockets.empty()) return false;
        // A single path needs no merging; its packets are pushed in the order they were read.
        if (sockets.size() == 1) {
            const auto batch = sockets[0].receive();
            for (const UdpPacket& p : batch) push(p, 0, now, received);
            if (!batch.empty()) lastPacketNs = now;
            return !batch.empty();
        }
        const auto a = sockets[0].receive();
        const auto b = sockets[1].receive();
        auto sequence = [](const UdpPacket& p) { return p.size >= 4 ? uint16_t(p.data[2] << 8 | p.data[3]) : uint16_t(0); };
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            // Same wrap-aware comparison as in audioRound(). The order is kept within one round
            // only; packets that fall into different rounds are not sorted against each other.
            const bool takeA = j == b.size() || (i < a.size() && int16_t(sequence(a[i]) - sequence(b[j])) <= 0);
            if (takeA)
                push(a[i++], 0, now, received);
            else
                push(b[j++], 1, now, received);
        }
        // Only video packets move this time, so steady audio cannot hide that the video has
        // stopped and keep its frame open.
        if (!a.empty() || !b.empty()) lastPacketNs = now;
        return !a.empty() || !b.empty();
    }

    // Body of the receive thread. Each wake drains the sockets, ends what has fallen silent and
    // publishes the totals, until it is told to stop or something fails.
    void run(const std::atomic<bool>& stop)
    {
        // Built once, so the sockets must not be added, moved or closed while the thread runs.
        std::vector<pollfd> fds;
        for (const UdpSocket& socket : sockets) fds.push_back(pollfd{socket.fd(), POLLIN, 0});
        for (const UdpSocket& socket : audioSockets) fds.push_back(pollfd{socket.fd(), POLLIN, 0});
        while (!stop.load(std::memory_order_acquire) && !failedFlag->load(std::memory_order_acquire)) {
            ::poll(fds.data(), fds.size(), PollTimeoutMs);
            // The poll result is not looked at: every socket is tried on each wake. That relies on
            // receive() giving back an empty batch, not waiting, when nothing is there.
            uint64_t received = 0;
            for (int round = 0; round < BatchesPerWake; ++round) {
                // Both calls are made before either result is tested. Joined in one condition, a
                // busy video socket would keep the audio from being read.
                const bool video = receiveRound(received);
                const bool audio = audioRound();
                if (!video && !audio) break;
            }
            bytes.fetch_add(received, std::memory_order_relaxed);
            const uint64_t now = monotonicNs();
            // lastPacketNs was read earlier from the same monotonic clock, so the unsigned
            // difference cannot wrap. Flushing ends the frame although no marker came.
            if (frameOpen && now - lastPacketNs > frameTimeoutNs) depacketizer->flush();
            if (audioPending && now - lastAudioNs > AudioSilenceNs) {
                audioDepacketizer->flush();
                audioPending = false;
            }
            publishTotals();
        }
        // The samples held back for reordering are whole: they go out.
        if (audioDepacketizer && !failedFlag->load(std::memory_order_acquire)) audioDepacketizer->flush();
        // A frame still being filled is dropped, not published half-done.
        if (grainOpen) {
            mxlFlowWriterCancelGrain(writer);
            grainOpen = false;
        }
        // Once more, because the last audio flush may have changed the counts since the loop
        // published them.
        publishTotals();
    }
};

// Checks the SDPs, opens the sockets, settles the ids, then creates the instance and the flows.
// Nothing is read from the sockets until start(). On failure it returns null with the reason in
// error, and the half-built receiver is released by its destructors.
std::unique_ptr<RtpReceiver> RtpReceiver::create(const RtpReceiverSetup& setup, std::string& error,
                                                 RtpReceiverError* kind)
{
    auto failWith = [&](RtpReceiverError k, const std::string& text) {
        if (kind != nullptr) *kind = k;
        error = text;
        return std::unique_ptr<RtpReceiver>();
    };
    if (kind != nullptr) *kind = RtpReceiverError::None;
    const std::string& name = setup.sdpName;
    const bool hasVideo = !setup.session.streams.empty();

    // The sound: the separate audio SDP's, else the first file's own audio section, if any.
    const SdpSession& audioSession = setup.audio ? *setup.audio : setup.session;
    const std::string audioName = setup.audio ? (setup.audioName.empty() ? "audio SDP" : setup.audioName) : name;
    // A separate audio SDP is given for its sound, so having none is an error. A first file with
    // video but no audio is accepted.
    if (setup.audio && setup.audio->audioStreams.empty())
        return failWith(RtpReceiverError::Session, setup.audio->audioRefusal.empty() ? audioName + ": no audio stream"
                                                                                     : setup.audio->audioRefusal);
    std::vector<const SdpAudioStream*> audioPaths;
    // Any other group size is not treated as a pair; the first audio stream is then used alone.
    if (audioSession.audioDuplicatePaths.size() == 2) {
        for (const size_t i : audioSession.audioDuplicatePaths) {
            if (i >= audioSession.audioStreams.size())
                return failWith(RtpReceiverError::Session, audioName + ": DUP group names a missing stream");
            audioPaths.push_back(&audioSession.audioStreams[i]);
        }
        const SdpAudioStream& a = *audioPaths[0];
        const SdpAudioStream& b = *audioPaths[1];
        // One depacketiser, set up from the first path, reads the packets of both, so everything
        // it is configured with must agree.
        if (a.channels != b.channels || a.depth != b.depth || a.payloadType != b.payloadType ||
            a.packetSamples != b.packetSamples)
            return failWith(RtpReceiverError::Session,
                            audioName + ": the two audio paths differ in channels, depth, payload type or packet time");
    } else if (!audioSession.audioStreams.empty()) {
        audioPaths.push_back(&audioSession.audioStreams.front());
    }
    // Audio alone is accepted, but not together with a second SDP, which is there to supply
    // another video path.
    if (!hasVideo && (audioPaths.empty() || setup.second))
        return failWith(RtpReceiverError::Session, name + ": no video stream");

    // The paths: the DUP pair of the first file, or its first stream and the second file's.
    std::vector<Path> paths;
    // A second file takes precedence over a DUP group in the first. The check above has already
    // turned away a first file without video, so its front stream exists here.
    if (setup.second) {
        const std::string secondName = setup.secondName.empty() ? "second SDP" : setup.secondName;
        if (setup.second->streams.empty()) return failWith(RtpReceiverError::Session, secondName + ": no video stream");
        paths.push_back({&setup.session.streams.front(), name});
        paths.push_back({&setup.second->streams.front(), secondName});
    } else if (setup.session.duplicatePaths.size() == 2) {
        for (const size_t i : setup.session.duplicatePaths) {
            if (i >= setup.session.streams.size())
                return failWith(RtpReceiverError::Session, name + ": DUP group names a missing stream");
            paths.push_back({&setup.session.streams[i], name});
        }
    } else if (hasVideo) {
        paths.push_back({&setup.session.streams.front(), name});
    }
    for (const Path& p : paths) {
        if (p.stream->interlaced)
            return failWith(RtpReceiverError::Session, p.sdpName + ": interlaced video is not supported");
        if (p.stream->segmented)
            return failWith(RtpReceiverError::Session, p.sdpName + ": segmented video is not supported");
    }
    // The frame rate is not compared; the first path's is the one used.
    if (paths.size() == 2) {
        const SdpStream& first = *paths.front().stream;
        const SdpStream& other = *paths.back().stream;
        if (other.width != first.width || other.height != first.height || other.depth != first.depth ||
            other.payloadType != first.payloadType)
            return failWith(RtpReceiverError::Session,
                            name + ": the two paths differ in geometry, depth or payload type");
    }

    std::unique_ptr<RtpReceiver> rx(new RtpReceiver());
    rx->mImpl = std::make_unique<Impl>();
    Impl& impl = *rx->mImpl;
    impl.failedFlag = &rx->mFailed;
    impl.grainCount = setup.grainCount;
    impl.notice = setup.notice;
    impl.domain = setup.domain;

    // One socket per path, video and audio alike; destinations lists where they listen.
    auto openSocket = [&](const SdpConnection& connection, uint16_t port, const std::optional<SdpSourceFilter>& filter,
                          std::vector<UdpSocket>& into, std::string& destinations) {
        UdpSocketConfig config;
        config.address = connection.address;
        config.port = port;
        // A filter written for another destination does not apply to this socket, which then keeps
        // the default source settings.
        if (filter && (filter->destination == "*" || filter->destination == config.address)) {
            config.sources = filter->sources;
            config.excludeSources = filter->exclude;
        }
        config.interfaceName = setup.interfaceName;
        config.receiveBufferBytes = setup.receiveBufferBytes;
        std::string socketError;
        auto socket = UdpSocket::open(config, socketError);
        if (!socket) {
            error = socketError;
            return false;
        }
        const std::string where =
            (connection.ipv6 ? "[" + config.address + "]" : config.address) + ":" + std::to_string(config.port);
        destinations += (destinations.empty() ? "" : ",") + where;
        // Linux doubles the size asked for to cover its own bookkeeping and reports the doubled
        // figure, so half of it is comparable with what was asked.
        if (socket->receiveBufferCapped())
            rx->mSetupNotes.push_back("RX receive-buffer=" + std::to_string(socket->receiveBufferBytes() / 2) +
                                      " asked=" + std::to_string(config.receiveBufferBytes) + " dest=" + where +
                                      " (capped by net.core.rmem_max: sysctl -w net.core.rmem_max=" +
                                      std::to_string(config.receiveBufferBytes) + ")");
        // The position here is the path number that push() and the per-path totals use, so the
        // sockets must be opened in path order.
        into.push_back(std::move(*socket));
        return true;
    };
    for (const Path& p : paths)
        if (!openSocket(p.stream->connection, p.stream->port, p.stream->sourceFilter, impl.sockets, rx->mDestination))
            return failWith(RtpReceiverError::Socket, error);
    for (const SdpAudioStream* a : audioPaths)
        if (!openSocket(a->connection, a->port, a->sourceFilter, impl.audioSockets, rx->mAudioDestination))
            return failWith(RtpReceiverError::Socket, error);

    std::string givenId;
    if (!setup.flowId.empty()) {
        if (!mxlIsValidFlowId(setup.flowId.c_str()))
            return failWith(RtpReceiverError::Session, "invalid flow id '" + setup.flowId + "'");
        givenId = lowerHex(setup.flowId);
    }
    // A given id names the video flow when there is video, and the audio id is derived from it.
    // Without video the same id names the audio flow directly.
    if (hasVideo) {
        impl.flowId = givenId.empty() ? flowIdFromOrigin(setup.session.origin) : givenId;
        impl.audioFlowId = audioFlowIdFor(impl.flowId);
    } else {
        impl.audioFlowId = givenId.empty() ? flowIdFromOrigin(setup.session.origin) : givenId;
    }
    impl.flowName = boundedName(setup.flowName.empty() ? setup.session.name : setup.flowName, MXL_MAX_NAME_LENGTH);
    impl.description = boundedName("ST 2110-20 from " + rx->mDestination, MXL_MAX_DESCRIPTION_LENGTH);

    impl.instance = mxlCreateInstance(setup.domain.c_str(), nullptr);
    if (impl.instance == nullptr)
        return failWith(RtpReceiverError::Domain, "cannot use domain '" + setup.domain + "': " + std::strerror(errno));

    if (hasVideo) {
        const SdpStream& first = *paths.front().stream;
        impl.width = first.width;
        impl.height = first.height;
        // At least one element, so encodeV210Line() gets a real pointer even at width 0.
        const std::vector<YCbCr10> black(std::max<uint32_t>(impl.width, 1), rgbToYCbCr10(RgbColor{0, 0, 0}));
        // endFrame() copies a whole flow stride out of this line, so it must be no shorter than
        // the stride the writer reports.
        impl.blackLine.assign(mxlV210LineStride(impl.width), 0);
        encodeV210Line(black.data(), impl.width, impl.blackLine.data());

        DepacketizerConfig depay;
        depay.width = first.width;
        depay.height = first.height;
        depay.depth = first.depth;
        depay.payloadType = first.payloadType;
        // The sink is kept by reference to impl, which holds because Impl lives on the heap and
        // does not move when the receiver's pointer is handed over.
        impl.depacketizer = std::make_unique<Rfc4175Depacketizer>(depay, impl);

        // With a rate in the SDP the flow is created now and a refusal is reported by this call.
        // Without one, the receive thread creates it after measuring, and a refusal shows up in
        // failure().
        if (first.frameRate) {
            bool isDomain = false;
            if (const std::string e = impl.createFlow(*first.frameRate, isDomain); !e.empty())
                return failWith(isDomain ? RtpReceiverError::Domain : RtpReceiverError::Session,
                                isDomain ? e : name + ": " + e);
            rx->mRateFromSdp = true;
        }
    }
    // Video goes on without the sound; the refusal becomes a note, not an error.
    if (hasVideo && audioPaths.empty() && !setup.session.audioRefusal.empty())
        rx->mSetupNotes.push_back("RX audio not received: " + setup.session.audioRefusal);

    if (!audioPaths.empty()) {
        const SdpAudioStream& a = *audioPaths.front();
        AudioDepacketizerConfig depay;
        depay.channels = a.channels;
        depay.depth = a.depth;
        depay.payloadType = a.payloadType;
        // The packet length also sets the hold below. At a 48 kHz clock, 48-sample packets give
        // max(96, 48) = 96 samples on one path and max(96, 480) = 480 on two; 6-sample packets on
        // one path are held for the minimum of 48.
        depay.packetSamples = a.packetSamples;
        // Two packet times, and at least a millisecond, for packets out of order; with two paths
        // 10 ms, for the skew between them.
        depay.delaySamples = std::max<uint32_t>(2 * a.packetSamples, kRtpAudioClockRate / (audioPaths.size() > 1 ? 100 : 1000));
        impl.audioDepacketizer = std::make_unique<AudioDepacketizer>(depay, impl);

        // A given name wins. Otherwise sound from a separate SDP takes the video session's name,
        // so both flows are listed alike, and audio without video takes its own session's name.
        const std::string audioFlowName =
            boundedName(setup.flowName.empty() ? (setup.audio && hasVideo ? setup.session.name : audioSession.name)
                                               : setup.flowName,
                        MXL_MAX_NAME_LENGTH);
        mxlAudioDefinition d{};
        d.id = impl.audioFlowId.c_str();
        d.name = audioFlowName.c_str();
        d.label = audioFlowName.c_str();
        // Ties the sound to its video flow by id; audio alone has no group.
        d.groupId = hasVideo ? impl.flowId.c_str() : nullptr;
        d.channels = a.channels;
        d.sampleRate = MXL_AUDIO_SAMPLE_RATE;
        d.format = MXL_AUDIO_FLOAT32;
        d.ringSamples = AudioRingSamples;
        const mxlStatus status = mxlCreateAudioWriter(impl.instance, &d, 0, &impl.audioWriter);
        if (status != MXL_STATUS_OK) {
            // Cleared so that ~Impl does not try to remove a writer that was not created.
            impl.audioWriter = nullptr;
            const std::string cause = status == MXL_ERR_IO ? std::strerror(errno) : mxlStatusName(status);
            return failWith(RtpReceiverError::Domain,
                            "cannot create audio flow " + impl.audioFlowId + " in '" + setup.domain + "': " + cause);
        }
        rx->mHasAudio = true;
        rx->mAudioFlowId = impl.audioFlowId;
        rx->mAudioChannels = a.channels;
        rx->mAudioDepth = a.depth;
        rx->mAudioPacketSamples = a.packetSamples;
    }
    rx->mHasVideo = hasVideo;
    rx->mFlowId = hasVideo ? impl.flowId : impl.audioFlowId;
    rx->mWidth = impl.width;
    rx->mHeight = impl.height;
    return rx;
}

// The thread uses mImpl, so it must have ended before the members are destroyed.
RtpReceiver::~RtpReceiver() { stop(); }

// Does nothing while a thread is held, even one that has already ended through a failure; stop()
// must join that one first. The failure flag is not cleared here, so a failed receiver started
// again leaves its loop at once.
void RtpReceiver::start()
{
    if (mThread.joinable()) return;
    mStop.store(false, std::memory_order_release);
    mThread = std::thread([this] { mImpl->run(mStop); });
}

// May be called repeatedly or without a start(). An idle thread sees the flag when its poll times
// out, after about 20 ms at most.
void RtpReceiver::stop()
{
    mStop.store(true, std::memory_order_release);
    if (mThread.joinable()) mThread.join();
}

// Empty until something has failed.
std::string RtpReceiver::failure() const
{
    std::lock_guard lock(mImpl->failureMutex);
    return mImpl->failureText;
}

// Gives 0/0 until the flow exists, which without a rate in the SDP takes several frames.
mxlRational RtpReceiver::rate() const
{
    return mImpl->rateKnown.load(std::memory_order_acquire) ? mImpl->rate : mxlRational{0, 0};
}

// Relaxed loads from any thread: each figure is whole, but together they are not a snapshot of one
// moment.
RtpAudioTotals RtpReceiver::audioTotals() const
{
    const Impl& i = *mImpl;
    auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    RtpAudioTotals t;
    t.packets = get(i.audioPackets);
    t.malformed = get(i.audioMalformed);
    t.wrongPayloadType = get(i.audioWrongPayloadType);
    t.wrongSsrc = get(i.audioWrongSsrc);
    t.late = get(i.audioLate);
    t.lost = get(i.audioLost);
    t.samples = get(i.audioSamples);
    t.samplesMissing = get(i.audioSamplesMissing);
    t.timestampJumps = get(i.audioJumps);
    t.kernelDrops = get(i.audioDrops);
    t.ssrcChanges = get(i.audioSsrcChanges);
    return t;
}

// Read like audioTotals(). The frame counters are updated as frames end, the packet counters once
// per wake, so the two can differ briefly.
RtpReceiverTotals RtpReceiver::totals() const
{
    const Impl& i = *mImpl;
    auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    RtpReceiverTotals t;
    t.packets = get(i.packets);
    t.bytes = get(i.bytes);
    t.malformed = get(i.malformed);
    t.wrongPayloadType = get(i.wrongPayloadType);
    t.wrongSsrc = get(i.wrongSsrc);
    t.rejectedSource = get(i.rejectedSource);
    t.lost = get(i.lost);
    t.framesCommitted = get(i.framesCommitted);
    t.framesWithLoss = get(i.framesWithLoss);
    t.framesSkipped = get(i.framesSkipped);
    t.kernelDrops = get(i.kernelDrops);
    t.ssrcChanges = get(i.ssrcChanges);
    for (size_t p = 0; p < 2; ++p) {
        t.pathReceived[p] = get(i.pathReceived[p]);
        t.pathLost[p] = get(i.pathLost[p]);
    }
    return t;
}

} // namespace net
