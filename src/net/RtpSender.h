// RtpSender: sends v210 frames as an uncompressed video RTP stream, each frame's packets spread
// evenly over its frame period (a narrow sender), in batches through a UdpSender.
//
//   net::RtpVideoSender sender(socket, {.width = 1920, .height = 1080, .rateNum = 50, .ssrc = ssrc});
//   for (uint64_t i = first; !stop; ++i)
//       sender.sendFrame(i, v210, stride, startOf(i), startOf(i + 1), stop, report, error);
//
// Times are CLOCK_REALTIME nanoseconds, the clock the grains of a domain are indexed by, so a
// frame's RTP timestamp and its place in time agree with the same grain published into a domain.
#pragma once

#include "net/Rfc4175.h"
#include "net/UdpSender.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace net {

// The 90 kHz RTP timestamp of grain `index` at rateNum/rateDen frames per second counted from the
// clock's epoch: round(index * rateDen * 90000 / rateNum) mod 2^32.
uint32_t rtpTimestampOfGrain(uint64_t index, uint64_t rateNum, uint64_t rateDen);
// When packet k of a frame of n packets is due, the frame lasting [startNs, endNs).
uint64_t packetDueNs(uint64_t startNs, uint64_t endNs, uint32_t k, uint32_t n);

struct RtpSenderConfig {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t rateNum = 50;
    uint64_t rateDen = 1;
    uint8_t payloadType = 96;
    uint32_t ssrc = 0;
    uint32_t firstSequence = 0;
    size_t maxPacketBytes = kDefaultMaxPacketBytes;
    uint32_t batchPackets = 32; // packets handed to the kernel at once, at the first one's due time
};

// How one frame went out.
struct FrameSendReport {
    uint32_t packets = 0;
    uint64_t lagNs = 0;  // how long after its due time the most delayed batch left
    bool late = false;   // the last batch left after the frame period had ended
};

class RtpVideoSender {
public:
    RtpVideoSender(UdpSender& socket, const RtpSenderConfig& config);

    // Sends frame `index` (height lines of lineStride bytes) over [startNs, endNs). Returns early,
    // true, once stop is set; false with `error` set when the socket fails.
    bool sendFrame(uint64_t index, const uint8_t* v210, uint32_t lineStride, uint64_t startNs, uint64_t endNs,
                   const volatile std::sig_atomic_t& stop, FrameSendReport& report, std::string& error);

    uint32_t packetsPerFrame() const { return mPacketsPerFrame; }

private:
    UdpSender& mSocket;
    RtpSenderConfig mConfig;
    Rfc4175Packetizer mPacketizer;
    uint32_t mPacketsPerFrame;
    std::vector<uint8_t> mBuffers; // batchPackets packets of maxPacketBytes
    std::vector<iovec> mDatagrams;
};

} // namespace net
