// The fuzz input as a run of packets: after the target's own header bytes, each packet is a control
// byte, a 16-bit big-endian length and that many bytes (cut short at the input's end). Each packet is
// handed on in a copy of exactly its size, so reading past it is caught too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

template <typename Visit>
void forEachFuzzPacket(const uint8_t* data, size_t size, size_t pos, Visit visit)
{
    while (pos + 3 <= size) {
        const uint8_t control = data[pos];
        const size_t len = (size_t(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        const size_t take = len < size - pos ? len : size - pos;
        std::unique_ptr<uint8_t[]> packet(new uint8_t[take ? take : 1]);
        for (size_t i = 0; i < take; ++i) {
            packet[i] = data[pos + i];
        }
        pos += take;
        visit(control, packet.get(), take);
    }
}
