// JSON writer: the string literals the viewer writes into its own JSON (the layout file, the alarm
// event log).
#include "config/Json.h"

void appendJsonString(std::string& out, std::string_view text, JsonControlBytes controls) {
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (controls == JsonControlBytes::Unicode && (byte < 0x20 || byte == 0x7F)) {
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
