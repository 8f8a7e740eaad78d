// Fuzz target: the flow-definition scrapers of the live flow feed (parseUintFromJson,
// parseStringFromJson and parsePictureAspect) on arbitrary definition texts.
//
// The text is handed over NUL-terminated in an allocation of exactly its size, as the feed does with
// the definition it reads, so a scan past the terminator lands in AddressSanitizer's red zone. When
// the input holds a NUL, the bytes before it are a further key to look up and the rest is the text.
// Each string result is compared with a plain restatement of the documented scraping rules, which
// catches a decoder that drops, doubles or invents characters.
#include "feeds/FlowDefinition.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const char* key) {
    std::fprintf(stderr, "fuzz_flow_definition: %s for key \"%s\"\n", what, key);
    std::abort();
}

// The documented rules, written out step by step.
std::string expectedString(const char* text, const char* key) {
    const std::string pattern = std::string("\"") + key + "\"";
    const char* p = std::strstr(text, pattern.c_str());
    if (p == nullptr) {
        return {};
    }
    p += pattern.size();
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == ':') {
        ++p;
    }
    if (*p != '"') {
        return {};
    }
    std::string out;
    for (const char* c = p + 1;; ++c) {
        if (*c == '\0') {
            return {};
        }
        if (*c == '"') {
            return out;
        }
        if (*c != '\\') {
            out += *c;
            continue;
        }
        ++c;
        switch (*c) {
        case '\0': return {};
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += *c; break;
        }
    }
}

void scrape(const char* text, const char* key) {
    const uint32_t number = feeds::detail::parseUintFromJson(text, key);
    const std::string value = feeds::detail::parseStringFromJson(text, key);
    if (value != expectedString(text, key)) {
        fail("string value differs from the documented decoding", key);
    }
    if (number != 0 && std::strstr(text, (std::string("\"") + key + "\"").c_str()) == nullptr) {
        fail("number found for an absent key", key);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(bytes, '\0', size);
    const size_t keyLength = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : 0;
    const std::string extraKey(bytes, keyLength);
    const size_t textStart = nul != nullptr ? keyLength + 1 : 0;
    const size_t textLength = size - textStart;

    std::unique_ptr<char[]> text(new char[textLength + 1]);
    std::memcpy(text.get(), bytes + textStart, textLength);
    text[textLength] = '\0';

    for (const char* key : {"frame_width", "frame_height", "name", "flow_name", "description", "label"}) {
        scrape(text.get(), key);
    }
    if (nul != nullptr) {
        scrape(text.get(), extraKey.c_str());
    }
    // Two terms of 1 to 9999: none, or a shape between 1/9999 and 9999.
    const float aspect = feeds::detail::parsePictureAspect(text.get());
    if (aspect != 0.0f && !(aspect >= 1.0f / 9999.0f && aspect <= 9999.0f)) {
        fail("picture aspect out of its terms' range", "picture_aspect");
    }
    return 0;
}
