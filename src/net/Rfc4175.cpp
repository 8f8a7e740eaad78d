#include "net/Rfc4175.h"

namespace net {

bool parseRtpHeader(const uint8_t*, size_t, RtpHeader&)
{
    return false;
}

Rfc4175Depacketizer::Rfc4175Depacketizer(const DepacketizerConfig& config, FrameSink& sink)
    : m_config(config), m_sink(sink), m_pgroupBytes(config.depth == 8 ? kPgroupBytes8 : kPgroupBytes10)
{
}

PacketResult Rfc4175Depacketizer::push(const uint8_t*, size_t, uint64_t, unsigned)
{
    ++m_stats.packets;
    ++m_stats.malformed;
    return PacketResult::Malformed;
}

void Rfc4175Depacketizer::flush() {}

void Rfc4175Depacketizer::reset()
{
    m_stats = {};
}

Rfc4175Packetizer::Rfc4175Packetizer(const PacketizerConfig& config)
    : m_config(config), m_sequence(config.firstSequence)
{
}

void Rfc4175Packetizer::beginFrame(const uint8_t* v210, uint32_t lineStride, uint32_t rtpTimestamp)
{
    m_frame = v210;
    m_stride = lineStride;
    m_timestamp = rtpTimestamp;
}

size_t Rfc4175Packetizer::nextPacket(uint8_t*, size_t)
{
    return 0;
}

void Rfc4175Packetizer::packetizeFrame(const uint8_t*, uint32_t, uint32_t,
                                       const std::function<void(const uint8_t*, size_t)>&)
{
}

uint32_t Rfc4175Packetizer::packetsPerFrame() const
{
    return 0;
}

} // namespace net
