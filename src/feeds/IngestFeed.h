// IngestFeed: a slot that shows a file, a stream or a camera through gridlume-ingest. The publisher
// runs as a child process (ChildSupervisor: restarted with back-off when it ends, stopped with the
// slot), so FFmpeg parses the outside input in a process of its own, never in the viewer's. It
// publishes into a domain private to the slot, and the slot reads the flow back like any live
// flow, so decoding in place, torn grains and every alarm work as for any other publisher.
//
// The program is found next to the viewer's executable, else on PATH. Files play over and over
// (--loop), since a wall shows a source for as long as it runs. While nothing is shown, the loss
// reason is the child's last stderr line ("gridlume-ingest: cannot open ...").
#pragma once

#include "feeds/PrivateDomainFeed.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#if GRIDLUME_HAVE_MXL

class ChildSupervisor;

class IngestFeed : public PrivateDomainFeed {
public:
    inline static constexpr const char* ProgramName = "gridlume-ingest";

    // slot is 1-based, for messages; program: the publisher's path, empty to look it up.
    IngestFeed(const std::string& input, uint32_t slot, uint32_t outputWidth, uint32_t outputHeight, bool verbose,
               const std::string& program = {});
    ~IngestFeed() override;

    // The flow's name once it is read, before that the name the publisher will give it.
    std::string displayName() const override;
    std::string lossReason() const override;

    pid_t childPid() const; // 0 between runs
    uint32_t childStarts() const;

private:
    void fail(const std::string& message);

    uint32_t mSlot = 0;
    std::string mName;
    std::unique_ptr<ChildSupervisor> mChild;
};

#endif // GRIDLUME_HAVE_MXL
