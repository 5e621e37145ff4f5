/*
 * Builds the table of replies that carry no usable time once, on first call, and hands it out by
 * reference for the rest of the run. Each row holds a name, a captureless lambda that edits a
 * sound 48-byte answer in place, the judgement expected of the result, the extended query's reason
 * and the kiss code it reports. The small helpers below write single fields or bit groups, so each
 * edit changes only what its row names. TestNameOf turns a row's name into an identifier for a
 * test's output.
 */
#include "tests/support/bad_replies.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

using sntp::Judgement;
using sntp::Message;

// Sets bytes [from, to) of the message to value; callers pass field offsets, so kTransmitTimestamp
// to 48 clears the last eight bytes.
void Fill(Message& m, int from, int to, std::uint8_t value) {
    std::fill(m.begin() + from, m.begin() + to, value);
}

// Copies exactly four bytes; the literal "\0\0\0" has a fourth, terminating zero, so it gives an
// all-zero identifier.
void Kiss(Message& m, const char* code) {
    m[sntp::kStratum] = 0;
    std::memcpy(&m[sntp::kReferenceId], code, 4);
}

// 0xC7 keeps the leap bits (top two) and the mode (low three) and clears bits 3 to 5 for the
// version. For example, 0x24 (leap 0, version 4, mode 4) with version 5 gives 0x04 | 0x28 = 0x2C.
void SetVersion(Message& m, int version) {
    m[sntp::kLeapVersionMode] = static_cast<std::uint8_t>((m[0] & 0xC7) | version << 3);
}

// 0xF8 keeps leap and version and clears the mode. For example, 0x24 with mode 5 becomes 0x25.
void SetMode(Message& m, int mode) {
    m[sntp::kLeapVersionMode] = static_cast<std::uint8_t>((m[0] & 0xF8) | mode);
}

}  // namespace

// A function-local static is initialised once, even when several threads call this first, and
// lives to the end of the program.
const std::vector<BadReply>& BadReplies() {
    static const std::vector<BadReply> rows = {
        {"kiss-o'-death RATE", [](Message& m) { Kiss(m, "RATE"); }, Judgement::kKissOfDeath,
         sntp::kReasonKiss, "RATE"},
        {"kiss-o'-death DENY", [](Message& m) { Kiss(m, "DENY"); }, Judgement::kKissOfDeath,
         sntp::kReasonKiss, "DENY"},
        {"stratum 0 with no code", [](Message& m) { Kiss(m, "\0\0\0"); }, Judgement::kKissOfDeath,
         sntp::kReasonKiss, ""},
        // As ntpd sends it before its clock is set: leap 3 beside the code.
        {"not synchronised yet, INIT",
         [](Message& m) {
             Kiss(m, "INIT");
             // ORing 0xC0 sets both leap bits, which is leap 3. INIT is judged before the leap
             // indicator, so the row expects kNotYetSynchronised.
             m[sntp::kLeapVersionMode] |= 0xC0;
         },
         Judgement::kNotYetSynchronised, sntp::kReasonUnsynchronised, "INIT"},
        // As chronyd with no source answers: not synchronised, and it says no more.
        {"leap 3 at stratum 0 without a code",
         [](Message& m) {
             Kiss(m, "\0\0\0");
             // The row expects leap 3 to outweigh an empty code, whereas the same empty code
             // without leap 3 is judged a kiss.
             m[sntp::kLeapVersionMode] |= 0xC0;
         },
         Judgement::kUnsynchronised, sntp::kReasonUnsynchronised, ""},
        {"kiss-o'-death RATE with leap 3",
         [](Message& m) {
             Kiss(m, "RATE");
             // A real kiss code outweighs leap 3, so the kiss judgement stands.
             m[sntp::kLeapVersionMode] |= 0xC0;
         },
         Judgement::kKissOfDeath, sntp::kReasonKiss, "RATE"},
        {"leap 3", [](Message& m) { m[sntp::kLeapVersionMode] |= 0xC0; },
         Judgement::kUnsynchronised, sntp::kReasonUnsynchronised, ""},
        {"stratum 16", [](Message& m) { m[sntp::kStratum] = 16; }, Judgement::kUnsynchronised,
         sntp::kReasonUnsynchronised, ""},
        {"stratum 255", [](Message& m) { m[sntp::kStratum] = 255; }, Judgement::kUnsynchronised,
         sntp::kReasonUnsynchronised, ""},
        {"no transmit time", [](Message& m) { Fill(m, sntp::kTransmitTimestamp, 48, 0); },
         Judgement::kNoTime, sntp::kReasonBadReply, ""},
        {"no receive time",
         [](Message& m) { Fill(m, sntp::kReceiveTimestamp, sntp::kTransmitTimestamp, 0); },
         Judgement::kNoTime, sntp::kReasonBadReply, ""},
        {"no receive time, sent in the next era",
         [](Message& m) {
             Fill(m, sntp::kReceiveTimestamp, sntp::kTransmitTimestamp, 0);
             const std::uint8_t seconds[4] = {0x00, 0x00, 0x00, 0x05};  // 2036, 5 s in
             // A nonzero transmit time does not save the reply: a zero receive time alone gives
             // kNoTime.
             std::memcpy(&m[sntp::kTransmitTimestamp], seconds, 4);
         },
         Judgement::kNoTime, sntp::kReasonBadReply, ""},
        // Received a second after it was sent.
        {"sent before it was received", [](Message& m) { m[sntp::kReceiveTimestamp + 3] += 1; },
         Judgement::kSentBeforeReceived, sntp::kReasonBadReply, ""},
        {"version 0", [](Message& m) { SetVersion(m, 0); }, Judgement::kNoNtpVersion,
         sntp::kReasonBadReply, ""},
        {"version 5", [](Message& m) { SetVersion(m, 5); }, Judgement::kNoNtpVersion,
         sntp::kReasonBadReply, ""},
        {"version 7", [](Message& m) { SetVersion(m, 7); }, Judgement::kNoNtpVersion,
         sntp::kReasonBadReply, ""},
        // A version that is no NTP refuses nothing: the reason is a bad reply, and the code is
        // only reported as what the reply said, as its stratum is.
        {"version 0 with stratum 0",
         [](Message& m) {
             SetVersion(m, 0);
             // Kiss leaves the first byte alone, so the version set above survives. The version
             // check comes before the stratum, so the row's judgement is kNoNtpVersion.
             Kiss(m, "DENY");
         },
         Judgement::kNoNtpVersion, sntp::kReasonBadReply, "DENY"},
        // A server's broadcast carries its time but no receive time: no answer to a client.
        {"broadcast, mode 5",
         [](Message& m) {
             SetMode(m, 5);
             // The mode is checked first, so the zeroed receive time never decides this row.
             Fill(m, sntp::kReceiveTimestamp, sntp::kTransmitTimestamp, 0);
         },
         Judgement::kNotAnAnswer, sntp::kReasonTimeout, ""},
        {"a client's request, mode 3", [](Message& m) { SetMode(m, 3); }, Judgement::kNotAnAnswer,
         sntp::kReasonTimeout, ""},
        {"mode 0", [](Message& m) { SetMode(m, 0); }, Judgement::kNotAnAnswer, sntp::kReasonTimeout,
         ""},
    };
    return rows;
}

// Each run of other characters becomes one underscore, none at the start or end. For example,
// "kiss-o'-death RATE" gives "kiss_o_death_RATE", and an empty name gives an empty result.
std::string TestNameOf(const char* name) {
    std::string out;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word) {
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    // Trailing underscores are already trimmed, so a name that ends in punctuation ends in its
    // last letter or digit.
    return out;
}

}  // namespace testing_support
