// Ingest: any input libavformat opens (a file, a URL, a V4L2 camera) decoded by libavcodec,
// deinterlaced by libavfilter when its pictures are interlaced, converted to v210 and published as
// one flow into an mxl domain. Knows nothing of the viewer.
//
//   ingest::IngestOptions o = ...;            // parseIngestArgs gives one from a command line
//   std::atomic<bool> stop{false};             // set from a signal handler to end the run
//   int exitCode = ingest::runIngest(o, stop);  // status lines on stdout, errors on stderr
//
// Files play against the wall clock, never faster, one grain per frame; --loop starts them over
// with the next grain index. Live inputs (anything that cannot seek) publish each picture when it
// arrives; when they stall or end they are reopened with back-off for ever, and the flow stays in
// the domain meanwhile, so a viewer sees it stalled rather than gone.
#pragma once

#include "ingest/IngestInput.h"
#include "mxl/mxl.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ingest {

struct IngestOptions {
    std::string input;
    std::string domain;
    std::string flowId;        // empty: flowIdForInput(input)
    std::string name;          // empty: the stream's title, else the input's name
    bool loop = false;
    int stream = -1;           // libavformat's stream number; -1: the best video stream
    bool progress = false;     // a line a second with frames, drops and speed
    double timeoutSeconds = 5; // an open or a read that takes longer has failed
    uint64_t memoryBudget = 0; // bytes; 0: a quarter of physical memory
};

struct ParsedArgs {
    std::optional<IngestOptions> options; // set: run with these
    int exitCode = 0;                     // otherwise: end with this code ...
    std::string message;                  // ... after printing this (usage to stdout when 0, else stderr)
};

// args excludes the program name.
ParsedArgs parseIngestArgs(const std::vector<std::string>& args);

// Publishes until the input ends (0), the input cannot be opened at all or is refused (1, said on
// stderr with FFmpeg's reason), or stop is set (0).
int runIngest(const IngestOptions& options, const std::atomic<bool>& stop);

// How a run is driven when it is not the program's own: tests and the fuzz target put the real
// pipeline through its paces in process, quickly and for a few pictures. The defaults are the
// program's behaviour.
struct IngestDrive {
    bool pace = true;         // false: files publish as fast as they decode, never waiting for the clock
    uint64_t maxPictures = 0; // after this many decoded pictures the input counts as ended (0: no cap)
    bool quiet = false;       // no status lines and no complaints
    std::string protocols;    // FFmpeg's protocol_whitelist, also for files a playlist names; empty: any
    // Each grain once packed, before it is committed, with the flow it belongs to as readers see it.
    std::function<void(const mxlFlowConfigInfo& flow, const uint8_t* payload)> onGrain;
};
int runIngest(const IngestOptions& options, const std::atomic<bool>& stop, const IngestDrive& drive);

// ---- Decisions, pure so they can be tested without FFmpeg ------------------------------------------

// Bytes this process holds for a picture of width x height: the flow's ring of grainCount v210
// grains, the 4:2:2 10-bit picture it is converted through, and up to decodeFrames decoded pictures
// (counted at 4 bytes a pixel, above what any format the decoder gives needs).
uint64_t ingestMemory(uint32_t width, uint32_t height, uint32_t grainCount, uint32_t decodeFrames);

// Where the next grain goes. Files (paced): after last, waiting for its time; when the clock has run
// more than `slack` grains ahead (a long stall), at the grain due now instead. Live: the grain due
// now, or after last when that is later; dropped when it would run more than the head lead ahead.
struct GrainStep {
    uint64_t index = 0;
    bool wait = false;    // sleep until the grain is due before committing it
    bool drop = false;    // publish nothing
    bool skipped = false; // grains were left out to catch up with the clock
};
GrainStep nextGrain(uint64_t last, uint64_t current, bool paced, uint64_t slack);

} // namespace ingest
