// UdpSender: one UDP socket that sends batches of datagrams to one destination with as few system
// calls as the kernel allows.
//
// A batch goes out in a single sendmmsg. Where the kernel has UDP GSO, each run of equally long
// datagrams in the batch becomes one message carrying a UDP_SEGMENT control message, so the stack
// walks the run once and splits it at the end; without GSO (or when the route refuses it with EIO
// or EINVAL) every datagram is a message of its own. Needs nothing beyond a Linux kernel: no
// privileges, no GStreamer, no mxl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>

namespace net {

// A numeric IPv4 or IPv6 address with a port; names are never resolved.
struct UdpEndpoint {
    sockaddr_storage address{};
    socklen_t length = 0;

    bool isIpv6() const { return address.ss_family == AF_INET6; }
    bool isMulticast() const;
    bool isUnspecified() const; // 0.0.0.0 or ::
    std::string host() const; // "239.1.2.3", "::1"
    uint16_t port() const;
};

// "ADDR:PORT" (IPv4 dotted quad) or "[ADDR]:PORT" (IPv6); port 1 to 65535. nullopt when malformed.
std::optional<UdpEndpoint> parseUdpEndpoint(const std::string& text);
// "ADDR:PORT" or "[ADDR]:PORT", the form parseUdpEndpoint reads.
std::string formatUdpEndpoint(const UdpEndpoint& endpoint);

struct UdpSenderOptions {
    int ttl = 0;             // hop limit (multicast TTL for a group); 0 keeps the system default
    std::string interface;   // outgoing interface by name, and its address as the source; empty
                             // lets the routing table choose both
    bool allowGso = true;    // false sends every datagram as a message of its own
    int sendBufferBytes = 4 << 20;
};

struct UdpSenderStats {
    uint64_t datagrams = 0;  // handed to the kernel
    uint64_t bytes = 0;      // UDP payload bytes of those
    uint64_t syscalls = 0;   // sendmmsg calls
    uint64_t refused = 0;    // port-unreachable reports: nobody was listening
    uint64_t lost = 0;       // datagrams the kernel would not take (queue full, refused again)
};

class UdpSender {
public:
    // Opens the socket and connects it to the destination. nullptr with `error` set on failure
    // ("no interface named eth9", "connect: Network is unreachable").
    static std::unique_ptr<UdpSender> open(const UdpEndpoint& destination, const UdpSenderOptions& options,
                                           std::string& error);
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // Sends each iovec as one datagram, in order. Blocks while the socket buffer is full. False
    // with `error` set on a failure; nobody listening or a full device queue only count in stats().
    bool send(std::span<const iovec> datagrams, std::string& error);

    bool gsoActive() const { return mGso; }
    // The local address the packets carry; unspecified when the kernel has none to give them.
    const UdpEndpoint& source() const { return mSource; }
    const UdpSenderStats& stats() const { return mStats; }

private:
    UdpSender(int fd, bool gso, UdpEndpoint source);
    std::optional<size_t> sendMessages(size_t count, std::string& error);

    int mFd = -1;
    bool mGso = false;
    UdpEndpoint mSource;
    UdpSenderStats mStats;
    // Per-batch scratch, kept to avoid allocating on every send.
    struct Message;
    std::unique_ptr<Message[]> mMessages;
    std::unique_ptr<mmsghdr[]> mHeaders;
    size_t mMessageCapacity = 0;
};

} // namespace net
