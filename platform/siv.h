// AEAD_AES_SIV_CMAC_256 (RFC 5297 as RFC 5116 names it), the authenticated encryption of
// authenticated NTP, from the TLS library's cryptography. The associated data is a list of
// strings, the last of which is the nonce where there is one. Where the build has no such library,
// Available() is false and every call fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::siv {

constexpr std::size_t kKeySize = 32;  // two AES-128 keys: the MAC's, then the encryption's
constexpr std::size_t kTagSize = 16;  // the synthetic IV, which leads the sealed text

struct Piece {
    const std::uint8_t* data;
    std::size_t size;
};

bool Available();

// A key made ready once for many messages: the library's algorithms fetched and keyed, so that
// each message only copies them. Safe to use from several threads at once.
class Key {
public:
    explicit Key(const std::uint8_t key[kKeySize]);
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool ready() const { return state_ != nullptr; }

    // As Seal and Open below, under this key.
    bool Seal(const std::vector<Piece>& associated, Piece plain,
              std::vector<std::uint8_t>& sealed) const;
    bool Open(const std::vector<Piece>& associated, Piece sealed,
              std::vector<std::uint8_t>& plain) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// `sealed` becomes the tag followed by the encrypted `plain`. False when the library fails.
bool Seal(const std::uint8_t key[kKeySize], const std::vector<Piece>& associated, Piece plain,
          std::vector<std::uint8_t>& sealed);

// `plain` becomes the decrypted text, only where the tag verifies; false for any change of the
// key, the associated data or the sealed text, and for a text shorter than the tag.
bool Open(const std::uint8_t key[kKeySize], const std::vector<Piece>& associated, Piece sealed,
          std::vector<std::uint8_t>& plain);

}  // namespace platform::siv
