// Tests of UdpSocket on loopback: batches, GRO datagrams split back into their packets, the source
// check, the kernel's drop counter, the receive buffer report, set-up errors, and multicast joins
// (any-source and source-specific) inside a network namespace of the test's own.
#include "NetNamespace.h"
#include "net/UdpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <netinet/udp.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace net;
using Clock = std::chrono::steady_clock;

// A sending socket bound to a loopback address of its choice.
class Sender {
public:
    explicit Sender(const char* from = "127.0.0.1")
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(::bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0) << from;
    }
    ~Sender() { ::close(mFd); }
    int fd() const { return mFd; }

    void send(const char* to, uint16_t port, const std::vector<uint8_t>& bytes) const
    {
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(port);
        ::inet_pton(AF_INET, to, &dest.sin_addr);
        ASSERT_EQ(::sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest)),
                  ssize_t(bytes.size()));
    }

private:
    int mFd = -1;
};

std::vector<uint8_t> packet(uint32_t number, size_t size = 64)
{
    std::vector<uint8_t> bytes(size, uint8_t(number));
    std::memcpy(bytes.data(), &number, sizeof(number));
    return bytes;
}

uint32_t numberOf(const UdpPacket& p)
{
    uint32_t n = 0;
    std::memcpy(&n, p.data, sizeof(n));
    return n;
}

// Everything that arrives until `count` packets are in or the deadline passes.
std::vector<std::vector<uint8_t>> collect(UdpSocket& socket, size_t count, int timeoutMs = 5000)
{
    std::vector<std::vector<uint8_t>> got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && Clock::now() < deadline) {
        if (!socket.waitReadable(20)) continue;
        for (const UdpPacket& p : socket.receive()) got.emplace_back(p.data, p.data + p.size);
    }
    return got;
}

// A configuration for address with the given changes.
UdpSocketConfig on(const char* address, const std::function<void(UdpSocketConfig&)>& change = {})
{
    UdpSocketConfig config;
    config.address = address;
    if (change) change(config);
    return config;
}

UdpSocket openSocket(const UdpSocketConfig& config)
{
    std::string error;
    auto socket = UdpSocket::open(config, error);
    if (!socket) ADD_FAILURE() << error;
    return std::move(*socket);
}

TEST(UdpSocket, BatchesArriveWholeAndInOrder)
{
    UdpSocket socket = openSocket(on("127.0.0.1", [](auto& c) { c.batch = 8; }));
    ASSERT_NE(socket.localPort(), 0);
    EXPECT_FALSE(socket.multicast());
    Sender sender;
    for (uint32_t i = 0; i < 50; ++i) sender.send("127.0.0.1", socket.localPort(), packet(i, 100 + i));
    const auto got = collect(socket, 50);
    ASSERT_EQ(got.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(got[i], packet(i, 100 + i)) << "packet " << i;
}

TEST(UdpSocket, GsoSuperPacketComesOutAsItsSegments)
{
    UdpSocket socket = openSocket(on("127.0.0.1"));
    Sender sender;
    const int segment = 1000;
    if (::setsockopt(sender.fd(), IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof(segment)) != 0)
        GTEST_SKIP() << "the kernel has no UDP GSO";
    // Ten packets of 1000 bytes and a short last one in one send; with GRO on the receiving socket
    // they arrive as one datagram, which must come out as the packets again.
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 11; ++i) {
        const auto p = packet(i, i == 10 ? 300 : 1000);
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    sender.send("127.0.0.1", socket.localPort(), bytes);
    const auto got = collect(socket, 11);
    ASSERT_EQ(got.size(), 11u);
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(got[i], packet(i, i == 10 ? 300 : 1000)) << "segment " << i;
}

TEST(UdpSocket, PacketsFromOtherSourcesAreDroppedAndCounted)
{
    UdpSocket socket = openSocket(on("127.0.0.1", [](auto& c) { c.sources = {"127.0.0.1"}; }));
    Sender good("127.0.0.1"), bad("127.0.0.2");
    for (uint32_t i = 0; i < 20; ++i) {
        bad.send("127.0.0.1", socket.localPort(), packet(1000 + i));
        good.send("127.0.0.1", socket.localPort(), packet(i));
    }
    const auto got = collect(socket, 20);
    ASSERT_EQ(got.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(got[i], packet(i));
    EXPECT_EQ(socket.rejectedSource(), 20u);
}

TEST(UdpSocket, KernelDropsAreCounted)
{
    // The smallest queue the kernel allows overflows long before 2000 packets.
    UdpSocket socket = openSocket(on("127.0.0.1", [](auto& c) { c.receiveBufferBytes = 1; }));
    Sender sender;
    for (uint32_t i = 0; i < 2000; ++i) sender.send("127.0.0.1", socket.localPort(), packet(i, 1000));
    while (!collect(socket, 1, 50).empty()) {
    }
    EXPECT_EQ(socket.kernelDrops(), 0u) << "the packets queued before the drops carry no count";
    // The count rides on packets queued after the drops.
    sender.send("127.0.0.1", socket.localPort(), packet(9999));
    ASSERT_EQ(collect(socket, 1).size(), 1u);
    EXPECT_GT(socket.kernelDrops(), 0u);
    EXPECT_LT(socket.kernelDrops(), 2000u);
}

TEST(UdpSocket, ReceiveBufferReportsTheSystemCap)
{
    long rmemMax = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
    ASSERT_GT(rmemMax, 0);
    const int asked = 64 << 20;
    UdpSocket socket = openSocket(on("127.0.0.1", [&](auto& c) { c.receiveBufferBytes = asked; }));
    EXPECT_EQ(socket.receiveBufferCapped(), rmemMax < asked);
    EXPECT_EQ(socket.receiveBufferBytes(), 2 * std::min<long>(rmemMax, asked));
}

TEST(UdpSocket, ForeignUnicastDestinationBindsTheWildcard)
{
    // 192.0.2.1 is a documentation address, never one of ours: the port is still ours on every one.
    UdpSocket socket = openSocket(on("192.0.2.1"));
    Sender sender;
    sender.send("127.0.0.1", socket.localPort(), packet(7));
    const auto got = collect(socket, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], packet(7));
}

TEST(UdpSocket, SetUpErrorsSayWhatIsWrong)
{
    struct Case {
        UdpSocketConfig config;
        std::string error;
    };
    const std::vector<Case> cases = {
        {on("cam1.local"), "not an IP address: cam1.local"},
        {on("239.1.1.1", [](auto& c) { c.interfaceName = "nosuch0"; }), "unknown interface nosuch0"},
        {on("239.1.1.1", [](auto& c) { c.sources = {"::1"}; }), "source ::1 is not an address of the family of 239.1.1.1"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(UdpSocket::open(c.config, error).has_value()) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

// Inside the namespace: a sender on lo, multicast loopback on, one packet a round to each group.
void sendMulticast(const char* from, const char* group, uint16_t port, uint32_t number)
{
    Sender sender(from);
    in_addr lo{};
    ::inet_pton(AF_INET, "127.0.0.1", &lo);
    ::setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
    const int loop = 1;
    ::setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    sender.send(group, port, packet(number));
}

TEST(UdpSocket, MulticastJoinsAnySourceAndSourceSpecific)
{
    if (!insideNetNamespace()) return runInNetNamespace("UdpSocket.MulticastJoinsAnySourceAndSourceSpecific");
    const uint16_t port = 5004;
    UdpSocket any = openSocket(on("239.10.0.1", [&](auto& c) {
        c.port = port;
        c.interfaceName = "lo";
    }));
    UdpSocket ssm = openSocket(on("232.10.0.1", [&](auto& c) {
        c.port = port;
        c.sources = {"127.0.0.1"};
        c.interfaceName = "lo";
    }));
    EXPECT_TRUE(any.multicast());
    for (uint32_t i = 0; i < 5; ++i) {
        sendMulticast("127.0.0.1", "239.10.0.1", port, i);
        sendMulticast("127.0.0.2", "239.10.0.1", port, 100 + i); // any source is welcome here
        sendMulticast("127.0.0.2", "232.10.0.1", port, 200 + i); // excluded by the join
        sendMulticast("127.0.0.1", "232.10.0.1", port, 300 + i);
        sendMulticast("127.0.0.1", "239.10.0.2", port, 400 + i); // a group nobody joined
    }
    std::vector<uint32_t> anyGot, ssmGot;
    for (const auto& p : collect(any, 10)) anyGot.push_back(numberOf({p.data(), uint32_t(p.size())}));
    for (const auto& p : collect(ssm, 5)) ssmGot.push_back(numberOf({p.data(), uint32_t(p.size())}));
    // Let anything late arrive before judging what must not have.
    for (const auto& p : collect(any, 1, 100)) anyGot.push_back(numberOf({p.data(), uint32_t(p.size())}));
    for (const auto& p : collect(ssm, 1, 100)) ssmGot.push_back(numberOf({p.data(), uint32_t(p.size())}));
    EXPECT_EQ(anyGot, (std::vector<uint32_t>{0, 100, 1, 101, 2, 102, 3, 103, 4, 104}));
    EXPECT_EQ(ssmGot, (std::vector<uint32_t>{300, 301, 302, 303, 304}));
    EXPECT_EQ(ssm.rejectedSource(), 0u) << "the kernel already kept the other source out";
}

} // namespace
