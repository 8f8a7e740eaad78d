// JSON writer: the string literals the viewer writes into its own JSON (the layout file, the alarm
// event log).
#include "config/Json.h"

namespace {

constexpr char ReplacementCharacter[] = "\xef\xbf\xbd"; // U+FFFD

// The UTF-8 sequence at text[at]: how many of its bytes are well formed, and whether that is the
// whole sequence. Overlong forms, surrogates and code points past U+10FFFF are not well formed. A
// broken sequence is replaced by one U+FFFD for the bytes that could still have begun a valid one
// (Unicode's practice for replacement), at least its first byte.
struct Utf8Scan {
    size_t bytes = 0;
    bool whole = false;
};

Utf8Scan scanUtf8(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false};
    }
    size_t bytes = 1;
    while (bytes < length && at + bytes < text.size()) {
        const unsigned char next = byte(at + bytes);
        if (next < (bytes == 1 ? low : 0x80) || next > (bytes == 1 ? high : 0xBF)) {
            break;
        }
        ++bytes;
    }
    return {bytes, bytes == length};
}

} // namespace

void appendJsonString(std::string& out, std::string_view text, JsonControlBytes mode) {
    out.push_back('"');
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 && mode == JsonControlBytes::Unicode) {
            const Utf8Scan scan = scanUtf8(text, at);
            if (scan.whole) {
                out.append(text.substr(at, scan.bytes));
            } else {
                out += ReplacementCharacter;
            }
            at += scan.bytes;
            continue;
        }
        ++at;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                static constexpr char Hex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(Hex[byte >> 4]);
                out.push_back(Hex[byte & 0xF]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}
