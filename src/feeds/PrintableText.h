// PrintableText: text from a flow (its name, label or description), made safe for a caption or a
// log line. Header-only, so the flow lister shows names by the same rule as the viewer.
#pragma once

#include <cstddef>
#include <string>

namespace feeds {

namespace detail {

// Length of the well-formed UTF-8 sequence at text[at] (2 to 4 bytes), or 0 when none starts there:
// a stray continuation byte, an overlong form, a surrogate or a code point past U+10FFFF.
inline size_t utf8SequenceLength(const std::string& text, size_t at, char32_t& codePoint)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

} // namespace detail

// Every control character becomes '?', so a name can neither break a line nor drive a terminal:
// C0 (below 0x20) and DEL, the C1 controls U+0080-U+009F (a terminal takes U+009B as CSI), and every
// byte that is not part of well-formed UTF-8, since a terminal in an 8-bit mode reads a raw
// 0x80-0x9F byte as a C1 control too. Well-formed characters from U+00A0 up are kept.
inline std::string printableText(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            out += c < 0x20 || c == 0x7F ? '?' : char(c);
            ++at;
            continue;
        }
        char32_t codePoint = 0;
        const size_t length = detail::utf8SequenceLength(text, at, codePoint);
        if (length == 0 || codePoint <= 0x9F) {
            out += '?';
            at += length == 0 ? 1 : length;
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

} // namespace feeds
