// A datagram read as a reply: its header in wire order, decoded once, and the one judgement of
// what it says, which both queries use. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>

#include "sntp/message.h"

namespace sntp {

// The fixed header of a 48-byte message, each field in wire order as the number it stands for
// (every multi-byte field is big-endian on the wire).
struct Header {
    std::uint8_t leapVersionMode;  // leap indicator (2 bits), version number (3), mode (3)
    std::uint8_t stratum;          // 0 kiss-o'-death, 1 primary, 2-15 secondary, 16 unsynchronised
    std::int8_t poll;              // log2 seconds
    std::int8_t precision;         // log2 seconds
    std::uint32_t rootDelay;       // NTP short value, 16.16 fixed point
    std::uint32_t rootDispersion;  // NTP short value
    std::uint32_t referenceId;     // four bytes, the first highest (a kiss code for stratum 0)
    std::uint64_t referenceTime;   // NTP timestamps: seconds since 1900 (high 32 bits), fraction
    std::uint64_t originTime;      // the client's transmit time, echoed
    std::uint64_t receiveTime;     // the server's clock when the request arrived
    std::uint64_t transmitTime;    // the server's clock when the reply left

    int leap() const { return LeapIndicator(leapVersionMode); }
    int version() const { return VersionNumber(leapVersionMode); }
    int mode() const { return Mode(leapVersionMode); }
};

// Reads the header of a 48-byte datagram.
Header DecodeHeader(const std::uint8_t* datagram);

// The kiss code of a stratum-0 answer: its reference identifier as text ("RATE", "DENY", ...),
// printable ASCII only; empty for other strata.
std::string KissCode(const Header& header);

// The judgement of an answer, for both functions: why it cannot be used (the first check that
// fails, in this order), or kUsable.
enum class Judgement {
    kUsable,
    kNotAnAnswer,         // not mode 4: no server's answer to a client
    kNoNtpVersion,        // version 0 or 5 to 7
    kNotYetSynchronised,  // stratum 0 with "INIT" or "STEP"
    kKissOfDeath,         // stratum 0 with any other code
    kUnsynchronised,      // leap indicator 3, or stratum 16 and more
    kNoTime,              // no transmit time, or no receive time
    kSentBeforeReceived,  // a transmit time before the receive time
};
Judgement Judge(const Header& header);

}  // namespace sntp
