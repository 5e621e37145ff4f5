// The 48-byte SNTP message that both queries send and read: its fields, the request, and the
// big-endian numbers it is written in.
#pragma once

#include <array>
#include <cstdint>

namespace sntp {

constexpr int kMessageSize = 48;
using Message = std::array<std::uint8_t, kMessageSize>;

// Byte offsets of the fields, in wire order. Every field of more than one byte is big-endian.
enum MessageOffset : int {
    kLeapVersionMode = 0,  // leap indicator (bits 7-6), version (5-3), mode (2-0)
    kStratum = 1,          // unsigned
    kPoll = 2,             // signed, log2 seconds
    kPrecision = 3,        // signed, log2 seconds
    kRootDelay = 4,        // NTP short value
    kRootDispersion = 8,   // NTP short value
    kReferenceId = 12,     // four bytes, not decoded
    kReferenceTimestamp = 16,
    kOriginateTimestamp = 24,
    kReceiveTimestamp = 32,   // the server's clock when the request arrived
    kTransmitTimestamp = 40,  // the server's clock when the reply left
};

// An NTP timestamp as 64-bit fixed point: seconds within the era (high 32 bits) and fraction.
using NtpTime = std::uint64_t;

// A client request (leap indicator 0, mode 3) of NTP version `version`, every field zero but the
// transmit timestamp, which carries `transmitValue`. QueryServer sends version 1 with no transmit
// time; the extended query version 4 with a random value, which is what the answer echoes.
Message BuildRequest(int version, NtpTime transmitValue);

inline int LeapIndicator(std::uint8_t b) { return b >> 6; }
inline int VersionNumber(std::uint8_t b) { return (b >> 3) & 7; }
inline int Mode(std::uint8_t b) { return b & 7; }
inline std::int32_t SignedByte(std::uint8_t b) { return b >= 0x80 ? b - 256 : b; }

inline std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint64_t ReadBigEndian64(const std::uint8_t* p) {
    return (std::uint64_t{ReadBigEndian32(p)} << 32) | ReadBigEndian32(p + 4);
}
inline void WriteBigEndian64(std::uint8_t* p, std::uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) p[i] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace sntp
