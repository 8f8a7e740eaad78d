// RtpFeed: a slot that receives an ST 2110-20 stream itself. The stream's SDP names what to
// receive; a receiver of the viewer's own (net::RtpReceiver, one thread of its own) publishes it into
// a private domain, and the slot reads that flow like any other live flow, so decoding in place,
// torn grains and every alarm work as for a flow another process publishes. The grains carry their
// lost packets, which the packet loss alarm reads.
//
// With a second SDP file the slot receives both paths of an ST 2022-7 pair and merges them; a
// packet counts as lost only when neither path brought it.
//
// A slot that received prints its receiver's totals when it goes (at exit, or when the wall changes
// it): "RX feed=N packets=P lost=L malformed=M drops=K frames=F", drops being the sockets' overflows.
//
// A bad SDP, or a stream that cannot be received (port taken, no such interface), leaves the slot
// in the Error state with the reason in its caption; nothing is retried, since only a new SDP helps.
#pragma once

#include "feeds/PrivateDomainFeed.h"

#include <cstdint>
#include <memory>
#include <string>

#if GRIDLUME_HAVE_MXL

namespace net {
class RtpReceiver;
}
class RtpFeed : public PrivateDomainFeed {
public:
    // sdp2Path names the SDP of a second path (ST 2022-7), empty for none; slot is 1-based, for
    // messages; interfaceName empty: the system's choice for multicast joins.
    RtpFeed(const std::string& sdpPath, const std::string& sdp2Path, const std::string& interfaceName, uint32_t slot,
            uint32_t outputWidth, uint32_t outputHeight, bool verbose);
    ~RtpFeed() override;

    std::string displayName() const override;
    std::string lossReason() const override;

private:
    void fail(uint32_t slot, const std::string& message);

    std::string mSdpPath;
    uint32_t mSlot = 0;
    std::unique_ptr<net::RtpReceiver> mReceiver;
};

#endif // GRIDLUME_HAVE_MXL
