// Authenticated time's pure parts: the key-establishment records a server may send (a table of
// responses as annotated bytes, and every truncation of a good one), the request's extension
// fields, and the test of a reply (authentic, an NTS NAK, or anybody's).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/siv.h"
#include "sntp/extended/nts/fields.h"
#include "sntp/extended/nts/records.h"
#include "tests/support/nts_packets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace nts = sntp::nts;

// Concatenates the parts in the order given.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Concatenates times copies of part; a count of zero gives an empty result.
Bytes Repeat(const Bytes& part, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A record: type (with the critical bit 0x8000 where given), body length, body.
Bytes Record(std::uint16_t type, const Bytes& body) {
    // Type and body length are each written as two big-endian bytes, so a body of 100 bytes gets
    // the length bytes 0x00 0x64.
    Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
              static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each record is 4 header bytes plus its body: 6, 6, 4 and 104 bytes. kGood is therefore 6 + 6 + 8
// × 104 + 4 = 848 bytes.
const Bytes kNtpV4 = Record(0x8001, {0, 0});                 // Next Protocol: NTPv4
const Bytes kSiv = Record(0x0004, {0, 15});                  // AEAD: AES-SIV-CMAC-256
const Bytes kEnd = Record(0x8000, {});                       // End of Message
const Bytes kCookie = Record(0x0005, Bytes(100, 0xC0));      // New Cookie of 100 bytes
const Bytes kGood = Join({kNtpV4, kSiv, Repeat(kCookie, 8), kEnd});

// When wrong is null, the response must decode and must give this many cookies, this server and
// this port. The defaults expect 8 cookies, an empty server and port -1, which the decoder reports
// when no Port record is present.
struct RecordCase {
    const char* name;
    Bytes response;
    const char* wrong;  // a part of the words of what is wrong; null where it is good
    std::size_t cookies = 8;
    const char* server = "";
    int port = -1;
};

// The Port bodies {0x10, 0} and {0, 124} read big-endian as 4096 and 124; the warning body {1, 2}
// is 258. Seventy records of 1004 bytes make 70280 bytes, which is over the 65536 limit.
TEST(KeyExchangeRecords, Responses) {
    const RecordCase cases[] = {
        {"good, as chronyd sends it", kGood, nullptr},
        {"good, records in another order", Join({kCookie, kSiv, kNtpV4, kEnd}), nullptr, 1},
        {"unknown critical record", Join({kNtpV4, kSiv, kCookie, Record(0x8400, {1, 2}), kEnd}),
         "unrecognised critical record of type 1024"},
        {"unknown record, not critical (chrony's private 1024)",
         Join({kNtpV4, kSiv, kCookie, Record(0x0400, {1, 2, 3}), kEnd}), nullptr, 1},
        {"Port, critical", Join({kNtpV4, kSiv, kCookie, Record(0x8007, {0x10, 0}), kEnd}),
         nullptr, 1, "", 4096},
        {"Port, not critical", Join({kNtpV4, kSiv, kCookie, Record(0x0007, {0, 124}), kEnd}),
         nullptr, 1, "", 124},
        {"Port of three bytes", Join({kNtpV4, kSiv, kCookie, Record(0x0007, {0, 1, 2}), kEnd}),
         "Port record of 3 bytes"},
        {"Port 0", Join({kNtpV4, kSiv, kCookie, Record(0x0007, {0, 0}), kEnd}), "port 0"},
        {"Server by name", Join({kNtpV4, kSiv, kCookie, Record(0x8006, Text("ntp.test")), kEnd}),
         nullptr, 1, "ntp.test"},
        {"Server with a space", Join({kNtpV4, kSiv, kCookie, Record(0x8006, Text("a b")), kEnd}),
         "no host name"},
        {"Error record (bad request)", Join({kNtpV4, kSiv, Record(0x8002, {0, 1}), kEnd}),
         "error 1 (bad request)"},
        // No warning is registered: every one is unknown to the client, critical bit or not.
        {"Warning record", Join({kNtpV4, kSiv, kCookie, Record(0x8003, {0, 5}), kEnd}),
         "warning 5, which this client does not know"},
        {"Warning record, not critical", Join({kNtpV4, kSiv, kCookie, Record(0x0003, {1, 2}), kEnd}),
         "warning 258"},
        {"Warning record of 3 bytes", Join({kNtpV4, kSiv, kCookie, Record(0x8003, {0, 0, 1}), kEnd}),
         "Warning record of 3 bytes"},
        {"no AEAD algorithm", Join({kNtpV4, kCookie, kEnd}), "no AEAD algorithm"},
        {"an AEAD algorithm not offered", Join({kNtpV4, Record(4, {0, 16}), kCookie, kEnd}),
         "AEAD algorithm 16"},
        {"no Next Protocol", Join({kSiv, kCookie, kEnd}), "no protocol"},
        {"a protocol not offered", Join({Record(0x8001, {0, 1}), kSiv, kCookie, kEnd}),
         "protocol 1"},
        {"two Next Protocol records", Join({kNtpV4, kNtpV4, kSiv, kCookie, kEnd}), "two Next"},
        {"a cookie of 0 bytes", Join({kNtpV4, kSiv, Record(5, {}), kEnd}), "New Cookie record of 0"},
        {"a cookie of 1,000 bytes", Join({kNtpV4, kSiv, Record(5, Bytes(1000, 1)), kEnd}), nullptr,
         1},
        {"a cookie of 1,025 bytes", Join({kNtpV4, kSiv, Record(5, Bytes(1025, 1)), kEnd}),
         "New Cookie record of 1025"},
        {"100 cookies: 8 kept", Join({kNtpV4, kSiv, Repeat(kCookie, 100), kEnd}), nullptr, 8},
        {"no cookie", Join({kNtpV4, kSiv, kEnd}), "no cookie"},
        {"bytes after the End of Message", Join({kGood, kNtpV4}), "after its End of Message"},
        {"an End of Message with a body", Join({kNtpV4, kSiv, kCookie, Record(0x8000, {0, 0})}),
         "End of Message record of 2"},
        {"longer than 65,536 bytes", Join({kNtpV4, kSiv, Repeat(Record(5, Bytes(1000, 1)), 70), kEnd}),
         "longer than 65536"},
        // The first fault as the bytes come is the one told, whatever comes after it.
        {"a broken record, then more than 65,536 bytes",
         Join({kNtpV4, Record(5, {}), Repeat(Record(5, Bytes(1000, 1)), 70), kEnd}),
         "New Cookie record of 0"},
        {"a whole response, then another", Join({kGood, kGood}), "after its End of Message"},
    };
    using Step = nts::ResponseDecoder::Step;
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, it needs no more; and read in two parts, split anywhere (in steps through a
        // long one), it reads the same.
        nts::ResponseDecoder decoder;
        // A whole response must settle as done or failed, never as incomplete.
        const Step step = decoder.Read(c.response.data(), c.response.size());
        EXPECT_NE(step, Step::kIncomplete);
        const std::size_t size = c.response.size();
        // Tries every split point up to and including the full size; a response over 4096 bytes is
        // split at multiples of size/16 instead, which keeps the 70,000-byte cases to about 17
        // tries.
        for (std::size_t n = 0; n <= size; n += size > 4096 ? size / 16 : 1) {
            nts::ResponseDecoder inParts;
            // Each call is given all bytes so far from the start, not only the new ones: Read sees
            // the first n bytes, and End then sees the whole buffer again.
            inParts.Read(c.response.data(), n);
            ASSERT_EQ(inParts.End(c.response.data(), size), step) << "split at " << n;
            // The message must also be the same however the bytes arrived.
            ASSERT_EQ(inParts.Words(), decoder.Words()) << "split at " << n;
        }
        const std::string wrong = decoder.Words();
        if (c.wrong == nullptr) {
            ASSERT_EQ(step, Step::kDone) << wrong;
            EXPECT_EQ(decoder.response().cookies.size(), c.cookies);
            EXPECT_EQ(decoder.response().server, c.server);
            EXPECT_EQ(decoder.response().port, c.port);
        } else {
            EXPECT_EQ(step, Step::kFailed);
            // Only a substring is required, so a message can carry more detail than the case
            // names.
            EXPECT_NE(wrong.find(c.wrong), std::string::npos) << wrong;
        }
    }
}

// Each prefix of kGood shorter than the whole, from 0 to 847 bytes, must be reported as incomplete
// while reading, then as failed with a non-empty message once End says that no more bytes will
// come.
TEST(KeyExchangeRecords, EveryTruncationIsIncompleteAndRefused) {
    using Step = nts::ResponseDecoder::Step;
    for (std::size_t n = 0; n < kGood.size(); ++n) {
        const Bytes part(kGood.begin(), kGood.begin() + static_cast<std::ptrdiff_t>(n));
        nts::ResponseDecoder decoder;
        EXPECT_EQ(decoder.Read(part.data(), part.size()), Step::kIncomplete) << n;
        EXPECT_EQ(decoder.End(part.data(), part.size()), Step::kFailed) << n;
        EXPECT_FALSE(decoder.Words().empty()) << n;
    }
}

TEST(KeyExchangeRecords, TheRequest) {
    // Next Protocol NTPv4 and AEAD AES-SIV-CMAC-256, both critical, then End of Message.
    EXPECT_EQ(nts::KeyExchangeRequest(),
              (Bytes{0x80, 1, 0, 2, 0, 0, 0x80, 4, 0, 2, 0, 15, 0x80, 0, 0, 0}));
}

// Authenticated packets, built as the server builds them.
class NtsFields : public ::testing::Test {
protected:
    // The keys get different byte patterns so that sealing with c2s instead of s2c is detectable.
    // The identifier is 1, 2, 3, and so on. Header byte 1 is 8, a nonzero stratum, so only the
    // kiss cases below set it to 0.
    void SetUp() override {
        if (!platform::siv::Available()) GTEST_SKIP() << "this build has no AES-SIV";
        for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
        for (std::size_t i = 0; i < c2s.size(); ++i) c2s[i] = static_cast<std::uint8_t>(0x30 + i);
        for (std::size_t i = 0; i < s2c.size(); ++i) s2c[i] = static_cast<std::uint8_t>(0x70 + i);
        header.assign(48, 0);
        header[0] = 0x24;  // version 4, mode 4
        header[1] = 8;
    }

    static Bytes Field(std::uint16_t type, const Bytes& body) {
        return testing_support::NtsField(type, body);
    }
    // The packet so far, then an authenticator over it that carries `plain` encrypted.
    Bytes Sealed(Bytes packet, const Bytes& plain, const nts::Key& key) const {
        // An empty result means the sealing itself failed, which would make every later check
        // meaningless.
        Bytes sealed = testing_support::NtsSealed(std::move(packet), plain, key.data());
        EXPECT_FALSE(sealed.empty());
        return sealed;
    }
    Bytes IdField(const nts::UniqueId& which) const {
        return Field(0x0104, Bytes(which.begin(), which.end()));
    }
    // The server's reply echoes the identifier in clear and carries two new-cookie fields, 0x0204,
    // encrypted under the server-to-client key.
    Bytes Reply() const {
        const Bytes cookies = Join({Field(0x0204, Bytes(100, 0xC1)), Field(0x0204, Bytes(100, 0xC2))});
        return Sealed(Join({header, IdField(id)}), cookies, s2c);
    }
    // Always checks with s2c, as a client would, so anything sealed under another key must be
    // refused.
    nts::ReplyKind Check(const Bytes& datagram, std::vector<Bytes>& cookies) const {
        const platform::siv::Key key(s2c.data());
        return nts::CheckReply(datagram.data(), datagram.size(), id, key, cookies);
    }

    nts::UniqueId id{};
    nts::Key c2s{}, s2c{};
    Bytes header;
};

TEST_F(NtsFields, TheRequestCarriesIdCookiePlaceholdersAndAnAuthenticatorThatVerifies) {
    const Bytes cookie(100, 0xC0);
    nts::Nonce nonce;
    nonce.fill(0x11);
    Bytes request;
    const platform::siv::Key key(c2s.data());
    // The 2 asks for two placeholder fields after the one real cookie.
    ASSERT_TRUE(nts::BuildRequest(header.data(), id, cookie, 2, key, nonce, request));
    // 48 + identifier 36 + cookie 104 + two placeholders of 104 + authenticator 40.
    ASSERT_EQ(request.size(), 48u + 36 + 104 + 2 * 104 + 40);
    // Field offsets follow from the sizes: the identifier at 48, the cookie at 48 + 36 = 84,
    // placeholders at 188 and 292, and the authenticator at 436 - 40 = 396.
    EXPECT_EQ(Bytes(request.begin() + 48, request.begin() + 52), (Bytes{1, 4, 0, 36}));
    EXPECT_EQ(Bytes(request.begin() + 84, request.begin() + 88), (Bytes{2, 4, 0, 104}));
    EXPECT_EQ(Bytes(request.begin() + 188, request.begin() + 192), (Bytes{3, 4, 0, 104}));
    EXPECT_EQ(Bytes(request.begin() + 192, request.begin() + 292), Bytes(100, 0));
    const std::size_t at = request.size() - 40;
    // Authenticator type 0x0404 and length 40, then the nonce length 16 and the ciphertext length
    // 16; the nonce fills bytes +8 to +24, and the 16-byte tag follows it.
    EXPECT_EQ(Bytes(request.begin() + at, request.begin() + at + 8), (Bytes{4, 4, 0, 40, 0, 16, 0, 16}));
    // The server's check: the tag over everything before the authenticator, and the nonce.
    Bytes plain;
    // The tag must verify with c2s over everything before the authenticator plus the nonce as
    // associated data; nothing is encrypted, so the opened plaintext is empty.
    EXPECT_TRUE(platform::siv::Open(c2s.data(), {{request.data(), at}, {nonce.data(), 16}},
                                    {request.data() + at + 24, 16}, plain));
    EXPECT_TRUE(plain.empty());
}

TEST_F(NtsFields, AnAuthenticReplyGivesItsCookies) {
    std::vector<Bytes> cookies;
    ASSERT_EQ(Check(Reply(), cookies), nts::ReplyKind::kAuthentic);
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], Bytes(100, 0xC1));
    EXPECT_EQ(cookies[1], Bytes(100, 0xC2));
}

// Flips the lowest bit of each byte in turn. Any change, even in the header, must make the reply
// count as not ours: neither authentic nor a NAK.
TEST_F(NtsFields, EveryChangedByteMakesItAnybodys) {
    const Bytes good = Reply();
    std::vector<Bytes> cookies;
    int taken = 0;
    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x01;
        taken += Check(bad, cookies) != nts::ReplyKind::kNotOurs;
    }
    EXPECT_EQ(taken, 0);
}

TEST_F(NtsFields, RepliesThatAreNotOurs) {
    nts::UniqueId other = id;
    // Differs from id only in its last byte.
    other[31] ^= 0xFF;
    const Bytes cookies = Field(0x0204, Bytes(100, 0xC1));
    // Stratum 0 with a four-letter code at byte 12 makes a kiss; RATE is unsigned, and NTSN is the
    // NTS NAK.
    Bytes kiss = header;
    kiss[1] = 0;
    std::memcpy(&kiss[12], "RATE", 4);
    Bytes nak = kiss;
    std::memcpy(&nak[12], "NTSN", 4);
    const struct {
        const char* name;
        Bytes datagram;
        nts::ReplyKind kind;
    } cases[] = {
        {"a plain reply", header, nts::ReplyKind::kNotOurs},
        {"another identifier", Sealed(Join({header, IdField(other)}), cookies, s2c),
         nts::ReplyKind::kNotOurs},
        {"no identifier", Sealed(header, cookies, s2c), nts::ReplyKind::kNotOurs},
        {"sealed with the client's key", Sealed(Join({header, IdField(id)}), cookies, c2s),
         nts::ReplyKind::kNotOurs},
        {"a field after the authenticator", Join({Reply(), IdField(id)}), nts::ReplyKind::kNotOurs},
        {"a field longer than the datagram", Join({header, IdField(id), Bytes{0, 0, 1, 0}}),
         nts::ReplyKind::kNotOurs},
        {"an unsigned kiss RATE that echoes the identifier", Join({kiss, IdField(id)}),
         nts::ReplyKind::kNotOurs},
        {"an NTS NAK", Join({nak, IdField(id)}), nts::ReplyKind::kNak},
        {"an NTS NAK with another identifier", Join({nak, IdField(other)}), nts::ReplyKind::kNotOurs},
        {"an NTS NAK without identifier", nak, nts::ReplyKind::kNotOurs},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> got;
        EXPECT_EQ(Check(c.datagram, got), c.kind) << c.name;
        // No case here is authentic, so every case must give back no cookies.
        if (c.kind != nts::ReplyKind::kAuthentic) {
            EXPECT_TRUE(got.empty()) << c.name;
        }
    }
}

}  // namespace
