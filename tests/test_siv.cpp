// AES-SIV as authenticated NTP uses it: RFC 5297's own vectors (one associated datum; several and
// a nonce), the NTS shape (the packet, a 16-byte nonce, an empty or short plain text) against tags
// that Nettle's independent SIV-CMAC gives, and every flipped bit of key, associated data, nonce
// or sealed text refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/siv.h"
#include "platform/process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::siv::Piece;

Bytes Hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        if (text[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes Pattern(std::size_t n, int multiplier, int offset) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * multiplier + offset);
    return b;
}

struct Vector {
    const char* name;
    Bytes key;
    std::vector<Bytes> associated;  // the nonce last, where there is one
    Bytes plain;
    Bytes sealed;  // tag, then cipher text
};

std::vector<Vector> Vectors() {
    // The NTS shape: 68 bytes of packet, a 16-byte nonce; tags from Nettle 3.8's
    // siv_cmac_aes128_encrypt_message with this key, packet and nonce.
    const Bytes key = Pattern(32, 1, 0x10), packet = Pattern(68, 7, 3),
                nonce = Pattern(16, 1, 0xA0), text = Pattern(37, 1, 0x41);
    return {
        {"RFC 5297 A.1, deterministic",
         Hex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
         {Hex("101112131415161718191a1b1c1d1e1f2021222324252627")},
         Hex("112233445566778899aabbccddee"),
         Hex("85632d07c6e8f37f950acd320a2ecc9340c02b9690c4dc04daef7f6afe5c")},
        {"RFC 5297 A.2, two associated data and a nonce",
         Hex("7f7e7d7c7b7a79787776757473727170404142434445464748494a4b4c4d4e4f"),
         {Hex("00112233445566778899aabbccddeeffdeaddadadeaddadaffeeddccbbaa99887766554433221100"),
          Hex("102030405060708090a0"), Hex("09f911029d74e35bd84156c5635688c0")},
         Hex("7468697320697320736f6d6520706c61696e7465787420746f20656e6372797074207573696e67205349"
             "562d414553"),
         Hex("7bdb6e3b432667eb06f4d14bff2fbd0fcb900f2fddbe404326601965c889bf17dba77ceb094fa663b7a3"
             "f748ba8af829ea64ad544a272e9c485b62a3fd5c0d")},
        {"NTS request: nothing to encrypt", key, {packet, nonce}, {},
         Hex("26dc6d95b4e23a8a65e1b81f5051b7ec")},
        {"NTS shape, 5 bytes", key, {packet, nonce}, Bytes(text.begin(), text.begin() + 5),
         Hex("efa5e02910c850f7fa9529afad7a59d7ce904e88c7")},
        {"NTS shape, 37 bytes", key, {packet, nonce}, text,
         Hex("d90b8009d6e8e47c75840fdace56e03ab9b619590f378bc9c4d4bdd9e746fbad4e9c095f07b05b59d711"
             "c34332334b240ed99049d7")},
    };
}

std::vector<Piece> Pieces(const std::vector<Bytes>& data) {
    std::vector<Piece> pieces;
    for (const Bytes& b : data) pieces.push_back({b.data(), b.size()});
    return pieces;
}

bool Opens(const Bytes& key, const std::vector<Bytes>& associated, const Bytes& sealed,
           Bytes& plain) {
    return platform::siv::Open(key.data(), Pieces(associated), {sealed.data(), sealed.size()},
                               plain);
}

TEST(Siv, SealsAndOpensTheVectors) {
    if (!platform::siv::Available()) GTEST_SKIP() << "this build has no AES-SIV";
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        Bytes sealed, plain;
        ASSERT_TRUE(platform::siv::Seal(v.key.data(), Pieces(v.associated),
                                        {v.plain.data(), v.plain.size()}, sealed));
        EXPECT_EQ(sealed, v.sealed);
        ASSERT_TRUE(Opens(v.key, v.associated, v.sealed, plain));
        EXPECT_EQ(plain, v.plain);
    }
}

TEST(Siv, RefusesEveryFlippedBit) {
    if (!platform::siv::Available()) GTEST_SKIP() << "this build has no AES-SIV";
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        Bytes plain;
        int opened = 0;
        for (std::size_t bit = 0; bit < v.sealed.size() * 8; ++bit) {
            Bytes sealed = v.sealed;
            sealed[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            opened += Opens(v.key, v.associated, sealed, plain);
            EXPECT_TRUE(plain.empty()) << "nothing decrypted is handed out";
        }
        for (std::size_t a = 0; a < v.associated.size(); ++a)
            for (std::size_t bit = 0; bit < v.associated[a].size() * 8; ++bit) {
                std::vector<Bytes> associated = v.associated;
                associated[a][bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
                opened += Opens(v.key, associated, v.sealed, plain);
            }
        // With nothing encrypted, the encryption key (the second half) takes no part.
        const std::size_t keyBits = (v.plain.empty() ? v.key.size() / 2 : v.key.size()) * 8;
        for (std::size_t bit = 0; bit < keyBits; ++bit) {
            Bytes key = v.key;
            key[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            opened += Opens(key, v.associated, v.sealed, plain);
        }
        EXPECT_EQ(opened, 0);
        // Cut short, or a datum missing or added.
        EXPECT_FALSE(Opens(v.key, v.associated, Bytes(v.sealed.begin(), v.sealed.end() - 1), plain));
        EXPECT_FALSE(Opens(v.key, v.associated, Bytes(v.sealed.begin(), v.sealed.begin() + 15), plain));
        std::vector<Bytes> more = v.associated;
        more.push_back({});
        EXPECT_FALSE(Opens(v.key, more, v.sealed, plain));
        EXPECT_FALSE(Opens(v.key, {}, v.sealed, plain));
    }
}

// One prepared key, used by eight threads at once: every message of each seals and opens as it
// does alone (the library's contexts are copied, never shared while in use).
TEST(Siv, OnePreparedKeyFromEightThreads) {
    if (!platform::siv::Available()) GTEST_SKIP() << "this build has no AES-SIV";
    const std::vector<Vector> vectors = Vectors();
    const Vector& shape = vectors[3];  // the NTS shape, 5 bytes
    const Vector& empty = vectors[2];  // nothing to encrypt
    const platform::siv::Key key(shape.key.data());
    ASSERT_TRUE(key.ready());
    std::vector<int> wrong(8, 0);
    std::vector<std::function<void()>> jobs;
    for (int t = 0; t < 8; ++t)
        jobs.push_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                for (const Vector* v : {&shape, &empty}) {
                    Bytes sealed, plain;
                    wrong[t] += !key.Seal(Pieces(v->associated), {v->plain.data(), v->plain.size()},
                                          sealed) ||
                                sealed != v->sealed;
                    wrong[t] += !key.Open(Pieces(v->associated), {sealed.data(), sealed.size()},
                                          plain) ||
                                plain != v->plain;
                }
            }
        });
    std::vector<std::thread> threads;
    for (const auto& job : jobs)
        threads.emplace_back([&job] {
            job();
            platform::ThreadEnds();  // OpenSSL's state of the thread, given back as the library's do
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
