#include "feeds/MxlSdkFeed.h"

#if GRIDLUME_HAVE_MXL

#include "feeds/FlowDefinition.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

constexpr int32_t MaxOpenAttempts = 300;
constexpr uint32_t AssumedHeight = 1080;
constexpr mxlRational DefaultGrainRate{30000, 1001};
// Pictures beyond the library's own limit cannot come from a real flow; a definition claiming one
// would only make the grain buffer absurdly large.
constexpr uint32_t MaxDimension = MXL_MAX_FRAME_DIMENSION;

// Pause between a failed open attempt (the n-th since the last open or close) and the next one.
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

} // namespace

MxlSdkFeed::MxlSdkFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                       uint32_t outputHeight, bool verbose)
    : MxlSdkFeed(domain, flowId, outputWidth, outputHeight, verbose,
                 [] { return std::chrono::steady_clock::now(); })
{
}

MxlSdkFeed::MxlSdkFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                       uint32_t outputHeight, bool verbose, Clock clock)
    : mDomain(domain), mFlowId(flowId), mVerbose(verbose), mClock(std::move(clock))
{
    mFrame.width = outputWidth;
    mFrame.height = outputHeight;
    mFrame.pixels.assign(size_t(outputWidth) * outputHeight, 0u);
    mInstanceHandle = MxlInstanceCache::instance().acquire(mDomain, mVerbose);
    if (mInstanceHandle == nullptr) {
        std::cerr << "MxlSdkFeed: failed to create MXL instance" << " for domain: " << mDomain
                  << std::endl;
    }
}

MxlSdkFeed::~MxlSdkFeed()
{
    closeFlow();
    if (mInstanceHandle != nullptr) MxlInstanceCache::instance().release(mInstanceHandle);
}

FeedRuntimeStatus MxlSdkFeed::status() const
{
    if (mFlowOpen) return mV210Buffer.empty() ? FeedRuntimeStatus::Connecting : FeedRuntimeStatus::Live;
    return mReconnecting ? FeedRuntimeStatus::Reconnecting : FeedRuntimeStatus::Connecting;
}

std::string MxlSdkFeed::displayName() const
{
    return mFlowName.empty() ? "MXL LIVE" : mFlowName;
}

std::string MxlSdkFeed::sourceInfo() const
{
    SourceInfoText& cached = mSourceInfo;
    if (cached.valid && cached.width == mSrcWidth && cached.height == mSrcHeight &&
        cached.rate.numerator == mGrainRate.numerator && cached.rate.denominator == mGrainRate.denominator &&
        cached.flowName == mFlowName) {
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
    cached.valid = true;
    cached.flowName = mFlowName;
    cached.width = mSrcWidth;
    cached.height = mSrcHeight;
    cached.rate = mGrainRate;
    cached.text = text.str();
    return cached.text;
}

bool MxlSdkFeed::hasFrameRate() const
{
    return mGrainRate.numerator > 0 && mGrainRate.denominator > 0;
}

double MxlSdkFeed::frameRate() const
{
    if (!hasFrameRate()) return 0.0;
    return double(mGrainRate.numerator) / double(mGrainRate.denominator);
}

float MxlSdkFeed::srcAspectRatio() const
{
    if (mSrcWidth == 0 || mSrcHeight == 0) return 16.0f / 9.0f;
    return float(mSrcWidth) / float(mSrcHeight);
}

bool MxlSdkFeed::openFlow()
{
    if (mFlowOpen) return true;
    mxlInstance* instance = mInstanceHandle != nullptr ? mInstanceHandle->instance : nullptr;
    if (mOpenAttempts >= MaxOpenAttempts || instance == nullptr) {
        mReconnecting = true;
        return false;
    }
    // The retry pause is waited out across polls rather than slept through: a missing flow must
    // not stall the frame loop and every other tile with it.
    const auto now = mClock();
    if (mOpenAttempts > 0 && now - mLastAttempt < retryPause(mOpenAttempts)) return false;
    mLastAttempt = now;
    ++mOpenAttempts;

    mReader = nullptr;
    const mxlStatus openStatus = mxlCreateFlowReader(instance, mFlowId.c_str(), nullptr, &mReader);
    if (openStatus != MXL_STATUS_OK) {
        mReader = nullptr;
        // An absent or not yet ready flow is the normal wait for a publisher; say nothing.
        if (openStatus != MXL_ERR_FLOW_NOT_FOUND && openStatus != MXL_ERR_FLOW_NOT_READY) {
            std::cerr << "MxlSdkFeed: failed to open flow " << mFlowId << " (status=" << int(openStatus)
                      << ")" << std::endl;
        }
        mReconnecting = true;
        return false;
    }

    mxlFlowConfigInfo config;
    std::memset(&config, 0, sizeof(config));
    const mxlStatus configStatus = mxlFlowReaderGetConfigInfo(mReader, &config);
    if (configStatus != MXL_STATUS_OK) {
        std::cerr << "MxlSdkFeed: failed to get config info" << " (status=" << int(configStatus) << ")"
                  << std::endl;
        releaseReader(instance);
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
        std::cerr << "MxlSdkFeed: could not determine source width from stride=" << mStride
                  << std::endl;
        releaseReader(instance);
        return false;
    }
    // Six pixels per 16 bytes; padded lines overstate the width until the definition corrects it.
    mSrcWidth = mStride / 16 * 6;

    readFlowDefinition(instance);

    if (mSrcHeight == 0) {
        mSrcHeight = AssumedHeight;
        std::cerr << "MxlSdkFeed: assuming height=1080" << std::endl;
    }
    if (mGrainRate.denominator == 0) mGrainRate = DefaultGrainRate;

    mxlFlowRuntimeInfo runtime;
    std::memset(&runtime, 0, sizeof(runtime));
    if (mxlFlowReaderGetRuntimeInfo(mReader, &runtime) == MXL_STATUS_OK && runtime.headIndex != 0) {
        mGrainIndex = runtime.headIndex - 1;
    } else {
        mGrainIndex = mxlGetCurrentIndex(&mGrainRate);
    }
    if (mVerbose) {
        std::cerr << "MxlSdkFeed: opened flow " << mFlowId << " stride=" << mStride
                  << " grainRate=" << mGrainRate.numerator << "/" << mGrainRate.denominator
                  << " src=" << mSrcWidth << "x" << mSrcHeight << std::endl;
    }
    mOpenAttempts = 0;
    mFlowOpen = true;
    mReconnecting = false;
    return true;
}

void MxlSdkFeed::readFlowDefinition(mxlInstance* instance)
{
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

    const uint32_t w = scrapedDimension(text, "frame_width");
    const uint32_t h = scrapedDimension(text, "frame_height");
    for (const char* key : {"name", "flow_name", "description", "label"}) {
        std::string name = feeds::detail::parseStringFromJson(text, key);
        if (!name.empty()) {
            mFlowName = std::move(name);
            break;
        }
    }
    if (w != 0) mSrcWidth = w;
    if (h != 0) mSrcHeight = h;
    if (mVerbose) {
        std::cerr << "MxlSdkFeed: flow definition: " << w << "x" << h << std::endl;
        if (!mFlowName.empty()) std::cerr << "MxlSdkFeed: flow name: " << mFlowName << std::endl;
    }
}

void MxlSdkFeed::releaseReader(mxlInstance* instance)
{
    const mxlStatus status = mxlReleaseFlowReader(instance, mReader);
    if (mVerbose) std::cerr << "MxlSdkFeed: mxlReleaseFlowReader status=" << int(status) << std::endl;
    mReader = nullptr;
}

void MxlSdkFeed::closeFlow()
{
    mxlInstance* instance = mInstanceHandle != nullptr ? mInstanceHandle->instance : nullptr;
    if (mReader != nullptr && instance != nullptr) releaseReader(instance);
    mOpenAttempts = 0;
    mFlowOpen = false;
    mReconnecting = true;
    mV210Buffer.clear();
}

void MxlSdkFeed::takeGrain(const mxlGrainInfo& info, const uint8_t* payload)
{
    const uint64_t length = uint64_t(mSrcHeight) * mStride;
    if (payload == nullptr || length == 0) return;
    mV210Buffer.resize(size_t(length));
    // A definition may claim more lines than the grain holds (or none, and 1080 is assumed): copy
    // what the grain has and blank the rest, so every byte the caller is promised stays readable.
    const uint64_t held = std::min<uint64_t>(length, info.grainSize);
    std::memcpy(mV210Buffer.data(), payload, size_t(held));
    if (held < length) std::memset(mV210Buffer.data() + held, 0, size_t(length - held));
    ++mFrameVersion;
}

const VideoFrame& MxlSdkFeed::getFrame(uint32_t /*frameCounter*/)
{
    if (!mFlowOpen && !openFlow()) return mFrame;
    const uint64_t next = mGrainIndex + 1;
    if (mxlGetCurrentIndex(&mGrainRate) < next) return mFrame; // not due yet

    mxlGrainInfo info;
    std::memset(&info, 0, sizeof(info));
    info.version = MXL_GRAIN_INFO_VERSION;
    info.size = sizeof(mxlGrainInfo);
    uint64_t index = next;
    for (;;) {
        const uint8_t* payload = nullptr;
        const mxlStatus status = mxlFlowReaderGetGrainNonBlocking(mReader, index, &info, &payload);
        if (status == MXL_STATUS_OK) {
            mGrainIndex = index;
            takeGrain(info, payload);
        } else if (status == MXL_ERR_OUT_OF_RANGE_TOO_LATE) {
            // Fallen out of the ring: jump to the grain before the head. Only a head that has moved
            // on is worth another try within this poll; a grain the writer skipped or is rewriting
            // would otherwise be asked for forever.
            mxlFlowRuntimeInfo runtime;
            std::memset(&runtime, 0, sizeof(runtime));
            if (mxlFlowReaderGetRuntimeInfo(mReader, &runtime) != MXL_STATUS_OK ||
                runtime.headIndex == 0)
                break;
            const uint64_t target = runtime.headIndex - 1;
            if (mGrainIndex < target && target > index) {
                index = target;
                continue;
            }
        } else if (status == MXL_ERR_FLOW_INVALID) {
            std::cerr << "MxlSdkFeed: flow invalidated, reconnecting" << std::endl;
            closeFlow();
        } else if (status != MXL_ERR_OUT_OF_RANGE_TOO_EARLY) {
            std::cerr << "MxlSdkFeed: grain read error status=" << int(status) << std::endl;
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

MxlSdkFeed::MxlSdkFeed(const std::string& domain, const std::string& flowId, uint32_t outputWidth,
                       uint32_t outputHeight, bool /*verbose*/)
    : mDomain(domain), mFlowId(flowId)
{
    mFrame.width = outputWidth;
    mFrame.height = outputHeight;
    mFrame.pixels.assign(size_t(outputWidth) * outputHeight, 0u);
}

const VideoFrame& MxlSdkFeed::getFrame(uint32_t /*frameCounter*/)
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
