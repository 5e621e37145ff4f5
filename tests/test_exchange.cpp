// The arithmetic and judgements of one exchange of the extended query, on values written out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sntp/extended/exchange.h"
#include "sntp/extended/query.h"
#include "tests/support/bad_replies.h"

namespace {

using sntp::NtpTime;

// The expected values show one address getting the whole limit, 300 ms split evenly over two or
// four addresses, 4000 ms over two held to 250 rather than 2000, and a share that would fall below
// 1 ms over eight addresses kept at 1.
TEST(Stagger, EveryAddressWithinTheLimit) {
    EXPECT_EQ(sntp::StaggerMs(4000, 1), 4000);
    EXPECT_EQ(sntp::StaggerMs(4000, 2), 250);
    EXPECT_EQ(sntp::StaggerMs(300, 2), 150);
    EXPECT_EQ(sntp::StaggerMs(300, 4), 75);
    EXPECT_EQ(sntp::StaggerMs(1, 8), 1);
}

// Each row gives the text, whether it is accepted, and the host and port expected, with -1 for
// text that names no port.
TEST(SplitServerText, HostsPortsAndBrackets) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"time.example", true, "time.example", -1},
        {"time.example:1234", true, "time.example", 1234},
        {"192.0.2.1", true, "192.0.2.1", -1},
        {"192.0.2.1:123", true, "192.0.2.1", 123},
        {"2001:db8::1", true, "2001:db8::1", -1},  // several colons: all of it is the host
        {"[2001:db8::1]", true, "2001:db8::1", -1},
        {"[2001:db8::1]:65535", true, "2001:db8::1", 65535},
        {"[fe80::1%eth0]:123", true, "fe80::1%eth0", 123},
        {"", false, "", -1},
        {":123", false, "", -1},
        {"host:", false, "", -1},
        {"host:0", false, "", -1},
        {"host:65536", false, "", -1},
        {"host:123456", false, "", -1},
        {"host:-1", false, "", -1},
        {"[2001:db8::1", false, "", -1},
        {"[2001:db8::1]123", false, "", -1},
        {"[192.0.2.1]", false, "", -1},  // brackets hold IPv6 text only
        {"[]", false, "", -1},
        {"two words", false, "", -1},
    };
    for (const auto& c : cases) {
        std::string host;
        // Starting from 0 shows that the -1 expected for text without a port is written by
        // SplitServerText and not left over.
        int port = 0;
        EXPECT_EQ(sntp::SplitServerText(c.text, host, port), c.ok) << c.text;
        // Only accepted text has its host and port checked; what a refused call leaves in them is
        // not tested.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// Builds a reply that is zero except for its first two bytes and the origin timestamp at byte 24,
// which holds the given transmit value.
sntp::Message AnswerTo(NtpTime transmitValue) {
    sntp::Message m{};
    m[0] = 0x24;  // leap 0, version 4, mode 4
    m[1] = 2;
    // Big-endian: byte 24 takes the top eight bits, so 0xFEEDFACECAFEBEEF writes 0xFE first and
    // 0xEF at byte 31.
    for (int i = 0; i < 8; ++i)
        m[24 + i] = static_cast<std::uint8_t>(transmitValue >> (56 - 8 * i));
    return m;
}

TEST(AnswersRequest, LengthModeAndOrigin) {
    sntp::Header header{};
    const NtpTime value = 0xFEEDFACECAFEBEEFu;
    const sntp::Message answer = AnswerTo(value);
    EXPECT_TRUE(sntp::AnswersRequest(answer.data(), 48, value, header));
    EXPECT_TRUE(sntp::AnswersRequest(answer.data(), 68, value, header))
        << "with an extension or a MAC";
    // Every length from 0 to 47 is refused, though the buffer behind the pointer holds a whole
    // answer.
    for (std::size_t length = 0; length < 48; ++length)
        EXPECT_FALSE(sntp::AnswersRequest(answer.data(), length, value, header)) << length;
    // Flipping the lowest bit gives an origin one unit away, enough to make it another request's.
    EXPECT_FALSE(sntp::AnswersRequest(answer.data(), 48, value ^ 1, header)) << "another request's";
    EXPECT_FALSE(sntp::AnswersRequest(answer.data(), 48, 0, header)) << "an origin of zero";
    // Leap 0 and version 4 stay the same; the low three bits set mode 3, 5, 1 and 0, and each of
    // these is refused.
    for (std::uint8_t first : {0x23, 0x25, 0x21, 0x20}) {  // client, broadcast, active, reserved
        sntp::Message m = answer;
        m[0] = first;
        EXPECT_FALSE(sntp::AnswersRequest(m.data(), 48, value, header)) << std::hex << int{first};
    }
}

// The usable rows include a transmit time equal to the receive time, a transmit time that wrapped
// past 2^32 seconds to fall numerically below the receive time, and version 3 (0x1C) and version 1
// (0x0C) with mode 4.
TEST(JudgeAnswer, ReasonsOfAMatchingReply) {
    const struct {
        const char* name;
        std::uint8_t first, stratum;
        NtpTime receive, transmit;
    } usable[] = {
        {"sound", 0x24, 2, 0xE93C7F0000000000u, 0xE93C7F0000000001u},
        {"received and sent at once", 0x24, 1, 0xE93C7F0000000000u, 0xE93C7F0000000000u},
        {"across the era", 0x24, 2, 0xFFFFFFFF00000000u, 0x0000000100000000u},
        {"version 3", 0x1C, 2, 1, 2},
        {"version 1", 0x0C, 2, 1, 2},
    };
    for (const auto& c : usable) {
        sntp::Header h{};
        h.leapVersionMode = c.first;
        h.stratum = c.stratum;
        h.receiveTime = c.receive;
        h.transmitTime = c.transmit;
        EXPECT_EQ(sntp::JudgeAnswer(h), sntp::kReasonOk) << c.name;
    }
    // Every answer that carries no usable time, with its reason.
    sntp::Message sound{};
    sound[0] = 0x24;  // leap 0, version 4, mode 4
    sound[1] = 2;
    // Filling from the receive timestamp to the end with 0xE0 makes the receive and transmit times
    // equal and nonzero; the next line then makes transmit the later of the two.
    for (int i = sntp::kReceiveTimestamp; i < sntp::kMessageSize; ++i) sound[i] = 0xE0;
    sound[sntp::kMessageSize - 1] = 0xE1;  // sent 2^-32 s after it was received
    // The unedited reply must be usable, so each row's reason comes from its own edit alone.
    ASSERT_EQ(sntp::JudgeAnswer(sntp::DecodeHeader(sound.data())), sntp::kReasonOk);
    for (const testing_support::BadReply& row : testing_support::BadReplies()) {
        // Rows that IsAnswer rejects are skipped; only the rest are judged by JudgeAnswer here.
        if (!testing_support::IsAnswer(row)) continue;
        sntp::Message m = sound;
        row.edit(m);
        EXPECT_EQ(sntp::JudgeAnswer(sntp::DecodeHeader(m.data())), row.reason) << row.name;
    }
}

TEST(KissCode, TheReferenceIdentifierOfStratumZero) {
    // Value-initialised, so the stratum stays 0 until it is set to 2 at the end.
    sntp::Header h{};
    h.referenceId = 0x52415445;  // "RATE"
    EXPECT_EQ(sntp::KissCode(h), "RATE");
    h.referenceId = 0x44454E59;  // "DENY"
    EXPECT_EQ(sntp::KissCode(h), "DENY");
    h.referenceId = 0x41435354;  // "ACST"
    EXPECT_EQ(sntp::KissCode(h), "ACST");
    h.referenceId = 0x58000000;  // "X" and zeros
    EXPECT_EQ(sntp::KissCode(h), "X");
    // Bytes that are not text give an empty code, not part of one.
    h.referenceId = 0x01020304;  // not text
    EXPECT_EQ(sntp::KissCode(h), "");
    h.referenceId = 0x52415445;
    h.stratum = 2;
    EXPECT_EQ(sntp::KissCode(h), "") << "only stratum 0 kisses";
}

TEST(NtpTime, UnixAndNtpBothWays) {
    // 1970-01-01 is NTP second 2208988800 (0x83AA7E80); 2036-02-07 06:28:16 is where era 1 begins.
    EXPECT_EQ(sntp::NtpFromUnixNs(0), 0x83AA7E8000000000u);
    EXPECT_EQ(sntp::NtpFromUnixNs(500000000), 0x83AA7E8080000000u);  // half a second
    EXPECT_EQ(sntp::NtpFromUnixNs(-1000000000), 0x83AA7E7F00000000u);
    // 2085978496 is 2^32 minus 2208988800: the Unix second at which the 32-bit NTP seconds field
    // wraps to 0.
    const std::int64_t eraOne = 2085978496LL * 1000000000;  // 2036-02-07 06:28:16 UTC
    EXPECT_EQ(sntp::NtpFromUnixNs(eraOne), 0u);
    // Back, in the era nearest the reference: a timestamp of era 1 read in 2036 and one of era 0
    // read in 2035.
    EXPECT_EQ(sntp::UnixNsFromNtp(0x0000000100000000u, eraOne - 10), eraOne + 1000000000);
    EXPECT_EQ(sntp::UnixNsFromNtp(0xFFFFFFFF00000000u, eraOne + 10), eraOne - 1000000000);
    // To the nanosecond, both ways, for times around now and around the era's turn.
    for (std::int64_t t : {std::int64_t{1765432109876543210}, eraOne + 123456789,
                           eraOne - 987654321, std::int64_t{0}}) {
        // The reference lies an hour after t, well inside half an era, so the conversion must come
        // back into t's own era.
        const std::int64_t back = sntp::UnixNsFromNtp(sntp::NtpFromUnixNs(t), t + 3600000000000);
        // One unit of 2^-32 s is about 0.23 ns, so rounding on the way there and back may shift
        // the result, but by no more than 1 ns.
        EXPECT_LE(std::llabs(back - t), 1) << t;
    }
}

// The rows fit offset ((t2 - t1) + (t3 - t4)) / 2 and delay (t4 - t1) - (t3 - t2) on wrapping
// 64-bit differences. In the second row, (s + s/8) + (s - s/8) halves to s, and s/4 + s/16 - s/16
// gives s/4. Across the era, 0x0000000A00000000 minus 0xFFFFFFFF00000000 wraps to 11 s.
TEST(ComputeOffsetAndDelay, OnFixedPointDifferences) {
    const NtpTime s = 0x0000000100000000u;  // one second in 2^-32 s
    const NtpTime base = 0xE93C7F0000000000u;
    const struct {
        const char* name;
        NtpTime t1, t2, t3, t4;
        std::int64_t offset, delay;
    } cases[] = {
        {"exact clocks, 1/8 s each way", base, base + s / 8, base + s / 8, base + s / 4, 0,
         static_cast<std::int64_t>(s / 4)},
        {"server a second ahead, held 1/16 s", base, base + s + s / 8, base + s + s / 8 + s / 16,
         base + s / 4 + s / 16, static_cast<std::int64_t>(s), static_cast<std::int64_t>(s / 4)},
        {"server an hour behind", base, base - 3600 * s, base - 3600 * s, base,
         -3600 * static_cast<std::int64_t>(s), 0},
        {"across the era: the client in era 0, the server in era 1", 0xFFFFFFFF00000000u,
         0x0000000A00000000u, 0x0000000A00000000u, 0xFFFFFFFF00000000u,
         11 * static_cast<std::int64_t>(s), 0},
        {"one unit of 2^-32 s", base, base + 1, base + 1, base, 1, 0},
        {"half a unit each way rounds down", base, base + 1, base, base, 0, 1},
    };
    for (const auto& c : cases) {
        // In the last row the two differences sum to 1 unit, whose half comes out as 0, while the
        // delay keeps the whole unit.
        const sntp::OffsetAndDelay r = sntp::ComputeOffsetAndDelay(c.t1, c.t2, c.t3, c.t4);
        EXPECT_EQ(r.offset, c.offset) << c.name;
        EXPECT_EQ(r.delay, c.delay) << c.name;
    }
    // Fixed values count units of 2^-32 s, so half of s is 0.5 s. ShortToSeconds reads 16.16 fixed
    // point, where 0x00018000 is 1 + 0x8000/65536 = 1.5 s.
    EXPECT_EQ(sntp::FixedToSeconds(static_cast<std::int64_t>(s) / 2), 0.5);
    EXPECT_EQ(sntp::FixedToSeconds(-static_cast<std::int64_t>(s)), -1.0);
    EXPECT_EQ(sntp::ShortToSeconds(0x00018000u), 1.5);
}

TEST(ReasonText, EveryReasonHasItsOwn) {
    std::string seen;
    // Reasons 0 to 12 must each have non-empty text of their own; 13 and 65535 fall to the shared
    // unknown text.
    for (std::uint16_t r = 0; r <= 12; ++r) {
        const std::string text = sntp::ReasonText(r);
        EXPECT_FALSE(text.empty());
        // Each text is wrapped in bars before the search, so a text that is only part of an
        // earlier one is not taken for a repeat.
        EXPECT_EQ(seen.find("|" + text + "|"), std::string::npos) << text;
        seen += "|" + text + "|";
    }
    EXPECT_STREQ(sntp::ReasonText(13), "unknown reason");
    EXPECT_STREQ(sntp::ReasonText(65535), "unknown reason");
}

// The table's names and outcomes: OK, TIMEOUT and NETWORK have outcomes of their own, every
// other reason is outcome 3; an unknown number has a name and an outcome too.
TEST(ReasonTable, NamesAndOutcomes) {
    // 99 is a number with no reason of its own; it reads as UNKNOWN with the not-usable outcome.
    const struct {
        std::uint16_t reason;
        const char* name;
        std::uint16_t outcome;
    } cases[] = {
        {sntp::kReasonOk, "OK", outcome::kReplyAccepted},
        {sntp::kReasonTimeout, "TIMEOUT", outcome::kNoReplyInTime},
        {sntp::kReasonNetwork, "NETWORK", outcome::kSocketError},
        {sntp::kReasonResolve, "RESOLVE", outcome::kNotUsable},
        {sntp::kReasonKiss, "KISS", outcome::kNotUsable},
        {sntp::kReasonUnsynchronised, "UNSYNCHRONISED", outcome::kNotUsable},
        {sntp::kReasonBadReply, "BAD_REPLY", outcome::kNotUsable},
        {sntp::kReasonBadArgument, "BAD_ARGUMENT", outcome::kNotUsable},
        {sntp::kReasonNoMajority, "NO_MAJORITY", outcome::kNotUsable},
        {99, "UNKNOWN", outcome::kNotUsable},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(sntp::ReasonName(c.reason), c.name);
        EXPECT_EQ(sntp::OutcomeOf(c.reason), c.outcome) << c.name;
    }
    EXPECT_STREQ(outcome::Name(outcome::kNotUsable), "NOT_USABLE");
    EXPECT_STREQ(outcome::Meaning(outcome::kNotUsable),
                 "server not resolvable or reply not usable");
    // Outcome 4, a number with no entry in the table above, still gets a meaning: the
    // unknown-outcome text.
    EXPECT_STREQ(outcome::Meaning(4), "unknown outcome");
}

}  // namespace
