// AES-SIV from OpenSSL's libcrypto. OpenSSL 3.0's AES-128-SIV cannot seal or open an empty plain
// text (its final step fails and leaves the tag zero), and every authenticated NTP request has
// nothing to encrypt: for that case the tag is the S2V of the associated data, computed here from
// the library's CMAC exactly as RFC 5297 defines it, and the sealed text is the tag alone.
#include "platform/extended/siv.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace platform::siv {

namespace {

constexpr std::size_t kBlock = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacContextFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// An empty datum may come without an address; the library wants one all the same.
const std::uint8_t* At(const Piece& piece) {
    static const std::uint8_t none = 0;
    return piece.data != nullptr ? piece.data : &none;
}

// AES-CMAC of `data` under the 16-byte `key`.
bool Cmac(const std::uint8_t* key, const std::uint8_t* data, std::size_t size,
          std::uint8_t out[kBlock]) {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    if (!mac) return false;
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(mac.get()));
    if (!context) return false;
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
    std::size_t length = 0;
    return EVP_MAC_init(context.get(), key, kBlock, params) == 1 &&
           EVP_MAC_update(context.get(), data, size) == 1 &&
           EVP_MAC_final(context.get(), out, &length, kBlock) == 1 && length == kBlock;
}

// Doubling in GF(2^128), as S2V uses it.
void Double(std::uint8_t block[kBlock]) {
    const bool carry = (block[0] & 0x80) != 0;
    for (std::size_t i = 0; i < kBlock - 1; ++i)
        block[i] = static_cast<std::uint8_t>((block[i] << 1) | (block[i + 1] >> 7));
    block[kBlock - 1] = static_cast<std::uint8_t>(block[kBlock - 1] << 1);
    if (carry) block[kBlock - 1] ^= 0x87;
}

// S2V of the associated data followed by an empty plain text, under the MAC key.
bool TagOfEmpty(const std::uint8_t* macKey, const std::vector<Piece>& associated,
                std::uint8_t tag[kBlock]) {
    const std::uint8_t zero[kBlock] = {};
    std::uint8_t d[kBlock];
    if (!Cmac(macKey, zero, kBlock, d)) return false;
    for (const Piece& piece : associated) {
        std::uint8_t mac[kBlock];
        if (!Cmac(macKey, At(piece), piece.size, mac)) return false;
        Double(d);
        for (std::size_t i = 0; i < kBlock; ++i) d[i] ^= mac[i];
    }
    // The last string (the empty plain text) is shorter than a block: doubled, padded with 10*.
    Double(d);
    d[0] ^= 0x80;
    return Cmac(macKey, d, kBlock, tag);
}

std::unique_ptr<EVP_CIPHER, CipherFree> SivCipher() {
    return std::unique_ptr<EVP_CIPHER, CipherFree>(
        EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr));
}

}  // namespace

bool Available() { return SivCipher() != nullptr; }

bool Seal(const std::uint8_t key[kKeySize], const std::vector<Piece>& associated, Piece plain,
          std::vector<std::uint8_t>& sealed) {
    sealed.assign(kTagSize + plain.size, 0);
    if (plain.size == 0) return TagOfEmpty(key, associated, sealed.data());
    const auto cipher = SivCipher();
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!cipher || !context ||
        EVP_EncryptInit_ex2(context.get(), cipher.get(), key, nullptr, nullptr) != 1)
        return false;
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

bool Open(const std::uint8_t key[kKeySize], const std::vector<Piece>& associated, Piece sealed,
          std::vector<std::uint8_t>& plain) {
    plain.clear();
    if (sealed.size < kTagSize) return false;
    if (sealed.size == kTagSize) {
        std::uint8_t tag[kTagSize];
        return TagOfEmpty(key, associated, tag) &&
               CRYPTO_memcmp(tag, sealed.data, kTagSize) == 0;
    }
    const auto cipher = SivCipher();
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!cipher || !context ||
        EVP_DecryptInit_ex2(context.get(), cipher.get(), key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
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

}  // namespace platform::siv
