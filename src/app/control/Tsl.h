// Tsl: tally and under-monitor labels from a production switcher over TSL UMD v5.0 on UDP.
//
// parseTslPacket turns one datagram into display messages (pure, every length checked against the
// packet); applyTslPacket folds them into per-slot tally state (display index i drives slot i, the
// caption's "i + 1:"); TslReceiver owns a non-blocking UDP socket that the frame loop drains once per
// frame, so a silent or flooding sender never holds up a frame.
#pragma once

#include "app/wall/Tally.h"
#include "config/AppConfig.h"

#include <array>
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
uint32_t applyTslPacket(TallyTable& table, const TslPacket& packet, uint16_t screen);

class TslReceiver {
public:
    // Binds a UDP socket to the address; null with a message in error when that fails.
    static std::unique_ptr<TslReceiver> open(const ListenAddress& address, std::string& error);
    ~TslReceiver();
    TslReceiver(const TslReceiver&) = delete;
    TslReceiver& operator=(const TslReceiver&) = delete;

    // Reads what has arrived, at most maxPackets datagrams, without waiting; returns the changed slots.
    uint32_t poll(TallyTable& table, uint16_t screen, size_t maxPackets = 64);

    uint16_t port() const { return m_port; }                     // the bound port (useful with port 0)
    uint64_t packetsReceived() const { return m_packets; }       // every datagram read
    uint64_t malformedPackets() const { return m_malformed; }    // read and ignored

private:
    TslReceiver(int fd, uint16_t port) : m_fd(fd), m_port(port) {}

    int m_fd = -1;
    uint16_t m_port = 0;
    uint64_t m_packets = 0;
    uint64_t m_malformed = 0;
    std::array<uint8_t, TslMaxPacketBytes + 1> m_buffer{}; // one spare byte tells an oversized datagram
};
