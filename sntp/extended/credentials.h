// Who vouches for an authenticated source: the key-establishment server as it was named, the span
// in which the certificates of its chain are valid, and its certificate's public key; and the
// words that tell a span and a time.
#pragma once

#include <cstdint>
#include <string>

namespace sntp {

struct Credentials {
    bool known = false;  // a chain said it (not so for keys a test hands over)
    std::string name;
    std::int64_t validFromS = 0, validUntilS = 0;  // UTC seconds since 1970, both included
    std::string keyId;                              // of the public key, hex

    // Whether `utcNs` (UTC nanoseconds since 1970) lies within the span.
    bool ValidAt(std::int64_t utcNs) const;
    // "valid 2026-12-12 to 2027-01-12"
    std::string Span() const;
};

// The UTC date of seconds since 1970, "2026-12-13", and with the time of day,
// "2026-12-13 10:04:05 UTC".
std::string UtcDate(std::int64_t seconds);
std::string UtcDateTime(std::int64_t seconds);

// Seconds since 1970 of UTC nanoseconds, rounded down.
std::int64_t SecondsOfNs(std::int64_t utcNs);

}  // namespace sntp
