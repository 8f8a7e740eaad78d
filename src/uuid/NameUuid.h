// NameUuid: name-based (version 5, SHA-1) UUIDs, so a publisher can derive a flow id from what it
// publishes (an SDP origin, an input's text) and keep the same id across restarts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace uuid {

// SHA-1 digest of message. Only for name-based ids: nothing here needs it to be a strong hash.
std::array<uint8_t, 20> sha1(const std::string& message);

// The canonical lower-case text of the version 5 UUID of name in the namespace nameSpace.
std::string nameBasedUuid(const std::array<uint8_t, 16>& nameSpace, const std::string& name);

} // namespace uuid
