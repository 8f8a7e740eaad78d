/*
 * Switches on the slot's kind; the chosen branch writes its stderr line and hands the caller sole
 * ownership of a new feed. Descriptive lines depend on verbose, but a line saying why a slot
 * cannot run as configured is written regardless. Such a slot still gets a feed, a NoSignalFeed,
 * so the grid keeps its place. Whether rtp and ingest slots can get their own feeds is settled at
 * compile time by GRIDLUME_HAVE_MXL.
 */
#include "feeds/FeedCreate.h"

#include "feeds/ClockFeed.h"
#include "feeds/IngestFeed.h"
#include "feeds/LiveFlowFeed.h"
#include "feeds/NoSignalFeed.h"
#include "feeds/PlaceholderFeed.h"
#include "feeds/RtpFeed.h"
#include "feeds/SmpteBarsFeed.h"

#include "ingest/IngestInput.h"

#include <iostream>

std::unique_ptr<IVideoFeed> createFeed(const FeedConfig& config, uint32_t feedIndex,
                                       uint32_t frameWidth, uint32_t frameHeight, bool verbose,
                                       [[maybe_unused]] const std::string& networkInterface)
{
    // Feed 0 is reported as slot 1. NoSignalFeed takes the 0-based feedIndex, while RtpFeed and
    // IngestFeed take this 1-based number, so the two must not be swapped.
    const uint32_t slot = feedIndex + 1;
    // Lines are written before the feed is built, so whatever its constructor prints follows them.
    switch (config.kind) {
    case FeedKind::MxlSdk:
        // Both parts are needed to name a flow; either one empty rejects the slot here, before
        // LiveFlowFeed is built.
        if (config.mxlDomain.empty() || config.mxlFlowId.empty()) {
            std::cerr << "Feed " << slot << ": mxlsdk requires domain and flowId" << std::endl;
            return std::make_unique<NoSignalFeed>(feedIndex, frameWidth, frameHeight);
        }
        if (verbose) {
            std::cerr << "Feed " << slot << ": mxlsdk domain=" << config.mxlDomain
                      << " flowId=" << config.mxlFlowId << std::endl;
        }
        return std::make_unique<LiveFlowFeed>(config.mxlDomain, config.mxlFlowId, frameWidth,
                                              frameHeight, verbose);
    case FeedKind::Rtp:
#if GRIDLUME_HAVE_MXL
        if (verbose) {
            std::cerr << "Feed " << slot << ": rtp sdp=" << config.sdpPath
                      << (config.sdp2Path.empty() ? "" : " sdp2=" + config.sdp2Path)
                      << (config.sdpAudioPath.empty() ? "" : " sdpAudio=" + config.sdpAudioPath) << std::endl;
        }
        return std::make_unique<RtpFeed>(config.sdpPath, config.sdp2Path, config.sdpAudioPath, networkInterface, slot,
                                         frameWidth, frameHeight, verbose);
#else
        std::cerr << "Feed " << slot << ": rtp needs a build with the mxl library" << std::endl;
        return std::make_unique<NoSignalFeed>(feedIndex, frameWidth, frameHeight);
#endif
    case FeedKind::Ingest:
#if GRIDLUME_HAVE_MXL
        if (verbose) {
            std::cerr << "Feed " << slot << ": ingest input=" << ingest::displayInput(config.ingestInput) << std::endl;
        }
        return std::make_unique<IngestFeed>(config.ingestInput, slot, frameWidth, frameHeight, verbose);
#else
        std::cerr << "Feed " << slot << ": ingest needs a build with the mxl library" << std::endl;
        return std::make_unique<NoSignalFeed>(feedIndex, frameWidth, frameHeight);
#endif
    case FeedKind::MxlPlaceholder: {
        // Built before its line is written, unlike the other kinds, because the line reports what
        // the finished feed answers from isUsingRealSdk().
        auto feed = std::make_unique<PlaceholderFeed>(frameWidth, frameHeight);
        if (verbose) {
            std::cerr << "MXL SDK: "
                      << (feed->isUsingRealSdk() ? "enabled" : "disabled, using placeholder")
                      << std::endl;
        }
        return feed;
    }
    case FeedKind::SmpteBars:
        if (verbose) {
            std::cerr << "Feed " << slot << ": smpte bars" << std::endl;
        }
        return std::make_unique<SmpteBarsFeed>(frameWidth, frameHeight);
    case FeedKind::Clock:
        if (verbose) {
            std::cerr << "Feed " << slot << ": clock" << (config.utc ? " utc" : "") << std::endl;
        }
        return std::make_unique<ClockFeed>(config.utc, frameWidth, frameHeight);
    case FeedKind::NoSignal:
    // Shares the NoSignal branch, so the switch returns a feed for every possible value of kind.
    default:
        // Values outside the enumeration (a corrupted or future kind) show the no-signal card too.
        if (verbose) {
            std::cerr << "Feed " << slot << ": no signal" << std::endl;
        }
        return std::make_unique<NoSignalFeed>(feedIndex, frameWidth, frameHeight);
    }
}
