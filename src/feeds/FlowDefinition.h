// FlowDefinition: the scrapers that pull the few values the flow feed needs out of a flow's
// definition JSON without parsing it (each takes a NUL-terminated text and never reads past its
// NUL), and the shape a flow's picture is shown at.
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

// Width over height of the "picture_aspect" string, "W:H" with W and H whole numbers from 1 to 9999
// ("4:3", "16:9"); 0 when the key is absent or its value is anything else.
float parsePictureAspect(const char* text);

// Width over height of the picture a width x height flow shows: definedAspect when the definition
// gave one (above 0), else 4:3 for the standard-definition sizes (720x576, 720x486 and 720x480,
// whose samples are not square), else the samples' own shape; 16:9 for an empty size.
float pictureAspectRatio(uint32_t width, uint32_t height, float definedAspect);

} // namespace feeds::detail
