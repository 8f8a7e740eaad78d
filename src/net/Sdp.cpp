// Sdp: a line reader for RFC 4566 that keeps the session's origin and name and, per m=video
// section, the transport (c=, source-filter), the RTP map and the ST 2110-20 fmtp; per m=audio
// section the same transport, the L24/L16 map and the packet time. An audio section we cannot take
// is set aside with its reason rather than failing the file, so a video receiver still gets its
// picture from a description whose sound is in a format of its own (AM824, Opus, 96 kHz). Values echoed
// in errors are shortened and made printable: the file comes from outside.
#include "net/Sdp.h"

#include "feeds/PrintableText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <numeric>
#include <sstream>

namespace net {

namespace {

struct Failure {
    uint32_t line;
    std::string text;
};

std::string shown(std::string_view v)
{
    // The cut comes first, so a huge value costs no more than 48 bytes of copying, and the dots
    // tell the reader that there was more.
    constexpr size_t kMax = 48;
    std::string s(v.substr(0, kMax));
    if (v.size() > kMax) {
        s += "...";
    }
    return feeds::printableText(std::move(s));
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The "key=value" parameters of an fmtp line, separated by ';', trimmed; empty items are skipped.
// A parameter without '=' comes with an empty value and hasValue false.
template <typename Visit>
void forEachFmtpParameter(std::string_view params, Visit visit)
{
    size_t start = 0;
    // The <= lets a trailing ';' cause one more pass with an empty item, which is skipped. Without
    // a trailing ';' the last item sets start to size + 1, which ends the loop.
    while (start <= params.size()) {
        size_t end = params.find(';', start);
        if (end == std::string_view::npos) {
            end = params.size();
        }
        const std::string_view item = trim(params.substr(start, end - start));
        start = end + 1;
        if (item.empty()) {
            continue;
        }
        const size_t eq = item.find('=');
        const bool hasValue = eq != std::string_view::npos;
        visit(trim(item.substr(0, eq)), hasValue ? trim(item.substr(eq + 1)) : std::string_view(), hasValue);
    }
}

// Splits at runs of spaces and tabs, so no word is empty. The words are views into s and are valid
// only as long as its text is.
std::vector<std::string_view> words(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(s.substr(start, i - start));
        }
    }
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The whole view must be the number: "10x", " 10" and an empty view fail, and so does a value too
// large for T, such as 65536 for a port held in uint16_t. That is why callers check only the
// limits narrower than the type. After a failure out may still have been written ("10x" leaves
// 10), so its value must not be used then.
template <typename T>
bool parseNumber(std::string_view s, T& out)
{
    if (s.empty()) {
        return false;
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

bool isIpv4(std::string_view a, bool& multicast)
{
    in_addr addr{};
    // inet_pton needs a terminated string, which a view into the file's text does not give.
    const std::string text(a);
    if (a.size() > INET_ADDRSTRLEN || inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        return false;
    }
    multicast = (ntohl(addr.s_addr) >> 28) == 0xE;
    return true;
}

bool isIpv6(std::string_view a, bool& multicast)
{
    in6_addr addr{};
    const std::string text(a);
    if (a.size() > INET6_ADDRSTRLEN || inet_pton(AF_INET6, text.c_str(), &addr) != 1) {
        return false;
    }
    // IPv6 multicast is ff00::/8, so the first byte decides.
    multicast = addr.s6_addr[0] == 0xFF;
    return true;
}

// 50, 30000/1001, or a decimal; 23.98, 29.97, 59.94 and friends are the NTSC rates.
bool parseRate(std::string_view s, SdpFrameRate& out)
{
    const size_t slash = s.find('/');
    if (slash != std::string_view::npos) {
        uint32_t num = 0, den = 0;
        if (!parseNumber(s.substr(0, slash), num) || !parseNumber(s.substr(slash + 1), den) || num == 0 ||
            den == 0) {
            return false;
        }
        // A fraction is kept as written and not reduced: it is already exact.
        out = {num, den};
        return true;
    }
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos) {
        uint32_t num = 0;
        if (!parseNumber(s, num) || num == 0) {
            return false;
        }
        out = {num, 1};
        return true;
    }
    uint32_t whole = 0, frac = 0;
    const std::string_view fracText = s.substr(dot + 1);
    // ".5" is accepted with a whole part of 0, while "25." is refused for its empty fraction. At
    // most three decimals and a whole part up to 1000 keep num below about a million, so the
    // 32-bit arithmetic below cannot overflow.
    if ((dot > 0 && !parseNumber(s.substr(0, dot), whole)) || fracText.empty() || fracText.size() > 3 ||
        !parseNumber(fracText, frac) || whole > 1000) {
        return false;
    }
    uint32_t den = 1;
    for (size_t i = 0; i < fracText.size(); ++i) {
        den *= 10;
    }
    const uint32_t num = whole * den + frac;
    if (num == 0) {
        return false;
    }
    for (uint32_t ntsc : {24u, 30u, 48u, 60u, 120u}) {
        const double v = ntsc * 1000.0 / 1001.0;
        // The margin takes in rates rounded to two decimals and still keeps the integer rates
        // apart: 23.98 is 0.004 from 24000/1001 and becomes that, while 24.0 is 0.024 away and
        // falls through to 24/1.
        if (std::abs(double(num) / den - v) < 0.006) {
            out = {ntsc * 1000, 1001};
            return true;
        }
    }
    // Other decimals become an exact fraction: 12.5 is read as 125/10 and reduced to 25/2.
    const uint32_t g = std::gcd(num, den);
    out = {num / g, den / g};
    return true;
}

// c=IN IP4 addr[/ttl[/count]] or IN IP6 addr[/count]. Names are refused: nothing here resolves.
SdpConnection parseConnection(std::string_view value, uint32_t line)
{
    const auto w = words(value);
    if (w.size() != 3 || w[0] != "IN" || (w[1] != "IP4" && w[1] != "IP6")) {
        throw Failure{line, "c= must be IN IP4 <address> or IN IP6 <address>"};
    }
    SdpConnection c;
    c.lineNumber = line;
    c.ipv6 = w[1] == "IP6";
    // addr[/ttl][/count]
    const std::string_view addr = w[2].substr(0, w[2].find('/'));
    std::vector<std::string_view> parts;
    for (std::string_view rest = w[2]; rest.find('/') != std::string_view::npos;) {
        rest = rest.substr(rest.find('/') + 1);
        parts.push_back(rest.substr(0, rest.find('/')));
    }
    c.address = std::string(addr);
    const bool ok = c.ipv6 ? isIpv6(addr, c.multicast) : isIpv4(addr, c.multicast);
    if (!ok) {
        throw Failure{line, "c= address " + shown(addr) + " is not an " + (c.ipv6 ? "IPv6" : "IPv4") +
                                " address"};
    }
    const size_t maxParts = c.ipv6 ? 1 : 2;
    if (parts.size() > maxParts) {
        throw Failure{line, "c= address " + shown(w[2]) + " has too many /fields"};
    }
    // For IPv4 the first field is the TTL and the second the address count. IPv6 has no TTL, so
    // its single field is the count: "/3" means TTL 3 on an IPv4 address but three addresses on an
    // IPv6 one. Fields that are absent leave the defaults of SdpConnection.
    size_t next = 0;
    if (!c.ipv6 && next < parts.size()) {
        if (!parseNumber(parts[next], c.ttl) || c.ttl > 255) {
            throw Failure{line, "c= TTL " + shown(parts[next]) + " is not 0..255"};
        }
        ++next;
    }
    if (next < parts.size()) {
        if (!parseNumber(parts[next], c.count) || c.count == 0 || c.count > 256) {
            throw Failure{line, "c= address count " + shown(parts[next]) + " is not 1..256"};
        }
    }
    return c;
}

// a=source-filter: <incl|excl> IN <IP4|IP6|*> <dest> <src>...
SdpSourceFilter parseSourceFilter(std::string_view value, uint32_t line)
{
    const auto w = words(value);
    if (w.size() < 5 || (w[0] != "incl" && w[0] != "excl") || w[1] != "IN" ||
        (w[2] != "IP4" && w[2] != "IP6" && w[2] != "*")) {
        throw Failure{line, "source-filter must be incl|excl IN IP4|IP6 <destination> <source>..."};
    }
    SdpSourceFilter f;
    f.exclude = w[0] == "excl";
    f.ipv6 = w[2] == "IP6";
    f.destination = std::string(w[3]);
    bool multicast = false;
    // Word 3 is the destination and the words after it are the sources. The destination is checked
    // in the same way but not added to the sources, and it alone may be "*".
    for (size_t i = 3; i < w.size(); ++i) {
        if (i == 3 && w[i] == "*") {
            continue;
        }
        // Under the address type "*" each address may be of either family, and f.ipv6 stays false
        // whatever the addresses are.
        const bool ok = w[2] == "IP4"   ? isIpv4(w[i], multicast)
                        : w[2] == "IP6" ? isIpv6(w[i], multicast)
                                        : (isIpv4(w[i], multicast) || isIpv6(w[i], multicast));
        if (!ok) {
            throw Failure{line, "source-filter address " + shown(w[i]) + " is not an IP address"};
        }
        if (i > 3) {
            f.sources.emplace_back(w[i]);
        }
    }
    return f;
}

// m=<media> <port>[/<count>] RTP/AVP <pt>...: the port and the payload types.
void parseMediaLine(const std::vector<std::string_view>& w, uint32_t line, uint16_t& port,
                    std::vector<uint8_t>& payloadTypes)
{
    const std::string media = "m=" + std::string(w[0]);
    if (w.size() < 4) {
        throw Failure{line, media + " needs a port, RTP/AVP and a payload type"};
    }
    // Drops a port count, so "5004/2" is read as port 5004.
    const std::string_view portText = w[1].substr(0, w[1].find('/'));
    if (!parseNumber(portText, port) || port == 0) {
        throw Failure{line, media + " port " + shown(w[1]) + " is not 1..65535"};
    }
    if (w[2] != "RTP/AVP" && w[2] != "RTP/AVPF") {
        throw Failure{line, media + " transport " + shown(w[2]) + " is not RTP/AVP"};
    }
    for (size_t i = 3; i < w.size(); ++i) {
        uint8_t pt = 0;
        if (!parseNumber(w[i], pt) || pt > 127) {
            throw Failure{line, media + " payload type " + shown(w[i]) + " is not 0..127"};
        }
        payloadTypes.push_back(pt);
    }
}

// One m= section while it is read.
struct Section {
    // With neither flag set the section is of another medium, and parse skips its lines up to the
    // next m=.
    bool video = false;
    bool audio = false;
    std::optional<Failure> refused; // an audio section set aside: the rest of it is skipped
    SdpStream stream;
    SdpAudioStream audioStream;
    // Kept as text until finishAudio, because framecount takes precedence over ptime and the two
    // may come in either order.
    std::optional<std::pair<std::string, uint32_t>> ptime, framecount; // value and line
    // In the order of the m= line, which is the order of preference findMap follows.
    std::vector<uint8_t> payloadTypes;
    // This and the source filter, when present, replace the session's own for this section.
    std::optional<SdpConnection> connection;
    std::optional<SdpSourceFilter> sourceFilter;
    std::optional<SdpFrameRate> rateAttribute;
    // rtpmap per payload type: encoding, clock, line
    struct Map {
        std::string encoding;
        // 0 when the clock is missing or not a number. The finish functions then refuse it by its
        // value, should this payload type be the one chosen.
        uint32_t clock;
        uint32_t line;
        // The clock as the file spells it, for the error message, since clock no longer shows an
        // unreadable one.
        std::string text;
        std::string channels; // the third part of an audio map, may be empty
    };
    std::map<uint8_t, Map> maps;
    std::map<uint8_t, std::pair<std::string, uint32_t>> fmtps; // parameters and line
};

bool listsPayloadType(const Section& s, uint8_t pt)
{
    return std::find(s.payloadTypes.begin(), s.payloadTypes.end(), pt) != s.payloadTypes.end();
}

// Fills st from the parameters of the chosen payload type. Keys it does not know are ignored, and
// a repeated key overwrites the earlier value. Sampling, depth, width and height are required; the
// other parameters may be absent.
void applyFmtp(SdpStream& st, std::string_view params, uint32_t line)
{
    bool haveSampling = false, haveDepth = false, haveWidth = false, haveHeight = false;
    std::optional<SdpFrameRate> exact, older;
    forEachFmtpParameter(params, [&](std::string_view key, std::string_view value, bool) {
        auto dimension = [&](uint32_t& out, const char* name) {
            if (!parseNumber(value, out) || out == 0 || out > kMaxSdpDimension) {
                throw Failure{line, std::string(name) + " " + shown(value) + " is out of range (1..8192)"};
            }
        };
        // A bare "interlace" counts as set, as do "interlace=1" and "interlace=true"; another
        // value, such as 0, clears it.
        auto flag = [&]() { return value.empty() || value == "1" || equalsNoCase(value, "true"); };
        if (equalsNoCase(key, "sampling")) {
            if (!equalsNoCase(value, "YCbCr-4:2:2")) {
                throw Failure{line, "sampling " + shown(value) + " is not supported (YCbCr-4:2:2 only)"};
            }
            st.sampling = "YCbCr-4:2:2";
            haveSampling = true;
        } else if (equalsNoCase(key, "depth")) {
            if (value != "10" && value != "8") {
                throw Failure{line, "depth " + shown(value) + " is not supported (10 or 8)"};
            }
            st.depth = value == "10" ? 10 : 8;
            haveDepth = true;
        } else if (equalsNoCase(key, "width")) {
            dimension(st.width, "width");
            haveWidth = true;
        } else if (equalsNoCase(key, "height")) {
            dimension(st.height, "height");
            haveHeight = true;
        } else if (equalsNoCase(key, "exactframerate") || equalsNoCase(key, "framerate")) {
            SdpFrameRate r;
            if (!parseRate(value, r)) {
                throw Failure{line, std::string(key) + " " + shown(value) + " is not a frame rate"};
            }
            (equalsNoCase(key, "framerate") ? older : exact) = r;
        } else if (equalsNoCase(key, "colorimetry")) {
            st.colorimetry = shown(value);
        } else if (key == "PM") {
            st.packingMode = shown(value);
        } else if (key == "TP") {
            st.transmitPattern = shown(value);
        } else if (key == "SSN") {
            st.ssn = shown(value);
        } else if (equalsNoCase(key, "interlace")) {
            st.interlaced = flag();
        } else if (equalsNoCase(key, "segmented")) {
            st.segmented = flag();
        }
    });
    for (auto [have, name] : {std::pair{haveSampling, "sampling"}, std::pair{haveDepth, "depth"},
                              std::pair{haveWidth, "width"}, std::pair{haveHeight, "height"}}) {
        if (!have) {
            throw Failure{line, std::string("fmtp lacks ") + name};
        }
    }
    // The two spellings are collected apart so that exactframerate wins whichever comes first.
    // With neither, frameRate stays empty and finishVideo may still fill it from a=framerate.
    if (exact) {
        st.frameRate = exact;
    } else if (older) {
        st.frameRate = older;
    }
}

// The map of the first payload type the m= line lists with one of the encodings; else the failure
// names what the section does map, if anything, at its line.
const Section::Map* findMap(const Section& s, std::initializer_list<const char*> encodings, const char* wanted,
                            const char* missing, uint32_t mLine, uint8_t& payloadType)
{
    // The sender's order decides, and types in other encodings are passed over: with "97 98" on
    // the m= line, 97 mapped to AM824 and 98 to L24, an audio section gets 98. The pointer
    // returned points into s.maps, so it holds only while the section does.
    for (uint8_t pt : s.payloadTypes) {
        auto it = s.maps.find(pt);
        if (it != s.maps.end() && std::any_of(encodings.begin(), encodings.end(), [&](const char* e) {
                return equalsNoCase(it->second.encoding, e);
            })) {
            payloadType = pt;
            return &it->second;
        }
    }
    for (uint8_t pt : s.payloadTypes) {
        auto it = s.maps.find(pt);
        if (it != s.maps.end()) {
            throw Failure{it->second.line,
                          "rtpmap encoding " + shown(it->second.encoding) + " is not " + std::string(wanted)};
        }
    }
    // Reached when none of the listed payload types has a map, so the m= line is the only place to
    // point at.
    throw Failure{mLine, missing};
}

// Checks a finished m=video section and turns it into a stream.
SdpStream finishVideo(Section& s, const std::optional<SdpConnection>& sessionConnection,
                      const std::optional<SdpSourceFilter>& sessionFilter)
{
    // Moves the stream out of the section, so a section can be finished only once. Its maps and
    // fmtps stay behind and are used below.
    SdpStream st = std::move(s.stream);
    const uint32_t m = st.lineNumber;
    const Section::Map* map = findMap(s, {"raw"}, "raw", "m=video has no a=rtpmap raw/90000", m, st.payloadType);
    if (map->clock != 90000) {
        throw Failure{map->line, "rtpmap clock rate " + map->text + " is not 90000"};
    }
    st.clockRate = map->clock;
    auto fmtp = s.fmtps.find(st.payloadType);
    if (fmtp == s.fmtps.end()) {
        throw Failure{m, "m=video has no a=fmtp for payload type " + std::to_string(st.payloadType)};
    }
    applyFmtp(st, fmtp->second.first, fmtp->second.second);
    // The rate in the fmtp wins over the a=framerate attribute. With neither the stream goes out
    // without a rate, which is not an error here: the receiver can measure it from the RTP
    // timestamps.
    if (!st.frameRate && s.rateAttribute) {
        st.frameRate = s.rateAttribute;
    }
    // The section's own c= line wins over the session's. Having neither is an error, as the stream
    // would have no address.
    if (s.connection) {
        st.connection = *s.connection;
    } else if (sessionConnection) {
        st.connection = *sessionConnection;
    } else {
        throw Failure{m, "m=video has no c= line"};
    }
    if (s.sourceFilter) {
        st.sourceFilter = s.sourceFilter;
    } else {
        st.sourceFilter = sessionFilter;
    }
    return st;
}

// ptime in milliseconds ("1", "0.125") as whole samples at 48 kHz; false when it is not one.
bool ptimeSamples(std::string_view s, uint32_t& samples)
{
    const size_t dot = s.find('.');
    uint64_t whole = 0, frac = 0, den = 1;
    if (dot == std::string_view::npos) {
        if (!parseNumber(s, whole)) {
            return false;
        }
    } else {
        const std::string_view fracText = s.substr(dot + 1);
        if ((dot > 0 && !parseNumber(s.substr(0, dot), whole)) || fracText.empty() || fracText.size() > 6 ||
            !parseNumber(fracText, frac)) {
            return false;
        }
        for (size_t i = 0; i < fracText.size(); ++i) {
            den *= 10;
        }
    }
    // Bounds whole before it is multiplied, so the 64-bit product below cannot overflow.
    if (whole > kMaxSdpAudioPacketSamples) {
        return false;
    }
    // Works in whole numbers, so the test for a whole sample count is exact. "0.125" has frac 125
    // and den 1000: 125 * 48 = 6000, divided by 1000 is 6 samples. "0.33" gives 1584 over 100,
    // which leaves a remainder and is refused.
    const uint64_t num = (whole * den + frac) * (kSdpAudioRate / 1000);
    if (num % den != 0 || num / den == 0 || num / den > kMaxSdpAudioPacketSamples) {
        return false;
    }
    samples = uint32_t(num / den);
    return true;
}

// Checks a finished m=audio section and turns it into a stream.
SdpAudioStream finishAudio(Section& s, const std::optional<SdpConnection>& sessionConnection,
                           const std::optional<SdpSourceFilter>& sessionFilter)
{
    // Moves the stream out, like finishVideo. A Failure thrown from here on costs only this
    // section: endSection catches it and sets the section aside.
    SdpAudioStream st = std::move(s.audioStream);
    const uint32_t m = st.lineNumber;
    const Section::Map* map = findMap(s, {"L24", "L16"}, "L24 or L16", "m=audio has no a=rtpmap L24/48000 or L16/48000",
                                      m, st.payloadType);
    st.depth = equalsNoCase(map->encoding, "L24") ? 24 : 16;
    if (map->clock != kSdpAudioRate) {
        throw Failure{map->line, "rtpmap clock rate " + map->text + " is not 48000"};
    }
    st.sampleRate = map->clock;
    // An rtpmap without a third part, such as "L24/48000", means mono.
    st.channels = 1;
    if (!map->channels.empty() &&
        (!parseNumber(map->channels, st.channels) || st.channels == 0 || st.channels > kMaxSdpAudioChannels)) {
        throw Failure{map->line, "rtpmap channels " + shown(map->channels) + " is not 1..16"};
    }
    // 48 samples, that is 1 ms, when the section gives neither framecount nor ptime.
    st.packetSamples = kSdpAudioRate / 1000;
    // framecount states the samples directly and wins. A ptime beside it is not even checked, so a
    // rounded or odd one does no harm.
    if (s.framecount) {
        if (!parseNumber(trim(s.framecount->first), st.packetSamples) || st.packetSamples == 0 ||
            st.packetSamples > kMaxSdpAudioPacketSamples) {
            throw Failure{s.framecount->second, "framecount " + shown(s.framecount->first) + " is not 1..480"};
        }
    } else if (s.ptime && !ptimeSamples(trim(s.ptime->first), st.packetSamples)) {
        throw Failure{s.ptime->second,
                      "ptime " + shown(s.ptime->first) + " is not a whole number of samples at 48 kHz (1/48 to 10 ms)"};
    }
    if (auto fmtp = s.fmtps.find(st.payloadType); fmtp != s.fmtps.end()) {
        const std::string_view params = fmtp->second.first;
        forEachFmtpParameter(params, [&](std::string_view key, std::string_view value, bool hasValue) {
            // The parameter counts only when it has a '='. Unlike the video fmtp, the audio one
            // may be missing altogether, and nothing in it can refuse the section.
            if (hasValue && equalsNoCase(key, "channel-order")) {
                st.channelOrder = shown(value);
            }
        });
    }
    if (s.connection) {
        st.connection = *s.connection;
    } else if (sessionConnection) {
        st.connection = *sessionConnection;
    } else {
        throw Failure{m, "m=audio has no c= line"};
    }
    st.sourceFilter = s.sourceFilter ? s.sourceFilter : sessionFilter;
    return st;
}

std::string located(std::string_view fileName, const Failure& f)
{
    std::string where = feeds::printableText(std::string(fileName));
    if (f.line > 0) {
        where += ":" + std::to_string(f.line);
    }
    return where + ": " + f.text;
}

// Reads the text line by line in one pass. Lines before the first m= set session values, later
// ones go to the open section, and a section is checked and stored once the next m= or the end of
// the text closes it. DUP groups are resolved last, because the group line comes before the
// sections it names. An error at session level or in a video section throws and fails the whole
// text, while one in an audio section sets that section aside.
SdpSession parse(std::string_view text, std::string_view fileName)
{
    SdpSession session;
    bool haveOrigin = false;
    std::optional<SdpConnection> sessionConnection;
    std::optional<SdpSourceFilter> sessionFilter;
    struct DupGroup {
        // Views into text, which outlives them: the groups are used and dropped within parse.
        std::vector<std::string_view> mids;
        uint32_t line;
    };
    std::vector<DupGroup> dups;
    std::optional<Section> section;
    std::optional<Failure> audioRefused;
    std::vector<std::string> refusedMids; // of audio sections set aside: their DUP group goes too

    // Closes the open section, if there is one; a section of another medium is simply dropped. The
    // checks wait until here because attributes may come in any order, so an fmtp may precede the
    // rtpmap that makes it matter. A failure in a video section leaves through this call.
    auto endSection = [&]() {
        if (section && section->video) {
            session.streams.push_back(finishVideo(*section, sessionConnection, sessionFilter));
        } else if (section && section->audio) {
            if (!section->refused) {
                try {
                    session.audioStreams.push_back(finishAudio(*section, sessionConnection, sessionFilter));
                } catch (const Failure& f) {
                    section->refused = f;
                }
            }
            if (section->refused) {
                // Only the first refusal is kept for the caller, but the mid of every refused
                // section is noted.
                if (!audioRefused) {
                    audioRefused = section->refused;
                }
                refusedMids.push_back(section->audioStream.mid);
            }
        }
        section.reset();
    };

    uint32_t lineNo = 0;
    bool first = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last line may lack its newline; pos then passes the end of the text and the loop
        // stops.
        if (nl == std::string_view::npos) {
            nl = text.size();
        }
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (trim(line).empty()) {
            continue;
        }
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
            throw Failure{lineNo, "expected <type>=<value>, not " + shown(line)};
        }
        const char type = line[0];
        const std::string_view value = line.substr(2);
        // Blank lines before v=0 are tolerated, but nothing else is.
        if (first) {
            if (type != 'v' || trim(value) != "0") {
                throw Failure{lineNo, "the first line must be v=0"};
            }
            first = false;
            continue;
        }
        if (type == 'm') {
            // Has to come before emplace, which would overwrite the finished section.
            endSection();
            section.emplace();
            const auto w = words(value);
            if (!w.empty() && w[0] == "audio") {
                section->audio = true;
                SdpAudioStream& st = section->audioStream;
                st.lineNumber = lineNo;
                try {
                    parseMediaLine(w, lineNo, st.port, section->payloadTypes);
                } catch (const Failure& f) {
                    // With the section marked as refused, the lines that follow it are skipped
                    // down to the next m=, apart from its mid.
                    section->refused = f;
                }
            } else if (!w.empty() && w[0] == "video") {
                section->video = true;
                SdpStream& st = section->stream;
                st.lineNumber = lineNo;
                parseMediaLine(w, lineNo, st.port, section->payloadTypes);
            }
            continue;
        }
        if (section && !section->video && !section->audio) {
            continue; // data, ancillary: not ours
        }
        if (section && section->audio && section->refused) {
            // The mid is still wanted: a DUP group that names this section must be skipped, and
            // without the mid it would fail the whole text as naming an unknown section.
            if (type == 'a' && value.substr(0, 4) == "mid:") {
                section->audioStream.mid = feeds::printableText(std::string(trim(value.substr(4))));
            }
            continue;
        }
        try {
            if (type == 'o' && !section) {
                const auto w = words(value);
                if (w.size() != 6) {
                    throw Failure{lineNo, "o= needs 6 fields: username sess-id sess-version nettype addrtype address"};
                }
                session.origin = {std::string(w[0]), std::string(w[1]), std::string(w[2]),
                                  std::string(w[3]), std::string(w[4]), std::string(w[5])};
                for (std::string* s : {&session.origin.username, &session.origin.sessionId,
                                       &session.origin.sessionVersion, &session.origin.netType,
                                       &session.origin.addrType, &session.origin.address}) {
                    *s = feeds::printableText(std::move(*s));
                }
                haveOrigin = true;
            } else if (type == 's' && !section) {
                session.name = feeds::printableText(std::string(value));
            } else if (type == 'c') {
                (section ? section->connection : sessionConnection) = parseConnection(value, lineNo);
            } else if (type == 'a') {
                const size_t colon = value.find(':');
                const std::string_view name = value.substr(0, colon);
                // An attribute without a colon is all name and has an empty arg.
                const std::string_view arg = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
                if (name == "source-filter") {
                    (section ? section->sourceFilter : sessionFilter) = parseSourceFilter(arg, lineNo);
                } else if (name == "group" && !section) {
                    const auto w = words(arg);
                    // Groups with other semantics are ignored. A DUP group must name exactly two
                    // sections, as there are two paths at most.
                    if (!w.empty() && w[0] == "DUP") {
                        if (w.size() != 3) {
                            throw Failure{lineNo, "group:DUP needs two mids"};
                        }
                        dups.push_back({{w[1], w[2]}, lineNo});
                    }
                } else if (section && name == "mid") {
                    (section->audio ? section->audioStream.mid : section->stream.mid) =
                        feeds::printableText(std::string(trim(arg)));
                } else if (section && name == "rtpmap") {
                    const auto w = words(arg);
                    uint8_t pt = 0;
                    if (w.size() != 2 || !parseNumber(w[0], pt) || !listsPayloadType(*section, pt)) {
                        // This continue moves on to the next line of the text, leaving the try
                        // block without an error.
                        continue; // a map for a payload type the m= line does not list
                    }
                    // Splits "L24/48000/8" into the encoding L24, the clock 48000 and the channels
                    // 8. For "raw/90000" the channels stay empty.
                    const std::string_view enc = w[1].substr(0, w[1].find('/'));
                    const size_t slash = w[1].find('/');
                    std::string_view clock = slash == std::string_view::npos ? std::string_view() : w[1].substr(slash + 1);
                    clock = clock.substr(0, clock.find('/'));
                    uint32_t rate = 0;
                    std::string_view channels =
                        slash == std::string_view::npos ? std::string_view() : w[1].substr(slash + 1);
                    channels = channels.find('/') == std::string_view::npos ? std::string_view()
                                                                            : channels.substr(channels.find('/') + 1);
                    if (!parseNumber(clock, rate)) {
                        // Not an error yet, since the payload type may turn out not to be the one
                        // used.
                        rate = 0;
                    }
                    section->maps[pt] = {std::string(enc), rate, lineNo, shown(clock), std::string(channels)};
                } else if (section && name == "fmtp") {
                    const std::string_view a = trim(arg);
                    // The payload type runs to the first blank and the rest is parameters. An fmtp
                    // with no parameters is ignored, as is one for a payload type the m= line does
                    // not list.
                    const size_t sp = a.find_first_of(" \t");
                    uint8_t pt = 0;
                    if (sp == std::string_view::npos || !parseNumber(a.substr(0, sp), pt) ||
                        !listsPayloadType(*section, pt)) {
                        continue;
                    }
                    // Stored unread, because which payload type counts is known only when the
                    // section is finished. A second fmtp for the same type replaces the first.
                    section->fmtps[pt] = {std::string(a.substr(sp + 1)), lineNo};
                } else if (section && section->audio && name == "ptime") {
                    section->ptime = {std::string(arg), lineNo};
                } else if (section && section->audio && name == "framecount") {
                    section->framecount = {std::string(arg), lineNo};
                } else if (section && section->video && name == "framerate") {
                    SdpFrameRate r;
                    if (!parseRate(trim(arg), r)) {
                        throw Failure{lineNo, "framerate " + shown(arg) + " is not a frame rate"};
                    }
                    section->rateAttribute = r;
                }
            }
        } catch (const Failure& f) {
            // Decides how far an error reaches. At session level or in a video section it goes on
            // to the caller; in an audio section it is recorded, and the check before the try then
            // skips the section's remaining lines.
            if (!section || !section->audio) {
                throw;
            }
            section->refused = f;
        }
    }
    // A text of blank lines alone also ends here, as does one of no bytes.
    if (first) {
        throw Failure{0, "empty file"};
    }
    // The last section has no m= after it to close it. This has to run before the streams are
    // counted and the groups resolved.
    endSection();
    if (!haveOrigin) {
        throw Failure{0, "no o= line"};
    }
    if (session.streams.empty() && session.audioStreams.empty()) {
        // When the sound was all the text offered, the reason it was refused says more than the
        // general message below.
        if (audioRefused) {
            throw *audioRefused;
        }
        throw Failure{0, "no m=video or m=audio section"};
    }
    // Something else can still be received, so the refusal is passed on as text instead of failing
    // the parse.
    if (audioRefused) {
        session.audioRefusal = located(fileName, *audioRefused);
    }
    // The first group of video sections pairs the video, the first of audio sections the audio.
    auto audioIndex = [&](std::string_view mid) {
        // A section without a mid is left out of the search, so that an empty name cannot match
        // it.
        auto it = std::find_if(session.audioStreams.begin(), session.audioStreams.end(),
                               [&](const SdpAudioStream& s) { return !s.mid.empty() && s.mid == mid; });
        return it == session.audioStreams.end() ? std::optional<size_t>() : size_t(it - session.audioStreams.begin());
    };
    auto refused = [&](std::string_view mid) {
        return !mid.empty() && std::find(refusedMids.begin(), refusedMids.end(), mid) != refusedMids.end();
    };
    for (const DupGroup& g : dups) {
        // A group with a refused section is skipped whole. The other section, if it was accepted,
        // stays in audioStreams as a single unpaired stream.
        if (refused(g.mids[0]) || refused(g.mids[1])) {
            continue;
        }
        // The first mid decides whether the group is audio or video. A group that mixes the two
        // then fails on its second mid, which is looked up among sections of the same kind.
        const bool audio = audioIndex(g.mids[0]).has_value();
        std::vector<size_t>& paths = audio ? session.audioDuplicatePaths : session.duplicatePaths;
        // A pair of this kind is already set, so a further group is ignored without a check of its
        // mids.
        if (!paths.empty()) {
            continue;
        }
        for (std::string_view mid : g.mids) {
            if (audio) {
                const auto i = audioIndex(mid);
                if (!i) {
                    throw Failure{g.line, "group:DUP names mid " + shown(mid) + " that no m=audio has"};
                }
                paths.push_back(*i);
                continue;
            }
            auto it = std::find_if(session.streams.begin(), session.streams.end(),
                                   [&](const SdpStream& s) { return !s.mid.empty() && s.mid == mid; });
            if (it == session.streams.end()) {
                throw Failure{g.line, "group:DUP names mid " + shown(mid) + " that no m=video has"};
            }
            // Paths are stored as indices in the order the group names them, so "DUP b a" puts
            // section b first even when a comes first in the text.
            paths.push_back(size_t(it - session.streams.begin()));
        }
        // Both entries exist at this point, as a mid that was not found has already thrown.
        if (paths[0] == paths[1]) {
            throw Failure{g.line, "group:DUP names one mid twice"};
        }
    }
    return session;
}

// Control characters (a CR or LF above all) would end an SDP line early.
std::string oneLine(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

std::string rateText(const SdpFrameRate& r)
{
    // Writes 50/1 as "50" and 30000/1001 as "30000/1001", both forms that parseRate reads back to
    // the same fraction.
    return r.den == 1 ? std::to_string(r.num) : std::to_string(r.num) + "/" + std::to_string(r.den);
}

} // namespace

SdpResult parseSdp(std::string_view text, std::string_view fileName)
{
    try {
        // A Failure does not get past this function. The caller receives either a complete session
        // or an error, not a partly read session.
        return parse(text, fileName);
    } catch (const Failure& f) {
        return SdpError{located(fileName, f)};
    }
}

SdpResult loadSdpFile(const std::string& path)
{
    const std::string name = feeds::printableText(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return SdpError{name + ": " + std::strerror(errno)};
    }
    // One byte more than the limit is asked for, so an oversized file shows by its length without
    // being read to the end.
    std::string text(kMaxSdpFileBytes + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // A file shorter than the buffer sets eof and fail, which is the normal case here. Only bad
    // means that the read itself went wrong.
    if (in.bad()) {
        return SdpError{name + ": " + std::strerror(errno)};
    }
    text.resize(size_t(in.gcount()));
    if (text.size() > kMaxSdpFileBytes) {
        return SdpError{name + ": larger than " + std::to_string(kMaxSdpFileBytes) + " bytes"};
    }
    // Passes the raw path, as located makes it printable itself.
    return parseSdp(text, path);
}

// Writes the description in a fixed order: session lines, the DUP groups, then the primary and
// secondary video and the primary and secondary audio. Text from the description goes through
// oneLine before it is written, so it cannot end its line early.
std::string writeSdp(const SdpStreamDescription& d)
{
    std::ostringstream out;
    const std::string nl = "\r\n";
    // A colon is enough to tell the families apart, since a dotted IPv4 address has none.
    auto ipType = [](const std::string& a) { return a.find(':') != std::string::npos ? "IP6" : "IP4"; };
    const std::string origin = d.primary.source.empty() ? "0.0.0.0" : oneLine(d.primary.source);
    out << "v=0" << nl;
    out << "o=" << (d.username.empty() ? "-" : oneLine(d.username)) << ' ' << d.sessionId << ' '
        << d.sessionVersion << " IN " << ipType(origin) << ' ' << origin << nl;
    out << "s=" << (d.sessionName.empty() ? "-" : oneLine(d.sessionName)) << nl;
    out << "t=0 0" << nl;
    // The groups have to stand before the first m= line, because parse takes a group only at
    // session level. The mids named here must match those handed to the media and audio lambdas
    // below.
    if (d.secondary) {
        out << "a=group:DUP primary secondary" << nl;
        if (d.audio && d.audio->secondaryPort) {
            out << "a=group:DUP primary-audio secondary-audio" << nl;
        }
    }
    auto transport = [&](const SdpPath& p) {
        const std::string dest = oneLine(p.destination);
        bool multicast = false;
        const bool v6 = isIpv6(dest, multicast);
        if (!v6) {
            isIpv4(dest, multicast);
        }
        out << "c=IN " << (v6 ? "IP6 " : "IP4 ") << dest;
        // Only IPv4 multicast carries a TTL. After an IPv6 address the same field would be read as
        // an address count. The cap is the largest TTL parseConnection accepts.
        if (multicast && !v6) {
            out << '/' << std::min<uint32_t>(p.ttl, 255);
        }
        out << nl;
        // The filter names the one sender to accept, so it is written only for a multicast
        // destination whose source is known.
        if (multicast && !p.source.empty()) {
            out << "a=source-filter: incl IN " << (v6 ? "IP6 " : "IP4 ") << dest << ' ' << oneLine(p.source) << nl;
        }
    };
    auto media = [&](const SdpPath& p, const char* mid) {
        out << "m=video " << p.port << " RTP/AVP " << unsigned(d.payloadType) << nl;
        transport(p);
        out << "a=rtpmap:" << unsigned(d.payloadType) << " raw/90000" << nl;
        out << "a=fmtp:" << unsigned(d.payloadType) << " sampling=YCbCr-4:2:2; width=" << d.width
            << "; height=" << d.height << "; exactframerate=" << rateText(d.frameRate) << "; depth=" << d.depth
            << "; TCS=SDR; colorimetry=" << oneLine(d.colorimetry) << "; PM=2110GPM; SSN=ST2110-20:2017; TP="
            << oneLine(d.transmitPattern) << "; " << nl;
        out << "a=mediaclk:direct=0" << nl;
        // A mid serves only to be named by the DUP group, so a single path is written without one.
        if (mid) {
            out << "a=mid:" << mid << nl;
        }
    };
    media(d.primary, d.secondary ? "primary" : nullptr);
    if (d.secondary) {
        media(*d.secondary, "secondary");
    }
    if (d.audio) {
        const SdpAudioDescription& a = *d.audio;
        // The same condition as for the audio group line above. If the two drifted apart, the
        // group would name mids that no section has, and parse would refuse the result.
        const bool pair = d.secondary && a.secondaryPort;
        auto audio = [&](const SdpPath& p, uint16_t port, const char* mid) {
            const unsigned pt = a.payloadType;
            // Clamped to the range finishAudio accepts, so 0 channels are written as 1 and 20 as
            // 16.
            const uint32_t channels = std::clamp<uint32_t>(a.channels, 1, kMaxSdpAudioChannels);
            out << "m=audio " << port << " RTP/AVP " << pt << nl;
            transport(p);
            out << "a=rtpmap:" << pt << (a.depth == 16 ? " L16/48000/" : " L24/48000/") << channels << nl;
            // ST 2110-30's channel order: mono, a stereo pair, else as many undefined channels.
            const std::string order = channels == 1   ? "M"
                                      : channels == 2 ? "ST"
                                                      : std::string(channels < 10 ? "U0" : "U") + std::to_string(channels);
            // The order has two digits from three channels up: 8 channels give U08 and 16 give
            // U16.
            out << "a=fmtp:" << pt << " channel-order=SMPTE2110.(" << order << ")" << nl;
            const uint32_t samples = std::clamp<uint32_t>(a.packetSamples, 1, kMaxSdpAudioPacketSamples);
            char ptime[32];
            std::snprintf(ptime, sizeof ptime, "%.6g", samples / 48.0);
            out << "a=ptime:" << ptime << nl;
            out << "a=mediaclk:direct=0" << nl;
            if (mid) {
                out << "a=mid:" << mid << nl;
            }
        };
        // The audio uses the address, source and TTL of the video path beside it and differs in
        // its port. With no second path or no second audio port, the sound goes out on the primary
        // path alone.
        audio(d.primary, a.port, pair ? "primary-audio" : nullptr);
        if (pair) {
            audio(*d.secondary, *a.secondaryPort, "secondary-audio");
        }
    }
    return out.str();
}

} // namespace net
