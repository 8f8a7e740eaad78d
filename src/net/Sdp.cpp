#include "net/Sdp.h"

namespace net {

SdpResult parseSdp(std::string_view, std::string_view fileName)
{
    return SdpError{std::string(fileName) + ": not read yet"};
}

SdpResult loadSdpFile(const std::string& path)
{
    return SdpError{path + ": not read yet"};
}

std::string writeSdp(const SdpStreamDescription&)
{
    return {};
}

} // namespace net
