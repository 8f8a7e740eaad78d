/*
 * Passes each question about the picture to the flow reader while there is one, and otherwise
 * answers with a fixed fallback. A derived class fills mDomain and then calls readFlow, or sets
 * mError and leaves the reader unset. stopReading returns the slot to the fallbacks. The black
 * frame made at construction also holds the output size that readFlow hands to the reader.
 */
#include "feeds/PrivateDomainFeed.h"

#if GRIDLUME_HAVE_MXL

#include "feeds/LiveFlowFeed.h"

PrivateDomainFeed::PrivateDomainFeed(uint32_t outputWidth, uint32_t outputHeight)
{
    mFrame.width = outputWidth;
    mFrame.height = outputHeight;
    mFrame.pixels.assign(size_t(outputWidth) * outputHeight, packRgba8(RgbColor{0, 0, 0}));
}

// Defined here because the header only forward-declares LiveFlowFeed, and unique_ptr needs the
// complete type to delete it.
PrivateDomainFeed::~PrivateDomainFeed() = default;

void PrivateDomainFeed::readFlow(const std::string& flowId, bool verbose)
{
    // mDomain must be set before this call. When a reader already exists, the new one is built
    // before the assignment destroys the old.
    mFlow = std::make_unique<LiveFlowFeed>(mDomain, flowId, mFrame.width, mFrame.height, verbose);
}

void PrivateDomainFeed::stopReading() { mFlow.reset(); }

const VideoFrame& PrivateDomainFeed::getFrame(uint32_t frameCounter)
{
    return mFlow ? mFlow->getFrame(frameCounter) : mFrame;
}

FeedRuntimeStatus PrivateDomainFeed::status() const
{
    // Having no reader is itself the Error state, whether setup failed, has not finished or
    // stopReading has run.
    return mFlow ? mFlow->status() : FeedRuntimeStatus::Error;
}

std::string PrivateDomainFeed::sourceInfo() const
{
    return mFlow ? mFlow->sourceInfo() : mError;
}

std::string PrivateDomainFeed::flowId() const { return mFlow ? mFlow->flowId() : std::string(); }
uint64_t PrivateDomainFeed::frameVersion() const { return mFlow ? mFlow->frameVersion() : 0; }
bool PrivateDomainFeed::hasGrainIndex() const { return mFlow && mFlow->hasGrainIndex(); }
uint64_t PrivateDomainFeed::grainIndex() const { return mFlow ? mFlow->grainIndex() : 0; }
bool PrivateDomainFeed::hasFrameRate() const { return mFlow && mFlow->hasFrameRate(); }
double PrivateDomainFeed::frameRate() const { return mFlow ? mFlow->frameRate() : 0.0; }
float PrivateDomainFeed::srcAspectRatio() const { return mFlow ? mFlow->srcAspectRatio() : 16.0f / 9.0f; }
bool PrivateDomainFeed::hasV210() const { return mFlow && mFlow->hasV210(); }
const uint8_t* PrivateDomainFeed::v210Data() const { return mFlow ? mFlow->v210Data() : nullptr; }
size_t PrivateDomainFeed::v210Bytes() const { return mFlow ? mFlow->v210Bytes() : 0; }

GrainRead PrivateDomainFeed::readGrain(uint64_t grainIndex, void (*read)(void*), void* context) const
{
    // Without a reader the callback is not run, so the caller must rely on the result and not on
    // effects of read.
    return mFlow ? mFlow->readGrain(grainIndex, read, context) : GrainRead::Faulted;
}

void PrivateDomainFeed::grainFaulted()
{
    if (mFlow) mFlow->grainFaulted();
}

// On false for want of a reader, ring is left as the caller passed it.
bool PrivateDomainFeed::grainRing(GrainRing& ring) const { return mFlow && mFlow->grainRing(ring); }

void PrivateDomainFeed::setRingReleaseHook(void (*release)(void*), void* context)
{
    // The hook is not kept here: it reaches only the reader that exists now, so set it after
    // readFlow and again after a further readFlow.
    if (mFlow) mFlow->setRingReleaseHook(release, context);
}

uint32_t PrivateDomainFeed::v210Width() const { return mFlow ? mFlow->v210Width() : 0; }
uint32_t PrivateDomainFeed::v210Height() const { return mFlow ? mFlow->v210Height() : 0; }
uint32_t PrivateDomainFeed::v210Stride() const { return mFlow ? mFlow->v210Stride() : 0; }
bool PrivateDomainFeed::pictureProbe(PictureProbe& probe) const { return mFlow && mFlow->pictureProbe(probe); }
uint32_t PrivateDomainFeed::grainLostPackets() const { return mFlow ? mFlow->grainLostPackets() : 0; }
uint64_t PrivateDomainFeed::grainCommitTime() const { return mFlow ? mFlow->grainCommitTime() : 0; }

#endif // GRIDLUME_HAVE_MXL
