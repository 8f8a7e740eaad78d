// Values: the value texts the command line and the config file share (decimal numbers, grids, flow
// ids, listen addresses) and the slot list's size.
#include "config/AppConfig.h"

#include <arpa/inet.h>

using namespace config::detail;

namespace {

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
        if (result > UINT32_MAX) {
            return false;
        }
    }
    value = static_cast<uint32_t>(result);
    return true;
}

} // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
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
    int family = AF_INET;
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

namespace config::detail {

bool parseUint32(const char* text, uint32_t& value) {
    return text != nullptr && parseDigits(text, value);
}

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
    if (parsedCols < 1 || parsedRows < 1 || parsedCols > MaxFeedCount / parsedRows) {
        return false;
    }
    cols = parsedCols;
    rows = parsedRows;
    return true;
}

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

uint32_t feedCount(const AppConfig& config) {
    return config.layout.count;
}

void applyDefaultFeeds(AppConfig& config) {
    config.feeds.assign(feedCount(config), FeedConfig{});
}

void resizeFeedsForGrid(AppConfig& config) {
    if (config.layoutName == "grid") {
        config.layout = gridLayout(config.gridCols, config.gridRows);
    }
    config.feeds.resize(feedCount(config));
}

bool setLayoutPreset(AppConfig& config, std::string_view name) {
    if (!layoutFromPreset(name, config.gridCols, config.gridRows, config.layout)) {
        return false;
    }
    config.layoutName = name;
    config.feeds.resize(feedCount(config));
    return true;
}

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
                             : word == "centre" ? MarkerCentre
                             : word == "4:3"    ? Marker4x3
                             : word == "14:9"   ? Marker14x9
                                                : 0;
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
