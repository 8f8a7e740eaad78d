#include "feeds/LiveFlowFeed.h"

#if GRIDLUME_HAVE_MXL

#include "feeds/DomainTrust.h"
#include "feeds/FlowDefinition.h"
#include "feeds/GrainBudget.h"
#include "feeds/GuardedRead.h"
#include "feeds/PrintableText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t AssumedHeight = 1080;
constexpr mxlRational DefaultGrainRate{30000, 1001};
// Pictures beyond the library's own limit cannot come from a real flow; a definition claiming one
// would only make the grain buffer absurdly large.
constexpr uint32_t MaxDimension = MXL_MAX_FRAME_DIMENSION;
// While no grain is due the flow is still checked this often, so a replaced or removed flow is
// noticed even at very low grain rates.
constexpr auto ProbeInterval = std::chrono::milliseconds(250);

constexpr const char* NoDomain = "no domain";
constexpr const char* DomainNotDirectory = "domain not a directory";
constexpr const char* DomainUnreadable = "domain unreadable";
constexpr const char* NoSuchFlow = "no such flow";
constexpr const char* FlowNotReady = "flow not ready";
constexpr const char* BadFlowId = "bad flow id";
constexpr const char* DamagedFlow = "damaged flow file";
constexpr const char* StaleFlow = "stale flow";
constexpr const char* ForeignFlow = "foreign flow file";
constexpr const char* UntrustedDomain = "untrusted domain";
constexpr const char* FlowUnreadable = "flow unreadable";
constexpr const char* OverBudget = "over memory budget";

// Pause between a failed open attempt (the n-th since the last open or close) and the next one.
// The last step repeats for as long as the flow stays away: a monitor never gives up on a source.
std::chrono::steady_clock::duration retryPause(int32_t attemptsMade)
{
    using namespace std::chrono_literals;
    if (attemptsMade <= 5) return 100ms;
    if (attemptsMade <= 20) return 500ms;
    return 2s;
}

uint32_t scrapedDimension(const char* text, const char* key)
{
    const uint32_t value = feeds::detail::parseUintFromJson(text, key);
    return value <= MaxDimension ? value : 0;
}

// The reason an SDK instance could not be made for a domain path, from mxlCreateInstance's errno.
const char* instanceFailureReason(int error)
{
    if (error == ENOENT) return NoDomain;
    if (error == ENOTDIR) return DomainNotDirectory;
    return DomainUnreadable;
}

} // namespace

LiveFlowFeed::LiveFlowFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                           uint32_t outputHeight, bool verbose)
    : LiveFlowFeed(domain, flowId, outputWidth, outputHeight, verbose,
                   [] { return std::chrono::steady_clock::now(); })
{
}

LiveFlowFeed::LiveFlowFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                           uint32_t outputHeight, bool verbose, Clock clock)
    : mDomain(domain), mFlowId(flowId), mVerbose(verbose), mClock(std::move(clock))
{
    mFrame.width = outputWidth;
    mFrame.height = outputHeight;
    mFrame.pixels.assign(size_t(outputWidth) * outputHeight, 0u);
    mInstanceHandle = MxlInstanceCache::instance().acquire(mDomain, mVerbose);
    if (mInstanceHandle == nullptr) {
        report("MxlSdkFeed: failed to create MXL instance for domain: " +
               feeds::printableText(mDomain));
    }
}

LiveFlowFeed::~LiveFlowFeed()
{
    closeFlow();
    if (mInstanceHandle != nullptr) MxlInstanceCache::instance().release(mInstanceHandle);
}

FeedRuntimeStatus LiveFlowFeed::status() const
{
    if (mFlowOpen) return mPayload == nullptr ? FeedRuntimeStatus::Connecting : FeedRuntimeStatus::Live;
    return mReconnecting ? FeedRuntimeStatus::Reconnecting : FeedRuntimeStatus::Connecting;
}

std::string LiveFlowFeed::lossReason() const
{
    if (mLoss == nullptr || status() == FeedRuntimeStatus::Live) return {};
    return mLoss;
}

std::string LiveFlowFeed::displayName() const
{
    return mFlowName.empty() ? "MXL LIVE" : mFlowName;
}

std::string LiveFlowFeed::sourceInfo() const
{
    const char* loss = mFlowOpen ? nullptr : mLoss;
    SourceInfoText& cached = mSourceInfo;
    if (cached.valid && cached.width == mSrcWidth && cached.height == mSrcHeight &&
        cached.rate.numerator == mGrainRate.numerator && cached.rate.denominator == mGrainRate.denominator &&
        cached.loss == loss && cached.flowName == mFlowName) {
        return cached.text;
    }
    std::ostringstream text;
    text << mFlowName;
    if (mSrcWidth != 0 && mSrcHeight != 0) {
        if (!mFlowName.empty()) text << ' ';
        text << mSrcWidth << 'x' << mSrcHeight;
        if (mGrainRate.denominator > 0) {
            text << '@';
            if (mGrainRate.denominator == 1) {
                text << mGrainRate.numerator;
            } else {
                text << std::fixed << std::setprecision(2)
                     << double(mGrainRate.numerator) / double(mGrainRate.denominator);
            }
            text << 'p';
        }
    }
    // The caption says why a slot shows no picture, after whatever is still known of its flow.
    if (loss != nullptr) {
        if (text.tellp() > 0) {
            text << " (" << loss << ')';
        } else {
            text << loss;
        }
    }
    cached.valid = true;
    cached.flowName = mFlowName;
    cached.loss = loss;
    cached.width = mSrcWidth;
    cached.height = mSrcHeight;
    cached.rate = mGrainRate;
    cached.text = text.str();
    return cached.text;
}

bool LiveFlowFeed::hasFrameRate() const
{
    return mGrainRate.numerator > 0 && mGrainRate.denominator > 0;
}

double LiveFlowFeed::frameRate() const
{
    if (!hasFrameRate()) return 0.0;
    return double(mGrainRate.numerator) / double(mGrainRate.denominator);
}

float LiveFlowFeed::srcAspectRatio() const
{
    return feeds::detail::pictureAspectRatio(mSrcWidth, mSrcHeight, mDefinedAspect);
}

void LiveFlowFeed::report(const std::string& line)
{
    if (line == mLastReport) return;
    mLastReport = line;
    if (!line.empty()) std::cerr << line << std::endl;
}

void LiveFlowFeed::setLoss(const char* reason)
{
    mLoss = reason;
}

const char* LiveFlowFeed::openFailureReason(mxlInstance* instance, mxlStatus status) const
{
    switch (status) {
    case MXL_ERR_INVALID_FLOW_ID: return BadFlowId;
    case MXL_ERR_DAMAGED_FLOW: return DamagedFlow;
    case MXL_ERR_FLOW_NOT_READY: return FlowNotReady;
    case MXL_ERR_FOREIGN_FLOW: return ForeignFlow;
    case MXL_ERR_NO_DOMAIN: return NoDomain;
    case MXL_ERR_DOMAIN_NOT_DIRECTORY: return DomainNotDirectory;
    case MXL_ERR_DOMAIN_UNREADABLE: return DomainUnreadable;
    case MXL_ERR_FLOW_NOT_FOUND: {
        // 2 also stands for a missing domain, and for a flow left behind by a dead writer, whose
        // file still says what it was.
        if (mxlGetDomainStatus(instance) == MXL_ERR_NO_DOMAIN) return NoDomain;
        mxlFlowSummary summary{};
        if (mxlInspectFlow(instance, mFlowId.c_str(), &summary) == MXL_STATUS_OK) return StaleFlow;
        return NoSuchFlow;
    }
    default: {
        const mxlStatus domainStatus = mxlGetDomainStatus(instance);
        return domainStatus != MXL_STATUS_OK ? openFailureReason(instance, domainStatus) : FlowUnreadable;
    }
    }
}

bool LiveFlowFeed::headBeyondClock(uint64_t head) const
{
    const uint64_t due = mxlGetCurrentIndex(&mGrainRate);
    return head > due && head - due > MXL_MAX_HEAD_LEAD;
}

void LiveFlowFeed::failOpen(mxlInstance* instance, const char* reason)
{
    releaseReader(instance);
    setLoss(reason);
}

bool LiveFlowFeed::openFlow()
{
    if (mFlowOpen) return true;
    // The retry pause is waited out across polls rather than slept through: a missing flow must
    // not stall the frame loop and every other tile with it.
    const auto now = mClock();
    if (mOpenAttempts > 0 && now - mLastAttempt < retryPause(mOpenAttempts)) return false;
    mLastAttempt = now;
    if (mOpenAttempts < INT32_MAX) ++mOpenAttempts;

    // A domain that could not be opened before (not a directory yet, say) is tried again: its path
    // may well be fixed while the viewer runs.
    if (mInstanceHandle == nullptr) {
        errno = 0;
        mInstanceHandle = MxlInstanceCache::instance().acquire(mDomain, mVerbose);
    }
    mxlInstance* instance = mInstanceHandle != nullptr ? mInstanceHandle->instance : nullptr;
    if (instance == nullptr) {
        setLoss(instanceFailureReason(errno));
        report("MxlSdkFeed: failed to create MXL instance for domain: " +
               feeds::printableText(mDomain));
        mReconnecting = true;
        return false;
    }

    // The library trusts flows of whoever owns the domain's directory; whoever that may be is ours
    // to judge, or a user who made the directory first would publish under the camera's caption.
    if (const DomainOwner owner = DomainTrust::instance().judge(mDomain); owner.exists && !owner.trusted) {
        setLoss(UntrustedDomain);
        report("MxlSdkFeed: flow " + mFlowId + ": " + UntrustedDomain + " (owner " +
               feeds::printableText(userName(owner.uid)) + ")");
        mReconnecting = true;
        return false;
    }

    mReader = nullptr;
    const mxlStatus openStatus = mxlCreateFlowReader(instance, mFlowId.c_str(), nullptr, &mReader);
    if (openStatus != MXL_STATUS_OK) {
        mReader = nullptr;
        const char* loss = openFailureReason(instance, openStatus);
        setLoss(loss);
        if (loss == NoSuchFlow || loss == FlowNotReady || loss == NoDomain) {
            // An absent or not yet ready flow is the normal wait for a publisher; say nothing.
            report("");
        } else if (openStatus == MXL_ERR_FLOW_NOT_FOUND || openStatus >= MXL_ERR_FOREIGN_FLOW) {
            report("MxlSdkFeed: flow " + mFlowId + ": " + loss);
        } else {
            report("MxlSdkFeed: failed to open flow " + feeds::printableText(mFlowId) +
                   " (status=" + std::to_string(int(openStatus)) + ")");
        }
        mReconnecting = true;
        return false;
    }

    mxlFlowConfigInfo config;
    std::memset(&config, 0, sizeof(config));
    const mxlStatus configStatus = mxlFlowReaderGetConfigInfo(mReader, &config);
    if (configStatus != MXL_STATUS_OK) {
        report("MxlSdkFeed: failed to get config info (status=" + std::to_string(int(configStatus)) + ")");
        failOpen(instance, DamagedFlow);
        return false;
    }
    mGrainRate = config.grainRate;
    mStride = config.lineStride;
    if (mVerbose) {
        std::cerr << "MxlSdkFeed: stride=" << mStride << " grainRate=" << mGrainRate.numerator << "/"
                  << mGrainRate.denominator << " grainsPerFrame=" << config.grainCount << std::endl;
    }
    if (mStride == 0 || mStride % 16 != 0) {
        mSrcWidth = 0;
        report("MxlSdkFeed: could not determine source width from stride=" + std::to_string(mStride));
        failOpen(instance, DamagedFlow);
        return false;
    }
    // Six pixels per 16 bytes; padded lines overstate the width until the flow or its definition
    // says better.
    mSrcWidth = mStride / 16 * 6;

    uint32_t definedWidth = 0;
    uint32_t definedHeight = 0;
    readFlowDefinition(instance, definedWidth, definedHeight);
    applyGeometry(config, definedWidth, definedHeight);

    if (mSrcHeight == 0) {
        mSrcHeight = AssumedHeight;
        std::cerr << "MxlSdkFeed: assuming height=1080" << std::endl;
    }
    if (mGrainRate.denominator == 0) mGrainRate = DefaultGrainRate;

    mxlFlowRuntimeInfo runtime;
    std::memset(&runtime, 0, sizeof(runtime));
    const mxlStatus runtimeStatus = mxlFlowReaderGetRuntimeInfo(mReader, &runtime);
    if (runtimeStatus == MXL_ERR_DAMAGED_FLOW || runtimeStatus == MXL_ERR_FLOW_INVALID) {
        failOpen(instance, runtimeStatus == MXL_ERR_DAMAGED_FLOW ? DamagedFlow : NoSuchFlow);
        mReconnecting = true;
        return false;
    }
    if (runtimeStatus == MXL_STATUS_OK && runtime.headIndex != 0) {
        if (headBeyondClock(runtime.headIndex)) {
            report("MxlSdkFeed: flow " + mFlowId + ": " + DamagedFlow + " (head index " +
                   std::to_string(runtime.headIndex) + " is ahead of the clock)");
            failOpen(instance, DamagedFlow);
            mReconnecting = true;
            return false;
        }
        mGrainIndex = runtime.headIndex - 1;
    } else {
        mGrainIndex = mxlGetCurrentIndex(&mGrainRate);
    }

    const uint64_t grainBytes = GrainBudget::instance().slotMemory(mSrcWidth, mSrcHeight, mStride);
    if (!GrainBudget::instance().reserve(grainBytes)) {
        report("MxlSdkFeed: flow " + mFlowId + ": " + OverBudget);
        failOpen(instance, OverBudget);
        mReconnecting = true;
        return false;
    }
    mReservedBytes = grainBytes;

    if (mVerbose) {
        std::cerr << "MxlSdkFeed: opened flow " << mFlowId << " stride=" << mStride
                  << " grainRate=" << mGrainRate.numerator << "/" << mGrainRate.denominator
                  << " src=" << mSrcWidth << "x" << mSrcHeight << std::endl;
    }
    mOpenAttempts = 0;
    mFlowOpen = true;
    mReconnecting = false;
    setLoss(nullptr);
    return true;
}

void LiveFlowFeed::applyGeometry(const mxlFlowConfigInfo& config, uint32_t definedWidth, uint32_t definedHeight)
{
    // The flow's own geometry is what its grains hold; a definition that claims another size is
    // ignored, so a lying definition cannot make the picture (or its buffers) any other shape.
    const uint32_t strideWidth = mSrcWidth;
    if (config.width != 0 && config.width <= strideWidth) {
        mSrcWidth = config.width;
    } else if (definedWidth != 0 && definedWidth <= strideWidth) {
        mSrcWidth = definedWidth;
    }
    if (config.height != 0 && config.height <= MaxDimension) {
        mSrcHeight = config.height;
    } else if (definedHeight != 0) {
        mSrcHeight = definedHeight;
    }
}

void LiveFlowFeed::readFlowDefinition(mxlInstance* instance, uint32_t& definedWidth, uint32_t& definedHeight)
{
    mDefinedAspect = 0.0f;
    size_t size = 0;
    mxlStatus status = mxlGetFlowDef(instance, mFlowId.c_str(), nullptr, &size);
    if (mVerbose) {
        std::cerr << "MxlSdkFeed: mxlGetFlowDef status=" << int(status) << " bufSize=" << size
                  << std::endl;
    }
    if (size == 0) return;
    std::vector<char> buffer(size + 1, '\0');
    size_t readSize = size;
    status = mxlGetFlowDef(instance, mFlowId.c_str(), buffer.data(), &readSize);
    if (mVerbose) {
        std::cerr << "MxlSdkFeed: mxlGetFlowDef(read) status=" << int(status)
                  << " readSize=" << readSize << std::endl;
    }
    if (readSize == 0) return;
    // The library may answer with a larger size than it copied (a definition that grew in
    // between); the text never runs past the buffer.
    buffer[std::min(readSize, size)] = '\0';
    const char* text = buffer.data();

    definedWidth = scrapedDimension(text, "frame_width");
    definedHeight = scrapedDimension(text, "frame_height");
    mDefinedAspect = feeds::detail::parsePictureAspect(text);
    for (const char* key : {"name", "flow_name", "description", "label"}) {
        std::string name = feeds::detail::parseStringFromJson(text, key);
        if (!name.empty()) {
            // Shown in a caption and written to logs: no byte of it may act as layout or control.
            mFlowName = feeds::printableText(std::move(name));
            break;
        }
    }
    if (mVerbose) {
        std::cerr << "MxlSdkFeed: flow definition: " << definedWidth << "x" << definedHeight;
        if (mDefinedAspect > 0.0f) std::cerr << " picture_aspect=" << mDefinedAspect;
        std::cerr << std::endl;
        if (!mFlowName.empty()) std::cerr << "MxlSdkFeed: flow name: " << mFlowName << std::endl;
    }
}

void LiveFlowFeed::releaseReader(mxlInstance* instance)
{
    if (mRingRelease != nullptr) mRingRelease(mRingReleaseContext);
    const mxlStatus status = mxlReleaseFlowReader(instance, mReader);
    if (mVerbose) std::cerr << "MxlSdkFeed: mxlReleaseFlowReader status=" << int(status) << std::endl;
    mReader = nullptr;
}

void LiveFlowFeed::closeFlow()
{
    mxlInstance* instance = mInstanceHandle != nullptr ? mInstanceHandle->instance : nullptr;
    if (mReader != nullptr && instance != nullptr) releaseReader(instance);
    GrainBudget::instance().release(mReservedBytes);
    mReservedBytes = 0;
    mOpenAttempts = 0;
    mFlowOpen = false;
    mReconnecting = true;
    mPayload = nullptr;
    mPayloadBytes = 0;
    mGrainCommitTime = 0;
    mProbe = PictureProbe{};
}

void LiveFlowFeed::closeDamaged(const char* what)
{
    report("MxlSdkFeed: flow " + mFlowId + ": " + DamagedFlow + " (" + what + ")");
    closeFlow();
    setLoss(DamagedFlow);
    // A damaged file is not worth reopening at once: the next attempt waits like after a failed one.
    mOpenAttempts = 1;
    mLastAttempt = mClock();
}

bool LiveFlowFeed::takeGrain(const mxlGrainInfo& info, const uint8_t* payload)
{
    const uint64_t length = uint64_t(mSrcHeight) * mStride;
    if (payload == nullptr || length == 0) return true;
    // A definition may claim more lines than the grain holds (or none, and 1080 is assumed): only
    // what the grain has is ever read.
    const size_t held = size_t(std::min<uint64_t>(length, info.grainSize));
    // The frozen and black alarms' sample: a sparse lattice read where the publisher wrote the grain,
    // under the guard; kept only if the grain was still whole after it.
    PictureProbe probe;
    if (probeGrainGuarded(mReader, payload, held, mSrcWidth, mSrcHeight, mStride, probe) != MXL_STATUS_OK)
        return false;
    if (mxlFlowReaderGrainIntact(mReader, info.index) == MXL_STATUS_OK) mProbe = probe;
    mPayload = payload;
    mPayloadBytes = held;
    mGrainLostPackets = info.lostPackets;
    mGrainCommitTime = info.commitTime;
    ++mFrameVersion;
    return true;
}

GrainRead LiveFlowFeed::readGrain(uint64_t grainIndex, void (*read)(void*), void* context) const
{
    if (mReader == nullptr) return GrainRead::Faulted;
    if (mxlFlowReaderGuardedRead(mReader, read, context) != MXL_STATUS_OK) return GrainRead::Faulted;
    // A writer that lapped the ring during the read left a mixture of two grains.
    const mxlStatus intact = mxlFlowReaderGrainIntact(mReader, grainIndex);
    if (intact == MXL_STATUS_OK) return GrainRead::Whole;
    return intact == MXL_ERR_OUT_OF_RANGE_TOO_LATE ? GrainRead::Torn : GrainRead::Faulted;
}

bool ringFileOurOwn(uid_t owner, mode_t mode, uid_t viewer)
{
    return owner == viewer && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool LiveFlowFeed::grainRing(GrainRing& ring) const
{
    mxlGrainRing info;
    if (!mFlowOpen || mReader == nullptr || mxlFlowReaderGetGrainRing(mReader, &info) != MXL_STATUS_OK) return false;
    // A device reads the ring from its driver's threads, where a fault cannot be caught (Mesa's
    // threads block every signal, so a SIGBUS there ends the process). Only a file that no other
    // user can cut under the mapping is handed over; any other flow is copied, under the guard.
    struct stat st {};
    const std::string path = mDomain + "/" + mFlowId + ".mxl-flow";
    if (::lstat(path.c_str(), &st) != 0 || !ringFileOurOwn(st.st_uid, st.st_mode, ::geteuid())) return false;
    ring.base = info.payloads;
    ring.slotStride = size_t(info.slotStride);
    ring.slots = info.grainCount;
    return true;
}

void LiveFlowFeed::grainFaulted()
{
    if (mFlowOpen) closeDamaged("grain memory faulted");
}

const VideoFrame& LiveFlowFeed::getFrame(uint32_t /*frameCounter*/)
{
    if (!mFlowOpen && !openFlow()) return mFrame;
    const uint64_t next = mGrainIndex + 1;

    mxlGrainInfo info;
    std::memset(&info, 0, sizeof(info));
    info.version = MXL_GRAIN_INFO_VERSION;
    info.size = sizeof(mxlGrainInfo);
    if (mxlGetCurrentIndex(&mGrainRate) < next) {
        // Not due yet. Still look at the flow now and then: a flow replaced or removed while no grain
        // is due would otherwise go unnoticed until one is.
        const auto now = mClock();
        if (now - mLastProbe < ProbeInterval) return mFrame;
        mLastProbe = now;
        mxlFlowRuntimeInfo runtime;
        std::memset(&runtime, 0, sizeof(runtime));
        const mxlStatus status = mxlFlowReaderGetRuntimeInfo(mReader, &runtime);
        if (status == MXL_ERR_FLOW_INVALID) {
            report("MxlSdkFeed: flow invalidated, reconnecting");
            closeFlow();
            setLoss(NoSuchFlow);
        } else if (status == MXL_ERR_DAMAGED_FLOW) {
            closeDamaged("file truncated");
        } else if (status == MXL_STATUS_OK && headBeyondClock(runtime.headIndex)) {
            closeDamaged("head index ahead of the clock");
        }
        return mFrame;
    }

    uint64_t index = next;
    for (;;) {
        const uint8_t* payload = nullptr;
        const mxlStatus status = mxlFlowReaderGetGrainNonBlocking(mReader, index, &info, &payload);
        if (status == MXL_STATUS_OK) {
            mGrainIndex = index;
            if (!takeGrain(info, payload)) {
                closeDamaged("grain memory faulted");
            } else {
                report(""); // live again: a later fault is news
            }
        } else if (status == MXL_ERR_OUT_OF_RANGE_TOO_LATE) {
            // Fallen out of the ring: jump to the grain before the head. Only a head that has moved
            // on is worth another try within this poll; a grain the writer skipped or is rewriting
            // would otherwise be asked for forever.
            mxlFlowRuntimeInfo runtime;
            std::memset(&runtime, 0, sizeof(runtime));
            const mxlStatus runtimeStatus = mxlFlowReaderGetRuntimeInfo(mReader, &runtime);
            if (runtimeStatus == MXL_ERR_DAMAGED_FLOW) {
                closeDamaged("file truncated");
                break;
            }
            // A reader that had fallen behind when its writer died learns it here, not from a grain:
            // it would otherwise ask for the same lost grain for ever and stay Live without pictures.
            if (runtimeStatus == MXL_ERR_FLOW_INVALID) {
                report("MxlSdkFeed: flow invalidated, reconnecting");
                closeFlow();
                setLoss(NoSuchFlow);
                break;
            }
            if (runtimeStatus != MXL_STATUS_OK || runtime.headIndex == 0) break;
            if (headBeyondClock(runtime.headIndex)) {
                closeDamaged("head index ahead of the clock");
                break;
            }
            const uint64_t target = runtime.headIndex - 1;
            if (mGrainIndex < target && target > index) {
                index = target;
                continue;
            }
            // The grain before the head was never written (a receiver that got no frame for it, a
            // sender slower than its declared rate): the head itself is the newest picture there is.
            // Waiting for a head - 1 to exist would hold a flow with holes at every other index
            // back for ever.
            if (mGrainIndex < runtime.headIndex && runtime.headIndex > index) {
                index = runtime.headIndex;
                continue;
            }
        } else if (status == MXL_ERR_FLOW_INVALID) {
            report("MxlSdkFeed: flow invalidated, reconnecting");
            closeFlow();
            setLoss(NoSuchFlow);
        } else if (status == MXL_ERR_DAMAGED_FLOW) {
            closeDamaged("file truncated");
        } else if (status != MXL_ERR_OUT_OF_RANGE_TOO_EARLY) {
            report("MxlSdkFeed: grain read error status=" + std::to_string(int(status)));
        }
        break;
    }
    return mFrame;
}

#else // !GRIDLUME_HAVE_MXL

namespace {

constexpr RgbColor DisabledLight{80, 80, 80};
constexpr RgbColor DisabledDark{40, 40, 40};

} // namespace

LiveFlowFeed::LiveFlowFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                       uint32_t outputHeight, bool /*verbose*/)
    : mDomain(domain), mFlowId(flowId)
{
    mFrame.width = outputWidth;
    mFrame.height = outputHeight;
    mFrame.pixels.assign(size_t(outputWidth) * outputHeight, 0u);
}

const VideoFrame& LiveFlowFeed::getFrame(uint32_t /*frameCounter*/)
{
    const uint32_t light = packRgba8(DisabledLight);
    const uint32_t dark = packRgba8(DisabledDark);
    for (uint32_t y = 0; y < mFrame.height; ++y) {
        for (uint32_t x = 0; x < mFrame.width; ++x) {
            mFrame.pixels[size_t(y) * mFrame.width + x] = (x + y) % 2 == 0 ? light : dark;
        }
    }
    return mFrame;
}

#endif // GRIDLUME_HAVE_MXL
