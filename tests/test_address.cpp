// Address text and socket addresses: the one reading of IPv4 text and which source answers the
// address asked. Pure platform code, linked against the platform layer alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "platform/address.h"
#include "platform/net.h"

namespace {

// One reading of address text for the whole library: dotted text is four decimal parts; other
// text that a resolver would read as an IPv4 number is no address, and names stay names.
TEST(AddressText, OneReading) {
    const struct {
        const char* text;
        const char* dotted;  // what it reads as, or null
        bool otherNumeric;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1", false},
        {"198.18.0.010", "198.18.0.10", false},
        {"198.018.0.10", "198.18.0.10", false},
        {"000.000.000.000", "0.0.0.0", false},
        {"255.255.255.255", "255.255.255.255", false},
        {"256.0.0.1", nullptr, true},
        {"1.2.3.0010", nullptr, true},
        {"127.1", nullptr, true},
        {"2130706433", nullptr, true},
        {"127.0.0.1.", nullptr, true},
        {"1.2.3.4.5", nullptr, true},
        {"0x7f.1", nullptr, true},
        {"0x7f000001", nullptr, true},
        {"0X7F.0.0.1", nullptr, true},
        {"1.pool.ntp.org", nullptr, false},
        {"3com", nullptr, false},
        {"0xfeed.example", nullptr, false},
        {"10.0.0.12a", nullptr, false},
        {"time.test.", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        platform::IPv4 address = 0;
        const bool dotted = platform::ParseDottedText(c.text, address);
        EXPECT_EQ(dotted, c.dotted != nullptr);
        if (c.dotted != nullptr) {
            EXPECT_EQ(platform::DottedText(address), c.dotted);
        }
        EXPECT_EQ(platform::IsOtherNumericText(c.text), c.otherNumeric);
    }
}

// IPv6 text in each form that RFC 4291 writes, an IPv4 tail included: the bytes it names; and
// the texts that are no IPv6 address. Address text with a zone is address text too.
TEST(AddressText, IPv6InEveryForm) {
    const struct {
        const char* text;
        const char* bytes;  // the sixteen bytes in hexadecimal, or null for no address
        bool mapped;
    } cases[] = {
        {"2001:db8:0:0:1:0:0:1", "20010db8000000000001000000000001", false},
        {"2001:DB8::1:0:0:1", "20010db8000000000001000000000001", false},
        {"::1", "00000000000000000000000000000001", false},
        {"::", "00000000000000000000000000000000", false},
        {"1::", "00010000000000000000000000000000", false},
        {"1:2:3:4:5:6:7::", "00010002000300040005000600070000", false},
        {"::2:3:4:5:6:7:8", "00000002000300040005000600070008", false},
        {"::ffff:127.0.0.2", "00000000000000000000ffff7f000002", true},
        {"::ffff:7f00:2", "00000000000000000000ffff7f000002", true},
        {"0:0:0:0:0:FFFF:127.0.0.2", "00000000000000000000ffff7f000002", true},
        {"64:ff9b::127.0.0.2", "0064ff9b00000000000000007f000002", false},
        {"::127.0.0.2", "0000000000000000000000007f000002", false},
        {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304", false},
        {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008", false},
        {"1:2:3:4:5:6:7:8:9", nullptr, false},
        {"1:2:3:4:5:6:7::8", nullptr, false},  // "::" must stand for one group at least
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr, false},
        {"1::2::3", nullptr, false},
        {":1::2", nullptr, false},
        {"1::2:", nullptr, false},
        {":::", nullptr, false},
        {"12345::", nullptr, false},
        {"::g", nullptr, false},
        {"::ffff:127.1", nullptr, false},
        {"::ffff:127.0.0.2:1", nullptr, false},
        {"::1.2.3.4::", nullptr, false},
        {"1.2.3.4", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t bytes[16];
        const bool read = platform::ParseIPv6Text(c.text, bytes);
        ASSERT_EQ(read, c.bytes != nullptr);
        if (!read) continue;
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
        EXPECT_STREQ(hex, c.bytes);
        EXPECT_EQ(platform::IsMappedIPv4(bytes), c.mapped);
        EXPECT_TRUE(platform::IsAddressText(c.text));
        EXPECT_FALSE(platform::IsOtherNumericText(c.text)) << "IPv6 text is no other number";
    }
    EXPECT_TRUE(platform::IsAddressText("fe80::1%eth0"));
    EXPECT_TRUE(platform::IsAddressText("192.0.2.1"));
    EXPECT_FALSE(platform::IsAddressText("fe80::1%"));
    EXPECT_FALSE(platform::IsAddressText("time.example.org"));
    EXPECT_FALSE(platform::IsAddressText("127.1"));
}

// An answer comes from the address asked: family, address and port, and the zone where the
// address asked names one (a link-local server asked without a zone answers with its interface's).
TEST(SocketAddress, AnswersFromTheAddressAsked) {
    auto v6 = [](std::uint8_t last, std::uint32_t scope, std::uint16_t port = 123) {
        platform::net::SocketAddress a;
        a.family = 6;
        a.address[0] = 0xFE;
        a.address[1] = 0x80;
        a.address[15] = last;
        a.scope = scope;
        a.port = port;
        return a;
    };
    EXPECT_TRUE(v6(1, 0).Answers(v6(1, 3))) << "no zone asked: any zone answers";
    EXPECT_TRUE(v6(1, 3).Answers(v6(1, 3)));
    EXPECT_FALSE(v6(1, 2).Answers(v6(1, 3))) << "a zone asked: only that one";
    EXPECT_FALSE(v6(1, 0).Answers(v6(2, 3)));
    EXPECT_FALSE(v6(1, 0).Answers(v6(1, 3, 124)));
    platform::net::SocketAddress v4;
    v4.family = 4;
    v4.address[0] = 127;
    v4.address[3] = 1;
    v4.port = 123;
    EXPECT_TRUE(v4.Answers(v4));
    EXPECT_FALSE(v4.Answers(v6(1, 0)));
}

}  // namespace
