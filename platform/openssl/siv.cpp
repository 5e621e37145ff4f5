// AES-SIV from OpenSSL's libcrypto. OpenSSL 3.0's AES-128-SIV cannot seal or open an empty plain
// text (its final step fails and leaves the tag zero), and every authenticated NTP request has
// nothing to encrypt: for that case the tag is the S2V of the associated data, computed here from
// the library's CMAC exactly as RFC 5297 defines it, and the sealed text is the tag alone.
// A prepared key holds the library's contexts keyed once, since fetching and keying the
// algorithms costs more than the cryptography of a whole request: the MAC's context is started
// anew for each text (its key stays), one message at a time; the cipher's, which cannot start
// anew without being keyed again, is copied for each message.
#include "platform/siv.h"
#include "platform/openssl/use.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace platform::siv {

namespace {

constexpr std::size_t kBlock = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacContextFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// An empty datum may come without an address; the library wants one all the same.
const std::uint8_t* At(const Piece& piece) {
    static const std::uint8_t none = 0;
    return piece.data != nullptr ? piece.data : &none;
}

// The algorithms, fetched from the library's providers once.
EVP_MAC* CmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    return mac;
}
EVP_CIPHER* SivAlgorithm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
    return cipher;
}

// Doubling in GF(2^128), as S2V uses it.
void Double(std::uint8_t block[kBlock]) {
    const bool carry = (block[0] & 0x80) != 0;
    for (std::size_t i = 0; i < kBlock - 1; ++i)
        block[i] = static_cast<std::uint8_t>((block[i] << 1) | (block[i + 1] >> 7));
    block[kBlock - 1] = static_cast<std::uint8_t>(block[kBlock - 1] << 1);
    if (carry) block[kBlock - 1] ^= 0x87;
}

}  // namespace

struct Key::State {
    MacContext mac;        // CMAC under the first half of the key
    CipherContext seal;    // AES-SIV set to encrypt under the whole key
    CipherContext open;    // and to decrypt
    std::mutex macInUse;   // the MAC's context serves one message at a time

    // AES-CMAC of one text; the key stays, only the computation starts again.
    bool Cmac(const std::uint8_t* data, std::size_t size, std::uint8_t out[kBlock]) const {
        std::size_t length = 0;
        return EVP_MAC_init(mac.get(), nullptr, 0, nullptr) == 1 &&
               EVP_MAC_update(mac.get(), data, size) == 1 &&
               EVP_MAC_final(mac.get(), out, &length, kBlock) == 1 && length == kBlock;
    }

    // S2V of the associated data followed by an empty plain text.
    bool TagOfEmpty(const std::vector<Piece>& associated, std::uint8_t tag[kBlock]) {
        const std::lock_guard<std::mutex> lock(macInUse);
        const std::uint8_t zero[kBlock] = {};
        std::uint8_t d[kBlock];
        if (!Cmac(zero, kBlock, d)) return false;
        for (const Piece& piece : associated) {
            std::uint8_t m[kBlock];
            if (!Cmac(At(piece), piece.size, m)) return false;
            Double(d);
            for (std::size_t i = 0; i < kBlock; ++i) d[i] ^= m[i];
        }
        // The last string (the empty plain text) is shorter than a block: doubled, padded 10*.
        Double(d);
        d[0] ^= 0x80;
        return Cmac(d, kBlock, tag);
    }

    static CipherContext CopyOf(const EVP_CIPHER_CTX* keyed) {
        CipherContext copy(EVP_CIPHER_CTX_new());
        if (copy && EVP_CIPHER_CTX_copy(copy.get(), keyed) != 1) copy.reset();
        return copy;
    }
};

Key::Key(const std::uint8_t key[kKeySize]) {
    if (!openssl::Started()) return;
    const openssl::InUse inUse;
    if (CmacAlgorithm() == nullptr || SivAlgorithm() == nullptr) return;
    auto state = std::make_unique<State>();
    state->mac.reset(EVP_MAC_CTX_new(CmacAlgorithm()));
    state->seal.reset(EVP_CIPHER_CTX_new());
    state->open.reset(EVP_CIPHER_CTX_new());
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
    if (!state->mac || !state->seal || !state->open ||
        EVP_MAC_init(state->mac.get(), key, kBlock, params) != 1 ||
        EVP_EncryptInit_ex2(state->seal.get(), SivAlgorithm(), key, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(state->open.get(), SivAlgorithm(), key, nullptr, nullptr) != 1)
        return;
    state_ = std::move(state);
}

Key::~Key() {
    const openssl::InUse inUse;
    state_.reset();
}

bool Key::Seal(const std::vector<Piece>& associated, Piece plain,
               std::vector<std::uint8_t>& sealed) const {
    if (!state_) return false;
    const openssl::InUse inUse;
    sealed.assign(kTagSize + plain.size, 0);
    if (plain.size == 0) return state_->TagOfEmpty(associated, sealed.data());
    CipherContext context = State::CopyOf(state_->seal.get());
    if (!context) return false;
    int length = 0;
    for (const Piece& piece : associated)
        if (EVP_EncryptUpdate(context.get(), nullptr, &length, At(piece),
                              static_cast<int>(piece.size)) != 1)
            return false;
    if (EVP_EncryptUpdate(context.get(), sealed.data() + kTagSize, &length, plain.data,
                          static_cast<int>(plain.size)) != 1 ||
        EVP_EncryptFinal_ex(context.get(), sealed.data() + kTagSize + length, &length) != 1)
        return false;
    return EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, sealed.data()) == 1;
}

bool Key::Open(const std::vector<Piece>& associated, Piece sealed,
               std::vector<std::uint8_t>& plain) const {
    plain.clear();
    if (!state_ || sealed.size < kTagSize) return false;
    const openssl::InUse inUse;
    if (sealed.size == kTagSize) {
        std::uint8_t tag[kTagSize];
        return state_->TagOfEmpty(associated, tag) &&
               CRYPTO_memcmp(tag, sealed.data, kTagSize) == 0;
    }
    CipherContext context = State::CopyOf(state_->open.get());
    if (!context || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                        const_cast<std::uint8_t*>(sealed.data)) != 1)
        return false;
    int length = 0;
    for (const Piece& piece : associated)
        if (EVP_DecryptUpdate(context.get(), nullptr, &length, At(piece),
                              static_cast<int>(piece.size)) != 1)
            return false;
    std::vector<std::uint8_t> out(sealed.size - kTagSize);
    if (EVP_DecryptUpdate(context.get(), out.data(), &length, sealed.data + kTagSize,
                          static_cast<int>(out.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out.data() + length, &length) != 1)
        return false;
    plain = std::move(out);
    return true;
}

bool Available() {
    if (!openssl::Started()) return false;
    const openssl::InUse inUse;
    return SivAlgorithm() != nullptr && CmacAlgorithm() != nullptr;
}

bool Seal(const std::uint8_t key[kKeySize], const std::vector<Piece>& associated, Piece plain,
          std::vector<std::uint8_t>& sealed) {
    return Key(key).Seal(associated, plain, sealed);
}

bool Open(const std::uint8_t key[kKeySize], const std::vector<Piece>& associated, Piece sealed,
          std::vector<std::uint8_t>& plain) {
    plain.clear();
    return Key(key).Open(associated, sealed, plain);
}

}  // namespace platform::siv
