#include "net/UdpSender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <unistd.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace net {

namespace {

// What one GSO message may carry: the kernel's segment limit, and a total that leaves room for the
// IPv6 and UDP headers under the 64 KiB datagram limit.
constexpr size_t MaxGsoSegments = 64;
constexpr size_t MaxGsoBytes = 65000;

std::string errnoText(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

bool setInt(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// The first address of the family on the named interface, so packets sent through it carry a
// source a receiver can filter on (without one, a group sent over an interface whose only address
// is of host scope, such as lo's, goes out from 0.0.0.0).
bool interfaceAddress(const std::string& name, int family, sockaddr_storage& address, socklen_t& length)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family || name != a->ifa_name) continue;
        length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        std::memcpy(&address, a->ifa_addr, length);
        if (family == AF_INET6) {
            // A link-local address only works with its scope; leave those to the kernel.
            if (IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr)) continue;
            reinterpret_cast<sockaddr_in6&>(address).sin6_port = 0;
        } else {
            reinterpret_cast<sockaddr_in&>(address).sin_port = 0;
        }
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace

// What sendmmsg does not carry about a message; sendmmsg itself wants the headers back to back.
struct UdpSender::Message {
    size_t firstDatagram;
    size_t datagramCount;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
};

bool UdpEndpoint::isUnspecified() const
{
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

bool UdpEndpoint::isMulticast() const
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return IN_MULTICAST(ntohl(v4.sin_addr.s_addr));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_MULTICAST(&v6.sin6_addr);
}

std::string UdpEndpoint::host() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof(text));
    return text;
}

uint16_t UdpEndpoint::port() const
{
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

std::optional<UdpEndpoint> parseUdpEndpoint(const std::string& text)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return std::nullopt;

    UdpEndpoint endpoint;
    if (text[0] == '[') {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
        if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(uint16_t(number));
        endpoint.length = sizeof(sockaddr_in6);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
        if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
        v4.sin_family = AF_INET;
        v4.sin_port = htons(uint16_t(number));
        endpoint.length = sizeof(sockaddr_in);
    }
    return endpoint;
}

std::string formatUdpEndpoint(const UdpEndpoint& endpoint)
{
    const std::string port = std::to_string(endpoint.port());
    return endpoint.isIpv6() ? "[" + endpoint.host() + "]:" + port : endpoint.host() + ":" + port;
}

std::unique_ptr<UdpSender> UdpSender::open(const UdpEndpoint& destination, const UdpSenderOptions& options,
                                           std::string& error)
{
    const int family = destination.address.ss_family;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        error = errnoText("socket");
        return nullptr;
    }
    auto fail = [&](std::string message) {
        error = std::move(message);
        ::close(fd);
        return nullptr;
    };
    const bool v6 = family == AF_INET6;
    const bool group = destination.isMulticast();
    if (!options.interface.empty()) {
        const unsigned index = ::if_nametoindex(options.interface.c_str());
        if (index == 0) return fail("no interface named " + options.interface);
        bool set = false;
        if (v6)
            set = group ? setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, int(index))
                        : setInt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, int(htonl(index)));
        else if (group) {
            ip_mreqn request{};
            request.imr_ifindex = int(index);
            set = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request)) == 0;
        } else
            set = setInt(fd, IPPROTO_IP, IP_UNICAST_IF, int(htonl(index)));
        if (!set) return fail(errnoText(("interface " + options.interface).c_str()));
        sockaddr_storage local{};
        socklen_t localLength = 0;
        if (interfaceAddress(options.interface, family, local, localLength) &&
            ::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLength) != 0)
            return fail(errnoText(("bind to " + options.interface).c_str()));
    }
    if (options.ttl > 0) {
        const int name = v6 ? (group ? IPV6_MULTICAST_HOPS : IPV6_UNICAST_HOPS) : (group ? IP_MULTICAST_TTL : IP_TTL);
        if (!setInt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, name, options.ttl)) return fail(errnoText("ttl"));
    }
    // The kernel caps the buffer at net.core.wmem_max; a smaller one only means blocking sooner.
    setInt(fd, SOL_SOCKET, SO_SNDBUF, options.sendBufferBytes);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination.address), destination.length) != 0)
        return fail(errnoText("connect"));

    // A kernel without GSO does not know the option at all.
    const bool gso = options.allowGso && setInt(fd, SOL_UDP, UDP_SEGMENT, 0);
    UdpEndpoint source;
    source.length = sizeof(source.address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&source.address), &source.length) != 0)
        return fail(errnoText("getsockname"));
    return std::unique_ptr<UdpSender>(new UdpSender(fd, gso, source));
}

UdpSender::UdpSender(int fd, bool gso, UdpEndpoint source) : mFd(fd), mGso(gso), mSource(source) {}

UdpSender::~UdpSender()
{
    if (mFd >= 0) ::close(mFd);
}

bool UdpSender::send(std::span<const iovec> datagrams, std::string& error)
{
    if (datagrams.empty()) return true;
    if (mMessageCapacity < datagrams.size()) {
        mMessages = std::make_unique<Message[]>(datagrams.size());
        mHeaders = std::make_unique<mmsghdr[]>(datagrams.size());
        mMessageCapacity = datagrams.size();
    }
    size_t next = 0;
    while (next < datagrams.size()) {
        // Lay out the rest of the batch as messages: with GSO, a run of equal lengths (the last of
        // a run may be shorter) in one message; without, one datagram each.
        size_t count = 0;
        for (size_t i = next; i < datagrams.size(); ++count) {
            Message& m = mMessages[count];
            mmsghdr& header = mHeaders[count];
            std::memset(&header, 0, sizeof(header));
            m.firstDatagram = i;
            const size_t segment = datagrams[i].iov_len;
            size_t end = i + 1;
            size_t total = segment;
            if (mGso && segment > 0) {
                while (end < datagrams.size() && end - i < MaxGsoSegments &&
                       datagrams[end].iov_len <= segment && datagrams[end].iov_len > 0 &&
                       total + datagrams[end].iov_len <= MaxGsoBytes) {
                    total += datagrams[end].iov_len;
                    if (datagrams[end++].iov_len < segment) break;
                }
            }
            m.datagramCount = end - i;
            header.msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[i]);
            header.msg_hdr.msg_iovlen = m.datagramCount;
            if (m.datagramCount > 1) {
                header.msg_hdr.msg_control = m.control;
                header.msg_hdr.msg_controllen = sizeof(m.control);
                cmsghdr* c = CMSG_FIRSTHDR(&header.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t size = uint16_t(segment);
                std::memcpy(CMSG_DATA(c), &size, sizeof(size));
            }
            i = end;
        }
        const std::optional<size_t> sent = sendMessages(count, error);
        if (!sent) return false;
        if (*sent == count) break;
        next = mMessages[*sent].firstDatagram;
    }
    return true;
}

// Sends mMessages[0, count) and returns how many went; fewer than count only after switching GSO
// off, so the caller lays the rest out again.
std::optional<size_t> UdpSender::sendMessages(size_t count, std::string& error)
{
    size_t done = 0;
    int refusedInARow = 0;
    while (done < count) {
        ++mStats.syscalls;
        const int n = ::sendmmsg(mFd, &mHeaders[done], unsigned(count - done), 0);
        if (n > 0) {
            for (size_t i = done; i < done + size_t(n); ++i) {
                mStats.datagrams += mMessages[i].datagramCount;
                mStats.bytes += mHeaders[i].msg_len;
            }
            done += size_t(n);
            refusedInARow = 0;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == ECONNREFUSED && refusedInARow++ < 2) {
            // A port-unreachable report for an earlier datagram; reading it cleared it.
            ++mStats.refused;
            continue;
        }
        if (errno == ECONNREFUSED || errno == ENOBUFS) {
            // Nobody listening, or the device queue full: this message is lost, the stream goes on.
            mStats.lost += mMessages[done++].datagramCount;
            refusedInARow = 0;
            continue;
        }
        if (mGso && (errno == EIO || errno == EINVAL) && mMessages[done].datagramCount > 1) {
            // The route cannot segment (no checksum offload, or a segment over its MTU).
            mGso = false;
            return done;
        }
        error = errnoText("send");
        return std::nullopt;
    }
    return done;
}

} // namespace net
