// NameUuid: SHA-1 (FIPS 180-4) and the RFC 4122 version 5 layout over it.
#include "uuid/NameUuid.h"

namespace uuid {

// Pads a copy of the message to whole 64-byte blocks, then folds each block into the five-word
// state h. The message may hold any bytes, zeros included.
std::array<uint8_t, 20> sha1(const std::string& message)
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m = message;
    const uint64_t bits = uint64_t(message.size()) * 8;
    // The 0x80 byte and the zeros leave 8 bytes for the bit length, taken before padding. A 3-byte
    // message fills one block; a 56-byte one has no room left and grows to 128 bytes.
    m.push_back(char(0x80));
    while (m.size() % 64 != 56) m.push_back('\0');
    for (int i = 7; i >= 0; --i) m.push_back(char(bits >> (8 * i)));
    auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        // Words are read big-endian. The uint8_t cast keeps bytes from 0x80 up from being
        // sign-extended into the higher bits.
        for (int t = 0; t < 16; ++t)
            w[t] = uint32_t(uint8_t(m[block + 4 * t])) << 24 | uint32_t(uint8_t(m[block + 4 * t + 1])) << 16 |
                   uint32_t(uint8_t(m[block + 4 * t + 2])) << 8 | uint32_t(uint8_t(m[block + 4 * t + 3]));
        for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t temp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<uint8_t, 20> out{};
    // Writes the state big-endian: byte 5 is h[1] shifted right by 16.
    for (int i = 0; i < 20; ++i) out[size_t(i)] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

std::string nameBasedUuid(const std::array<uint8_t, 16>& nameSpace, const std::string& name)
{
    // The explicit length keeps zero bytes in the namespace from ending the string early.
    std::array<uint8_t, 20> hash = sha1(std::string(reinterpret_cast<const char*>(nameSpace.data()), nameSpace.size()) + name);
    // Keeps the low four bits: 0xA7 becomes 0x57.
    hash[6] = uint8_t((hash[6] & 0x0F) | 0x50); // version 5
    hash[8] = uint8_t((hash[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string id;
    // Uses the first 16 of the 20 hash bytes, giving 36 characters grouped 8-4-4-4-12.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(hex[hash[size_t(i)] >> 4]);
        id.push_back(hex[hash[size_t(i)] & 15]);
    }
    return id;
}

} // namespace uuid
