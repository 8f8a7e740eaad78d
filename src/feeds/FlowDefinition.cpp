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

float parsePictureAspect(const char* text)
{
    const std::string value = parseStringFromJson(text, "picture_aspect");
    // One term: one to four digits, above zero.
    const auto term = [&value](size_t& at) -> uint32_t {
        const size_t start = at;
        uint32_t number = 0;
        while (at < value.size() && value[at] >= '0' && value[at] <= '9' && at - start < 5)
            number = number * 10 + uint32_t(value[at++] - '0');
        return at - start >= 1 && at - start <= 4 ? number : 0;
    };
    size_t at = 0;
    const uint32_t width = term(at);
    if (width == 0 || at >= value.size() || value[at++] != ':') return 0.0f;
    const uint32_t height = term(at);
    if (height == 0 || at != value.size()) return 0.0f;
    return float(width) / float(height);
}

float pictureAspectRatio(uint32_t width, uint32_t height, float definedAspect)
{
    if (definedAspect > 0.0f) return definedAspect;
    if (width == 0 || height == 0) return 16.0f / 9.0f;
    // Standard definition's 720 samples a line carry a 4:3 picture unless the flow says 16:9.
    if (width == 720 && (height == 576 || height == 486 || height == 480)) return 4.0f / 3.0f;
    return float(width) / float(height);
}

} // namespace feeds::detail
