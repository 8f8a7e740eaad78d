// RtpReceiver: receives one ST 2110-20 stream (or the two paths of an ST 2022-7 pair) and publishes
// it into an mxl domain as a v210 flow, one grain per frame; and its ST 2110-30 sound, from the same
// SDP or one of its own, as an audio flow grouped with the video (or alone, from an audio-only SDP).
//
// One receive thread owns the sockets, the depacketiser and the grain being filled: each frame is
// depacketised straight into the grain the flow writer opens for it, lines the frame lacks are taken
// from the previous grain (black before the first), the packets lost go into the grain's record, and
// the grain is committed. The same thread owns the audio sockets, their depacketiser and the audio
// writer: samples are written as soon as they are a few packet times old. Other threads only read
// the totals (atomics) and call stop().
//
//   RtpReceiverSetup setup{.session = *sdp, .sdpName = "cam1.sdp", .domain = "/dev/shm/wall", ...};
//   std::string error;
//   auto rx = RtpReceiver::create(setup, error);      // null: error says why, errorKind() which kind
//   rx->start();
//   ... rx->totals() ...
//   rx->stop();                                        // the flow stays until rx is destroyed
#pragma once

#include "mxl/mxl.h"
#include "net/Sdp.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net {

struct RtpReceiverSetup {
    SdpSession session;                // its first stream, or the two paths of its DUP group
    std::optional<SdpSession> second;  // a second SDP file: its first stream is the second path
    std::string sdpName;               // for messages ("cam1.sdp: interlaced video is not supported")
    std::string secondName;            // the same for the second file; empty: "second SDP"
    // A separate SDP for the sound (senders often publish one per essence): its first audio
    // section, or the two of its DUP group. Without it, the audio section of session, if any.
    std::optional<SdpSession> audio;
    std::string audioName;             // for messages; empty: "audio SDP"
    std::string interfaceName;         // multicast interface; empty: the routing table's choice
    std::string domain;
    std::string flowId;                // empty: flowIdFromOrigin(session.origin)
    std::string flowName;              // empty: the session name (s=)
    uint32_t grainCount = 4;
    int receiveBufferBytes = 64 << 20;
    // Lines from the receive thread (rate measured, flow replaced); called on that thread.
    std::function<void(const std::string&)> notice;
};

// Running totals, as one snapshot.
struct RtpReceiverTotals {
    uint64_t packets = 0;          // datagrams received (both paths)
    uint64_t bytes = 0;
    uint64_t malformed = 0;
    uint64_t wrongPayloadType = 0;
    uint64_t wrongSsrc = 0;
    uint64_t rejectedSource = 0;   // from a sender the source filter excludes
    uint64_t lost = 0;             // packets missing from committed frames (on both paths)
    uint64_t framesCommitted = 0;
    uint64_t framesWithLoss = 0;
    uint64_t framesSkipped = 0;    // a sender faster than the flow's rate would push the head too far ahead
    uint64_t kernelDrops = 0;      // the sockets' queues overflowed
    uint64_t ssrcChanges = 0;      // restarted senders
    std::array<uint64_t, 2> pathReceived{};
    std::array<uint64_t, 2> pathLost{};
};

// Running totals of the audio stream, as one snapshot.
struct RtpAudioTotals {
    uint64_t packets = 0;          // datagrams received (both paths)
    uint64_t malformed = 0;
    uint64_t wrongPayloadType = 0;
    uint64_t wrongSsrc = 0;
    uint64_t late = 0;             // their samples were already written
    uint64_t lost = 0;             // sequence numbers that never arrived
    uint64_t samples = 0;          // sample frames written, silence for lost packets included
    uint64_t samplesMissing = 0;   // of those, the frames no packet brought
    uint64_t timestampJumps = 0;   // the sender's timestamps left their place: placed afresh
    uint64_t kernelDrops = 0;
    uint64_t ssrcChanges = 0;
};

enum class RtpReceiverError {
    None,
    Session, // the SDP describes what we cannot receive (exit 1 in the tool)
    Socket,  // a socket could not be opened, bound or joined
    Domain,  // the domain or the flow could not be created
};

class RtpReceiver {
public:
    // Checks the session, opens the sockets and, when the SDP gives the rate, creates the flow.
    // Without a rate the flow is created once the rate is measured from the RTP timestamps.
    static std::unique_ptr<RtpReceiver> create(const RtpReceiverSetup& setup, std::string& error,
                                               RtpReceiverError* kind = nullptr);
    ~RtpReceiver(); // stops and removes the flow
    RtpReceiver(const RtpReceiver&) = delete;
    RtpReceiver& operator=(const RtpReceiver&) = delete;

    void start();
    // Prompt (the thread polls with a short timeout); the frame being filled is committed as it is.
    void stop();
    // The thread gave up (its flow was replaced or removed, or could not be created); why.
    bool failed() const { return mFailed.load(std::memory_order_acquire); }
    std::string failure() const;

    RtpReceiverTotals totals() const;
    RtpAudioTotals audioTotals() const;
    bool hasVideo() const { return mHasVideo; }
    bool hasAudio() const { return mHasAudio; }
    // The video flow's id; for an audio-only stream, the audio flow's.
    const std::string& flowId() const { return mFlowId; }
    const std::string& audioFlowId() const { return mAudioFlowId; }
    uint32_t audioChannels() const { return mAudioChannels; }
    uint32_t audioDepth() const { return mAudioDepth; }
    uint32_t audioPacketSamples() const { return mAudioPacketSamples; }
    const std::string& audioDestination() const { return mAudioDestination; }
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    // The flow's rate; 0/0 while it is still being measured.
    mxlRational rate() const;
    bool rateFromSdp() const { return mRateFromSdp; }
    // "ADDR:PORT" of the first path, and of the second when there is one.
    const std::string& destination() const { return mDestination; }
    // Set-up notes worth a line: a receive buffer capped by net.core.rmem_max, and what to do.
    const std::vector<std::string>& setupNotes() const { return mSetupNotes; }

    struct Impl;

private:
    RtpReceiver() = default;

    std::unique_ptr<Impl> mImpl;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFailed{false};
    std::string mFlowId;
    bool mHasVideo = false;
    bool mHasAudio = false;
    std::string mAudioFlowId;
    uint32_t mAudioChannels = 0;
    uint32_t mAudioDepth = 0;
    uint32_t mAudioPacketSamples = 0;
    std::string mAudioDestination;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    bool mRateFromSdp = false;
    std::string mDestination;
    std::vector<std::string> mSetupNotes;
};

// The flow id a session keeps across restarts and re-announcements: a name-based (version 5, SHA-1)
// UUID of the origin's username, session id, network type, address type and address. The session
// version is left out, since a sender raises it whenever it changes the description.
std::string flowIdFromOrigin(const SdpOrigin& origin);
// The id of the audio flow received beside the video flow videoFlowId: derived from it the same way.
std::string audioFlowIdFor(const std::string& videoFlowId);

// The rate a run of frame timestamps (90 kHz) shows: the common broadcast rate whose period fits
// every step, else 90000 / the smallest step. nullopt for fewer than two timestamps or no forward step.
std::optional<SdpFrameRate> rateFromTimestamps(const std::vector<uint32_t>& timestamps);

} // namespace net
