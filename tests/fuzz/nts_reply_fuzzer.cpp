// Fuzzes the test of an authenticated reply. The first byte chooses: even, the rest is the
// datagram as it came (no forger holds the key: nothing may be taken as authentic); odd, the
// rest is split at its second byte into a packet and a plain text, and the packet is sealed with
// an authenticator that carries the plain text (so that the reading of the encrypted fields is
// fuzzed too): then the reply is authentic where the packet echoes the identifier, and its
// cookies are within their bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/siv.h"
#include "sntp/extended/nts/fields.h"
#include "sntp/extended/nts/records.h"
#include "tests/support/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace nts = sntp::nts;
    if (size < 2) return 0;
    nts::UniqueId id;
    nts::Key key;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x70 + i);
    std::vector<std::vector<std::uint8_t>> cookies;
    const platform::siv::Key prepared(key.data());
    if (data[0] % 2 == 0) {
        const nts::ReplyKind kind = nts::CheckReply(data + 1, size - 1, id, prepared, cookies);
        REQUIRE(kind != nts::ReplyKind::kAuthentic);
        REQUIRE(cookies.empty());
        return 0;
    }
    const std::size_t split = std::min<std::size_t>(size - 2, data[1] * 4u);
    std::vector<std::uint8_t> packet(data + 2, data + 2 + split);
    const std::vector<std::uint8_t> plain(data + 2 + split, data + size);
    if (packet.size() % 4 != 0) packet.resize(packet.size() & ~std::size_t{3});
    const std::uint8_t nonce[16] = {};
    std::vector<std::uint8_t> sealed;
    REQUIRE(platform::siv::Seal(key.data(), {{packet.data(), packet.size()}, {nonce, 16}},
                                {plain.data(), plain.size()}, sealed));
    std::vector<std::uint8_t> body{0, 16, static_cast<std::uint8_t>(sealed.size() >> 8),
                                   static_cast<std::uint8_t>(sealed.size())};
    body.insert(body.end(), nonce, nonce + 16);
    body.insert(body.end(), sealed.begin(), sealed.end());
    body.resize((body.size() + 3) & ~std::size_t{3});
    if (body.size() + 4 > 0xFFFF) return 0;
    std::vector<std::uint8_t> datagram = packet;
    const std::size_t length = body.size() + 4;
    datagram.insert(datagram.end(), {0x04, 0x04, static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length)});
    datagram.insert(datagram.end(), body.begin(), body.end());
    const nts::ReplyKind kind =
        nts::CheckReply(datagram.data(), datagram.size(), id, prepared, cookies);
    if (kind == nts::ReplyKind::kAuthentic) {
        REQUIRE(packet.size() >= nts::kHeaderSize);
        REQUIRE(cookies.size() <= nts::kMostCookies);
        for (const auto& cookie : cookies)
            REQUIRE(!cookie.empty() && cookie.size() <= nts::kMostCookieSize);
    } else {
        REQUIRE(cookies.empty());
    }
    return 0;
}
