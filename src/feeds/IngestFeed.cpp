#include "feeds/IngestFeed.h"

#if GRIDLUME_HAVE_MXL

#include "feeds/ChildSupervisor.h"
#include "feeds/DomainTrust.h"
#include "feeds/LiveFlowFeed.h"
#include "ingest/IngestInput.h"

#include <filesystem>
#include <iostream>

IngestFeed::IngestFeed(const std::string& input, uint32_t slot, uint32_t outputWidth, uint32_t outputHeight,
                       bool verbose, const std::string& program)
    : mSlot(slot), mName(ingest::defaultFlowName("", input))
{
    if (mName.empty()) mName = "INGEST";
    mFrame.width = outputWidth;
    mFrame.height = outputHeight;
    mFrame.pixels.assign(size_t(outputWidth) * outputHeight, packRgba8(RgbColor{0, 0, 0}));
    if (input.empty()) {
        fail("no input given");
        return;
    }
    const std::string executable = program.empty() ? ChildSupervisor::findProgram(ProgramName) : program;
    if (executable.empty()) {
        fail(std::string(ProgramName) + " not found beside the viewer or on PATH");
        return;
    }
    std::string error;
    mDomain = makePrivateDomain("gridlume-ingest", error);
    if (mDomain.empty()) {
        fail(error);
        return;
    }
    const std::string flowId = ingest::flowIdForInput(input);
    ChildProgram child{executable, {"--domain", mDomain, "--flow", flowId, "--loop", "--", input}};
    if (verbose) {
        std::cerr << "IngestFeed: feed " << slot << ": " << executable << " publishing "
                  << ingest::displayInput(input) << " as flow " << flowId << " in " << mDomain << std::endl;
    }
    // The domain goes once its publisher is gone, on the supervisor's thread.
    mChild = std::make_unique<ChildSupervisor>(std::move(child), "IngestFeed: feed " + std::to_string(slot) + ": ",
                                               [domain = mDomain] {
                                                   std::error_code ignored;
                                                   std::filesystem::remove_all(domain, ignored);
                                               });
    mFlow = std::make_unique<LiveFlowFeed>(mDomain, flowId, outputWidth, outputHeight, verbose);
}

IngestFeed::~IngestFeed()
{
    // The reader goes before its publisher, which is only asked to stop: the loop waits for no child.
    mFlow.reset();
    mChild.reset();
}

void IngestFeed::fail(const std::string& message)
{
    mError = message;
    std::cerr << "Feed " << mSlot << ": ingest: " << message << std::endl;
}

pid_t IngestFeed::childPid() const { return mChild ? mChild->pid() : 0; }
uint32_t IngestFeed::childStarts() const { return mChild ? mChild->starts() : 0; }

const VideoFrame& IngestFeed::getFrame(uint32_t frameCounter)
{
    return mFlow ? mFlow->getFrame(frameCounter) : mFrame;
}

FeedRuntimeStatus IngestFeed::status() const
{
    return mFlow ? mFlow->status() : FeedRuntimeStatus::Error;
}

std::string IngestFeed::displayName() const
{
    if (!mFlow || mFlow->status() != FeedRuntimeStatus::Live) return mName;
    return mFlow->displayName();
}

std::string IngestFeed::sourceInfo() const
{
    return mFlow ? mFlow->sourceInfo() : mError;
}

std::string IngestFeed::lossReason() const
{
    if (!mFlow) return {};
    std::string reason = mFlow->lossReason();
    if (reason.empty()) return reason;
    // What the publisher said last (why it could not open the input, how it ended) tells the
    // operator more than that the flow is missing.
    std::string said = mChild->lastLine();
    return said.empty() ? reason : said;
}

std::string IngestFeed::flowId() const { return mFlow ? mFlow->flowId() : std::string(); }
uint64_t IngestFeed::frameVersion() const { return mFlow ? mFlow->frameVersion() : 0; }
bool IngestFeed::hasGrainIndex() const { return mFlow && mFlow->hasGrainIndex(); }
uint64_t IngestFeed::grainIndex() const { return mFlow ? mFlow->grainIndex() : 0; }
bool IngestFeed::hasFrameRate() const { return mFlow && mFlow->hasFrameRate(); }
double IngestFeed::frameRate() const { return mFlow ? mFlow->frameRate() : 0.0; }
float IngestFeed::srcAspectRatio() const { return mFlow ? mFlow->srcAspectRatio() : 16.0f / 9.0f; }
bool IngestFeed::hasV210() const { return mFlow && mFlow->hasV210(); }
const uint8_t* IngestFeed::v210Data() const { return mFlow ? mFlow->v210Data() : nullptr; }
size_t IngestFeed::v210Bytes() const { return mFlow ? mFlow->v210Bytes() : 0; }

GrainRead IngestFeed::readGrain(uint64_t grainIndex, void (*read)(void*), void* context) const
{
    return mFlow ? mFlow->readGrain(grainIndex, read, context) : GrainRead::Faulted;
}

void IngestFeed::grainFaulted()
{
    if (mFlow) mFlow->grainFaulted();
}

bool IngestFeed::grainRing(GrainRing& ring) const { return mFlow && mFlow->grainRing(ring); }

void IngestFeed::setRingReleaseHook(void (*release)(void*), void* context)
{
    if (mFlow) mFlow->setRingReleaseHook(release, context);
}

uint32_t IngestFeed::v210Width() const { return mFlow ? mFlow->v210Width() : 0; }
uint32_t IngestFeed::v210Height() const { return mFlow ? mFlow->v210Height() : 0; }
uint32_t IngestFeed::v210Stride() const { return mFlow ? mFlow->v210Stride() : 0; }
bool IngestFeed::pictureProbe(PictureProbe& probe) const { return mFlow && mFlow->pictureProbe(probe); }

#endif // GRIDLUME_HAVE_MXL
