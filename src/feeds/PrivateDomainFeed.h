// PrivateDomainFeed: the part of a slot kind that publishes its own source into a domain private to
// the slot and reads the flow back through a LiveFlowFeed (RtpFeed: a receiver thread; IngestFeed: a
// child process). Every question about the picture is the flow's; a slot that could not set its
// source up shows a black picture in the Error state, with the reason as its caption.
#pragma once

#include "feeds/IVideoFeed.h"

#include <cstdint>
#include <memory>
#include <string>

#if GRIDLUME_HAVE_MXL

class LiveFlowFeed;

class PrivateDomainFeed : public IVideoFeed {
public:
    ~PrivateDomainFeed() override;
    PrivateDomainFeed(const PrivateDomainFeed&) = delete;
    PrivateDomainFeed& operator=(const PrivateDomainFeed&) = delete;

    const VideoFrame& getFrame(uint32_t frameCounter) override;
    FeedRuntimeStatus status() const override;
    // The flow's caption ("<name> <w>x<h>@<rate>p"), or why the source could not be set up.
    std::string sourceInfo() const override;
    std::string flowId() const override;
    uint64_t frameVersion() const override;
    bool hasGrainIndex() const override;
    uint64_t grainIndex() const override;
    bool hasFrameRate() const override;
    double frameRate() const override;
    float srcAspectRatio() const override;
    bool hasV210() const override;
    const uint8_t* v210Data() const override;
    size_t v210Bytes() const override;
    GrainRead readGrain(uint64_t grainIndex, void (*read)(void*), void* context) const override;
    void grainFaulted() override;
    bool grainRing(GrainRing& ring) const override;
    void setRingReleaseHook(void (*release)(void*), void* context) override;
    uint32_t v210Width() const override;
    uint32_t v210Height() const override;
    uint32_t v210Stride() const override;
    bool pictureProbe(PictureProbe& probe) const override;
    uint32_t grainLostPackets() const override;
    uint64_t grainCommitTime() const override;

    // Where the slot's flow is published; empty when nothing is.
    const std::string& domain() const { return mDomain; }
    // Why the source could not be set up; empty while it runs.
    const std::string& error() const { return mError; }

protected:
    // The black picture of the output size, shown until (and unless) the flow is read.
    PrivateDomainFeed(uint32_t outputWidth, uint32_t outputHeight);

    // From now on the slot shows flowId of the private domain.
    void readFlow(const std::string& flowId, bool verbose);
    // The reader goes first when the slot does: before the flow it reads, and the flow before its domain.
    void stopReading();

    std::string mError;
    std::string mDomain;
    std::unique_ptr<LiveFlowFeed> mFlow;

private:
    VideoFrame mFrame;
};

#endif // GRIDLUME_HAVE_MXL
