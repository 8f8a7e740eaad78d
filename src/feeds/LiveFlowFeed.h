// LiveFlowFeed: a live MXL video flow, handed on as raw v210 grains for the GPU to decode. Without the
// MXL SDK it keeps its constructor and interface but shows a fixed grey checkerboard and reports
// Error, so a configured flow slot visibly says that this build cannot read flows.
#pragma once

#include "feeds/IVideoFeed.h"

#include <cstdint>
#include <string>

#ifndef GRIDLUME_HAVE_MXL
#error "GRIDLUME_HAVE_MXL must be set by the build (gridlume_feeds defines it)"
#endif

#if GRIDLUME_HAVE_MXL

#include "feeds/MxlInstanceCache.h"
#include "mxl/mxl.h"

#include <chrono>
#include <functional>
#include <vector>

#include <sys/types.h>

// Whether a flow file may be handed to a device to read in place: only one of ours that nobody
// else may write, since nobody else may then cut it under the device's read.
bool ringFileOurOwn(uid_t owner, mode_t mode, uid_t viewer);

class LiveFlowFeed : public IVideoFeed {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Takes the domain's shared SDK instance; the flow itself is opened lazily by getFrame.
    LiveFlowFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                 uint32_t outputHeight, bool verbose);
    // Same, with the clock that paces the retries of a flow that cannot be opened.
    LiveFlowFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                 uint32_t outputHeight, bool verbose, Clock clock);
    ~LiveFlowFeed() override;

    LiveFlowFeed(const LiveFlowFeed&) = delete;
    LiveFlowFeed& operator=(const LiveFlowFeed&) = delete;

    // Opens the flow when needed and takes at most one due grain; never blocks. The RGBA frame stays
    // black: live pictures travel as v210.
    const VideoFrame& getFrame(uint32_t frameCounter) override;
    FeedRuntimeStatus status() const override;
    std::string displayName() const override;
    // "<name> <w>x<h>@<rate>p", leaving out what is not known yet; while the flow cannot be shown,
    // followed by the reason in brackets (or the reason alone).
    std::string sourceInfo() const override;
    std::string lossReason() const override;
    std::string flowId() const override { return mFlowId; }
    uint64_t frameVersion() const override { return mFrameVersion; }
    bool hasGrainIndex() const override { return mFlowOpen; }
    uint64_t grainIndex() const override { return mGrainIndex; }
    uint32_t grainLostPackets() const override { return mGrainLostPackets; }
    uint64_t grainCommitTime() const override { return mGrainCommitTime; }
    bool hasFrameRate() const override;
    double frameRate() const override;
    float srcAspectRatio() const override;
    // The grain is handed on where it lies in the flow's ring, never copied here.
    bool hasV210() const override { return mFlowOpen && mPayload != nullptr; }
    const uint8_t* v210Data() const override { return mPayload; }
    size_t v210Bytes() const override { return mPayloadBytes; }
    GrainRead readGrain(uint64_t grainIndex, void (*read)(void*), void* context) const override;
    void grainFaulted() override;
    bool grainRing(GrainRing& ring) const override;
    void setRingReleaseHook(void (*release)(void*), void* context) override
    {
        mRingRelease = release;
        mRingReleaseContext = context;
    }
    uint32_t v210Width() const override { return mSrcWidth; }
    uint32_t v210Height() const override { return mSrcHeight; }
    uint32_t v210Stride() const override { return mStride; }
    bool pictureProbe(PictureProbe& probe) const override
    {
        probe = mProbe;
        return hasV210() && mProbe.valid;
    }

private:
    // True when the flow is open afterwards. Makes at most one attempt, and none while the pause
    // after the previous failed attempt is still running.
    bool openFlow();
    void closeFlow();
    void releaseReader(mxlInstance* instance);
    // Reads the definition's size and name; never fails the open.
    void readFlowDefinition(mxlInstance* instance, uint32_t& definedWidth, uint32_t& definedHeight);
    // Makes the grain at payload the current one, readable as far as the library says it holds.
    // False when reading the grain's sample faulted (the flow is damaged).
    bool takeGrain(const mxlGrainInfo& info, const uint8_t* payload);
    // Takes the flow's geometry, the definition filling in only what the flow does not say.
    void applyGeometry(const mxlFlowConfigInfo& config, uint32_t definedWidth, uint32_t definedHeight);
    // The reason a failed open attempt gives, from the library's status and the domain's state.
    const char* openFailureReason(mxlInstance* instance, mxlStatus status) const;
    // Ends an open that turned out unusable: reader released, reason recorded and reported.
    void failOpen(mxlInstance* instance, const char* reason);
    // A head this far beyond the clock comes from a damaged or hostile file, never from a publisher.
    bool headBeyondClock(uint64_t head) const;
    // Closes the flow as damaged; the next attempt follows the usual back-off.
    void closeDamaged(const char* what);
    // Prints line unless it repeats the last one: a state that lasts is reported once.
    void report(const std::string& line);
    void setLoss(const char* reason);

    std::string mDomain;
    std::string mFlowId;
    std::string mFlowName;
    VideoFrame mFrame;
    MxlInstanceHandle* mInstanceHandle = nullptr;
    mxlFlowReader* mReader = nullptr;
    mxlRational mGrainRate{30000, 1001};
    uint64_t mGrainIndex = 0;
    uint32_t mSrcWidth = 0;
    uint32_t mSrcHeight = 0;
    float mDefinedAspect = 0.0f; // the definition's picture aspect; 0 when it gives none
    uint32_t mStride = 0;
    uint64_t mFrameVersion = 0;
    uint64_t mGrainCommitTime = 0;      // of the current grain, CLOCK_REALTIME ns
    uint32_t mGrainLostPackets = 0;     // of the current grain, as its publisher counted them
    int32_t mOpenAttempts = 0;
    const char* mLoss = nullptr;        // reason of the current non-live state, null when none
    std::string mLastReport;            // last line printed, so a lasting state is said once
    uint64_t mReservedBytes = 0;        // taken from the process-wide grain budget
    std::chrono::steady_clock::time_point mLastProbe{};
    bool mVerbose = false;
    bool mFlowOpen = false;
    bool mReconnecting = false;
    const uint8_t* mPayload = nullptr; // the current grain in the reader's mapping
    size_t mPayloadBytes = 0;
    PictureProbe mProbe;                // of the current grain, when it was read whole
    void (*mRingRelease)(void*) = nullptr; // told before the reader (and its mapping) goes
    void* mRingReleaseContext = nullptr;
    Clock mClock;
    std::chrono::steady_clock::time_point mLastAttempt{};

    // The caption is asked for every frame but changes only with the flow's name, size or rate, so
    // it is formatted again only when one of those differs from what it was made from.
    struct SourceInfoText {
        bool valid = false;
        std::string flowName;
        const char* loss = nullptr;
        uint32_t width = 0;
        uint32_t height = 0;
        mxlRational rate{0, 0};
        std::string text;
    };
    mutable SourceInfoText mSourceInfo;
};

#else // !GRIDLUME_HAVE_MXL

class LiveFlowFeed : public IVideoFeed {
public:
    // Prints nothing and does not touch the instance cache in this build.
    LiveFlowFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                 uint32_t outputHeight, bool verbose);
    ~LiveFlowFeed() override = default;

    // Refills the disabled card on every call.
    const VideoFrame& getFrame(uint32_t frameCounter) override;
    FeedRuntimeStatus status() const override { return FeedRuntimeStatus::Error; }
    std::string displayName() const override { return "MXL SDK DISABLED"; }
    std::string sourceInfo() const override { return {}; }
    uint64_t frameVersion() const override { return 0; }
    bool hasGrainIndex() const override { return false; }
    uint64_t grainIndex() const override { return 0; }
    bool hasFrameRate() const override { return false; }
    double frameRate() const override { return 0.0; }
    float srcAspectRatio() const override { return 16.0f / 9.0f; }
    bool hasV210() const override { return false; }
    const uint8_t* v210Data() const override { return nullptr; }
    uint32_t v210Width() const override { return 0; }
    uint32_t v210Height() const override { return 0; }
    uint32_t v210Stride() const override { return 0; }

private:
    bool openFlow() { return false; }
    void closeFlow() {}

    std::string mDomain;
    std::string mFlowId;
    std::string mFlowName;
    VideoFrame mFrame;
};

#endif // GRIDLUME_HAVE_MXL
