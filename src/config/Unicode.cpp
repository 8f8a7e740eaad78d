/*
 * Converts text in two independent, stateless steps: decodeUtf16 turns one or two UTF-16 units
 * into a code point, and appendUtf8 writes a code point as one to four bytes.
 */
#include "config/Unicode.h"

void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        // U+00E9 becomes 0xC3 0xA9: its top bits follow the 0xC0 mark, its low six follow 0x80.
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

Utf16Char decodeUtf16(uint32_t unit, std::optional<uint32_t> next, uint32_t replacement) {
    if (unit < 0xD800 || unit > 0xDFFF) {
        return {unit, 1};
    }
    if (isHighSurrogate(unit) && next && *next >= 0xDC00 && *next <= 0xDFFF) {
        // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
        return {0x10000 + ((unit - 0xD800) << 10) + (*next - 0xDC00), 2};
    }
    // Takes one unit, so whatever follows a lone surrogate is still decoded by itself.
    return {replacement, 1};
}
