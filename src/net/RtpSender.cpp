/*
 * Cuts each video frame into RTP packets and hands them to the socket in batches timed across the
 * frame's period. sendFrame stamps the frame from its grain index, fills a batch from the
 * packetizer, sleeps until the batch's first packet is due, sends it and repeats until the
 * packetizer has nothing left. The packet buffers and their iovecs are sized once in the
 * constructor and overwritten by the next batch, so a sender works on one frame at a time.
 */
#include "net/RtpSender.h"

#include <algorithm>
#include <ctime>

namespace net {

namespace {

__extension__ typedef unsigned __int128 Uint128;

uint64_t realtimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void sleepUntil(uint64_t ns)
{
    timespec ts{};
    ts.tv_sec = time_t(ns / 1000000000ull);
    ts.tv_nsec = long(ns % 1000000000ull);
    // A signal ends the sleep early; the batch then simply leaves a little sooner.
    ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
}

} // namespace

uint32_t rtpTimestampOfGrain(uint64_t index, uint64_t rateNum, uint64_t rateDen)
{
    if (rateNum == 0) return 0;
    // 128 bits keep the product exact for large indices. Half a tick rounds up: grain 1 at
    // 60000/1001 is 1501.5 ticks and gives 1502.
    const Uint128 ticks = Uint128(index) * rateDen * kRtpVideoClockRate;
    return uint32_t((2 * ticks + rateNum) / (Uint128(2) * rateNum));
}

uint64_t packetDueNs(uint64_t startNs, uint64_t endNs, uint32_t k, uint32_t n)
{
    if (n == 0 || endNs <= startNs) return startNs;
    // Packet 32 of 4000 in a 20 ms frame is due 160 us after the start. The min keeps the result
    // from passing endNs.
    return startNs + uint64_t(Uint128(endNs - startNs) * std::min(k, n) / n);
}

RtpVideoSender::RtpVideoSender(UdpSender& socket, const RtpSenderConfig& config)
    : mSocket(socket), mConfig(config),
      mPacketizer(PacketizerConfig{.width = config.width,
                                   .height = config.height,
                                   .payloadType = config.payloadType,
                                   .ssrc = config.ssrc,
                                   .firstSequence = config.firstSequence,
                                   .maxPacketBytes = config.maxPacketBytes}),
      mPacketsPerFrame(mPacketizer.packetsPerFrame())
{
    // With zero, sendFrame would cut no packet and end the frame with nothing sent.
    mConfig.batchPackets = std::max<uint32_t>(1, mConfig.batchPackets);
    mBuffers.resize(size_t(mConfig.batchPackets) * mConfig.maxPacketBytes);
    mDatagrams.resize(mConfig.batchPackets);
}

bool RtpVideoSender::sendFrame(uint64_t index, const uint8_t* v210, uint32_t lineStride, uint64_t startNs,
                               uint64_t endNs, const volatile std::sig_atomic_t& stop, FrameSendReport& report,
                               std::string& error)
{
    report = FrameSendReport{};
    mPacketizer.beginFrame(v210, lineStride, rtpTimestampOfGrain(index, mConfig.rateNum, mConfig.rateDen));
    for (;;) {
        // Cut the batch before its due time, so only the send itself waits for it.
        size_t count = 0;
        while (count < mConfig.batchPackets) {
            uint8_t* packet = mBuffers.data() + count * mConfig.maxPacketBytes;
            const size_t length = mPacketizer.nextPacket(packet, mConfig.maxPacketBytes);
            if (length == 0) break;
            mDatagrams[count++] = iovec{packet, length};
        }
        if (count == 0) break;
        const uint64_t due = packetDueNs(startNs, endNs, report.packets, mPacketsPerFrame);
        const uint64_t now = realtimeNs();
        if (now < due)
            sleepUntil(due);
        else
            report.lagNs = std::max(report.lagNs, now - due);
        // Tested after the sleep, so a stop during the wait drops the batch already cut.
        if (stop) return true;
        if (!mSocket.send(std::span<const iovec>(mDatagrams.data(), count), error)) return false;
        report.packets += uint32_t(count);
    }
    report.late = realtimeNs() > endNs;
    return true;
}

} // namespace net
