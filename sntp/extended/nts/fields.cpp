// The NTS extension fields of NTP packets.
#include "sntp/extended/nts/fields.h"

#include <cstring>

#include "sntp/extended/nts/records.h"

namespace sntp::nts {

namespace {

// Reads two bytes in network order: the bytes 0x01 0x04 give 0x0104.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Writes the high byte, then the low one, so only the low 16 bits of `value` reach the packet.
void Put16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Rounds up to a multiple of four: 0 stays 0, 5 gives 8, and 8 stays 8.
std::size_t Padded(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

// An extension field: type, length (header included) and the body padded to four bytes.
void PutField(std::vector<std::uint8_t>& out, std::uint16_t type, const std::uint8_t* body,
              std::size_t size) {
    Put16(out, type);
    // The length counts the header and the padded body, so a 32-byte identifier gives 36 and a
    // 5-byte body gives 4 + 8 = 12.
    Put16(out, 4 + Padded(size));
    // A null body writes `size` zero bytes, which is how placeholders get the cookie's size
    // without content.
    if (body != nullptr)
        out.insert(out.end(), body, body + size);
    else
        out.insert(out.end(), size, 0);
    out.insert(out.end(), Padded(size) - size, 0);
}

struct Field {
    std::uint16_t type;
    std::size_t at;      // of the field's header
    std::size_t length;  // header included
};

// The fields of `data` from `at` on; false where they do not exactly fill it.
bool Fields(const std::uint8_t* data, std::size_t size, std::size_t at,
            std::vector<Field>& fields) {
    // Each field must be at least its 4-byte header, a multiple of four and inside what remains.
    // On false, `fields` may already hold the fields read before the bad one.
    while (at < size) {
        if (size - at < 4) return false;
        const std::size_t length = Get16(data + at + 2);
        if (length < 4 || length % 4 != 0 || length > size - at) return false;
        fields.push_back({Get16(data + at), at, length});
        at += length;
    }
    return true;
}

// Only the first 32 bytes of the body are compared; a longer body still matches.
bool EchoesId(const std::uint8_t* datagram, const Field& f, const UniqueId& id) {
    return f.type == kUniqueIdentifier && f.length - 4 >= kUniqueIdSize &&
           std::memcmp(datagram + f.at + 4, id.data(), kUniqueIdSize) == 0;
}

}  // namespace

bool BuildRequest(const std::uint8_t* header, const UniqueId& id,
                  const std::vector<std::uint8_t>& cookie, unsigned placeholders,
                  const platform::siv::Key& clientToServer, const Nonce& nonce,
                  std::vector<std::uint8_t>& out) {
    // The authenticator must come last, because its tag covers every byte put before it.
    out.assign(header, header + kHeaderSize);
    PutField(out, kUniqueIdentifier, id.data(), id.size());
    PutField(out, kCookie, cookie.data(), cookie.size());
    for (unsigned i = 0; i < placeholders; ++i)
        PutField(out, kCookiePlaceholder, nullptr, cookie.size());
    // Nothing to encrypt: the sealed text is the tag over the packet so far and the nonce.
    std::vector<std::uint8_t> sealed;
    // The associated data is the packet so far plus the nonce, and the plaintext is empty, so
    // `sealed` holds only the tag.
    const std::vector<platform::siv::Piece> associated{{out.data(), out.size()},
                                                       {nonce.data(), nonce.size()}};
    if (!clientToServer.Seal(associated, {nullptr, 0}, sealed))
        return false;
    std::vector<std::uint8_t> body;
    // The body holds the nonce length, the sealed length, the padded nonce and the padded sealed
    // text. A 16-byte nonce needs no padding.
    Put16(body, nonce.size());
    Put16(body, sealed.size());
    body.insert(body.end(), nonce.begin(), nonce.end());
    body.insert(body.end(), Padded(nonce.size()) - nonce.size(), 0);
    body.insert(body.end(), sealed.begin(), sealed.end());
    body.insert(body.end(), Padded(sealed.size()) - sealed.size(), 0);
    PutField(out, kAuthenticator, body.data(), body.size());
    return true;
}

ReplyKind CheckReply(const std::uint8_t* datagram, std::size_t length, const UniqueId& id,
                     const platform::siv::Key& serverToClient,
                     std::vector<std::vector<std::uint8_t>>& cookies) {
    // Cleared first, so any result but kAuthentic leaves no cookies.
    cookies.clear();
    std::vector<Field> fields;
    if (length < kHeaderSize || !Fields(datagram, length, kHeaderSize, fields))
        return ReplyKind::kNotOurs;
    bool echoed = false;
    const Field* authenticator = nullptr;
    for (const Field& f : fields) {
        // A field after the authenticator is outside what it signs, so its presence rejects the
        // whole reply.
        if (authenticator != nullptr) return ReplyKind::kNotOurs;  // nothing after it counts
        // Every Unique Identifier field must match, not just one.
        if (f.type == kUniqueIdentifier) {
            if (!EchoesId(datagram, f, id)) return ReplyKind::kNotOurs;
            echoed = true;
        }
        if (f.type == kAuthenticator) authenticator = &f;
    }
    if (!echoed) return ReplyKind::kNotOurs;
    if (authenticator == nullptr) {
        // The server cannot read the cookie: a kiss "NTSN" with the identifier, nothing signed.
        const bool nak = datagram[1] == 0 && std::memcmp(datagram + 12, "NTSN", 4) == 0;
        return nak ? ReplyKind::kNak : ReplyKind::kNotOurs;
    }
    const std::uint8_t* body = datagram + authenticator->at + 4;
    const std::size_t bodySize = authenticator->length - 4;
    if (bodySize < 4) return ReplyKind::kNotOurs;
    const std::size_t nonceSize = Get16(body), sealedSize = Get16(body + 2);
    // Both padded parts must fit the body, and the sealed text must be at least one tag long.
    if (nonceSize == 0 || sealedSize < platform::siv::kTagSize ||
        4 + Padded(nonceSize) + Padded(sealedSize) > bodySize)
        return ReplyKind::kNotOurs;
    // Mirrors BuildRequest: the packet up to the authenticator's header, then the nonce.
    const std::vector<platform::siv::Piece> associated{{datagram, authenticator->at},
                                                       {body + 4, nonceSize}};
    std::vector<std::uint8_t> plain;
    if (!serverToClient.Open(associated, {body + 4 + Padded(nonceSize), sealedSize}, plain))
        return ReplyKind::kNotOurs;
    // The encrypted fields: the new cookies (others are passed over).
    std::vector<Field> inner;
    if (!Fields(plain.data(), plain.size(), 0, inner)) return ReplyKind::kNotOurs;
    // A kept cookie runs to the field's end, padding included. Empty or oversize cookies are
    // skipped, and those past kMostCookies are dropped.
    for (const Field& f : inner)
        if (f.type == kCookie && f.length > 4 && f.length - 4 <= kMostCookieSize &&
            cookies.size() < kMostCookies)
            cookies.emplace_back(plain.begin() + static_cast<std::ptrdiff_t>(f.at + 4),
                                 plain.begin() + static_cast<std::ptrdiff_t>(f.at + f.length));
    // The reply is authentic even if it carried no cookies.
    return ReplyKind::kAuthentic;
}

}  // namespace sntp::nts
