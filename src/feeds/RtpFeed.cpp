/*
 * Sets up a receiver and its private domain, then reads the received flow back through the base
 * class. The constructor is a chain of steps: parse the SDP files, make the domain, create the
 * receiver, start it, attach the reader. A step that fails records its reason through fail and
 * returns, which leaves the base without a reader and so in its Error state. The destructor takes
 * the chain down from the reader end.
 */
#include "feeds/RtpFeed.h"

#if GRIDLUME_HAVE_MXL

#include "feeds/DomainTrust.h"
#include "feeds/LiveFlowFeed.h"
#include "net/RtpReceiver.h"
#include "net/Sdp.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <variant>

RtpFeed::RtpFeed(const std::string& sdpPath, const std::string& sdp2Path, const std::string& interfaceName, uint32_t slot,
                 uint32_t outputWidth, uint32_t outputHeight, bool verbose)
    : PrivateDomainFeed(outputWidth, outputHeight), mSdpPath(sdpPath), mSlot(slot)
{
    net::SdpResult sdp = net::loadSdpFile(sdpPath);
    if (const auto* bad = std::get_if<net::SdpError>(&sdp)) {
        fail(slot, bad->message);
        return;
    }
    std::optional<net::SdpSession> second;
    // Both files are parsed before the domain is made, so a bad SDP leaves no directory behind.
    if (!sdp2Path.empty()) {
        net::SdpResult sdp2 = net::loadSdpFile(sdp2Path);
        if (const auto* bad = std::get_if<net::SdpError>(&sdp2)) {
            fail(slot, bad->message);
            return;
        }
        second = std::get<net::SdpSession>(std::move(sdp2));
    }
    std::string error;
    // An empty result means failure, with the reason in error. The member is set before the
    // receiver is created, so if that step fails the destructor still removes the directory.
    mDomain = makePrivateDomain("gridlume-rx", error);
    if (mDomain.empty()) {
        fail(slot, error);
        return;
    }
    net::RtpReceiverSetup setup;
    setup.session = std::get<net::SdpSession>(std::move(sdp));
    setup.second = std::move(second);
    setup.sdpName = sdpPath;
    setup.secondName = sdp2Path;
    setup.interfaceName = interfaceName;
    setup.domain = mDomain;
    // The receive thread's notices (the rate it measured, a restarted sender) are worth a line.
    setup.notice = [slot](const std::string& line) {
        std::cerr << "RtpFeed: feed " << slot << ": " << line << std::endl;
    };
    mReceiver = net::RtpReceiver::create(setup, error);
    if (!mReceiver) {
        fail(slot, error);
        return;
    }
    for (const std::string& note : mReceiver->setupNotes()) {
        std::cerr << "RtpFeed: feed " << slot << ": " << note << std::endl;
    }
    if (verbose) {
        std::cerr << "RtpFeed: feed " << slot << ": receiving " << mReceiver->destination() << " as flow "
                  << mReceiver->flowId() << " in " << mDomain << std::endl;
    }
    mReceiver->start();
    // Comes last, so a non-null mFlow implies a non-null mReceiver; lossReason relies on that.
    readFlow(mReceiver->flowId(), verbose);
}

RtpFeed::~RtpFeed()
{
    stopReading();
    if (mReceiver) {
        mReceiver->stop();
        // Read after stop() and before the reset, so the line covers the whole run while the
        // receiver still exists.
        const net::RtpReceiverTotals t = mReceiver->totals();
        std::cout << "RX feed=" << mSlot << " packets=" << t.packets << " lost=" << t.lost
                  << " malformed=" << t.malformed << " drops=" << t.kernelDrops << " frames=" << t.framesCommitted
                  << std::endl;
    }
    mReceiver.reset();
    if (!mDomain.empty()) {
        // With an error_code, a directory that cannot be deleted does not throw out of the
        // destructor, which would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(mDomain, ignored);
    }
}

// Only records and prints; the constructor must return right after it.
void RtpFeed::fail(uint32_t slot, const std::string& message)
{
    mError = message;
    std::cerr << "Feed " << slot << ": rtp: " << message << std::endl;
}

std::string RtpFeed::displayName() const
{
    return mFlow ? mFlow->displayName() : "RTP";
}

std::string RtpFeed::lossReason() const
{
    if (!mFlow) return {};
    // A failed receiver outranks whatever the flow reports, since it explains the loss.
    if (mReceiver->failed()) return "receiver stopped";
    std::string reason = mFlow->lossReason();
    // Until the first frame has come in, the flow may not exist yet (its rate is being measured):
    // what the operator needs to know is that nothing arrives.
    if (!reason.empty() && mReceiver->totals().framesCommitted == 0) return "no packets";
    return reason;
}


#endif // GRIDLUME_HAVE_MXL
