// Fuzz target: parseTslPacket on arbitrary datagrams, and the tally table they are applied to. A
// packet is refused or yields labels free of control bytes, within the datagram's own size.
#include "app/control/Tsl.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_tsl: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::optional<TslPacket> packet = parseTslPacket(std::span(data, size));
    if (!packet) {
        return 0;
    }
    if (size > TslMaxPacketBytes) {
        fail("an oversized datagram was taken");
    }
    for (const TslDisplayMessage& message : packet->displays) {
        if (message.label.size() > size * 3) {
            fail("a label larger than its packet can hold");
        }
        for (const char c : message.label) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                fail("a control byte in a label");
            }
        }
    }
    TallyTable table;
    applyTslPacket(table, *packet, packet->screen);
    return 0;
}
