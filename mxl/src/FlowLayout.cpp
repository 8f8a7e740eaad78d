// FlowLayout: geometry, header validation, flow ids and the flow definition JSON.
#include "FlowLayout.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace mxl::detail {
namespace {

// Turns untrusted sizes, ids and strings into checked values for the flow file format. Writers and
// readers share one layout calculation: computeGeometry derives each offset from a few bounded
// inputs, and validateHeader runs it again on a stored header and accepts only an exact match.
// Flow ids pass through canonicalFlowId before being compared or packed into bytes. The colour and
// aspect checks must come before buildFlowDefinitionJson, which inserts those strings without
// escaping. The functions keep no state between calls.
bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHex accepts: whatever is neither a digit nor a to f is treated as A
// to F.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

} // namespace

// Comparing by multiplication keeps the fraction that an integer division would drop, so a rate
// just above MXL_MAX_GRAIN_RATE is still refused. The term limits are tested first, so the product
// is only formed from a bounded denominator.
bool isValidRate(int64_t numerator, int64_t denominator)
{
    return numerator >= 1 && denominator >= 1 && numerator <= MXL_MAX_RATE_TERM &&
           denominator <= MXL_MAX_RATE_TERM && numerator <= denominator * MXL_MAX_GRAIN_RATE;
}

// Each region starts where the previous one ends, rounded up to a page. With defSize 700, 8
// grains, 720 lines and a stride of 3456, the definition ends at 4796, the slot table starts at
// 8192 and its 512 bytes push the payloads to 12288. A grain of 2488320 bytes is 607.5 pages, so
// payloadStride is 2490368 and totalSize 19935232.
std::optional<Geometry> computeGeometry(uint32_t width, uint32_t height, int64_t rateNumerator,
                                        int64_t rateDenominator, uint32_t grainCount, uint64_t defSize)
{
    if (width < 1 || width > MXL_MAX_FRAME_DIMENSION || height < 1 || height > MXL_MAX_FRAME_DIMENSION)
        return std::nullopt;
    if (grainCount < MXL_MIN_GRAIN_COUNT || grainCount > MXL_MAX_GRAIN_COUNT) return std::nullopt;
    if (!isValidRate(rateNumerator, rateDenominator)) return std::nullopt;
    if (defSize < 2 || defSize > MXL_MAX_FLOW_DEF_SIZE) return std::nullopt;
    // With every input bounded as above, no sum or product below can overflow 64 bits.
    Geometry g;
    g.width = width;
    g.height = height;
    g.stride = mxlV210LineStride(width);
    g.grainCount = grainCount;
    g.rateNumerator = rateNumerator;
    g.rateDenominator = rateDenominator;
    g.grainSize = uint64_t(height) * g.stride;
    g.defOffset = sizeof(FlowHeader);
    g.defSize = defSize;
    g.slotTableOffset = alignUp(g.defOffset + defSize, PageSize);
    g.payloadOffset = alignUp(g.slotTableOffset + uint64_t(grainCount) * sizeof(SlotRecord), PageSize);
    g.payloadStride = alignUp(g.grainSize, PageSize);
    g.totalSize = g.payloadOffset + uint64_t(grainCount) * g.payloadStride;
    return g;
}

// The geometry argument is written only on success, so a caller must not read it after an error.
// The header should be a private copy, because its fields are read more than once here.
mxlStatus validateHeader(const FlowHeader& h, uint64_t fileSize, const char* expectedId, Geometry& geometry)
{
    if (std::memcmp(h.magic, FlowMagic, sizeof(FlowMagic)) != 0 || h.version != FlowFileVersion ||
        h.headerSize != sizeof(FlowHeader) || h.format != MXL_FORMAT_V210)
        return MXL_ERR_DAMAGED_FLOW;
    if (h.state > FlowStateInvalid) return MXL_ERR_DAMAGED_FLOW;
    // Only the inputs are taken from the header, and defSize is one of them, which is why it is
    // missing from the comparison below.
    const auto g = computeGeometry(h.width, h.height, h.rateNumerator, h.rateDenominator, h.grainCount,
                                   h.defSize);
    if (!g) return MXL_ERR_DAMAGED_FLOW;
    if (h.stride != g->stride || h.grainSize != g->grainSize || h.defOffset != g->defOffset ||
        h.slotTableOffset != g->slotTableOffset || h.payloadOffset != g->payloadOffset ||
        h.payloadStride != g->payloadStride || h.totalSize != g->totalSize || g->totalSize != fileSize)
        return MXL_ERR_DAMAGED_FLOW;
    // The terminators must be proven before flowId is compared as a C string, or the comparison
    // could run on into name.
    if (std::memchr(h.flowId, '\0', sizeof(h.flowId)) == nullptr ||
        std::memchr(h.name, '\0', sizeof(h.name)) == nullptr)
        return MXL_ERR_DAMAGED_FLOW;
    // An id stored with upper-case digits is refused too, since its canonical form differs from
    // the stored text.
    const auto id = canonicalFlowId(h.flowId);
    if (!id || *id != h.flowId) return MXL_ERR_DAMAGED_FLOW;
    if (expectedId != nullptr && *id != expectedId) return MXL_ERR_DAMAGED_FLOW;
    geometry = *g;
    return MXL_STATUS_OK;
}

std::optional<std::string> canonicalFlowId(const char* text)
{
    if (text == nullptr) return std::nullopt;
    std::string id;
    id.reserve(MXL_FLOW_ID_LENGTH);
    for (size_t i = 0; i < MXL_FLOW_ID_LENGTH; ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !isHex(c)) return std::nullopt; // also stops at an early NUL
        id.push_back(c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c);
    }
    // Reading this position is within the string because the loop met no NUL before it. Longer
    // text, such as an id with a trailing space, fails here.
    if (text[MXL_FLOW_ID_LENGTH] != '\0') return std::nullopt;
    return id;
}

// Needs a canonical id: hexValue does not reject bad characters, and an id that is too short
// leaves the tail of out unwritten. Dashes sit between whole pairs, so skipping them never splits
// a byte; "3f" becomes 0x3F.
void flowIdBytes(const std::string& id, uint8_t out[16])
{
    size_t n = 0;
    for (size_t i = 0; i + 1 < id.size() && n < 16;) {
        if (id[i] == '-') {
            ++i;
            continue;
        }
        out[n++] = uint8_t(hexValue(id[i]) << 4 | hexValue(id[i + 1]));
        i += 2;
    }
}

std::string jsonQuote(const char* text)
{
    std::string out = "\"";
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        // Bytes from 0x80 up would be negative in a signed char and would pass the test for
        // control characters below; as unsigned values they are copied through, which keeps UTF-8
        // text whole.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof(esc), "\\u%04x", c);
                out += esc;
            } else {
                out.push_back(char(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

bool isValidColour(const char* colorspace, const char* transferCharacteristic)
{
    auto oneOf = [](const char* value, std::initializer_list<const char*> names) {
        // NULL counts as valid because buildFlowDefinitionJson replaces it with BT709 or SDR.
        // Names must match in case as well.
        if (value == nullptr) return true;
        for (const char* name : names)
            if (std::strcmp(value, name) == 0) return true;
        return false;
    };
    return oneOf(colorspace, {"BT601", "BT709", "BT2020", "BT2100"}) &&
           oneOf(transferCharacteristic, {"SDR", "HLG", "PQ"});
}

bool isValidPictureAspect(const char* aspect)
{
    if (aspect == nullptr) return true;
    // One term: one to four digits, not all of them zero.
    auto term = [](const char*& p) {
        const char* start = p;
        bool nonZero = false;
        while (*p >= '0' && *p <= '9' && p - start < 5) nonZero |= *p++ != '0';
        return p - start >= 1 && p - start <= 4 && nonZero;
    };
    const char* p = aspect;
    // If the text ends here, p steps past the NUL, but the function returns before reading through
    // it again.
    if (!term(p) || *p++ != ':') return false;
    return term(p) && *p == '\0';
}

std::string buildFlowDefinitionJson(const mxlFlowDefinition& d, const std::string& id, uint32_t stride)
{
    // "name" leads so that a reader scanning for the first occurrence of a key finds the key itself;
    // every string value is escaped, so no value can contain a quoted key.
    std::string json = "{\n";
    json += "  \"name\": " + jsonQuote(d.name) + ",\n";
    json += "  \"label\": " + jsonQuote(d.label) + ",\n";
    json += "  \"description\": " + jsonQuote(d.description) + ",\n";
    json += "  \"id\": \"" + id + "\",\n";
    json += "  \"format\": \"urn:x-nmos:format:video\",\n";
    json += "  \"media_type\": \"video/v210\",\n";
    json += "  \"grain_rate\": {\"numerator\": " + std::to_string(d.grainRate.numerator) +
            ", \"denominator\": " + std::to_string(d.grainRate.denominator) + "},\n";
    json += "  \"frame_width\": " + std::to_string(d.width) + ",\n";
    json += "  \"frame_height\": " + std::to_string(d.height) + ",\n";
    json += "  \"interlace_mode\": \"progressive\",\n";
    // These values go in unquoted by jsonQuote, so the caller must have run isValidColour first;
    // the same holds for isValidPictureAspect and the aspect below.
    json += "  \"colorspace\": \"" + std::string(d.colorspace != nullptr ? d.colorspace : "BT709") + "\",\n";
    json += "  \"transfer_characteristic\": \"" +
            std::string(d.transferCharacteristic != nullptr ? d.transferCharacteristic : "SDR") + "\",\n";
    // With no aspect given the key is left out, unlike the colour keys, which fall back to a
    // default.
    if (d.pictureAspect != nullptr) json += "  \"picture_aspect\": \"" + std::string(d.pictureAspect) + "\",\n";
    json += "  \"line_stride\": " + std::to_string(stride) + ",\n";
    json += "  \"grain_count\": " + std::to_string(d.grainCount) + "\n";
    json += "}\n";
    return json;
}

} // namespace mxl::detail
