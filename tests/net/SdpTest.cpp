// The SDP reader on files as real senders write them, on broken ones (exact messages), the file
// loader's limits, and writeSdp read back.
#include "net/Sdp.h"

#include "../config/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Unwraps a result that should have parsed. An error is recorded as a failure and an empty session
// comes back, so callers assert the number of streams before they index. The reference points into
// r, so r has to be a named variable or be used up within the same statement. The empty session is
// static because it has to outlive the call.
const net::SdpSession& session(const net::SdpResult& r)
{
    static const net::SdpSession empty;
    if (const auto* e = std::get_if<net::SdpError>(&r)) {
        ADD_FAILURE() << e->message;
        return empty;
    }
    return std::get<net::SdpSession>(r);
}

// The counterpart of session() for files that should fail. A file that parsed gives "(parsed)",
// which matches no expected message, so a wrongly accepted file fails the comparison with a
// readable text.
std::string error(const net::SdpResult& r)
{
    const auto* e = std::get_if<net::SdpError>(&r);
    return e ? e->message : "(parsed)";
}

// A typical ST 2110-20 file from a plant, line numbers as in the comments of the bad cases.
const char* const kPlant = "v=0\r\n"                                                   // 1
                           "o=- 1443716955 1443716955 IN IP4 192.168.1.10\r\n"        // 2
                           "s=Camera 1\r\n"                                            // 3
                           "t=0 0\r\n"                                                 // 4
                           "m=video 50000 RTP/AVP 96\r\n"                              // 5
                           "c=IN IP4 239.100.9.10/32\r\n"                              // 6
                           "a=source-filter: incl IN IP4 239.100.9.10 192.168.1.10\r\n" // 7
                           "a=rtpmap:96 raw/90000\r\n"                                 // 8
                           "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=30000/1001; "
                           "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN; \r\n" // 9
                           "a=mediaclk:direct=0\r\n"
                           "a=ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:37\r\n";

TEST(SdpParse, PlantFileKeepsEveryField)
{
    // The name passed beside the text is only a label for messages; parseSdp works on the string
    // it is given.
    const net::SdpResult r = net::parseSdp(kPlant, "cam1.sdp");
    const net::SdpSession& s = session(r);
    ASSERT_EQ(s.streams.size(), 1u);
    EXPECT_EQ(s.origin.username, "-");
    EXPECT_EQ(s.origin.sessionId, "1443716955");
    EXPECT_EQ(s.origin.sessionVersion, "1443716955");
    EXPECT_EQ(s.origin.netType, "IN");
    EXPECT_EQ(s.origin.addrType, "IP4");
    EXPECT_EQ(s.origin.address, "192.168.1.10");
    EXPECT_EQ(s.name, "Camera 1");
    const net::SdpStream& v = s.streams[0];
    // A stream remembers the line of its m= line, counted from 1, which is also where errors about
    // a whole section are reported.
    EXPECT_EQ(v.lineNumber, 5u);
    EXPECT_EQ(v.port, 50000);
    EXPECT_EQ(v.payloadType, 96);
    EXPECT_EQ(v.connection.address, "239.100.9.10");
    EXPECT_TRUE(v.connection.multicast);
    // The TTL comes from the /32 after the address, and the address is kept without that suffix.
    EXPECT_EQ(v.connection.ttl, 32u);
    ASSERT_TRUE(v.sourceFilter.has_value());
    EXPECT_FALSE(v.sourceFilter->exclude);
    EXPECT_EQ(v.sourceFilter->destination, "239.100.9.10");
    EXPECT_EQ(v.sourceFilter->sources, std::vector<std::string>{"192.168.1.10"});
    EXPECT_EQ(v.sampling, "YCbCr-4:2:2");
    EXPECT_EQ(v.depth, 10u);
    EXPECT_EQ(v.width, 1920u);
    EXPECT_EQ(v.height, 1080u);
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments. The
    // rate stays an exact fraction, because 30000/1001 has no exact decimal form.
    EXPECT_EQ(v.frameRate, (net::SdpFrameRate{30000, 1001}));
    EXPECT_EQ(v.colorimetry, "BT709");
    // PM, TP and SSN are kept as the text in the file. The fmtp line ends in "; ", so an empty
    // last parameter must be accepted too.
    EXPECT_EQ(v.packingMode, "2110GPM");
    EXPECT_EQ(v.transmitPattern, "2110TPN");
    EXPECT_EQ(v.ssn, "ST2110-20:2017");
    EXPECT_FALSE(v.interlaced);
    EXPECT_TRUE(s.duplicatePaths.empty());
}

TEST(SdpParse, WhatRealSendersWrite)
{
    struct Case {
        const char* name;
        std::string text;
        uint32_t width, height, depth;
        // Empty when the file gives no rate, which the reader accepts; nothing is filled in by
        // default.
        std::optional<net::SdpFrameRate> rate;
        bool interlaced;
        std::string address;
    };
    const Case cases[] = {
        {"GStreamer: upper-case RAW, no rate, PM, SSN or TP, LF only",
         "v=0\no=- 1188340656180883 1 IN IP4 127.0.0.1\ns=Session streamed by GStreamer\nt=0 0\n"
         "m=video 5004 RTP/AVP 96\nc=IN IP4 127.0.0.1\na=rtpmap:96 RAW/90000\n"
         "a=fmtp:96 sampling=YCbCr-4:2:2;depth=10;width=64;height=8;colorimetry=BT709-2\n",
         64, 8, 10, std::nullopt, false, "127.0.0.1"},
        {"FFmpeg: interlace flag, 8 bit",
         "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\na=tool:libavformat\r\n"
         "m=video 6000 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\n"
         "a=fmtp:96 sampling=YCbCr-4:2:2; width=720; height=576; depth=8; colorimetry=BT601-5; interlace\r\n",
         720, 576, 8, std::nullopt, true, "10.0.0.2"},
        {"older: framerate=25, interlace=1",
         "v=0\no=ops 7 7 IN IP4 10.1.1.1\ns=old\nt=0 0\nm=video 5000 RTP/AVP 97\nc=IN IP4 232.1.1.1/64\n"
         "a=rtpmap:97 raw/90000\na=fmtp:97 sampling=YCbCr-4:2:2; width=1920; height=1080; depth=10; "
         "framerate=25; interlace=1\n",
         1920, 1080, 10, net::SdpFrameRate{25, 1}, true, "232.1.1.1"},
        {"framerate=29.97 is 30000/1001",
         "v=0\no=- 1 1 IN IP4 10.1.1.1\ns=x\nt=0 0\nm=video 5000 RTP/AVP 96\nc=IN IP4 10.1.1.2\n"
         "a=rtpmap:96 raw/90000\na=fmtp:96 sampling=YCbCr-4:2:2; width=1280; height=720; depth=10; "
         "framerate=29.97\n",
         1280, 720, 10, net::SdpFrameRate{30000, 1001}, false, "10.1.1.2"},
        {"a=framerate attribute, unknown attributes, an audio section first",
         "v=0\no=- 1 1 IN IP4 10.1.1.1\ns=x\nt=0 0\nm=audio 5002 RTP/AVP 97\nc=IN IP4 10.9.9.9\n"
         "a=rtpmap:97 L24/48000/2\nm=video 5000 RTP/AVP 96\nc=IN IP4 10.1.1.2\na=x-vendor:anything\n"
         "a=rtpmap:96 raw/90000\na=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; depth=10\n"
         "a=framerate:50\n",
         1920, 1080, 10, net::SdpFrameRate{50, 1}, false, "10.1.1.2"},
        {"IPv6 multicast",
         "v=0\no=- 1 1 IN IP6 fd00::1\ns=x\nt=0 0\nm=video 5000 RTP/AVP 96\nc=IN IP6 ff15::7\n"
         "a=rtpmap:96 raw/90000\na=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; depth=10; "
         "exactframerate=50\n",
         1920, 1080, 10, net::SdpFrameRate{50, 1}, false, "ff15::7"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to each failure in this pass. A failing ASSERT still ends the whole
        // test, so later cases are then not run.
        SCOPED_TRACE(c.name);
        const net::SdpResult r = net::parseSdp(c.text, "x.sdp");
        const net::SdpSession& s = session(r);
        ASSERT_EQ(s.streams.size(), 1u);
        const net::SdpStream& v = s.streams[0];
        EXPECT_EQ(v.width, c.width);
        EXPECT_EQ(v.height, c.height);
        EXPECT_EQ(v.depth, c.depth);
        EXPECT_EQ(v.frameRate, c.rate);
        EXPECT_EQ(v.interlaced, c.interlaced);
        EXPECT_EQ(v.connection.address, c.address);
    }
    // The temporary result lives until the end of the statement, so the stream is copied out here
    // instead of being held by reference.
    const net::SdpStream v6 = session(net::parseSdp(cases[5].text, "x")).streams[0];
    EXPECT_TRUE(v6.connection.ipv6);
    EXPECT_TRUE(v6.connection.multicast);
    // Colorimetry is kept as written, with the older "-5" ending, and is not mapped to a newer
    // name.
    EXPECT_EQ(session(net::parseSdp(cases[1].text, "x")).streams[0].colorimetry, "BT601-5");
}

TEST(SdpParse, DupGroupPairsTwoSections)
{
    const char* text = "v=0\r\no=- 5 5 IN IP4 10.0.0.1\r\ns=Dual\r\nt=0 0\r\n"
                       "a=group:DUP primary secondary\r\n"
                       "m=video 50000 RTP/AVP 96\r\nc=IN IP4 239.1.1.1/32\r\n"
                       "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.1\r\n"
                       "a=rtpmap:96 raw/90000\r\n"
                       "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=50; depth=10\r\n"
                       "a=mid:primary\r\n"
                       "m=video 50002 RTP/AVP 96\r\nc=IN IP4 239.2.1.1/32\r\n"
                       "a=source-filter: incl IN IP4 239.2.1.1 10.0.1.1 10.0.1.2\r\n"
                       "a=rtpmap:96 raw/90000\r\n"
                       "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=50; depth=10\r\n"
                       "a=mid:secondary\r\n";
    const net::SdpResult r = net::parseSdp(text, "dup.sdp");
    const net::SdpSession& s = session(r);
    ASSERT_EQ(s.streams.size(), 2u);
    // These are positions in streams, found by matching the names in a=group:DUP with each
    // section's a=mid.
    EXPECT_EQ(s.duplicatePaths, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(s.streams[0].mid, "primary");
    EXPECT_EQ(s.streams[1].port, 50002);
    EXPECT_EQ(s.streams[1].connection.address, "239.2.1.1");
    // One filter may list several sources, and their order is kept.
    EXPECT_EQ(s.streams[1].sourceFilter->sources, (std::vector<std::string>{"10.0.1.1", "10.0.1.2"}));
}

// The messages are compared in full, because they are what a user sees when a file is refused;
// changing a word in the reader means changing it here.
TEST(SdpParse, BadFilesNameFileLineAndField)
{
    // Each case replaces one line of kPlant (1-based) or, with line 0, is the whole text.
    struct Case {
        int line;
        const char* replacement;
        const char* message;
    };
    const Case cases[] = {
        {9, "a=fmtp:96 sampling=YCbCr-4:2:2; height=1080; depth=10", "cam1.sdp:9: fmtp lacks width"},
        {9, "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; depth=10", "cam1.sdp:9: fmtp lacks height"},
        {9, "a=fmtp:96 width=1920; height=1080; depth=10", "cam1.sdp:9: fmtp lacks sampling"},
        {9, "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080", "cam1.sdp:9: fmtp lacks depth"},
        {9, "a=fmtp:96 sampling=YCbCr-4:4:4; width=1920; height=1080; depth=10",
         "cam1.sdp:9: sampling YCbCr-4:4:4 is not supported (YCbCr-4:2:2 only)"},
        {9, "a=fmtp:96 sampling=RGB; width=1920; height=1080; depth=10",
         "cam1.sdp:9: sampling RGB is not supported (YCbCr-4:2:2 only)"},
        {9, "a=fmtp:96 sampling=YCbCr-4:2:0; width=1920; height=1080; depth=10",
         "cam1.sdp:9: sampling YCbCr-4:2:0 is not supported (YCbCr-4:2:2 only)"},
        {9, "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; depth=12",
         "cam1.sdp:9: depth 12 is not supported (10 or 8)"},
        {9, "a=fmtp:96 sampling=YCbCr-4:2:2; width=8193; height=1080; depth=10",
         "cam1.sdp:9: width 8193 is out of range (1..8192)"},
        {9, "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=0; depth=10",
         "cam1.sdp:9: height 0 is out of range (1..8192)"},
        {9, "a=fmtp:96 sampling=YCbCr-4:2:2; width=99999999999999999999; height=8; depth=10",
         "cam1.sdp:9: width 99999999999999999999 is out of range (1..8192)"},
        {9, "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; depth=10; exactframerate=0",
         "cam1.sdp:9: exactframerate 0 is not a frame rate"},
        {9, "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; depth=10; exactframerate=50/0",
         "cam1.sdp:9: exactframerate 50/0 is not a frame rate"},
        {9, "a=fmtp:97 sampling=YCbCr-4:2:2; width=1920; height=1080; depth=10",
         "cam1.sdp:5: m=video has no a=fmtp for payload type 96"},
        {8, "a=rtpmap:96 jxsv/90000", "cam1.sdp:8: rtpmap encoding jxsv is not raw"},
        {8, "a=rtpmap:96 raw/48000", "cam1.sdp:8: rtpmap clock rate 48000 is not 90000"},
        {8, "a=x-nothing", "cam1.sdp:5: m=video has no a=rtpmap raw/90000"},
        {6, "c=IN IP4 camera.example/32", "cam1.sdp:6: c= address camera.example is not an IPv4 address"},
        {6, "c=IN IP4 239.1.1.1/300", "cam1.sdp:6: c= TTL 300 is not 0..255"},
        {6, "c=IN IP6 ff15::1/3/3", "cam1.sdp:6: c= address ff15::1/3/3 has too many /fields"},
        {6, "c=IN ATM 1", "cam1.sdp:6: c= must be IN IP4 <address> or IN IP6 <address>"},
        {6, "a=x-none", "cam1.sdp:5: m=video has no c= line"},
        {7, "a=source-filter: incl IN IP4 239.100.9.10 not-an-address",
         "cam1.sdp:7: source-filter address not-an-address is not an IP address"},
        {7, "a=source-filter: incl IN IP4 239.100.9.10",
         "cam1.sdp:7: source-filter must be incl|excl IN IP4|IP6 <destination> <source>..."},
        {5, "m=video 0 RTP/AVP 96", "cam1.sdp:5: m=video port 0 is not 1..65535"},
        {5, "m=video 70000 RTP/AVP 96", "cam1.sdp:5: m=video port 70000 is not 1..65535"},
        {5, "m=video 5000 RTP/SAVP 96", "cam1.sdp:5: m=video transport RTP/SAVP is not RTP/AVP"},
        {5, "m=video 5000 RTP/AVP 200", "cam1.sdp:5: m=video payload type 200 is not 0..127"},
        {5, "m=audio 5000 RTP/AVP 96", "cam1.sdp:8: rtpmap encoding raw is not L24 or L16"},
        {2, "o=- 1 IN IP4 1.2.3.4", "cam1.sdp:2: o= needs 6 fields: username sess-id sess-version nettype "
                                    "addrtype address"},
        {2, "x", "cam1.sdp:2: expected <type>=<value>, not x"},
        {2, "s=no origin", "cam1.sdp: no o= line"},
        {1, "v=1", "cam1.sdp:1: the first line must be v=0"},
        {4, "\x1b[31mred", "cam1.sdp:4: expected <type>=<value>, not ?[31mred"},
        {0, "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=x\r\n", "cam1.sdp: no m=video or m=audio section"},
        {0, "", "cam1.sdp: empty file"},
        {0, "\r\n\n", "cam1.sdp: empty file"},
    };
    for (const Case& c : cases) {
        std::string text;
        if (c.line == 0) {
            text = c.replacement;
        } else {
            std::string plant = kPlant;
            size_t pos = 0;
            int n = 1;
            while (pos < plant.size()) {
                // Each line of kPlant ends in CR LF, so this search always finds an end; a base
                // text without the last line break would not work here.
                const size_t end = plant.find("\r\n", pos);
                // The ending is added to both choices, so the replacements in the table are
                // written without one. One line goes out for one line in, which keeps the numbers
                // in the messages equal to those beside kPlant.
                text += (n == c.line ? std::string(c.replacement) : plant.substr(pos, end - pos)) + "\r\n";
                pos = end + 2;
                ++n;
            }
        }
        // error() returns a std::string, so the comparison with the char pointer is by content.
        EXPECT_EQ(error(net::parseSdp(text, "cam1.sdp")), c.message) << c.replacement;
    }
}

TEST(SdpParse, DupGroupNamingNoSection)
{
    const std::string text = std::string(kPlant) + "a=mid:one\r\n";
    const std::string withGroup = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\na=group:DUP one two\r\n" +
                                  std::string(kPlant).substr(std::string(kPlant).find("t=0"));
    // No section has a mid yet, so the first name in the group is reported. Adding a=mid:one moves
    // the error on to the second name.
    EXPECT_EQ(error(net::parseSdp(withGroup, "d.sdp")), "d.sdp:4: group:DUP names mid one that no m=video has");
    EXPECT_EQ(error(net::parseSdp(withGroup + "a=mid:one\r\n", "d.sdp")),
              "d.sdp:4: group:DUP names mid two that no m=video has");
    // A mid without any group is valid and is simply kept.
    EXPECT_EQ(session(net::parseSdp(text, "d.sdp")).streams[0].mid, "one");
}

// An AES67 / ST 2110-30 description, line numbers as in the comments of the cases below.
const char* const kAudio = "v=0\r\n"                                          // 1
                           "o=- 77 1 IN IP4 192.168.1.20\r\n"                 // 2
                           "s=Mic pair\r\n"                                   // 3
                           "t=0 0\r\n"                                        // 4
                           "m=audio 5004 RTP/AVP 97\r\n"                      // 5
                           "c=IN IP4 239.69.1.1/32\r\n"                       // 6
                           "a=rtpmap:97 L24/48000/2\r\n"                      // 7
                           "a=fmtp:97 channel-order=SMPTE2110.(ST)\r\n"        // 8
                           "a=ptime:1\r\n"                                    // 9
                           "a=mediaclk:direct=0\r\n";                         // 10

std::string withLine(const char* base, int line, const std::string& replacement)
{
    std::string text, plant = base;
    size_t pos = 0;
    for (int n = 1; pos < plant.size(); ++n) {
        const size_t end = plant.find("\r\n", pos);
        text += (n == line ? replacement : plant.substr(pos, end - pos)) + "\r\n";
        pos = end + 2;
    }
    return text;
}

TEST(SdpAudio, TakesL24AndL16AtTheAes67PacketTimes)
{
    struct Case {
        int line;
        const char* replacement;
        uint32_t depth, channels, packetSamples;
    };
    // At 48 kHz a millisecond is 48 samples, so a ptime of 0.125 gives 6, 0.250 gives 12 and 4
    // gives 192, while framecount is already in samples. The encoding name decides the depth, 24
    // or 16 bits, in either case of the letter.
    const Case cases[] = {
        {0, "", 24, 2, 48},
        {9, "a=ptime:0.125", 24, 2, 6},
        {9, "a=ptime:0.250", 24, 2, 12},
        {9, "a=ptime:4", 24, 2, 192},
        {9, "a=framecount:6", 24, 2, 6},          // ST 2110-30's own count of samples
        {9, "a=x-no-ptime", 24, 2, 48},            // AES67's default of 1 ms
        {7, "a=rtpmap:97 L16/48000/8", 16, 8, 48},
        {7, "a=rtpmap:97 l24/48000", 24, 1, 48},   // no channel count: one
        {7, "a=rtpmap:97 L24/48000/16", 24, 16, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replacement);
        const net::SdpResult r = net::parseSdp(c.line ? withLine(kAudio, c.line, c.replacement) : kAudio, "mic.sdp");
        const net::SdpSession& s = session(r);
        // A file with audio alone is a valid session: streams holds only video and stays empty.
        EXPECT_TRUE(s.streams.empty());
        ASSERT_EQ(s.audioStreams.size(), 1u);
        const net::SdpAudioStream& a = s.audioStreams[0];
        EXPECT_EQ(a.depth, c.depth);
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(a.packetSamples, c.packetSamples);
        EXPECT_EQ(a.port, 5004);
        EXPECT_EQ(a.payloadType, 97);
        EXPECT_EQ(a.connection.address, "239.69.1.1");
        EXPECT_EQ(a.sampleRate, 48000u);
        // Filled when an audio section was set aside, so it must be empty for each case that is
        // taken.
        EXPECT_TRUE(s.audioRefusal.empty());
    }
    EXPECT_EQ(session(net::parseSdp(kAudio, "mic.sdp")).audioStreams[0].channelOrder, "SMPTE2110.(ST)");
}

TEST(SdpAudio, RefusalsNameFileLineAndField)
{
    struct Case {
        int line;
        const char* replacement;
        const char* message;
    };
    // A packet time must come to a whole number of samples from 1 to 480: 0.333 ms would be 15.984
    // samples, and 20 ms would be 960. Audio is the only section in these files, so refusing it
    // fails the whole parse.
    const Case cases[] = {
        {7, "a=rtpmap:97 L24/48000/17", "mic.sdp:7: rtpmap channels 17 is not 1..16"},
        {7, "a=rtpmap:97 L24/48000/0", "mic.sdp:7: rtpmap channels 0 is not 1..16"},
        {7, "a=rtpmap:97 L24/96000/2", "mic.sdp:7: rtpmap clock rate 96000 is not 48000"},
        {7, "a=rtpmap:97 L16/44100/2", "mic.sdp:7: rtpmap clock rate 44100 is not 48000"},
        {7, "a=rtpmap:97 AM824/48000/2", "mic.sdp:7: rtpmap encoding AM824 is not L24 or L16"},
        {7, "a=x-none", "mic.sdp:5: m=audio has no a=rtpmap L24/48000 or L16/48000"},
        {9, "a=ptime:0.333", "mic.sdp:9: ptime 0.333 is not a whole number of samples at 48 kHz (1/48 to 10 ms)"},
        {9, "a=ptime:20", "mic.sdp:9: ptime 20 is not a whole number of samples at 48 kHz (1/48 to 10 ms)"},
        {9, "a=ptime:0", "mic.sdp:9: ptime 0 is not a whole number of samples at 48 kHz (1/48 to 10 ms)"},
        {9, "a=framecount:0", "mic.sdp:9: framecount 0 is not 1..480"},
        {6, "c=IN IP4 mixer.example", "mic.sdp:6: c= address mixer.example is not an IPv4 address"},
        {6, "a=x-none", "mic.sdp:5: m=audio has no c= line"},
        {5, "m=audio 0 RTP/AVP 97", "mic.sdp:5: m=audio port 0 is not 1..65535"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error(net::parseSdp(withLine(kAudio, c.line, c.replacement), "mic.sdp")), c.message)
            << c.replacement;
    }
    // Beside a picture, an audio section we cannot take is set aside with its reason: the video
    // is still received.
    const std::string both = std::string(kPlant) + withLine(kAudio, 7, "a=rtpmap:97 L24/96000/2").substr(
                                                       std::string(kAudio).find("m=audio"));
    const net::SdpResult r = net::parseSdp(both, "cam1.sdp");
    const net::SdpSession& s = session(r);
    EXPECT_EQ(s.streams.size(), 1u);
    EXPECT_TRUE(s.audioStreams.empty());
    EXPECT_EQ(s.audioRefusal, "cam1.sdp:14: rtpmap clock rate 96000 is not 48000");
}

TEST(SdpAudio, VideoAndAudioWithDupGroupsForEach)
{
    net::SdpStreamDescription d;
    // The fields of a path are destination address, port, source address and TTL, in that order.
    d.primary = {"239.10.0.1", 20000, "10.0.0.5", 16};
    d.secondary = net::SdpPath{"239.10.1.1", 20000, "10.0.1.5", 16};
    // The audio has ports of its own but no addresses: each copy goes to the address of the video
    // path it belongs to.
    d.audio = net::SdpAudioDescription{.port = 20002, .secondaryPort = 20004, .payloadType = 98, .channels = 8,
                                       .depth = 24, .packetSamples = 6};
    const std::string text = net::writeSdp(d);
    const net::SdpResult r = net::parseSdp(text, "out.sdp");
    const net::SdpSession& s = session(r);
    // Two paths with picture and sound give four sections. Video and audio are stored in separate
    // lists, and each has its own pair of positions.
    ASSERT_EQ(s.streams.size(), 2u);
    ASSERT_EQ(s.audioStreams.size(), 2u);
    EXPECT_EQ(s.duplicatePaths, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(s.audioDuplicatePaths, (std::vector<size_t>{0, 1}));
    // Entry 1 is the copy on the second path, so it pairs port 20004 with the second path's
    // address and source.
    const net::SdpAudioStream& a = s.audioStreams[1];
    EXPECT_EQ(a.port, 20004);
    EXPECT_EQ(a.payloadType, 98);
    EXPECT_EQ(a.channels, 8u);
    EXPECT_EQ(a.packetSamples, 6u);
    EXPECT_EQ(a.connection.address, "239.10.1.1");
    EXPECT_EQ(a.sourceFilter->sources, std::vector<std::string>{"10.0.1.5"});
    // The description sets no channel order; the writer derives this one from the count of 8
    // channels.
    EXPECT_EQ(a.channelOrder, "SMPTE2110.(U08)");

    // One path, L16 at 1 ms.
    d.secondary.reset();
    // With the second path gone the second audio port is left empty too, and a single section of
    // each kind needs no group.
    d.audio = net::SdpAudioDescription{.port = 20002, .secondaryPort = std::nullopt, .payloadType = 97, .channels = 2, .depth = 16, .packetSamples = 48};
    const net::SdpResult one = net::parseSdp(net::writeSdp(d), "out.sdp");
    ASSERT_EQ(session(one).audioStreams.size(), 1u);
    EXPECT_EQ(session(one).audioStreams[0].depth, 16u);
    EXPECT_EQ(session(one).audioStreams[0].packetSamples, 48u);
    EXPECT_TRUE(session(one).audioDuplicatePaths.empty());

    // A DUP group of audio sections naming a missing one.
    const std::string broken = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\na=group:DUP a1 a2\r\n" +
                               std::string(kAudio).substr(std::string(kAudio).find("t=0")) + "a=mid:a1\r\n";
    // Only a1 has a section, so the message names a2. It says m=audio, where the same mistake in a
    // video file says m=video.
    EXPECT_EQ(error(net::parseSdp(broken, "d.sdp")), "d.sdp:4: group:DUP names mid a2 that no m=audio has");
}

TEST(SdpLoad, RefusesLargeAndUnreadableFiles)
{
    TempDir dir;
    const std::string good = dir.write("cam1.sdp", kPlant);
    EXPECT_EQ(session(net::loadSdpFile(good)).streams.size(), 1u);

    std::string big(kPlant);
    // Fills the file with line breaks to exactly the limit. The limit itself is still allowed, and
    // blank lines at the end do no harm to the parse; one byte more is refused.
    big.resize(net::kMaxSdpFileBytes, '\n');
    EXPECT_EQ(session(net::loadSdpFile(dir.write("edge.sdp", big))).streams.size(), 1u);
    big += "\n";
    const std::string large = dir.write("large.sdp", big);
    EXPECT_EQ(error(net::loadSdpFile(large)), large + ": larger than 65536 bytes");

    const std::string missing = (dir.path() / "missing.sdp").string();
    // The reason is the system's own error text, with the path in front.
    EXPECT_EQ(error(net::loadSdpFile(missing)), missing + ": No such file or directory");
    // A directory gets its own message and is not taken for an empty file.
    EXPECT_EQ(error(net::loadSdpFile(dir.path().string())), dir.path().string() + ": Is a directory");
}

TEST(SdpWrite, ReadsBackToTheSameStream)
{
    net::SdpStreamDescription d;
    // A line break in the name would end the s= line and turn the rest into an attribute of its
    // own. The writer puts a space in place of CR and of LF, which is why two spaces are expected
    // below.
    d.sessionName = "Gridlume test\r\na=injected";
    d.sessionId = 42;
    d.sessionVersion = 7;
    d.primary = {"239.10.0.1", 20000, "10.0.0.5", 16};
    d.width = 1280;
    d.height = 720;
    d.frameRate = {60000, 1001};
    d.colorimetry = "BT2020";

    const std::string text = net::writeSdp(d);
    const net::SdpResult r = net::parseSdp(text, "out.sdp");
    const net::SdpSession& s = session(r);
    ASSERT_EQ(s.streams.size(), 1u);
    EXPECT_EQ(s.name, "Gridlume test  a=injected");
    EXPECT_EQ(s.origin.sessionId, "42");
    EXPECT_EQ(s.origin.sessionVersion, "7");
    // The description has no origin address of its own; the writer uses the source address of the
    // primary path.
    EXPECT_EQ(s.origin.address, "10.0.0.5");
    const net::SdpStream& v = s.streams[0];
    EXPECT_EQ(v.port, 20000);
    // The payload type, and further down the depth, packing mode and transmit pattern, are not set
    // in this test, so these checks fix the defaults of the description and the writer.
    EXPECT_EQ(v.payloadType, 96);
    EXPECT_EQ(v.connection.address, "239.10.0.1");
    // The TTL is part of a multicast address only, as "/16" after it; compare the unicast path
    // below.
    EXPECT_EQ(v.connection.ttl, 16u);
    ASSERT_TRUE(v.sourceFilter.has_value());
    EXPECT_EQ(v.sourceFilter->sources, std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(v.width, 1280u);
    EXPECT_EQ(v.height, 720u);
    EXPECT_EQ(v.depth, 10u);
    EXPECT_EQ(v.frameRate, (net::SdpFrameRate{60000, 1001}));
    EXPECT_EQ(v.colorimetry, "BT2020");
    EXPECT_EQ(v.packingMode, "2110GPM");
    EXPECT_EQ(v.transmitPattern, "2110TPN");
    EXPECT_TRUE(s.duplicatePaths.empty());

    // Two paths, one of them unicast IPv6 with no TTL and no filter.
    d.secondary = net::SdpPath{"fd00::20", 20002, "fd00::5", 16};
    // The second path is given a TTL of 16 and a source all the same; the checks below make sure
    // that no source filter comes of it. The paths may also mix address families, with IPv4 for
    // one and IPv6 for the other.
    const net::SdpResult r2 = net::parseSdp(net::writeSdp(d), "out.sdp");
    const net::SdpSession& two = session(r2);
    ASSERT_EQ(two.streams.size(), 2u);
    EXPECT_EQ(two.duplicatePaths, (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(two.streams[1].connection.ipv6);
    EXPECT_FALSE(two.streams[1].connection.multicast);
    EXPECT_FALSE(two.streams[1].sourceFilter.has_value());
    EXPECT_EQ(two.streams[1].port, 20002);
}

} // namespace
