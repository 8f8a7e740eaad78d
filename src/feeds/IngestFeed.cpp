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
    : PrivateDomainFeed(outputWidth, outputHeight), mSlot(slot), mName(ingest::defaultFlowName("", input))
{
    if (mName.empty()) mName = "INGEST";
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
    readFlow(flowId, verbose);
}

IngestFeed::~IngestFeed()
{
    // The reader goes before its publisher, which is only asked to stop: the loop waits for no child.
    stopReading();
    mChild.reset();
}

void IngestFeed::fail(const std::string& message)
{
    mError = message;
    std::cerr << "Feed " << mSlot << ": ingest: " << message << std::endl;
}

pid_t IngestFeed::childPid() const { return mChild ? mChild->pid() : 0; }
uint32_t IngestFeed::childStarts() const { return mChild ? mChild->starts() : 0; }

std::string IngestFeed::displayName() const
{
    if (!mFlow || mFlow->status() != FeedRuntimeStatus::Live) return mName;
    return mFlow->displayName();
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

#endif // GRIDLUME_HAVE_MXL
