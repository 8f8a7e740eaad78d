#include "feeds/FlowDefinition.h"

#include <cstdlib>
#include <cstring>

namespace feeds::detail {
namespace {

// Start of the value after the first quoted key, or null when the key does not occur.
const char* valueAfterKey(const char* text, const char* key)
{
    if (text == nullptr || key == nullptr) return nullptr;
    std::string pattern;
    pattern.reserve(std::strlen(key) + 2);
    pattern += '"';
    pattern += key;
    pattern += '"';
    const char* p = std::strstr(text, pattern.c_str());
    if (p == nullptr) return nullptr;
    p += pattern.size();
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == ':') ++p;
    return p;
}

char unescape(char c)
{
    switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c; // '"', '/', '\\' and anything unknown stand for themselves
    }
}

} // namespace

uint32_t parseUintFromJson(const char* text, const char* key)
{
    const char* value = valueAfterKey(text, key);
    if (value == nullptr) return 0;
    return uint32_t(std::strtoul(value, nullptr, 10));
}

std::string parseStringFromJson(const char* text, const char* key)
{
    const char* value = valueAfterKey(text, key);
    if (value == nullptr || *value != '"') return {};
    const char* begin = value + 1;
    const char* end = begin;
    while (*end != '"') {
        if (*end == '\0') return {};
        // An escape covers the next character, unless that is the terminator: never step past it.
        if (*end == '\\' && end[1] != '\0') ++end;
        ++end;
    }
    std::string out;
    out.reserve(size_t(end - begin));
    for (const char* p = begin; p < end; ++p) {
        if (*p == '\\' && p + 1 < end) {
            out += unescape(*++p);
        } else {
            out += *p;
        }
    }
    return out;
}

} // namespace feeds::detail
