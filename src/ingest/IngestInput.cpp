// IngestInput: what an ingest input is called (its flow id, its shown text, its default name).
#include "ingest/IngestInput.h"

#include "mxl/mxl.h"
#include "uuid/NameUuid.h"

#include <array>

namespace ingest {
namespace {

// Our namespace for flow ids derived from ingest inputs (a random UUID, fixed once).
constexpr std::array<uint8_t, 16> InputNamespace = {0x8d, 0x2b, 0x47, 0xe1, 0x5c, 0x90, 0x4f, 0x3a,
                                                    0x9e, 0x61, 0x0b, 0xd7, 0x24, 0xc8, 0x73, 0x15};

} // namespace

std::string flowIdForInput(const std::string& input)
{
    return uuid::nameBasedUuid(InputNamespace, input);
}

std::string displayInput(const std::string& input)
{
    const size_t scheme = input.find("://");
    if (scheme == std::string::npos) return input;
    const size_t authority = scheme + 3;
    const size_t end = input.find_first_of("/?#", authority);
    const size_t at = input.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority) return input;
    const size_t colon = input.find(':', authority);
    if (colon == std::string::npos || colon > at) return input;
    return input.substr(0, colon) + input.substr(at);
}

std::string defaultFlowName(const std::string& title, const std::string& input)
{
    std::string name = title;
    if (name.empty()) {
        std::string shown = displayInput(input);
        while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
        // A URL keeps its host: "udp://127.0.0.1:5000" says more than any part of it.
        const size_t scheme = shown.find("://");
        const size_t slash = shown.rfind('/');
        const bool inPath = slash != std::string::npos && (scheme == std::string::npos || slash > scheme + 2);
        name = inPath ? shown.substr(slash + 1) : shown;
    }
    if (name.size() <= MXL_MAX_NAME_LENGTH) return name;
    size_t end = MXL_MAX_NAME_LENGTH;
    while (end > 0 && (uint8_t(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

} // namespace ingest
