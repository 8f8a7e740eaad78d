// Tsl: tally and under-monitor labels from a production switcher over TSL UMD v5.0 on UDP.
//
// parseTslPacket turns one datagram into display messages (pure, every length checked against the
// packet); applyTslPacket folds them into per-slot tally state (display index i drives slot i, the
// caption's "i + 1:"); TslReceiver owns a non-blocking UDP socket that the frame loop drains once per
// frame, everything that has arrived within a time budget, so a silent or flooding sender never holds
// up a frame and a burst is not left to overflow the kernel's queue. Its receive buffer is sized for
// bursts, and what the kernel still drops is counted (SO_RXQ_OVFL). The protocol has no
// authentication: with a list of senders only their datagrams are read, the rest are refused.
#pragma once

#include "app/wall/Tally.h"
#include "config/AppConfig.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr size_t TslMaxPacketBytes = 2048;   // the protocol's largest packet
inline constexpr uint16_t TslBroadcastIndex = 0xFFFF; // screen or display index meaning "all"

struct TslDisplayMessage {
    uint16_t index = 0;
    TallyColor right = TallyColor::Off;
    TallyColor text = TallyColor::Off;
    TallyColor left = TallyColor::Off;
    uint8_t brightness = 0; // 0-3
    std::string label;      // UTF-8, control characters and broken encodings shown as '?'
};

struct TslPacket {
    uint16_t screen = 0;
    std::vector<TslDisplayMessage> displays; // empty for screen control packets, which we do not use
};

// One datagram; no value when it is malformed (wrong version, or any length that disagrees with the
// bytes actually present).
std::optional<TslPacket> parseTslPacket(std::span<const uint8_t> bytes);

// Applies the messages meant for screen (or broadcast to every screen); returns the slots changed
// as a bit mask. Display indexes beyond the table are ignored; an empty text keeps the label.
uint64_t applyTslPacket(TallyTable& table, const TslPacket& packet, uint16_t screen);

// The exit line: "TSL packets=1000 malformed=0 dropped=0", and " refused=N" when senders are listed.
std::string formatTslSummary(uint64_t packets, uint64_t malformed, uint64_t dropped, std::optional<uint64_t> refused);

class TslReceiver {
public:
    static constexpr int ReceiveBufferBytes = 4 << 20; // asked for; the system may cap it (rmem_max)
    static constexpr std::chrono::microseconds DefaultBudget{2000};

    // Binds a UDP socket to the address, taking datagrams only from senders (numeric addresses) when
    // that is not empty; null with a message in error when that fails.
    static std::unique_ptr<TslReceiver> open(const ListenAddress& address, std::string& error,
                                             const std::vector<std::string>& senders = {},
                                             int receiveBufferBytes = ReceiveBufferBytes);
    ~TslReceiver();
    TslReceiver(const TslReceiver&) = delete;
    TslReceiver& operator=(const TslReceiver&) = delete;

    // Reads what has arrived until the socket is empty or budget has passed, without waiting; returns
    // the changed slots.
    uint64_t poll(TallyTable& table, uint16_t screen, std::chrono::microseconds budget = DefaultBudget);

    uint16_t port() const { return m_port; }                     // the bound port (useful with port 0)
    uint64_t packetsReceived() const { return m_packets; }       // every datagram read from a sender we take
    uint64_t malformedPackets() const { return m_malformed; }    // read and ignored
    uint64_t droppedPackets() const;                             // lost in the kernel: the socket's queue was full
    uint64_t refusedPackets() const { return m_refused; }        // from a sender not on the list
    int receiveBufferBytes() const { return m_receiveBuffer; }   // what the system granted

private:
    struct Sender {
        int family = 0;
        std::array<uint8_t, 16> address{}; // 4 bytes for IPv4
    };
    TslReceiver(int fd, uint16_t port, std::vector<Sender> senders, int receiveBuffer)
        : m_fd(fd), m_port(port), m_senders(std::move(senders)), m_receiveBuffer(receiveBuffer) {}
    bool accepted(const sockaddr_storage& from) const;

    int m_fd = -1;
    uint16_t m_port = 0;
    std::vector<Sender> m_senders; // empty: any
    int m_receiveBuffer = 0;
    uint64_t m_packets = 0;
    uint64_t m_malformed = 0;
    uint64_t m_dropped = 0;
    uint64_t m_refused = 0;
    std::array<uint8_t, TslMaxPacketBytes + 1> m_buffer{}; // one spare byte tells an oversized datagram
};
