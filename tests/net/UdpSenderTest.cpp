// The sending side's socket and pacing: endpoints as the command line names them, batches that
// arrive datagram for datagram whether or not the kernel segments them (GSO), a sender nobody
// listens to, and the RTP clock and packet timing of a frame.
#include "net/RtpSender.h"
#include "net/UdpSender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace net;

// A UDP socket bound to 127.0.0.1 on a port of the kernel's choosing.
class LocalReceiver {
public:
    LocalReceiver()
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The tests send a whole batch or frame before reading any of it, so the queue has to hold
        // everything meanwhile. The kernel may grant less than the 4 MiB asked for, down to its
        // own cap.
        const int buffer = 4 << 20;
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        // Without this option the kernel attaches no SCM_TIMESTAMPNS message, and receive() would
        // leave arrivalNs at 0.
        const int on = 1;
        ::setsockopt(mFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        // Zero initialisation leaves sin_port at 0, which is what makes bind() pick a free port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // Has to follow bind(): getsockname() overwrites the zero port with the one chosen. The
        // length is read as the room available and written back as the size used.
        socklen_t length = sizeof(address);
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    ~LocalReceiver() { ::close(mFd); }

    UdpEndpoint endpoint() const { return *parseUdpEndpoint("127.0.0.1:" + std::to_string(mPort)); }

    // arrivalNs stays 0 when no timestamp came with the datagram, so a test can tell a missing
    // stamp from an early one.
    struct Datagram {
        std::vector<uint8_t> bytes;
        uint64_t arrivalNs = 0; // the kernel's receive time, CLOCK_REALTIME
    };

    // The next datagram, or nothing within five seconds.
    std::optional<Datagram> receive()
    {
        pollfd p{mFd, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both end as an empty result, so a lost datagram
        // fails the test instead of hanging it.
        if (::poll(&p, 1, 5000) != 1) return std::nullopt;
        Datagram d;
        // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut off; the vector
        // shrinks to the received length after the call.
        d.bytes.resize(65536);
        iovec iov{d.bytes.data(), d.bytes.size()};
        // The CMSG macros read cmsghdr structures in place, so the raw buffer needs their
        // alignment.
        alignas(cmsghdr) char control[256];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(mFd, &m, 0);
        if (n < 0) return std::nullopt;
        d.bytes.resize(size_t(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                // Copied out because CMSG_DATA does not promise an address aligned for a timespec.
                std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                d.arrivalNs = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
            }
        return d;
    }

    // Looks without waiting: true only when nothing is queued at this moment. A readable socket
    // and a poll error both count as not idle.
    bool idle() const
    {
        pollfd p{mFd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

TEST(UdpEndpoint, ParsesNumericAddressesWithAPort)
{
    struct Case {
        const char* text;
        const char* host; // nullptr: refused
        uint16_t port;
        bool multicast;
    };
    const Case cases[] = {
        {"127.0.0.1:5004", "127.0.0.1", 5004, false},
        {"239.10.0.1:1", "239.10.0.1", 1, true},
        {"[::1]:65535", "::1", 65535, false},
        {"[ff3e::8000:1]:5004", "ff3e::8000:1", 5004, true},
        {"127.0.0.1", nullptr, 0, false},
        {"127.0.0.1:", nullptr, 0, false},
        {"127.0.0.1:0", nullptr, 0, false},
        {"127.0.0.1:65536", nullptr, 0, false},
        {"127.0.0.1:+5", nullptr, 0, false},
        {"127.0.0.1:5004 ", nullptr, 0, false},
        {"localhost:5004", nullptr, 0, false}, // names are never looked up
        {"1.2.3:5004", nullptr, 0, false},
        {"::1:5004", nullptr, 0, false},
        {"[::1]5004", nullptr, 0, false},
        {"[::1:5004", nullptr, 0, false},
        {":5004", nullptr, 0, false},
        {"", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        const std::optional<UdpEndpoint> e = parseUdpEndpoint(c.text);
        if (c.host == nullptr) {
            EXPECT_FALSE(e) << c.text;
            continue;
        }
        // Stops the test here on a refusal, as the lines below dereference the result.
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(e->host(), c.host);
        EXPECT_EQ(e->port(), c.port);
        EXPECT_EQ(e->isMulticast(), c.multicast) << c.text;
        // Formatting must give back the very text that was parsed, including the brackets round an
        // IPv6 address.
        EXPECT_EQ(formatUdpEndpoint(*e), c.text);
    }
}

TEST(UdpSender, EveryDatagramOfABatchArrivesWholeAndInOrder)
{
    // Lengths that make GSO runs end in every way: a shorter last segment, a longer next one, the
    // segment limit (64), the byte limit (60 x 1400 > 65000) and a lone datagram.
    const std::vector<std::vector<size_t>> batches = {
        {1220, 1220, 1220, 500, 1220, 1220, 1400, 800, 800, 1220},
        std::vector<size_t>(100, 1220),
        std::vector<size_t>(60, 1400),
        {9000},
    };
    for (const bool gso : {true, false}) {
        // Each mode gets its own receiver and sender, so the counters checked at the end start
        // afresh.
        LocalReceiver receiver;
        std::string error;
        UdpSenderOptions options;
        options.allowGso = gso;
        const std::unique_ptr<UdpSender> sender = UdpSender::open(receiver.endpoint(), options, error);
        ASSERT_TRUE(sender) << error;
        // May be false even when GSO is allowed, if the kernel lacks it. The last check therefore
        // compares with this first answer, not with the option.
        const bool segmenting = sender->gsoActive();
        EXPECT_EQ(sender->source().host(), "127.0.0.1");
        uint64_t total = 0;
        for (const std::vector<size_t>& lengths : batches) {
            std::vector<std::vector<uint8_t>> payloads;
            std::vector<iovec> datagrams;
            // The fill byte differs for each datagram of a batch: 1, 8, 15 and so on, wrapping at
            // 256 (datagram 37 gets 260 - 256 = 4). As 7 is odd, no value repeats within 256
            // datagrams, so swapped or merged payloads show up in the comparison.
            for (size_t i = 0; i < lengths.size(); ++i) payloads.emplace_back(lengths[i], uint8_t(i * 7 + 1));
            for (auto& p : payloads) datagrams.push_back(iovec{p.data(), p.size()});
            ASSERT_TRUE(sender->send(datagrams, error)) << error;
            for (size_t i = 0; i < lengths.size(); ++i) {
                const auto d = receiver.receive();
                ASSERT_TRUE(d) << "datagram " << i << " of " << lengths.size() << ", gso " << gso;
                EXPECT_EQ(d->bytes, payloads[i]) << "datagram " << i << " of " << lengths.size() << ", gso " << gso;
            }
            // A datagram split in two or sent twice would leave something queued here.
            EXPECT_TRUE(receiver.idle());
            total += lengths.size();
        }
        // 10 + 100 + 60 + 1 = 171 datagrams for each mode, counted as datagrams even where
        // segments shared a send.
        EXPECT_EQ(sender->stats().datagrams, total);
        EXPECT_EQ(sender->stats().lost, 0u);
        // Loopback segments in software: a kernel that has GSO keeps it for the whole run.
        EXPECT_EQ(sender->gsoActive(), segmenting);
    }
}

TEST(UdpSender, NobodyListeningIsCountedNotAFailure)
{
    UdpEndpoint closed;
    {
        // Binding and closing a socket yields a port that was free a moment ago, so nothing should
        // be listening on it.
        LocalReceiver gone;
        closed = gone.endpoint();
    }
    std::string error;
    const std::unique_ptr<UdpSender> sender = UdpSender::open(closed, {}, error);
    ASSERT_TRUE(sender) << error;
    std::vector<uint8_t> payload(1200, 1);
    const std::vector<iovec> datagrams(8, iovec{payload.data(), payload.size()});
    // The kernel learns of a closed port from the reply to an earlier datagram, so the error
    // surfaces on a later call. Several rounds give it the chance to, and each send must still
    // succeed.
    for (int round = 0; round < 5; ++round) EXPECT_TRUE(sender->send(datagrams, error)) << error;
    // How many fall on each side depends on timing, but every datagram must be in one of the two
    // counts: 5 rounds of 8 make 40.
    EXPECT_EQ(sender->stats().datagrams + sender->stats().lost, 40u);
    EXPECT_GT(sender->stats().refused, 0u) << "loopback reports the closed port";
}

TEST(UdpSender, RefusesAnInterfaceThatDoesNotExist)
{
    LocalReceiver receiver;
    std::string error;
    UdpSenderOptions options;
    options.interface = "nosuch0";
    EXPECT_FALSE(UdpSender::open(receiver.endpoint(), options, error));
    EXPECT_EQ(error, "no interface named nosuch0");
    // The same options with a real interface must open, which shows that the name alone caused the
    // refusal.
    options.interface = "lo";
    EXPECT_TRUE(UdpSender::open(receiver.endpoint(), options, error)) << error;
}

TEST(RtpSender, TimestampIsTheGrainIndexOnTheNinetyKilohertzClock)
{
    struct Case {
        uint64_t index, num, den;
        uint32_t expected;
    };
    // Expected is index * 90000 * den / num, halves rounded up, then cut to 32 bits. One grain at
    // 30000/1001 gives 90000 * 1001 / 30000 = 3003 ticks.
    const Case cases[] = {
        {0, 50, 1, 0},
        {1, 50, 1, 1800},
        {1, 25, 1, 3600},
        {1, 30000, 1001, 3003},
        {1, 60000, 1001, 1502},   // 1501.5 rounds up
        {2, 24000, 1001, 7508},   // 7507.5
        {3, 24000, 1001, 11261},  // 11261.25
        // A grain of today at 50/1 (index 89,000,000,000 since 1970): modulo 2^32.
        {89000000000ull, 50, 1, uint32_t((89000000000ull * 1800) % (1ull << 32))},
        // 59.94 over decades: the 128-bit product does not overflow.
        {106000000000ull, 60000, 1001, uint32_t((106000000000ull * 1501 + 106000000000ull / 2) % (1ull << 32))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rtpTimestampOfGrain(c.index, c.num, c.den), c.expected) << c.index << " at " << c.num << "/" << c.den;
}

TEST(RtpSender, PacketsAreDueEvenlyOverTheFramePeriod)
{
    const uint64_t start = 1'700'000'000'000'000'000ull;
    const uint64_t end = start + 20'000'000; // 50/1
    EXPECT_EQ(packetDueNs(start, end, 0, 4320), start);
    EXPECT_EQ(packetDueNs(start, end, 2160, 4320), start + 10'000'000);
    EXPECT_EQ(packetDueNs(start, end, 4320, 4320), end);
    EXPECT_EQ(packetDueNs(start, end, 9999, 4320), end) << "never past the frame";
    // A frame of no packets must yield the start rather than divide by zero.
    EXPECT_EQ(packetDueNs(start, end, 5, 0), start);
    uint64_t previous = start;
    for (uint32_t k = 1; k <= 4320; ++k) {
        const uint64_t due = packetDueNs(start, end, k, 4320);
        ASSERT_GE(due, previous);
        // 20,000,000 ns / 4320 is about 4629.6, so whole-nanosecond due times may lie up to 4630
        // apart.
        ASSERT_LE(due - previous, 4630u) << "gaps of 20 ms / 4320";
        previous = due;
    }
}

TEST(RtpSender, AFrameLeavesInOrderNoBatchBeforeItsTime)
{
    LocalReceiver receiver;
    std::string error;
    const std::unique_ptr<UdpSender> socket = UdpSender::open(receiver.endpoint(), {}, error);
    ASSERT_TRUE(socket) << error;
    RtpSenderConfig config;
    config.width = 320;
    config.height = 180;
    config.rateNum = 10;
    config.ssrc = 0x12345678;
    // Packets 0 to 15 use up the numbers to 0xFFFFFFFF and packet 16 carries 0.
    config.firstSequence = 0xFFFFFFF0u; // the 32-bit number wraps inside the frame
    config.batchPackets = 8;
    RtpVideoSender sender(*socket, config);
    const uint32_t stride = 896;
    std::vector<uint8_t> frame(size_t(stride) * 180, 0x5A);
    const uint32_t n = sender.packetsPerFrame();
    // More than 24 packets guarantees that the wrap at packet 16 happens and that at least four
    // batches are paced.
    ASSERT_GT(n, 3 * config.batchPackets);

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The frame starts 20 ms ahead so that its first batch is not already late. The time is
    // CLOCK_REALTIME because the arrival stamps are compared with it.
    const uint64_t start = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec) + 20'000'000;
    const uint64_t end = start + 100'000'000;
    const uint64_t index = 17'000'000'000ull;
    FrameSendReport report;
    // Stays 0, so nothing asks the sender to break off the frame.
    const volatile std::sig_atomic_t stop = 0;
    ASSERT_TRUE(sender.sendFrame(index, frame.data(), stride, start, end, stop, report, error)) << error;
    EXPECT_EQ(report.packets, n);

    for (uint32_t k = 0; k < n; ++k) {
        const auto d = receiver.receive();
        ASSERT_TRUE(d) << "packet " << k << " of " << n;
        RtpHeader h;
        ASSERT_TRUE(parseRtpHeader(d->bytes.data(), d->bytes.size(), h)) << k;
        EXPECT_EQ(h.payloadType, 96);
        EXPECT_EQ(h.ssrc, 0x12345678u);
        EXPECT_EQ(h.timestamp, rtpTimestampOfGrain(index, 10, 1));
        const uint32_t sequence = config.firstSequence + k;
        EXPECT_EQ(h.sequence, uint16_t(sequence)) << k;
        ASSERT_GE(h.payloadBytes, 2u);
        const uint8_t* payload = d->bytes.data() + h.payloadOffset;
        // The RTP header holds the low 16 bits; the high 16 lead the payload, high byte first.
        // Packet 15 reads 0xFFFF in both places, packet 16 reads 0 in both.
        EXPECT_EQ((uint32_t(payload[0]) << 8 | payload[1]), sequence >> 16) << "extended sequence of packet " << k;
        EXPECT_EQ(h.marker, k == n - 1) << k;
        EXPECT_LE(d->bytes.size(), kDefaultMaxPacketBytes);
        // Each batch goes at its first packet's time: never sooner (later only on a busy machine).
        ASSERT_NE(d->arrivalNs, 0u);
        // Integer division finds the batch's first packet: for packet 13, 13 / 8 * 8 = 8. The 8
        // must match config.batchPackets. Kernel stamps make this hold although the packets are
        // read after the whole frame is sent.
        EXPECT_GE(d->arrivalNs, packetDueNs(start, end, k / 8 * 8, n)) << "packet " << k;
    }
    EXPECT_TRUE(receiver.idle());
}

} // namespace
