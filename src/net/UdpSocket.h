// UdpSocket: one UDP receive socket for an RTP stream, set up for high packet rates (Linux only).
//
// Binds the stream's port (on the group address for multicast, on the destination address when it is
// one of ours, else on the wildcard), asks for a large receive buffer and reports what the system
// granted, turns on UDP GRO and the kernel's drop counter, and joins the group any-source or
// source-specific on the named interface. Datagrams are taken in batches with recvmmsg; a GRO
// datagram is handed on as the packets it was built from. When sources are named, a packet from any
// other address is dropped here too, whatever the kernel let through.
//
//   std::string error;
//   auto socket = UdpSocket::open(config, error);   // nullopt: error says why
//   while (running) {
//       if (!socket->waitReadable(20)) continue;
//       for (const UdpPacket& p : socket->receive()) handle(p.data, p.size);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace net {

struct UdpSocketConfig {
    std::string address;              // destination: unicast or multicast group, IPv4 or IPv6 text
    uint16_t port = 0;                // 0: any free port (tests; localPort() tells which)
    std::vector<std::string> sources; // allowed senders; with a group, joined source-specific
    std::string interfaceName;        // multicast interface; empty: the one the routing table picks
    int receiveBufferBytes = 64 << 20;
    uint32_t batch = 64;              // datagrams per recvmmsg
};

struct UdpPacket {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    bool truncated = false; // longer than the receive buffer: only size bytes are here
};

class UdpSocket {
public:
    // Opens, configures, binds and joins. On failure returns nullopt and a one-line reason such as
    // "cannot bind 239.1.1.1:5004: Address already in use" or "unknown interface eth7".
    static std::optional<UdpSocket> open(const UdpSocketConfig& config, std::string& error);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    int fd() const { return mFd; }
    uint16_t localPort() const { return mLocalPort; }
    bool multicast() const { return mMulticast; }
    // What the kernel granted (as getsockopt reports it: twice the usable payload bytes) and whether
    // net.core.rmem_max held it below what was asked.
    int receiveBufferBytes() const { return mGrantedBuffer; }
    bool receiveBufferCapped() const { return mBufferCapped; }
    bool groEnabled() const { return mGro; }

    // Waits up to timeoutMs for a datagram; false on timeout or interruption.
    bool waitReadable(int timeoutMs) const;
    // Takes one batch of what is queued, without blocking. The views stay valid until the next call.
    // Empty when nothing is queued (or on an error, counted in receiveErrors()).
    std::span<const UdpPacket> receive();

    // Cumulative counters, read on the receiving thread (copy them out to share them).
    uint64_t kernelDrops() const { return mKernelDrops; }     // datagrams the socket's queue had to drop
    uint64_t rejectedSource() const { return mRejected; }    // from a sender outside the source list
    uint64_t receiveErrors() const { return mErrors; }

private:
    UdpSocket() = default;

    bool allowedSource(const sockaddr_storage& from) const;

    int mFd = -1;
    uint16_t mLocalPort = 0;
    bool mMulticast = false;
    bool mGro = false;
    int mGrantedBuffer = 0;
    bool mBufferCapped = false;
    uint32_t mBatch = 0;
    size_t mSlotBytes = 0;
    std::vector<sockaddr_storage> mSources;
    // Batch storage, sized once: one buffer, header, address and control block per datagram.
    std::unique_ptr<uint8_t[]> mBuffers;
    std::vector<struct mmsghdr> mHeaders;
    std::vector<struct iovec> mIovecs;
    std::vector<sockaddr_storage> mFrom;
    std::vector<uint8_t> mControl;
    std::vector<UdpPacket> mPackets;
    uint32_t mLastOverflow = 0;
    bool mOverflowSeen = false;
    uint64_t mKernelDrops = 0;
    uint64_t mRejected = 0;
    uint64_t mErrors = 0;
};

// Parses an IPv4 or IPv6 address text into addr (port set too); false for anything else.
bool parseIpAddress(const std::string& text, uint16_t port, sockaddr_storage& addr);
// Whether the address is a multicast group (224.0.0.0/4 or ff00::/8).
bool isMulticastAddress(const sockaddr_storage& addr);

} // namespace net
