// FlowDefinition: the two scrapers that pull the few values the flow feed needs out of a flow's
// definition JSON without parsing it. Both take a NUL-terminated text and never read past its NUL.
#pragma once

#include <cstdint>
#include <string>

namespace feeds::detail {

// Number after the first "key" (skipping blanks and colons), read like strtoul in base 10 and
// truncated to 32 bits; 0 when the key is absent or no digits follow.
uint32_t parseUintFromJson(const char* text, const char* key);

// Decoded string value after the first "key"; empty when the key is absent, its value is not a
// string or the string is not terminated. Only one-character escapes are decoded.
std::string parseStringFromJson(const char* text, const char* key);

} // namespace feeds::detail
