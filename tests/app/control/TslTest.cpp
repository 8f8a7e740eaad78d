// TSL UMD v5.0: the packet reader on valid, truncated, lying and hostile packets, the per-slot tally
// table, and the receiver fed by a real UDP sender on the loopback address.
#include "app/control/Tsl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first, as the packets under test carry their 16-bit fields: 0x1234 goes out
// as 34 12.
void put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// One display record of a packet before encoding. The text is raw bytes rather than a string, so a
// test can hand over UTF-16, NUL padding or an odd byte count that no string helper would produce.
struct Display {
    uint16_t index;
    uint16_t control;
    Bytes text;
};

// Copies the bytes unchanged and checks nothing, so a literal holding UTF-8 sequences or control
// characters passes through as written.
Bytes ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Emits code units, not characters: a character outside the basic plane becomes its two
// surrogates, four bytes in all, and a lone surrogate goes out as it is. No byte order mark is
// added.
Bytes utf16(const std::u16string& text) {
    Bytes out;
    for (char16_t unit : text) {
        put16(out, static_cast<uint16_t>(unit));
    }
    return out;
}

// Packs two bits per field: right lamp in bits 0-1, text in 2-3, left in 4-5, brightness in 6-7.
// The default brightness 3 alone gives 0xC0. Nothing is masked, so a brightness above 3 would
// spill into bit 8 and beyond. A test that passes a plain 0 as control therefore asks for lamps
// off and brightness 0.
uint16_t control(TallyColor right, TallyColor text, TallyColor left, uint16_t brightness = 3) {
    return static_cast<uint16_t>(static_cast<uint16_t>(right) | static_cast<uint16_t>(text) << 2 |
                                 static_cast<uint16_t>(left) << 4 | brightness << 6);
}

// A well-formed packet; the byte count is computed unless one is forced.
Bytes packet(uint16_t screen, const std::vector<Display>& displays, uint8_t flags = 0, int forcedPbc = -1,
             uint8_t version = 0) {
    // The body is built first because the byte count in front covers what follows it and not its
    // own two bytes. One display with the text CAM gives 4 header bytes, 6 display bytes and 3
    // text bytes: a count of 13 in a packet of 15.
    Bytes body;
    body.push_back(version);
    body.push_back(flags);
    put16(body, screen);
    for (const Display& d : displays) {
        put16(body, d.index);
        put16(body, d.control);
        // The length counts bytes, not characters, so UTF-16 text is entered at twice its number
        // of code units.
        put16(body, static_cast<uint16_t>(d.text.size()));
        body.insert(body.end(), d.text.begin(), d.text.end());
    }
    Bytes out;
    // A negative forced count means "use the true one", which leaves 0 to 0xFFFF free for a test
    // that wants the count to lie.
    put16(out, forcedPbc >= 0 ? static_cast<uint16_t>(forcedPbc) : static_cast<uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

constexpr TallyColor Off = TallyColor::Off;
constexpr TallyColor Red = TallyColor::Red;
constexpr TallyColor Green = TallyColor::Green;
constexpr TallyColor Amber = TallyColor::Amber;

// The first packet checks each decoded field with a different lamp colour per position, so swapped
// bit pairs would show. The table after it compares labels only.
TEST(TslParser, ValidPackets) {
    const Bytes one = packet(0, {{2, control(Red, Green, Amber, 2), ascii("CAM 3")}});
    std::optional<TslPacket> parsed = parseTslPacket(one);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->screen, 0);
    ASSERT_EQ(parsed->displays.size(), 1u);
    const TslDisplayMessage& m = parsed->displays[0];
    EXPECT_EQ(m.index, 2);
    EXPECT_EQ(m.right, Red);
    EXPECT_EQ(m.text, Green);
    EXPECT_EQ(m.left, Amber);
    EXPECT_EQ(m.brightness, 2);
    EXPECT_EQ(m.label, "CAM 3");

    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> labels;
    };
    // Flag 0x01 selects UTF-16 text and 0x02 marks a screen control packet, which parses but
    // yields no displays. With control bit 0x8000 set a display is skipped by its length, so the
    // one behind it is still found. Two literals need care: the lone surrogate is split so that
    // the hex escape does not swallow the b, and the padded PGM is given its length because a
    // plain literal would end at the first NUL.
    const std::vector<Case> cases = {
        {"several displays", packet(7, {{0, 0, ascii("A")}, {1, 0, ascii("")}, {15, 0, ascii("P")}}), {"A", "", "P"}},
        {"UTF-16LE", packet(0, {{0, 0, utf16(u"Caf\u00e9 \u2014 \U0001F3A5")}}, 0x01),
         {"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5"}},
        {"UTF-16 lone surrogate", packet(0, {{0, 0, utf16(u"a\xd800" u"b")}}, 0x01), {"a?b"}},
        {"UTF-8 bytes pass", packet(0, {{0, 0, ascii("Caf\xc3\xa9")}}), {"Caf\xc3\xa9"}},
        {"controls shown as ?", packet(0, {{0, 0, ascii("a\nb\x1b[1m\x7f")}}), {"a?b?[1m?"}},
        {"UTF-16 controls", packet(0, {{0, 0, utf16(u"x\ny\u009b")}}, 0x01), {"x?y?"}},
        {"NUL padding dropped", packet(0, {{0, 0, Bytes{'P', 'G', 'M', 0, 0, 0}}}), {"PGM"}},
        {"UTF-16 NUL padding dropped", packet(0, {{0, 0, utf16(std::u16string(u"PGM\0\0", 5))}}, 0x01), {"PGM"}},
        {"control data skipped", packet(0, {{0, 0x8000, Bytes{1, 2, 3}}, {1, 0, ascii("B")}}), {"B"}},
        {"screen control packet", packet(0, {{0, 0, ascii("ignored")}}, 0x02), {}},
        {"no displays", packet(0, {}), {}},
    };
    for (const Case& c : cases) {
        parsed = parseTslPacket(c.bytes);
        // Fatal on purpose: the loop below dereferences the result.
        ASSERT_TRUE(parsed) << c.name;
        std::vector<std::string> labels;
        for (const TslDisplayMessage& d : parsed->displays) {
            labels.push_back(d.label);
        }
        EXPECT_EQ(labels, c.labels) << c.name;
    }
}

TEST(TslParser, MalformedPacketsAreRejected) {
    const Bytes good = packet(0, {{0, 0, ascii("CAM 1")}, {1, 0, ascii("CAM 2")}});
    // Shows that the uncut packet parses, so the refusals of its shortened copies below come from
    // the cutting and not from a fault in the packet itself.
    ASSERT_TRUE(parseTslPacket(good));

    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Each entry breaks one rule where it can. The count of 4 stands before a body of 13 bytes,
    // the forced version 1 sits in an otherwise correct packet, and the three-byte UTF-16 text has
    // a correct length that is no whole number of code units. The header cut leaves 5 of the 6
    // bytes that come before the first display.
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x04}},
        {"header cut", Bytes(good.begin(), good.begin() + 5)},
        {"byte count larger than the packet", packet(0, {{0, 0, ascii("CAM")}}, 0, 200)},
        {"byte count smaller than the packet", packet(0, {{0, 0, ascii("CAM")}}, 0, 4)},
        {"truncated in the second display", Bytes(good.begin(), good.end() - 3)},
        {"wrong version", packet(0, {{0, 0, ascii("CAM")}}, 0, -1, 1)},
        {"odd UTF-16 length", packet(0, {{0, 0, Bytes{'a', 0, 'b'}}}, 0x01)},
        {"oversized", Bytes(TslMaxPacketBytes + 1, 0)},
        {"huge byte count", packet(0, {}, 0, 0xFFFF)},
        {"garbage", ascii("hello, this is not a tally packet at all")},
    };
    // A display whose text length runs past the end, with the byte count made to agree.
    Bytes lying = packet(0, {{0, 0, ascii("CAM")}});
    // Offset 10 follows from the layout: 2 bytes of count, version, flags, 2 of screen, 2 of index
    // and 2 of control. This is the low byte; the high byte at 11 is already 0.
    lying[10] = 0xF0; // LENGTH of the first display: 0x00F0 bytes, 3 present
    cases.push_back({"display length past the end", lying});
    // A partial display header after a complete display.
    Bytes trailing = packet(0, {{0, 0, ascii("CAM")}});
    trailing.insert(trailing.end(), {1, 0, 0});
    // The packet grew from 15 to 18 bytes, so the count becomes 16 and the three stray bytes are
    // left as the reason for refusal. Writing the low byte alone is enough while the count stays
    // below 256.
    trailing[0] = static_cast<uint8_t>(trailing.size() - 2);
    cases.push_back({"partial display header", trailing});

    for (const Case& c : cases) {
        EXPECT_FALSE(parseTslPacket(c.bytes)) << c.name;
    }
    // Every possible cut of a good packet is refused, never read past.
    for (size_t size = 0; size < good.size(); ++size) {
        EXPECT_FALSE(parseTslPacket(std::span(good.data(), size))) << "cut at " << size;
    }
}

TEST(TslTallyTable, MessagesAddressTheirSlotOnTheirScreen) {
    // One table lives through the whole test and the steps build on each other, so moving a step
    // changes what the later ones expect.
    TallyTable table;
    // Parses and applies in one go and returns the mask of slots touched, bit n for slot n. The
    // screen argument is the one the receiver listens as, not the one in the packet. A packet that
    // fails to parse is reported and gives 0.
    const auto apply = [&](const Bytes& bytes, uint16_t screen) {
        std::optional<TslPacket> parsed = parseTslPacket(bytes);
        EXPECT_TRUE(parsed);
        return parsed ? applyTslPacket(table, *parsed, screen) : 0u;
    };
    // Displays 0 and 3 set bits 0 and 3, hence 0b1001; slot 1 is looked at afterwards to see that
    // it kept its defaults.
    EXPECT_EQ(apply(packet(0, {{0, control(Red, Off, Off), ascii("CAM 1")}, {3, control(Off, Green, Amber), ascii("VT")}}), 0),
              0b1001u);
    EXPECT_TRUE(table[0].seen);
    EXPECT_EQ(table[0].label, "CAM 1");
    EXPECT_EQ(table[0].right, Red);
    EXPECT_EQ(table[3].label, "VT");
    EXPECT_EQ(table[3].text, Green);
    EXPECT_EQ(table[3].left, Amber);
    EXPECT_FALSE(table[1].seen);
    EXPECT_EQ(table[1].brightness, 3) << "full until a message says otherwise";

    // Each message sets its display's brightness, which holds until the next one.
    EXPECT_EQ(apply(packet(0, {{3, control(Off, Green, Amber, 1), ascii("")}}), 0), 0b1000u);
    EXPECT_EQ(table[3].brightness, 1);
    EXPECT_EQ(table[0].brightness, 3);

    // Another screen is not ours; screen 0xFFFF speaks to all of them.
    EXPECT_EQ(apply(packet(1, {{0, control(Green, Off, Off), ascii("X")}}), 0), 0u);
    EXPECT_EQ(table[0].label, "CAM 1");
    // The receiver listens as screen 5 here, so neither the packet's number nor a default of 0 can
    // match by chance.
    EXPECT_EQ(apply(packet(0xFFFF, {{1, 0, ascii("B")}}), 5), 0b10u);
    EXPECT_EQ(table[1].label, "B");

    // An empty text changes the lamps only; an index beyond the slots is ignored; 0xFFFF is every slot.
    EXPECT_EQ(apply(packet(0, {{0, control(Off, Off, Off), ascii("")}, {MaxFeedCount, 0, ascii("nobody")}}), 0), 0b1u);
    EXPECT_EQ(table[0].label, "CAM 1");
    EXPECT_EQ(table[0].right, Off);
    EXPECT_EQ(apply(packet(0, {{0xFFFF, control(Off, Off, Red), ascii("")}}), 0), ~uint64_t{0}) << "the last of 64 slots too";
    for (const SlotTally& slot : table) {
        EXPECT_EQ(slot.left, Red);
    }
}

TEST(TslTallyTable, LampColours) {
    // Zero has no alpha either, so a lamp that is off draws nothing.
    EXPECT_EQ(tallyColor(Off), 0u);
    for (TallyColor c : {Red, Green, Amber}) {
        EXPECT_EQ(tallyColor(c) >> 24, 0xFFu) << "opaque";
    }
    EXPECT_EQ(tallyColor(Red) & 0xFF, 240u) << "red channel lowest";
}

// The four brightness levels: dark (not drawn), 1/7, 1/2 and full, every channel scaled, always opaque.
TEST(TslTallyTable, BrightnessDimsEveryLampColour) {
    // The expected values show that channels are cut down, not rounded. Red at full is F0 with 20
    // in the other two; at level 1 that is 240 / 7 = 34 (0x22) and 32 / 7 = 4.57, kept as 4. Alpha
    // stays FF until level 0, where the whole value becomes 0.
    struct Case {
        TallyColor color;
        uint8_t brightness;
        uint32_t expected; // ImGui packing: A B G R
    };
    const std::vector<Case> cases = {
        {Red, 3, 0xFF2020F0u},   {Red, 2, 0xFF101078u},   {Red, 1, 0xFF040422u},   {Red, 0, 0u},
        {Green, 2, 0xFF106810u}, {Green, 1, 0xFF041D04u}, {Amber, 2, 0xFF00587Fu}, {Amber, 1, 0xFF001924u},
        {Off, 3, 0u},            {Off, 1, 0u},
    };
    for (const Case& c : cases) {
        // Both values are cast to int because a uint8_t would be printed as a character.
        EXPECT_EQ(tallyColor(c.color, c.brightness), c.expected)
            << "colour " << int(c.color) << " brightness " << int(c.brightness);
    }
}

// Owns one UDP socket aimed at a port on the loopback address and closes it when it goes out of
// scope.
class UdpSender {
public:
    explicit UdpSender(uint16_t port, const char* from = nullptr) : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (from != nullptr) {
            // The zeroed source keeps port 0, so the kernel picks a free one; only the address
            // matters, as that is what the sender list is matched against.
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &source.sin_addr);
            EXPECT_EQ(::bind(m_fd, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
        }
    }
    ~UdpSender() { ::close(m_fd); }
    // Returns void because a fatal assertion needs it. A failed send ends this method, not the
    // test that called it.
    void send(const Bytes& bytes) {
        ASSERT_EQ(::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    int m_fd;
    sockaddr_in m_to{};
};

// Polls as the frame loop would until the condition holds or five seconds pass.
template <typename Condition>
bool pollUntil(TslReceiver& receiver, TallyTable& table, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the first poll, so one that already holds returns without
    // reading anything. The slots reported by each poll are dropped; callers look at the table or
    // the counters.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        receiver.poll(table, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TslReceiver, LoopbackPacketsChangeLabelsAndGarbageIsCounted) {
    std::string error;
    // Port 0 asks the kernel for a free port, which keeps parallel test runs apart; the sender
    // then has to take the real number from port().
    std::unique_ptr<TslReceiver> receiver = TslReceiver::open({"127.0.0.1", 0}, error);
    ASSERT_TRUE(receiver) << error;
    ASSERT_NE(receiver->port(), 0);
    TallyTable table;

    // Nothing sent: a poll returns at once with nothing.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver->poll(table, 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    UdpSender sender(receiver->port());
    sender.send(ascii("garbage"));
    sender.send(Bytes(4000, 0x55)); // larger than any packet may be
    sender.send(packet(0, {{0, 0, ascii("CAM")}}, 0, 200));
    // The good packet goes last. Datagrams on the loopback arrive in order, so once its label
    // shows, the three bad ones before it have been counted too.
    sender.send(packet(0, {{1, control(Off, Red, Off), ascii("STUDIO B")}}));
    ASSERT_TRUE(pollUntil(*receiver, table, [&] { return table[1].label == "STUDIO B"; }));
    EXPECT_EQ(table[1].text, Red);
    EXPECT_EQ(receiver->malformedPackets(), 3u);
    // Malformed packets count as received as well: three bad and one good make 4.
    EXPECT_EQ(receiver->packetsReceived(), 4u);

    // A burst is drained as it comes, and the latest state wins.
    for (int i = 0; i < 100; ++i) {
        sender.send(packet(0, {{2, 0, ascii("N" + std::to_string(i))}}));
    }
    ASSERT_TRUE(pollUntil(*receiver, table, [&] { return table[2].label == "N99"; }));
    // The counters run on from the first part: 4 plus the burst of 100.
    EXPECT_EQ(receiver->packetsReceived(), 104u);
}

// A burst of a thousand packets with the loop not reading: one poll drains what the kernel queued,
// however many, and every packet is either read or counted as dropped by the kernel.
TEST(TslReceiver, ABurstIsDrainedInOnePollAndKernelDropsAreCounted) {
    std::string error;
    std::unique_ptr<TslReceiver> receiver = TslReceiver::open({"127.0.0.1", 0}, error);
    ASSERT_TRUE(receiver) << error;
    EXPECT_GT(receiver->receiveBufferBytes(), 212992) << "more than the usual default";
    UdpSender sender(receiver->port());
    constexpr int Burst = 1000;
    for (int i = 0; i < Burst; ++i) {
        sender.send(packet(0, {{static_cast<uint16_t>(i % 16), 0, ascii("L" + std::to_string(i))}}));
    }
    TallyTable table;
    receiver->poll(table, 0, std::chrono::seconds(10));
    // Whether the kernel drops anything depends on the machine, so the test checks the sum, which
    // holds either way.
    EXPECT_EQ(receiver->packetsReceived() + receiver->droppedPackets(), static_cast<uint64_t>(Burst));
    // After a drop the last label of a slot cannot be known, so labels are compared only when
    // nothing was lost.
    if (receiver->droppedPackets() == 0) {
        for (int slot = 0; slot < 16; ++slot) {
            // Finds the last packet number below 1000 that went to this slot. Slot 7: (999 - 7) /
            // 16 * 16 + 7 = 999. Slot 8: 991 / 16 is 61, so 976 + 8 = 984.
            EXPECT_EQ(table[slot].label, "L" + std::to_string((Burst - 1 - slot) / 16 * 16 + slot));
        }
    }

    // The kernel's count is read as it stands: a receive queue overflowed on purpose shows in it.
    std::unique_ptr<TslReceiver> small = TslReceiver::open({"127.0.0.1", 0}, error, {}, 2048);
    ASSERT_TRUE(small) << error;
    UdpSender flood(small->port());
    for (int i = 0; i < Burst; ++i) {
        flood.send(packet(0, {{0, 0, ascii("F")}}));
    }
    flood.send(packet(0, {{0, 0, ascii("LAST")}}));
    TallyTable floodTable;
    // Waits for any packet at all, since the one marked LAST may be among those dropped.
    ASSERT_TRUE(pollUntil(*small, floodTable, [&] { return small->packetsReceived() > 0; }));
    small->poll(floodTable, 0, std::chrono::seconds(10));
    EXPECT_GT(small->droppedPackets(), 0u);
    EXPECT_EQ(small->packetsReceived() + small->droppedPackets(), static_cast<uint64_t>(Burst + 1));
}

// With a list of senders only theirs are read; another host's packets are refused and counted.
TEST(TslReceiver, OnlyTheNamedSendersAreHeard) {
    std::string error;
    // The list may mix address families: the IPv6 entry does no harm to a receiver bound to an
    // IPv4 address.
    std::unique_ptr<TslReceiver> receiver = TslReceiver::open({"127.0.0.1", 0}, error, {"127.0.0.2", "::1"});
    ASSERT_TRUE(receiver) << error;
    UdpSender stranger(receiver->port()); // from 127.0.0.1
    UdpSender switcher(receiver->port(), "127.0.0.2");
    // The unlisted sender goes first, so when REAL appears its packet has already been dealt with
    // and the checks on slot 0 mean something.
    stranger.send(packet(0, {{0, control(Red, Red, Red), ascii("FAKE")}}));
    switcher.send(packet(0, {{1, 0, ascii("REAL")}}));
    TallyTable table;
    ASSERT_TRUE(pollUntil(*receiver, table, [&] { return table[1].label == "REAL"; }));
    EXPECT_EQ(table[0].label, "");
    EXPECT_FALSE(table[0].seen);
    EXPECT_EQ(receiver->refusedPackets(), 1u);
    // A refused packet is left out of the received count, unlike a malformed one.
    EXPECT_EQ(receiver->packetsReceived(), 1u);
    // A host name is turned down rather than looked up, and the receiver does not open at all.
    EXPECT_FALSE(TslReceiver::open({"127.0.0.1", 0}, error, {"switcher"}));
    EXPECT_EQ(error, "not a numeric address: switcher");
    // Without a refusal count the summary leaves that field out; with one it is appended at the
    // end.
    EXPECT_EQ(formatTslSummary(6, 5, 0, std::nullopt), "TSL packets=6 malformed=5 dropped=0");
    EXPECT_EQ(formatTslSummary(1, 0, 7, 1), "TSL packets=1 malformed=0 dropped=7 refused=1");
}

TEST(TslReceiver, AnAddressThatCannotBeBoundIsAnError) {
    std::string error;
    std::unique_ptr<TslReceiver> first = TslReceiver::open({"127.0.0.1", 0}, error);
    ASSERT_TRUE(first) << error;
    // The first receiver must still be alive here, as it is what holds the port.
    EXPECT_FALSE(TslReceiver::open({"127.0.0.1", first->port()}, error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(first->port()) + ": bind: Address already in use");
    EXPECT_FALSE(TslReceiver::open({"not-an-address", 5727}, error));
}

} // namespace
