// The records of NTS key establishment (RFC 8915, section 4), in pure arithmetic: the client's
// request, and the reading of a server's response under every rule of the critical bit, with a
// bound on all that a server may send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sntp::nts {

// Record types; the critical bit is the top bit of the type.
enum RecordType : std::uint16_t {
    kEndOfMessage = 0,
    kNextProtocol = 1,
    kError = 2,
    kWarning = 3,
    kAeadAlgorithm = 4,
    kNewCookie = 5,
    kServer = 6,
    kPort = 7,
};
constexpr std::uint16_t kCritical = 0x8000;
constexpr std::uint16_t kProtocolNtpV4 = 0;
constexpr std::uint16_t kAeadAesSivCmac256 = 15;

// What is kept of a response: the first kMostCookies cookies (more are read and dropped), each of
// 1 to kMostCookieSize bytes; a response longer than kMostResponseBytes is refused whole.
constexpr std::size_t kMostCookies = 8;
constexpr std::size_t kMostCookieSize = 1024;
constexpr std::size_t kMostResponseBytes = 65536;
constexpr std::size_t kMostServerNameSize = 255;

// NTPv4 and AES-SIV-CMAC-256 offered, both records critical, and the End of Message.
std::vector<std::uint8_t> KeyExchangeRequest();

// Whether `bytes` hold whole records up to an End of Message (read on until they do).
bool ResponseComplete(const std::vector<std::uint8_t>& bytes);

struct KeyExchangeResponse {
    std::vector<std::vector<std::uint8_t>> cookies;
    std::string server;  // the NTP server to ask instead of the key-establishment server
    int port = -1;       // the NTP port to ask instead of 123
};

// Reads a whole response; false with what is wrong with it (in words for the caller's detail).
bool ParseResponse(const std::uint8_t* data, std::size_t size, KeyExchangeResponse& response,
                   std::string& wrong);

}  // namespace sntp::nts
