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

RtpFeed::RtpFeed(const std::string& sdpPath, const std::string& sdp2Path, const std::string& sdpAudioPath,
                 const std::string& interfaceName, uint32_t slot, uint32_t outputWidth, uint32_t outputHeight,
                 bool verbose)
    : mSdpPath(sdpPath), mSlot(slot)
{
    mFrame.width = outputWidth;
    mFrame.height = outputHeight;
    mFrame.pixels.assign(size_t(outputWidth) * outputHeight, packRgba8(RgbColor{0, 0, 0}));

    net::SdpResult sdp = net::loadSdpFile(sdpPath);
    if (const auto* bad = std::get_if<net::SdpError>(&sdp)) {
        fail(slot, bad->message);
        return;
    }
    std::optional<net::SdpSession> second;
    if (!sdp2Path.empty()) {
        net::SdpResult sdp2 = net::loadSdpFile(sdp2Path);
        if (const auto* bad = std::get_if<net::SdpError>(&sdp2)) {
            fail(slot, bad->message);
            return;
        }
        second = std::get<net::SdpSession>(std::move(sdp2));
    }
    std::optional<net::SdpSession> audio;
    if (!sdpAudioPath.empty()) {
        net::SdpResult sdpAudio = net::loadSdpFile(sdpAudioPath);
        if (const auto* bad = std::get_if<net::SdpError>(&sdpAudio)) {
            fail(slot, bad->message);
            return;
        }
        audio = std::get<net::SdpSession>(std::move(sdpAudio));
    }
    std::string error;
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
    setup.audio = std::move(audio);
    setup.audioName = sdpAudioPath;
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
        if (mReceiver->hasAudio())
            std::cerr << "RtpFeed: feed " << slot << ": receiving " << mReceiver->audioDestination()
                      << " as audio flow " << mReceiver->audioFlowId() << std::endl;
    }
    mReceiver->start();
    mFlow = std::make_unique<LiveFlowFeed>(mDomain, mReceiver->flowId(), outputWidth, outputHeight, verbose);
}

RtpFeed::~RtpFeed()
{
    // The reader goes before the flow it reads, the flow before its domain.
    mFlow.reset();
    if (mReceiver) {
        mReceiver->stop();
        const net::RtpReceiverTotals t = mReceiver->totals();
        std::cout << "RX feed=" << mSlot << " packets=" << t.packets << " lost=" << t.lost
                  << " malformed=" << t.malformed << " drops=" << t.kernelDrops << " frames=" << t.framesCommitted
                  << std::endl;
        if (mReceiver->hasAudio()) {
            const net::RtpAudioTotals a = mReceiver->audioTotals();
            std::cout << "RXAUDIO feed=" << mSlot << " packets=" << a.packets << " lost=" << a.lost
                      << " malformed=" << a.malformed << " drops=" << a.kernelDrops << " samples=" << a.samples
                      << std::endl;
        }
    }
    mReceiver.reset();
    if (!mDomain.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mDomain, ignored);
    }
}

void RtpFeed::fail(uint32_t slot, const std::string& message)
{
    mError = message;
    std::cerr << "Feed " << slot << ": rtp: " << message << std::endl;
}

const VideoFrame& RtpFeed::getFrame(uint32_t frameCounter)
{
    return mFlow ? mFlow->getFrame(frameCounter) : mFrame;
}

FeedRuntimeStatus RtpFeed::status() const
{
    return mFlow ? mFlow->status() : FeedRuntimeStatus::Error;
}

std::string RtpFeed::displayName() const
{
    return mFlow ? mFlow->displayName() : "RTP";
}

std::string RtpFeed::sourceInfo() const
{
    return mFlow ? mFlow->sourceInfo() : mError;
}

std::string RtpFeed::lossReason() const
{
    if (!mFlow) return {};
    if (mReceiver->failed()) return "receiver stopped";
    std::string reason = mFlow->lossReason();
    // Until the first frame has come in, the flow may not exist yet (its rate is being measured):
    // what the operator needs to know is that nothing arrives.
    if (!reason.empty() && mReceiver->totals().framesCommitted == 0) return "no packets";
    return reason;
}

std::string RtpFeed::flowId() const { return mFlow ? mFlow->flowId() : std::string(); }
std::string RtpFeed::audioDomain() const { return mReceiver && mReceiver->hasAudio() ? mDomain : std::string(); }
std::string RtpFeed::audioFlowId() const { return mReceiver ? mReceiver->audioFlowId() : std::string(); }
uint64_t RtpFeed::frameVersion() const { return mFlow ? mFlow->frameVersion() : 0; }
bool RtpFeed::hasGrainIndex() const { return mFlow && mFlow->hasGrainIndex(); }
uint64_t RtpFeed::grainIndex() const { return mFlow ? mFlow->grainIndex() : 0; }
uint32_t RtpFeed::grainLostPackets() const { return mFlow ? mFlow->grainLostPackets() : 0; }
uint64_t RtpFeed::grainCommitTime() const { return mFlow ? mFlow->grainCommitTime() : 0; }
bool RtpFeed::hasFrameRate() const { return mFlow && mFlow->hasFrameRate(); }
double RtpFeed::frameRate() const { return mFlow ? mFlow->frameRate() : 0.0; }
float RtpFeed::srcAspectRatio() const { return mFlow ? mFlow->srcAspectRatio() : 16.0f / 9.0f; }
bool RtpFeed::hasV210() const { return mFlow && mFlow->hasV210(); }
const uint8_t* RtpFeed::v210Data() const { return mFlow ? mFlow->v210Data() : nullptr; }
size_t RtpFeed::v210Bytes() const { return mFlow ? mFlow->v210Bytes() : 0; }

GrainRead RtpFeed::readGrain(uint64_t grainIndex, void (*read)(void*), void* context) const
{
    return mFlow ? mFlow->readGrain(grainIndex, read, context) : GrainRead::Faulted;
}

void RtpFeed::grainFaulted()
{
    if (mFlow) mFlow->grainFaulted();
}

bool RtpFeed::grainRing(GrainRing& ring) const { return mFlow && mFlow->grainRing(ring); }

void RtpFeed::setRingReleaseHook(void (*release)(void*), void* context)
{
    if (mFlow) mFlow->setRingReleaseHook(release, context);
}

uint32_t RtpFeed::v210Width() const { return mFlow ? mFlow->v210Width() : 0; }
uint32_t RtpFeed::v210Height() const { return mFlow ? mFlow->v210Height() : 0; }
uint32_t RtpFeed::v210Stride() const { return mFlow ? mFlow->v210Stride() : 0; }
bool RtpFeed::pictureProbe(PictureProbe& probe) const { return mFlow && mFlow->pictureProbe(probe); }

#endif // GRIDLUME_HAVE_MXL
