// IVideoFeed: what the frame loop asks of every tile's source, with the answers a feed gets for the
// operations it does not care about. Feeds are polled from the render thread only; nothing locks.
#pragma once

#include "feeds/VideoFrame.h"
#include "v210/PictureProbe.h"
#include "v210/PixelFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>

// How a read of a grain in its publisher's memory ended: whole; torn (the publisher began to reuse
// the grain's slot before the read was over, so what was read may mix two grains); or faulted (the
// publisher's memory went away under the read).
enum class GrainRead : uint8_t { Whole, Torn, Faulted };

// Where a feed's grains lie in memory its publisher writes: the grain of index i in the slot at
// base + (i mod slots) * slotStride, base and slotStride whole pages.
struct GrainRing {
    const uint8_t* base = nullptr;
    size_t slotStride = 0;
    uint32_t slots = 0;
};

// State shown in the tile caption.
enum class FeedRuntimeStatus : uint32_t {
    NoSignal = 0,
    Placeholder = 1,
    Bars = 2,
    Connecting = 3,
    Live = 4,
    Reconnecting = 5,
    Error = 6,
};

class IVideoFeed {
public:
    virtual ~IVideoFeed() = default;

    // Current picture; owned by the feed and valid until its next getFrame. frameCounter is the
    // loop's counter (0 at start-up, wrapping modulo 2^32); only animated feeds look at it.
    virtual const VideoFrame& getFrame(uint32_t frameCounter) = 0;
    virtual FeedRuntimeStatus status() const { return FeedRuntimeStatus::NoSignal; }
    virtual std::string displayName() const { return "NO SIGNAL"; }
    // Caption text; empty means the caption shows the status name.
    virtual std::string sourceInfo() const { return {}; }
    // Why the feed is not live, in a few fixed words ("no such flow", "damaged flow file", ...);
    // empty while live and for feeds that have no such states.
    virtual std::string lossReason() const { return {}; }
    // The flow this feed shows; empty for the built-in cards, which are never alarmed.
    virtual std::string flowId() const { return {}; }
    // A feed that receives its sound itself (an rtp slot with audio): the domain it publishes the
    // audio flow into, and the flow's id; empty for the rest.
    virtual std::string audioDomain() const { return {}; }
    virtual std::string audioFlowId() const { return {}; }
    // Changes with every new picture or grain, and only then.
    virtual uint64_t frameVersion() const { return 0; }
    virtual bool hasGrainIndex() const { return false; }
    // Packets the current grain lacked when its publisher received it from the network; 0 otherwise.
    virtual uint32_t grainLostPackets() const { return 0; }
    virtual uint64_t grainIndex() const { return 0; }
    // When the current grain was committed by its publisher, CLOCK_REALTIME nanoseconds; 0 when
    // not known (no grain yet, or a source without commit times).
    virtual uint64_t grainCommitTime() const { return 0; }
    virtual bool hasFrameRate() const { return false; }
    virtual double frameRate() const { return 0.0; }
    // Width over height of the source, for letterboxing.
    virtual float srcAspectRatio() const { return 16.0f / 9.0f; }
    // When true, the latest grain (grainIndex()) is v210Height() lines of v210Stride() bytes at
    // v210Data(), of which v210Bytes() can be read (lines past them count as black); the caller
    // decodes it instead of uploading pixels. The bytes may be where the grain's publisher wrote
    // them: they are read only inside readGrain, and stay readable until the next getFrame, which
    // the caller delays until its reads are over.
    virtual bool hasV210() const { return false; }
    virtual const uint8_t* v210Data() const { return nullptr; }
    virtual size_t v210Bytes() const { return size_t(v210Stride()) * v210Height(); }
    // Runs read(context), which loads from the grain at v210Data(), so that a fault of the
    // publisher's memory ends it early, and then tells whether the grain stayed whole meanwhile.
    // read must only load and store (no allocation, locks or objects to unwind). Callable from any
    // thread, several at once, between two getFrame calls.
    virtual GrainRead readGrain(uint64_t /*grainIndex*/, void (*read)(void*), void* context) const {
        read(context);
        return GrainRead::Whole;
    }
    // Told on the polling thread when a readGrain of the current grain faulted: the feed stops
    // showing its source as live.
    virtual void grainFaulted() {}
    // The ring v210Data() lies in, for a device that reads grains in place (and checks them
    // afterwards with readGrain and a no-op read); false when there is none. The ring stays mapped
    // until the feed lets its flow go, and before that the feed calls the release hook on the
    // polling thread, so whoever set it stops using the memory first. One hook at a time; null
    // clears it.
    virtual bool grainRing(GrainRing& /*ring*/) const { return false; }
    virtual void setRingReleaseHook(void (*)(void*), void*) {}
    virtual uint32_t v210Width() const { return 0; }
    virtual uint32_t v210Height() const { return 0; }
    virtual uint32_t v210Stride() const { return 0; }
    // The sparse sample of the latest grain taken while it was read (frozen and black alarms);
    // false when there is none for it.
    virtual bool pictureProbe(PictureProbe&) const { return false; }
};
