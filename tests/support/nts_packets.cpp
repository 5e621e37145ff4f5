// NTS extension fields as a server writes them.
#include "tests/support/nts_packets.h"

#include "platform/siv.h"

namespace testing_support {

// The length counts the four header bytes: a 20-byte body gives 24, written big-endian as 0x00
// 0x18.
Bytes NtsField(std::uint16_t type, const Bytes& body) {
    const std::size_t length = body.size() + 4;
    Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes NtsSealed(Bytes packet, const Bytes& plain, const std::uint8_t* key) {
    const Bytes nonce(16, 0x5A);
    Bytes sealed;
    // The packet as it stands before the new field is the first associated data, and the nonce is
    // the second.
    if (!platform::siv::Seal(key, {{packet.data(), packet.size()}, {nonce.data(), nonce.size()}},
                             {plain.data(), plain.size()}, sealed))
        return {};
    // The body opens with the nonce length, 16, and then the sealed length, each as 16 bits
    // big-endian.
    Bytes body{0, 16, static_cast<std::uint8_t>(sealed.size() >> 8),
               static_cast<std::uint8_t>(sealed.size())};
    body.insert(body.end(), nonce.begin(), nonce.end());
    body.insert(body.end(), sealed.begin(), sealed.end());
    // Pads with zeros to a multiple of four: 61 bytes become 64, and 60 stays 60.
    body.resize((body.size() + 3) & ~std::size_t{3});
    const Bytes field = NtsField(0x0404, body);
    packet.insert(packet.end(), field.begin(), field.end());
    return packet;
}

}  // namespace testing_support
