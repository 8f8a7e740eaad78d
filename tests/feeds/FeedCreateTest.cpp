/*
 * Checks that createFeed turns a slot's configuration into the right kind of feed. A table of
 * cases pairs each configuration with the expected type, status, display name and stderr text, and
 * one loop builds the feed, captures what it logs and compares. A second test asks several feeds
 * for a frame twice and checks that frame, version and size hold still. Which rows are compiled,
 * and how strictly the log is compared, depends on GRIDLUME_HAVE_MXL, so an edit to the table has
 * to hold in both builds.
 */
#include "feeds/FeedCreate.h"

#include "feeds/PlaceholderFeed.h"
#include "feeds/RtpFeed.h"
#include "feeds/IngestFeed.h"
#include "feeds/LiveFlowFeed.h"
#include "feeds/NoSignalFeed.h"
#include "feeds/ClockFeed.h"
#include "feeds/SmpteBarsFeed.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Casting a pointer rather than a reference makes a mismatch yield null instead of throwing. A
// class derived from T matches too. Each instantiation has the signature of
// CreateCase::isExpectedType, so a table row can name its type as isA<ClockFeed>.
template <class T>
bool isA(const IVideoFeed& feed)
{
    return dynamic_cast<const T*>(&feed) != nullptr;
}

// Fills the first three members of FeedConfig by position, so reordering them there would silently
// swap domain and flow here. The members after them keep their defaults.
FeedConfig slot(FeedKind kind, std::string domain = {}, std::string flow = {})
{
    return FeedConfig{kind, std::move(domain), std::move(flow)};
}

// Sets the input by member name on top of slot(), so it does not depend on where ingestInput sits
// in FeedConfig.
FeedConfig ingestSlot(std::string input)
{
    FeedConfig config = slot(FeedKind::Ingest);
    config.ingestInput = std::move(input);
    return config;
}

struct CreateCase {
    // Appended to each failure message, since all rows share the same assertions and a line number
    // alone would not tell them apart.
    const char* what;
    FeedConfig config;
    // Counts from zero, while the log counts from one: index 4 is announced as "Feed 5".
    uint32_t index;
    bool verbose;
    // With the SDK this is only the beginning of the expected text; without it, the whole.
    std::string log; // everything on stderr
    bool (*isExpectedType)(const IVideoFeed&);
    FeedRuntimeStatus status;
    std::string displayName;
};

// Without the SDK the flow feed is the disabled card; with it, it starts out connecting.
#if GRIDLUME_HAVE_MXL
constexpr FeedRuntimeStatus FlowStatus = FeedRuntimeStatus::Connecting;
const char* const FlowName = "MXL LIVE";
#else
constexpr FeedRuntimeStatus FlowStatus = FeedRuntimeStatus::Error;
const char* const FlowName = "MXL SDK DISABLED";
#endif

// This file is built against both forms of the feeds library; the suite names keep them apart.
#if GRIDLUME_HAVE_MXL
#define CREATE_FEED_SUITE CreateFeed
#else
#define CREATE_FEED_SUITE CreateFeedWithoutSdk
#endif

TEST(CREATE_FEED_SUITE, PicksTheFeedByKindAndLogsItsLine)
{
    const std::string domain = "/dev/shm/gridlume-test-domain";
    const std::string flow = "5fbec3b1-1b0f-417d-9059-8b94a47197ed";
    // Built at run time because the verbose flow row joins domain and flow into its expected log
    // line.
    const CreateCase cases[] = {
        {"no signal, quiet", slot(FeedKind::NoSignal), 0, false, "", isA<NoSignalFeed>,
         FeedRuntimeStatus::NoSignal, "NO SIGNAL"},
        {"no signal, verbose", slot(FeedKind::NoSignal), 0, true, "Feed 1: no signal\n",
         isA<NoSignalFeed>, FeedRuntimeStatus::NoSignal, "NO SIGNAL"},
        {"clock, verbose", slot(FeedKind::Clock), 4, true, "Feed 5: clock\n", isA<ClockFeed>,
         FeedRuntimeStatus::Live, "CLOCK"},
        {"bars, quiet", slot(FeedKind::SmpteBars), 2, false, "", isA<SmpteBarsFeed>,
         FeedRuntimeStatus::Bars, "BARS"},
        {"bars, verbose", slot(FeedKind::SmpteBars), 2, true, "Feed 3: smpte bars\n",
         isA<SmpteBarsFeed>, FeedRuntimeStatus::Bars, "BARS"},
        {"placeholder, quiet", slot(FeedKind::MxlPlaceholder), 1, false, "", isA<PlaceholderFeed>,
         FeedRuntimeStatus::Placeholder, "MXL PLACEHOLDER"},
        {"placeholder, verbose", slot(FeedKind::MxlPlaceholder), 1, true,
         "MXL SDK: disabled, using placeholder\n", isA<PlaceholderFeed>, FeedRuntimeStatus::Placeholder,
         "MXL PLACEHOLDER"},
        {"flow, verbose", slot(FeedKind::MxlSdk, domain, flow), 0, true,
         "Feed 1: mxlsdk domain=" + domain + " flowId=" + flow + "\n", isA<LiveFlowFeed>, FlowStatus,
         FlowName},
        {"flow, quiet", slot(FeedKind::MxlSdk, domain, flow), 4, false, "", isA<LiveFlowFeed>,
         FlowStatus, FlowName},
        // An incomplete flow slot is announced whatever verbose says, and shows the no-signal card.
        {"flow without id, quiet", slot(FeedKind::MxlSdk, domain, ""), 0, false,
         "Feed 1: mxlsdk requires domain and flowId\n", isA<NoSignalFeed>,
         FeedRuntimeStatus::NoSignal, "NO SIGNAL"},
        {"flow without domain, verbose", slot(FeedKind::MxlSdk, "", flow), 15, true,
         "Feed 16: mxlsdk requires domain and flowId\n", isA<NoSignalFeed>,
         FeedRuntimeStatus::NoSignal, "NO SIGNAL"},
        {"flow without either", slot(FeedKind::MxlSdk), 9, false,
         "Feed 10: mxlsdk requires domain and flowId\n", isA<NoSignalFeed>,
         FeedRuntimeStatus::NoSignal, "NO SIGNAL"},
#if GRIDLUME_HAVE_MXL
        // A network stream whose SDP cannot be read says so, whatever verbose says, and stays in error.
        {"network stream without its SDP", FeedConfig{FeedKind::Rtp, "", "", "", {}, "/nonexistent/cam1.sdp"}, 3,
         false, "Feed 4: rtp: /nonexistent/cam1.sdp: ", isA<RtpFeed>, FeedRuntimeStatus::Error, "RTP"},
        // So does an ingest slot with nothing to open; the listing leaves a URL's password out.
        {"ingest without input", ingestSlot(""), 1, true, "Feed 2: ingest input=\nFeed 2: ingest: no input given\n",
         isA<IngestFeed>, FeedRuntimeStatus::Error, "INGEST"},
#else
        {"ingest", ingestSlot("cam.mp4"), 1, false,
         "Feed 2: ingest needs a build with the mxl library\n", isA<NoSignalFeed>, FeedRuntimeStatus::NoSignal,
         "NO SIGNAL"},
        {"network stream", FeedConfig{FeedKind::Rtp, "", "", "", {}, "cam1.sdp"}, 3, false,
         "Feed 4: rtp needs a build with the mxl library\n", isA<NoSignalFeed>, FeedRuntimeStatus::NoSignal,
         "NO SIGNAL"},
#endif
        // Kinds outside the enumeration fall back to the no-signal card.
        {"kind 7, verbose", slot(static_cast<FeedKind>(7)), 0, true, "Feed 1: no signal\n",
         isA<NoSignalFeed>, FeedRuntimeStatus::NoSignal, "NO SIGNAL"},
        {"kind max, quiet", slot(static_cast<FeedKind>(0xFFFFFFFFu)), 0, false, "",
         isA<NoSignalFeed>, FeedRuntimeStatus::NoSignal, "NO SIGNAL"},
    };
    for (const CreateCase& c : cases) {
        // Capture has to start before createFeed, which logs while it runs, and end before the
        // next round: GoogleTest allows only one stderr capture at a time.
        testing::internal::CaptureStderr();
        auto feed = createFeed(c.config, c.index, 64, 36, c.verbose);
        const std::string log = testing::internal::GetCapturedStderr();
        // Fatal, because the checks below dereference feed. A null here ends the whole test, so
        // later rows do not run; the EXPECT checks let one row report several mismatches.
        ASSERT_NE(feed, nullptr) << c.what;
#if GRIDLUME_HAVE_MXL
        // A flow feed's constructor may report on its own, after the factory's line.
        EXPECT_EQ(log.substr(0, c.log.size()), c.log) << c.what;
#else
        // No feed adds lines of its own in this build, so the match is exact and any extra output
        // fails the row.
        EXPECT_EQ(log, c.log) << c.what;
#endif
        EXPECT_TRUE(c.isExpectedType(*feed)) << c.what;
        EXPECT_EQ(feed->status(), c.status) << c.what;
        EXPECT_EQ(feed->displayName(), c.displayName) << c.what;
    }
}

// Asks each feed for its frame twice with the same argument, so a feed that returned a new frame
// object or raised its version without cause would fail.
TEST(CREATE_FEED_SUITE, EveryFeedHandsOutOneStableFrameOfTheRequestedSize)
{
    const FeedConfig configs[] = {
        slot(FeedKind::NoSignal), slot(FeedKind::MxlPlaceholder), slot(FeedKind::SmpteBars),
        slot(FeedKind::MxlSdk, "/dev/shm/gridlume-test-domain", "flow"), slot(FeedKind::Rtp),
    };
    for (const FeedConfig& config : configs) {
        // Captured only to keep the feeds' messages out of the test output; the text is dropped
        // below without being checked.
        testing::internal::CaptureStderr();
        auto feed = createFeed(config, 0, 512, 288, false);
        // Keeps the address, not a copy, so that the comparison below proves both calls return the
        // same object.
        const VideoFrame* first = &feed->getFrame(0);
        // Read between the two getFrame calls, so a version raised by the second call shows up as
        // a difference.
        const uint64_t version = feed->frameVersion();
        const VideoFrame* second = &feed->getFrame(0);
        testing::internal::GetCapturedStderr();
        const int kind = int(config.kind);
        EXPECT_EQ(first, second) << "kind " << kind;
        EXPECT_EQ(feed->frameVersion(), version) << "kind " << kind;
        EXPECT_EQ(first->width, 512u) << "kind " << kind;
        EXPECT_EQ(first->height, 288u) << "kind " << kind;
        // One element per pixel with no padding at the row ends: 512 * 288 = 147456.
        EXPECT_EQ(first->pixels.size(), 512u * 288u) << "kind " << kind;
    }
}

} // namespace
