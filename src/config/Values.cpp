// Values: the value texts the command line and the config file share (decimal numbers, grids, flow
// ids, listen addresses) and the slot list's size.
#include "config/AppConfig.h"

#include <algorithm>

#include <arpa/inet.h>
#include <pwd.h>

using namespace config::detail;

namespace {

// Takes digits alone, with no sign, space or prefix; leading zeros pass, so "007" is 7. value is
// written only on success.
bool parseDigits(std::string_view text, uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so result is at most 4294967295 before the next multiplication
        // and the 64-bit sum cannot wrap. 4294967296 is refused at its last digit.
        if (result > UINT32_MAX) {
            return false;
        }
    }
    value = static_cast<uint32_t>(result);
    return true;
}

bool isLocalhost(std::string_view host) {
    constexpr std::string_view Name = "localhost";
    if (host.size() != Name.size()) {
        return false;
    }
    for (size_t i = 0; i < host.size(); ++i) {
        // Setting bit 0x20 lowers an ASCII capital, so "LocalHost" matches too.
        if ((host[i] | 0x20) != Name[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool listenHostIsName(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string_view host = text.substr(0, colon);
    bool letter = false;
    for (char c : host) {
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
            letter = true;
        } else if (!(c >= '0' && c <= '9') && c != '-' && c != '.') {
            return false;
        }
    }
    return letter && !isLocalhost(host);
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:9000"
    // splits into "[::1]" and "9000".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    uint32_t port = 0;
    if (!parseDigits(text.substr(colon + 1), port) || port < 1 || port > 65535) {
        return std::nullopt;
    }
    // Numeric addresses only: a name would need a resolver at start-up and could change under us.
    // localhost is the loopback by definition (RFC 6761), so it needs no resolver.
    if (isLocalhost(host)) {
        return ListenAddress{"127.0.0.1", static_cast<uint16_t>(port)};
    }
    int family = AF_INET;
    // Brackets select IPv6 and are dropped from the returned host. Without them the host is tried
    // as IPv4 only, so "::1:80" is refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        family = AF_INET6;
    }
    const std::string hostText(host);
    unsigned char binary[sizeof(struct in6_addr)];
    if (hostText.empty() || ::inet_pton(family, hostText.c_str(), binary) != 1) {
        return std::nullopt;
    }
    return ListenAddress{hostText, static_cast<uint16_t>(port)};
}

// Appends to out only once the whole list has parsed; a refusal leaves out as it was. An empty
// entry, as in a trailing comma, refuses the list, and duplicates are kept.
bool parseAddressList(std::string_view text, std::vector<std::string>& out) {
    std::vector<std::string> addresses;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        const std::string address(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        unsigned char binary[sizeof(struct in6_addr)];
        if (address.empty() || (::inet_pton(AF_INET, address.c_str(), binary) != 1 &&
                                ::inet_pton(AF_INET6, address.c_str(), binary) != 1)) {
            return false;
        }
        addresses.push_back(address);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    out.insert(out.end(), addresses.begin(), addresses.end());
    return true;
}

// Accepts what parseListenAddress does, and port 0 besides.
std::optional<ListenAddress> parseHttpAddress(std::string_view text) {
    std::string spelled(text);
    if (spelled.starts_with("localhost:")) {
        spelled = "127.0.0.1" + spelled.substr(9);
    }
    const bool anyPort = spelled.ends_with(":0") && spelled.size() > 2 && spelled[spelled.size() - 3] != ':';
    if (anyPort) {
        spelled.back() = '1';
    }
    std::optional<ListenAddress> address = parseListenAddress(spelled);
    if (address && anyPort) {
        address->port = 0;
    }
    return address;
}

namespace config::detail {

bool parseUint32(const char* text, uint32_t& value) {
    return text != nullptr && parseDigits(text, value);
}

// index is written only when the number is below maxFeeds: with maxFeeds 4, "3" passes and "4"
// does not.
bool parseFeedIndex(const char* text, uint32_t maxFeeds, uint32_t& index) {
    uint32_t parsed = 0;
    if (!parseUint32(text, parsed) || parsed >= maxFeeds) {
        return false;
    }
    index = parsed;
    return true;
}

bool parseGrid(std::string_view text, uint32_t& cols, uint32_t& rows) {
    size_t separator = text.find('x');
    if (separator == std::string_view::npos) {
        return false;
    }
    uint32_t parsedCols = 0;
    uint32_t parsedRows = 0;
    if (!parseDigits(text.substr(0, separator), parsedCols) || !parseDigits(text.substr(separator + 1), parsedRows)) {
        return false;
    }
    // Dividing avoids a product that could wrap: 65536x65536 is 0 in 32 bits and would look small.
    // The test for zero rows must come before the division.
    if (parsedCols < 1 || parsedRows < 1 || parsedCols > MaxFeedCount / parsedRows) {
        return false;
    }
    cols = parsedCols;
    rows = parsedRows;
    return true;
}

// Checks the 8-4-4-4-12 shape, with hex digits of either case; what the digits say is not
// examined.
bool isFlowId(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) {
            return false;
        }
    }
    return true;
}

std::optional<uint32_t> userId(std::string_view name) {
    // c_str() ends at the first NUL, so a name holding one would look up a different, shorter
    // name.
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string text(name);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwnam_r returns 0 for an unknown user too and reports it through a null found, hence both
    // tests. An entry whose strings do not fit in buffer is an error and gives no id.
    if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return uint32_t(found->pw_uid);
}

uint32_t feedCount(const AppConfig& config) {
    return config.layout.count;
}

// Replaces every feed with a default one, whereas the resize calls below keep the settings of the
// slots that remain.
void applyDefaultFeeds(AppConfig& config) {
    config.feeds.assign(feedCount(config), FeedConfig{});
}

// Recomputes the layout only while it is the plain grid; another preset keeps its tiles. Growing
// adds default feeds at the end, shrinking drops the last ones.
void resizeFeedsForGrid(AppConfig& config) {
    if (config.layoutName == "grid") {
        config.layout = gridLayout(config.gridCols, config.gridRows);
    }
    config.feeds.resize(feedCount(config));
}

// Uses gridCols and gridRows as they stand, so set them first. A refused name leaves layoutName
// and feeds unchanged.
bool setLayoutPreset(AppConfig& config, std::string_view name) {
    if (!layoutFromPreset(name, config.gridCols, config.gridRows, config.layout)) {
        return false;
    }
    config.layoutName = name;
    config.feeds.resize(feedCount(config));
    return true;
}

// Combines the words into one bit set: "safe,4:3" gives MarkerSafe | Marker4x3, and a repeated
// word changes nothing. "none" counts only as the whole text, so "safe,none" is refused. markers
// is written only on success.
bool parseMarkers(std::string_view text, uint32_t& markers) {
    if (text == "none") {
        markers = 0;
        return true;
    }
    uint32_t bits = 0;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        const uint32_t bit = word == "safe"     ? uint32_t{MarkerSafe}
                             : word == "centre" ? uint32_t{MarkerCentre}
                             : word == "4:3"    ? uint32_t{Marker4x3}
                             : word == "14:9"   ? uint32_t{Marker14x9}
                                                : 0;
        // Also reached by an empty word, so an empty text, a doubled comma and a trailing comma
        // are refused.
        if (bit == 0) {
            return false;
        }
        bits |= bit;
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    markers = bits;
    return true;
}

} // namespace config::detail

// Accepts a template whose single braces enclose exactly one of Fields; an empty template passes.
bool validCaptionTemplate(std::string_view text) {
    static constexpr std::string_view Fields[] = {"slot",  "name",  "label", "width",    "height",
                                                  "rate",  "state", "alarm", "timecode", "latency"};
    if (text.size() > MaxCaptionTemplateBytes) {
        return false;
    }
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        // Doubled braces are literal and must be tested before single ones: "{{name}}" is plain
        // text, while "{name}}" is refused for the brace left over.
        if ((c == '{' || c == '}') && at + 1 < text.size() && text[at + 1] == c) {
            at += 2;
        } else if (c == '}') {
            return false;
        } else if (c == '{') {
            // Stopping at either brace refuses a field opened inside another, as in "{na{me}".
            // "{}" fails because the empty name is not in Fields.
            const size_t close = text.find_first_of("{}", at + 1);
            if (close == std::string_view::npos || text[close] != '}' ||
                std::find(std::begin(Fields), std::end(Fields), text.substr(at + 1, close - at - 1)) ==
                    std::end(Fields)) {
                return false;
            }
            at = close + 1;
        } else {
            ++at;
        }
    }
    return true;
}

std::optional<CaptionPosition> parseCaptionPosition(std::string_view word) {
    if (word == "over") return CaptionPosition::Over;
    if (word == "below") return CaptionPosition::Below;
    if (word == "above") return CaptionPosition::Above;
    return std::nullopt;
}

// The inverse of parseCaptionPosition: each word returned here parses back to the same position.
const char* captionPositionWord(CaptionPosition position) {
    switch (position) {
    case CaptionPosition::Below: return "below";
    case CaptionPosition::Above: return "above";
    case CaptionPosition::Over: break;
    }
    return "over";
}
