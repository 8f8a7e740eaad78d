// UdpSocket: socket options, binding and joins, and the recvmmsg batch with GRO splitting.
#include "net/UdpSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

namespace net {

namespace {

// Room for a GRO datagram: the kernel builds them up to 64 KiB.
constexpr size_t GroSlotBytes = 65536;
// Without GRO one packet a slot; jumbo frames fit.
constexpr size_t PlainSlotBytes = 9216;
// SO_RXQ_OVFL (a uint32_t) and the UDP_GRO segment size (an int), with room to spare.
constexpr size_t ControlBytes = 128;

std::string errnoText(int err) { return std::strerror(err); }

std::string addressText(const sockaddr_storage& addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof(text));
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof(text));
    return addr.ss_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

// bind gets the size of the concrete address type for the family, not that of the larger
// sockaddr_storage.
socklen_t addressLength(const sockaddr_storage& addr)
{
    return addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void setPort(sockaddr_storage& addr, uint16_t port)
{
    if (addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(port);
}

sockaddr_storage wildcard(int family, uint16_t port)
{
    sockaddr_storage addr{};
    addr.ss_family = sa_family_t(family);
    setPort(addr, port); // the address bytes stay zero: INADDR_ANY, in6addr_any
    return addr;
}

// Compares family and address bytes and leaves the port out, because configured sources are parsed
// with port 0 while received packets carry the sender's real port.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// The first IPv4 address of an interface, which IP_ADD_SOURCE_MEMBERSHIP names it by.
bool interfaceIpv4(const std::string& name, in_addr& out)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    // getifaddrs lists an interface once for each of its addresses, so the same name can turn up
    // several times; the loop stops at the first IPv4 entry. Entries without an address have a
    // null ifa_addr, which must be tested before the family is read.
    for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
        // The address is copied out by value, since the list it points into is freed before
        // returning.
        out = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

// Sets any int-valued option, not just on/off ones: open also passes the receive buffer size
// through it. The result tells whether the kernel accepted the option, which is how open learns if
// GRO is available.
bool setFlag(int fd, int level, int option, int value = 1)
{
    return ::setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

// Any-source or source-specific joins of the group, IPv4 by the classic calls, IPv6 by the
// protocol-independent ones. Empty when every join succeeded, else the reason.
std::string joinGroup(int fd, const sockaddr_storage& group, const std::vector<sockaddr_storage>& sources,
                      const std::string& interfaceName, unsigned interfaceIndex)
{
    const std::string groupText = addressText(group);
    if (group.ss_family == AF_INET) {
        const in_addr groupAddr = reinterpret_cast<const sockaddr_in&>(group).sin_addr;
        if (sources.empty()) {
            ip_mreqn req{};
            req.imr_multiaddr = groupAddr;
            // Index 0, the value when no interface was named, leaves the choice of interface to
            // the kernel.
            req.imr_ifindex = int(interfaceIndex);
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) != 0)
                return "cannot join " + groupText + ": " + errnoText(errno);
            return {};
        }
        in_addr local{};
        if (!interfaceName.empty() && !interfaceIpv4(interfaceName, local))
            return "interface " + interfaceName + " has no IPv4 address to join " + groupText + " on";
        // Each source needs a membership call of its own. The first failure ends the loop; joins
        // already made go away when open gives up and the socket is closed.
        for (const sockaddr_storage& source : sources) {
            ip_mreq_source req{};
            req.imr_multiaddr = groupAddr;
            req.imr_interface = local;
            req.imr_sourceaddr = reinterpret_cast<const sockaddr_in&>(source).sin_addr;
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &req, sizeof(req)) != 0)
                return "cannot join " + groupText + " from " + addressText(source) + ": " + errnoText(errno);
        }
        return {};
    }
    if (sources.empty()) {
        group_req req{};
        req.gr_interface = interfaceIndex;
        // gr_group is a sockaddr_storage, so the sockaddr_in6 is copied in as bytes; the rest of
        // the request is already zero.
        std::memcpy(&req.gr_group, &group, sizeof(sockaddr_in6));
        if (::setsockopt(fd, IPPROTO_IPV6, MCAST_JOIN_GROUP, &req, sizeof(req)) != 0)
            return "cannot join " + groupText + ": " + errnoText(errno);
        return {};
    }
    for (const sockaddr_storage& source : sources) {
        group_source_req req{};
        req.gsr_interface = interfaceIndex;
        std::memcpy(&req.gsr_group, &group, sizeof(sockaddr_in6));
        std::memcpy(&req.gsr_source, &source, sizeof(sockaddr_in6));
        if (::setsockopt(fd, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &req, sizeof(req)) != 0)
            return "cannot join " + groupText + " from " + addressText(source) + ": " + errnoText(errno);
    }
    return {};
}

} // namespace

// Tries IPv4 first, then IPv6. The family is set only on success, so after a failure addr holds no
// usable family. Host names and bracketed IPv6 text are not accepted by inet_pton and give false.
bool parseIpAddress(const std::string& text, uint16_t port, sockaddr_storage& addr)
{
    addr = sockaddr_storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return true;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return true;
    }
    return false;
}

bool isMulticastAddress(const sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET)
        return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr));
    if (addr.ss_family == AF_INET6)
        return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
    return false;
}

// Validates the text settings first, then creates the socket, sets options, binds, joins and
// finally sizes the batch storage. Every early return after the socket call relies on the
// destructor of s to close the descriptor.
std::optional<UdpSocket> UdpSocket::open(const UdpSocketConfig& config, std::string& error)
{
    sockaddr_storage destination{};
    if (!parseIpAddress(config.address, config.port, destination)) {
        error = "not an IP address: " + config.address;
        return std::nullopt;
    }
    const std::string where = addressText(destination) + ":" + std::to_string(config.port);
    UdpSocket s;
    s.mMulticast = isMulticastAddress(destination);
    for (const std::string& text : config.sources) {
        sockaddr_storage source{};
        // Sources must share the destination's family: sameHost would otherwise match no packet,
        // and joinGroup reads each source as the group's address type.
        if (!parseIpAddress(text, 0, source) || source.ss_family != destination.ss_family) {
            error = "source " + text + " is not an address of the family of " + config.address;
            return std::nullopt;
        }
        s.mSources.push_back(source);
    }
    unsigned interfaceIndex = 0;
    if (!config.interfaceName.empty()) {
        interfaceIndex = ::if_nametoindex(config.interfaceName.c_str());
        // An unknown name has to stop here, because index 0 passed on to a join would mean "any
        // interface" and the group could be joined on the wrong one.
        if (interfaceIndex == 0) {
            error = "unknown interface " + config.interfaceName;
            return std::nullopt;
        }
    }

    s.mFd = ::socket(destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (s.mFd < 0) {
        error = "cannot create a UDP socket: " + errnoText(errno);
        return std::nullopt;
    }
    // Must be set before bind to have an effect there; it lets several sockets on the host bind
    // the same group and port.
    setFlag(s.mFd, SOL_SOCKET, SO_REUSEADDR);
    // The kernel caps the request at net.core.rmem_max and reports twice what it keeps (the rest
    // is its bookkeeping); SO_RCVBUFFORCE would need privileges we do not ask for.
    setFlag(s.mFd, SOL_SOCKET, SO_RCVBUF, config.receiveBufferBytes);
    socklen_t length = sizeof(s.mGrantedBuffer);
    ::getsockopt(s.mFd, SOL_SOCKET, SO_RCVBUF, &s.mGrantedBuffer, &length);
    // Half the reported size is what the kernel kept of the request. Asking for 67108864 with a
    // limit of 212992 reports 425984; half of that is below the request, so the buffer counts as
    // capped.
    s.mBufferCapped = int64_t(s.mGrantedBuffer) / 2 < int64_t(config.receiveBufferBytes);
    // Makes the kernel attach its drop count to received datagrams as a control message, which
    // receive reads.
    setFlag(s.mFd, SOL_SOCKET, SO_RXQ_OVFL);
    s.mGro = setFlag(s.mFd, IPPROTO_UDP, UDP_GRO); // kernels before 5.0 lack it: one packet a datagram
    if (s.mMulticast) {
        // Only the groups this socket joined, not every group some other socket on the host joined.
        if (destination.ss_family == AF_INET)
            setFlag(s.mFd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
        else
            setFlag(s.mFd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    }

    // A group is bound by its address, so other groups on the port stay out; a unicast destination
    // that is not ours (a NAT, a relay) falls back to the wildcard.
    int bound = ::bind(s.mFd, reinterpret_cast<const sockaddr*>(&destination), addressLength(destination));
    // errno is read directly after the failed bind, before another call can change it. Multicast
    // is excluded from the fallback, since a wildcard bind would let in other groups on the port.
    if (bound != 0 && errno == EADDRNOTAVAIL && !s.mMulticast) {
        const sockaddr_storage any = wildcard(destination.ss_family, config.port);
        bound = ::bind(s.mFd, reinterpret_cast<const sockaddr*>(&any), addressLength(any));
    }
    if (bound != 0) {
        error = "cannot bind " + where + ": " + errnoText(errno);
        return std::nullopt;
    }
    // With a configured port of 0 the kernel has chosen one during bind, so the real port is read
    // back from the socket.
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    ::getsockname(s.mFd, reinterpret_cast<sockaddr*>(&local), &localLength);
    s.mLocalPort = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                                    : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    if (s.mMulticast) {
        error = joinGroup(s.mFd, destination, s.mSources, config.interfaceName, interfaceIndex);
        if (!error.empty()) return std::nullopt;
    }

    // A batch of 0 is raised to 1, so there is at least one slot to receive into.
    s.mBatch = config.batch == 0 ? 1 : config.batch;
    // The slot size depends on whether GRO was accepted above. With GRO and a batch of 64 the
    // buffers take 64 * 65536 bytes, or 4 MiB.
    s.mSlotBytes = s.mGro ? GroSlotBytes : PlainSlotBytes;
    s.mBuffers.reset(new uint8_t[s.mSlotBytes * s.mBatch]);
    s.mHeaders.resize(s.mBatch);
    s.mIovecs.resize(s.mBatch);
    s.mFrom.resize(s.mBatch);
    s.mControl.resize(ControlBytes * s.mBatch);
    // A GRO datagram of 64 KiB holds at most 64 KiB / 12 bytes (an RTP header) packets.
    s.mPackets.reserve(s.mGro ? s.mBatch * (GroSlotBytes / 12) : s.mBatch);
    // Each header points at its iovec, and each iovec at its slice of the buffer. These links are
    // made once, so mIovecs and mBuffers must not be reallocated afterwards; receive refills just
    // the fields the kernel overwrites.
    for (uint32_t i = 0; i < s.mBatch; ++i) {
        s.mIovecs[i] = iovec{s.mBuffers.get() + i * s.mSlotBytes, s.mSlotBytes};
        msghdr& h = s.mHeaders[i].msg_hdr;
        h.msg_iov = &s.mIovecs[i];
        h.msg_iovlen = 1;
    }
    error.clear();
    return s;
}

// The members start from their defaults, so mFd is -1 and the assignment has nothing to close.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept { *this = std::move(other); }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept
{
    if (this == &other) return *this;
    // The descriptor held so far is closed before the new one is taken over, and other.mFd is set
    // to -1 so that two objects don't close the same descriptor.
    if (mFd >= 0) ::close(mFd);
    mFd = other.mFd;
    other.mFd = -1;
    mLocalPort = other.mLocalPort;
    mMulticast = other.mMulticast;
    mGro = other.mGro;
    mGrantedBuffer = other.mGrantedBuffer;
    mBufferCapped = other.mBufferCapped;
    mBatch = other.mBatch;
    mSlotBytes = other.mSlotBytes;
    mSources = std::move(other.mSources);
    mBuffers = std::move(other.mBuffers);
    mHeaders = std::move(other.mHeaders);
    mIovecs = std::move(other.mIovecs);
    mFrom = std::move(other.mFrom);
    mControl = std::move(other.mControl);
    mPackets = std::move(other.mPackets);
    mLastOverflow = other.mLastOverflow;
    mOverflowSeen = other.mOverflowSeen;
    mKernelDrops = other.mKernelDrops;
    mRejected = other.mRejected;
    mErrors = other.mErrors;
    // The headers point into buffers that moved with the vectors (heap storage keeps its address).
    return *this;
}

UdpSocket::~UdpSocket()
{
    if (mFd >= 0) ::close(mFd);
}

bool UdpSocket::waitReadable(int timeoutMs) const
{
    pollfd p{mFd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
}

// An empty source list admits everyone. Otherwise this is a linear search by host address, run
// once for each received datagram.
bool UdpSocket::allowedSource(const sockaddr_storage& from) const
{
    if (mSources.empty()) return true;
    for (const sockaddr_storage& s : mSources)
        if (sameHost(s, from)) return true;
    return false;
}

// Resets the headers, takes one batch, then for each datagram reads the control messages, checks
// the sender and splits GRO datagrams. The returned packets point into mBuffers, which the next
// call overwrites.
std::span<const UdpPacket> UdpSocket::receive()
{
    mPackets.clear();
    // The kernel writes the actual name length, control length and flags back into each header.
    // Without this reset, a later call would offer it the shortened sizes from the previous batch.
    for (uint32_t i = 0; i < mBatch; ++i) {
        msghdr& h = mHeaders[i].msg_hdr;
        h.msg_name = &mFrom[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_control = mControl.data() + i * ControlBytes;
        h.msg_controllen = ControlBytes;
        h.msg_flags = 0;
    }
    const int count = ::recvmmsg(mFd, mHeaders.data(), mBatch, MSG_DONTWAIT, nullptr);
    if (count < 0) {
        // An empty queue or an interrupting signal is normal for a non-blocking read and is not
        // counted as an error.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ++mErrors;
        return {};
    }
    for (int i = 0; i < count; ++i) {
        const msghdr& h = mHeaders[i].msg_hdr;
        int segment = 0;
        // Control messages are read before the source check, so kernel drops are counted even when
        // the datagram carrying the count is rejected.
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t overflow = 0;
                std::memcpy(&overflow, CMSG_DATA(c), sizeof(overflow));
                // A running total since the socket opened (wrapping at 2^32); only its growth counts.
                if (mOverflowSeen) mKernelDrops += uint32_t(overflow - mLastOverflow);
                else mKernelDrops += overflow;
                // The unsigned subtraction above survives the wrap: from 4294967290 to 4 it gives
                // 10 new drops. The first report is counted in full, as there is no earlier total
                // to compare with.
                mLastOverflow = overflow;
                mOverflowSeen = true;
            } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
            }
        }
        if (!allowedSource(mFrom[i])) {
            ++mRejected;
            continue;
        }
        const uint8_t* data = mBuffers.get() + size_t(i) * mSlotBytes;
        const uint32_t length = mHeaders[i].msg_len;
        const bool truncated = (h.msg_flags & MSG_TRUNC) != 0;
        // Without a usable segment size, or when one segment covers the whole datagram, it is
        // handed on as one packet. A truncated datagram also stays whole, so its flag reaches the
        // caller.
        if (segment <= 0 || uint32_t(segment) >= length || truncated) {
            mPackets.push_back(UdpPacket{data, length, truncated});
            continue;
        }
        // All segments have equal length except possibly the last: 3000 bytes with a segment of
        // 1400 give packets of 1400, 1400 and 200 bytes, without copying.
        for (uint32_t at = 0; at < length; at += uint32_t(segment))
            mPackets.push_back(UdpPacket{data + at, std::min<uint32_t>(uint32_t(segment), length - at), false});
    }
    return mPackets;
}

} // namespace net
