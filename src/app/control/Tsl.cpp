// Tsl: the TSL UMD v5.0 packet reader, the per-slot tally table and the UDP receiver.
//
// A v5.0 packet, all fields little-endian:
//   PBC (u16, bytes after this field), VER (u8, 0 for 5.0), FLAGS (u8: bit 0 text is UTF-16LE,
//   bit 1 screen control data instead of display messages), SCREEN (u16), then display messages:
//   INDEX (u16), CONTROL (u16: bits 0-1 right tally, 2-3 text tally, 4-5 left tally, 6-7 brightness,
//   bit 15 control data instead of text), LENGTH (u16), LENGTH bytes of text or control data.
#include "app/control/Tsl.h"

#include "config/Unicode.h"
#include "feeds/PrintableText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr uint8_t Version50 = 0;
constexpr uint8_t FlagUtf16 = 0x01;
constexpr uint8_t FlagScreenControl = 0x02;
constexpr uint16_t ControlDataBit = 0x8000;
constexpr size_t HeaderBytes = 6;         // PBC, VER, FLAGS, SCREEN
constexpr size_t MessageHeaderBytes = 6;  // INDEX, CONTROL, LENGTH

uint16_t readU16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// UTF-16LE to UTF-8; an unpaired surrogate becomes '?'.
std::string utf16ToUtf8(std::span<const uint8_t> text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i + 1 < text.size();) {
        const std::optional<uint32_t> next =
            i + 3 < text.size() ? std::optional<uint32_t>(readU16(text, i + 2)) : std::nullopt;
        const Utf16Char decoded = decodeUtf16(readU16(text, i), next, '?');
        appendUtf8(out, decoded.codePoint);
        i += 2 * decoded.units;
    }
    return out;
}

// Senders pad fixed-width UMD fields with NULs; those are no part of the name.
std::span<const uint8_t> trimTrailingNuls(std::span<const uint8_t> text, bool utf16) {
    const size_t unit = utf16 ? 2 : 1;
    size_t size = text.size();
    while (size >= unit && text[size - 1] == 0 && (!utf16 || text[size - 2] == 0)) {
        size -= unit;
    }
    return text.first(size);
}

TallyColor tallyBits(uint16_t control, unsigned shift) {
    return static_cast<TallyColor>((control >> shift) & 0x3);
}

} // namespace

std::optional<TslPacket> parseTslPacket(std::span<const uint8_t> bytes) {
    if (bytes.size() < HeaderBytes || bytes.size() > TslMaxPacketBytes) {
        return std::nullopt;
    }
    // The byte count must describe exactly the datagram we got: more is a truncated packet, less
    // leaves bytes nobody accounts for.
    if (static_cast<size_t>(readU16(bytes, 0)) + 2 != bytes.size()) {
        return std::nullopt;
    }
    const uint8_t version = bytes[2];
    const uint8_t flags = bytes[3];
    if (version != Version50) {
        return std::nullopt;
    }
    TslPacket packet;
    packet.screen = readU16(bytes, 4);
    if (flags & FlagScreenControl) {
        return packet;
    }
    const bool utf16 = (flags & FlagUtf16) != 0;
    size_t at = HeaderBytes;
    while (at < bytes.size()) {
        if (bytes.size() - at < MessageHeaderBytes) {
            return std::nullopt;
        }
        const uint16_t index = readU16(bytes, at);
        const uint16_t control = readU16(bytes, at + 2);
        const size_t length = readU16(bytes, at + 4);
        at += MessageHeaderBytes;
        if (length > bytes.size() - at) {
            return std::nullopt;
        }
        const std::span<const uint8_t> payload = bytes.subspan(at, length);
        at += length;
        if (control & ControlDataBit) {
            continue; // display control data: nothing defined for us to show
        }
        if (utf16 && length % 2 != 0) {
            return std::nullopt;
        }
        TslDisplayMessage message;
        message.index = index;
        message.right = tallyBits(control, 0);
        message.text = tallyBits(control, 2);
        message.left = tallyBits(control, 4);
        message.brightness = static_cast<uint8_t>((control >> 6) & 0x3);
        const std::span<const uint8_t> text = trimTrailingNuls(payload, utf16);
        message.label = feeds::printableText(
            utf16 ? utf16ToUtf8(text) : std::string(reinterpret_cast<const char*>(text.data()), text.size()));
        packet.displays.push_back(std::move(message));
    }
    return packet;
}

static_assert(MaxFeedCount <= 64, "the changed slots are a 64-bit mask");

uint64_t applyTslPacket(TallyTable& table, const TslPacket& packet, uint16_t screen) {
    if (packet.screen != screen && packet.screen != TslBroadcastIndex) {
        return 0;
    }
    uint64_t changed = 0;
    for (const TslDisplayMessage& message : packet.displays) {
        for (size_t slot = 0; slot < table.size(); ++slot) {
            if (message.index != slot && message.index != TslBroadcastIndex) {
                continue;
            }
            SlotTally& tally = table[slot];
            tally.seen = true;
            tally.left = message.left;
            tally.text = message.text;
            tally.right = message.right;
            tally.brightness = message.brightness;
            if (!message.label.empty()) {
                tally.label = message.label;
            }
            changed |= uint64_t{1} << slot;
        }
    }
    return changed;
}

std::string formatTslSummary(uint64_t packets, uint64_t malformed, uint64_t dropped, std::optional<uint64_t> refused) {
    std::string line = "TSL packets=" + std::to_string(packets) + " malformed=" + std::to_string(malformed) +
                       " dropped=" + std::to_string(dropped);
    if (refused) {
        line += " refused=" + std::to_string(*refused);
    }
    return line;
}

std::unique_ptr<TslReceiver> TslReceiver::open(const ListenAddress& address, std::string& error,
                                               const std::vector<std::string>& senders, int receiveBufferBytes) {
    std::vector<Sender> allowed;
    for (const std::string& text : senders) {
        Sender sender;
        if (::inet_pton(AF_INET, text.c_str(), sender.address.data()) == 1) {
            sender.family = AF_INET;
        } else if (::inet_pton(AF_INET6, text.c_str(), sender.address.data()) == 1) {
            sender.family = AF_INET6;
        } else {
            error = "not a numeric address: " + text;
            return nullptr;
        }
        allowed.push_back(sender);
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        ::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
               ::inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        family = AF_INET6;
        length = sizeof(sockaddr_in6);
    } else {
        error = "not a numeric address: " + address.host;
        return nullptr;
    }
    const std::string where = "cannot listen on " + (family == AF_INET6 ? "[" + address.host + "]" : address.host) +
                              ":" + std::to_string(address.port) + ": ";
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = where + "socket: " + std::strerror(errno);
        return nullptr;
    }
    // A burst of a whole switcher's displays at once must fit; the system caps what it grants at its
    // own maximum, which only a privileged process could pass (SO_RCVBUFFORCE, tried too).
    const int wanted = receiveBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    int granted = 0;
    socklen_t grantedLength = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLength);
    if (granted < wanted) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted);
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLength);
    }
    // Each datagram then carries the socket's running count of datagrams the kernel dropped.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        error = where + "bind: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    uint16_t port = address.port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    return std::unique_ptr<TslReceiver>(new TslReceiver(fd, port, std::move(allowed), granted));
}

uint64_t TslReceiver::droppedPackets() const {
    // A datagram tells the drops before it was queued; the socket's own record also knows those
    // since the last one that arrived.
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_MEMINFO, memory, &length) == 0 && length > SK_MEMINFO_DROPS * sizeof(uint32_t)) {
        return std::max<uint64_t>(m_dropped, memory[SK_MEMINFO_DROPS]);
    }
    return m_dropped;
}

bool TslReceiver::accepted(const sockaddr_storage& from) const {
    if (m_senders.empty()) {
        return true;
    }
    int family = from.ss_family;
    const uint8_t* address = nullptr;
    size_t size = 0;
    if (family == AF_INET) {
        address = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&from)->sin_addr);
        size = 4;
    } else if (family == AF_INET6) {
        address = reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr.s6_addr;
        size = 16;
        // An IPv4 sender on a dual-stack socket arrives as ::ffff:a.b.c.d.
        static constexpr uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(address, Mapped, sizeof Mapped) == 0) {
            family = AF_INET;
            address += sizeof Mapped;
            size = 4;
        }
    } else {
        return false;
    }
    for (const Sender& sender : m_senders) {
        if (sender.family == family && std::memcmp(sender.address.data(), address, size) == 0) {
            return true;
        }
    }
    return false;
}

TslReceiver::~TslReceiver() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

uint64_t TslReceiver::poll(TallyTable& table, uint16_t screen, std::chrono::microseconds budget) {
    // Bounded by time, not by count: a flood is read as fast as it comes for as long as a frame can
    // spare, so the real label changes in it are not left in a queue that overflows.
    constexpr size_t PacketsBetweenClockReads = 32;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    uint64_t changed = 0;
    alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint32_t))> control{};
    for (size_t n = 1;; ++n) {
        if (n % PacketsBetweenClockReads == 0 && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        sockaddr_storage from{};
        iovec data{m_buffer.data(), m_buffer.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // MSG_TRUNC reports the datagram's real size, so an oversized one is told from a full one.
        const ssize_t got = ::recvmsg(m_fd, &message, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // EAGAIN: nothing more this frame; anything else is retried next frame
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t drops = 0;
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                m_dropped = std::max<uint64_t>(m_dropped, drops);
            }
        }
        if (!accepted(from)) {
            ++m_refused;
            continue;
        }
        ++m_packets;
        const size_t size = static_cast<size_t>(got);
        std::optional<TslPacket> packet =
            size <= TslMaxPacketBytes ? parseTslPacket(std::span(m_buffer.data(), size)) : std::nullopt;
        if (!packet) {
            ++m_malformed;
            continue;
        }
        changed |= applyTslPacket(table, *packet, screen);
    }
    return changed;
}
