// NTS in the NTP packet (RFC 8915, section 5): the extension fields of an authenticated request,
// and the test of a reply: that it echoes the request's Unique Identifier and its authenticator
// verifies under the server-to-client key, the new cookies it carries, or that it is an NTS NAK.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/siv.h"

namespace sntp::nts {

enum FieldType : std::uint16_t {
    kUniqueIdentifier = 0x0104,
    kCookie = 0x0204,
    kCookiePlaceholder = 0x0304,
    kAuthenticator = 0x0404,
};
constexpr std::size_t kUniqueIdSize = 32;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kHeaderSize = 48;

using Key = std::array<std::uint8_t, platform::siv::kKeySize>;
using UniqueId = std::array<std::uint8_t, kUniqueIdSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// The request: the 48-byte header, then the identifier, the cookie, `placeholders` placeholders
// of the cookie's size, and the authenticator sealed under the client-to-server key. False when
// the sealing fails.
bool BuildRequest(const std::uint8_t* header, const UniqueId& id,
                  const std::vector<std::uint8_t>& cookie, unsigned placeholders,
                  const platform::siv::Key& clientToServer, const Nonce& nonce,
                  std::vector<std::uint8_t>& out);

enum class ReplyKind {
    kAuthentic,  // echoes the identifier and verifies; `cookies` holds its new cookies
    kNak,        // an NTS NAK: the kiss "NTSN" that echoes the identifier, unauthenticated
    kNotOurs,    // anything else: no identifier, another one, a bad authenticator, malformed
};
ReplyKind CheckReply(const std::uint8_t* datagram, std::size_t length, const UniqueId& id,
                     const platform::siv::Key& serverToClient,
                     std::vector<std::vector<std::uint8_t>>& cookies);

}  // namespace sntp::nts
