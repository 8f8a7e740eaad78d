// Unicode: the text encoding helpers the readers of outside text share (the JSON reader's "\u"
// escapes, the TSL reader's UTF-16LE names). Standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Appends the UTF-8 form of a code point up to U+10FFFF.
void appendUtf8(std::string& out, uint32_t codePoint);

// One character of UTF-16 text: its code point and the units it took (1, or 2 for a pair).
struct Utf16Char {
    uint32_t codePoint;
    unsigned units;
};
// The character that starts with unit; next is the unit that follows it, when there is one and the
// caller looked. A surrogate that is not the first of a pair is replacement.
Utf16Char decodeUtf16(uint32_t unit, std::optional<uint32_t> next, uint32_t replacement);

inline bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
