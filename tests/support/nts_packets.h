// NTS extension fields as a server writes them, for the tests that play one: a field, and a packet
// sealed with an authenticator that carries fields encrypted under a key.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// An extension field: type, length (its four bytes of header counted), body.
Bytes NtsField(std::uint16_t type, const Bytes& body);

// `packet`, then an authenticator over it (nonce 16 bytes of 0x5A) that carries `plain` encrypted
// under `key` (AES-SIV-CMAC-256, 32 bytes); empty where the sealing failed.
Bytes NtsSealed(Bytes packet, const Bytes& plain, const std::uint8_t* key);

}  // namespace testing_support
