// The extended query end to end against the project's responder: UTC offsets to well under a
// millisecond, every reason, forged and stray datagrams, the time limit, samples, threads, bad
// arguments, IPv6, and the four old functions beside it in the same process. The responder
// listens on 127.0.0.1, where Wine sends from too (it sends every loopback datagram from there).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <sntpclient.h>
#include "platform/net.h"
#include "sntp/extended/query.h"
#include "sntp/outcomes.h"
#include "tests/support/bad_replies.h"
#include "tests/support/calls.h"
#include "tests/support/checks.h"
#include "tests/support/fixture.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using testing_support::Responder;
using testing_support::ResponderScript;
using testing_support::Stopwatch;

SNTPResult NewResult() {
    SNTPResult r;
    std::memset(&r, 0xA5, sizeof r);  // every byte must be written
    r.size = sizeof r;
    return r;
}

SNTPOptions Options(std::uint32_t timeoutMs = 0, std::uint32_t samples = 0,
                    std::uint32_t intervalMs = 0) {
    SNTPOptions o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.timeout_ms = timeoutMs;
    o.samples = samples;
    o.interval_ms = intervalMs;
    return o;
}

std::string At(const Responder& server, const char* address = "127.0.0.1") {
    return std::string(address) + ":" + std::to_string(server.port());
}

void ExpectFailureZeros(const SNTPResult& r) {
    EXPECT_EQ(r.offset, 0.0);
    EXPECT_EQ(r.delay, 0.0);
    EXPECT_EQ(r.root_delay, 0.0);
    EXPECT_EQ(r.root_dispersion, 0.0);
    EXPECT_EQ(r.server_time_ns, 0);
    EXPECT_EQ(r.samples, 0);
}

TEST(ExtendedQuery, UtcOffsetOfAServerWithAKnownSkew) {
    for (double skew : {0.0, 1.234567, -3600.5, 12.0 * 365 * 86400}) {
        SCOPED_TRACE(skew);
        ResponderScript script;
        script.skewSeconds = skew;
        Responder server("127.0.0.1", 0, script);
        SNTPResult r = NewResult();
        const double before = testing_support::UnixSecondsNow();
        ASSERT_EQ(QueryServerEx(At(server).c_str(), nullptr, &r), 0) << SNTPReasonText(r.reason);
        EXPECT_EQ(r.reason, SNTP_REASON_OK);
        // The responder's clock is this machine's plus the skew. SNTP's error is at most half the
        // round trip: on loopback that is tens of microseconds natively (bench/ measures it), more
        // under Wine, whose threads wake late; the bound catches a wrong formula or era.
        EXPECT_NEAR(r.offset, skew, r.delay / 2 + 0.001);
        EXPECT_GE(r.delay, 0.0);
        EXPECT_LT(r.delay, 0.1);
        EXPECT_NEAR(static_cast<double>(r.server_time_ns) / 1e9, before + skew, 1.0);
        EXPECT_EQ(r.stratum, 2);
        EXPECT_EQ(r.leap, 0);
        EXPECT_EQ(r.version, 4);
        EXPECT_EQ(r.poll, 6);
        EXPECT_EQ(r.precision, -20);
        EXPECT_EQ(r.reference_id, 0x54455354u);  // "TEST"
        EXPECT_STREQ(r.kiss_code, "");
        EXPECT_STREQ(r.address, "127.0.0.1");
        EXPECT_EQ(r.samples, 1);
        EXPECT_EQ(r.root_dispersion, 1.0 / 16);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// The request: NTPv4, mode 3, every field zero but a transmit value that is new every time and
// is not the clock.
TEST(ExtendedQuery, RequestCarriesAFreshRandomTransmitValue) {
    Responder server("127.0.0.1", 0);
    for (int i = 0; i < 3; ++i) {
        SNTPResult r = NewResult();
        QueryServerEx(At(server).c_str(), nullptr, &r);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::vector<std::uint8_t>> values;
    for (const auto& request : requests) {
        ASSERT_EQ(request.bytes.size(), 48u);
        EXPECT_EQ(request.bytes[0], 0x23) << "leap 0, version 4, mode 3";
        for (int i = 1; i < 40; ++i) EXPECT_EQ(request.bytes[i], 0) << "byte " << i;
        values.emplace_back(request.bytes.begin() + 40, request.bytes.end());
    }
    EXPECT_NE(values[0], values[1]);
    EXPECT_NE(values[1], values[2]);
    // Not the clock: the seconds field of a clock reading now would start with E_ or so.
    const double nowNtp = testing_support::UnixSecondsNow() + 2208988800.0;
    int nearTheClock = 0;
    for (const auto& v : values) {
        const std::uint32_t seconds =
            (std::uint32_t{v[0]} << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
        nearTheClock +=
            std::fabs(static_cast<double>(seconds) - std::fmod(nowNtp, 4294967296.0)) < 60;
    }
    EXPECT_EQ(nearTheClock, 0);
}

// A reply from another port, or one whose origin is not this request's, neither ends nor changes
// the query: the true reply that follows is taken.
TEST(ExtendedQuery, ForgedAndStrayDatagramsAreIgnored) {
    ResponderScript script;
    script.strayFirst = true;
    script.lengths = {47, 48};  // a short one first too
    script.gapMs = 50;
    script.skewSeconds = 5.0;
    Responder server("127.0.0.1", 0, script);
    SNTPResult r = NewResult();
    ASSERT_EQ(QueryServerEx(At(server).c_str(), nullptr, &r), 0) << SNTPReasonText(r.reason);
    EXPECT_GT(r.delay, 0.040) << "the reply taken is the one 50 ms after the others";
    EXPECT_EQ(r.ignored, 4) << "three strays and a short one";
    // Those 50 ms lie on the way back alone: the offset is half of them off, as SNTP's is.
    EXPECT_NEAR(r.offset + r.delay / 2, 5.0, 0.02);
}

// Every answer that carries no usable time ends the query at once with its reason, the kiss
// code where there is one, and the figures of what the reply said.
class EveryReasonOfAnAnswer : public ::testing::TestWithParam<testing_support::BadReply> {};

TEST_P(EveryReasonOfAnAnswer, EndsTheQueryWithIt) {
    const testing_support::BadReply& row = GetParam();
    ResponderScript script;
    script.edit = row.edit;
    Responder server("127.0.0.1", 0, script);
    SNTPResult r = NewResult();
    Stopwatch watch;
    EXPECT_EQ(QueryServerEx(At(server).c_str(), nullptr, &r), 3);
    EXPECT_LT(watch.ms(), 2000) << "at once, not at the limit";
    EXPECT_EQ(r.outcome, 3);
    EXPECT_EQ(r.reason, row.reason);
    EXPECT_STREQ(r.kiss_code, row.kiss);
    ExpectFailureZeros(r);
    EXPECT_STREQ(r.address, "127.0.0.1");
    sntp::Message sent = testing_support::Responder::BuildReply(script, 0, 0);
    EXPECT_EQ(r.stratum, sent[sntp::kStratum]) << "what the reply said";
}

std::vector<testing_support::BadReply> Answers() {
    std::vector<testing_support::BadReply> rows;
    for (const auto& row : testing_support::BadReplies())
        if (testing_support::IsAnswer(row)) rows.push_back(row);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(ExtendedQuery, EveryReasonOfAnAnswer, ::testing::ValuesIn(Answers()),
                         [](const auto& info) {
                             return testing_support::TestNameOf(info.param.name);
                         });

// What is no server's answer is not taken for one: the query waits on to its limit.
TEST(ExtendedQuery, NoAnswerIsTakenForOne) {
    for (std::uint8_t mode : {0, 3, 5}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ResponderScript script;
        script.mode = mode;
        Responder server("127.0.0.1", 0, script);
        SNTPOptions o = Options(300);
        SNTPResult r = NewResult();
        EXPECT_EQ(QueryServerEx(At(server).c_str(), &o, &r), 1);
        EXPECT_EQ(r.reason, SNTP_REASON_TIMEOUT);
    }
}

// A datagram shorter than 48 bytes is no answer; a longer one is judged on its first 48. After
// every short length, the first long enough is taken, up to the largest a datagram can be.
TEST(ExtendedQuery, DatagramsOfEveryLength) {
    for (int last : {48, 64, 512, 65000}) {
        SCOPED_TRACE(last);
        ResponderScript script;
        script.skewSeconds = 3.0;
        script.lengths.clear();
        for (int length = 0; length < 48; ++length) script.lengths.push_back(length);
        script.lengths.push_back(last);
        script.gapMs = 1;
        Responder server("127.0.0.1", 0, script);
        SNTPResult r = NewResult();
        ASSERT_EQ(QueryServerEx(At(server).c_str(), nullptr, &r), 0) << SNTPReasonText(r.reason);
        EXPECT_NEAR(r.offset + r.delay / 2, 3.0, 0.05);
    }
}

TEST(ExtendedQuery, ReasonsOfTheNetwork) {
    // Silence: the limit of the exchange, and the address asked.
    Responder silent("127.0.0.1", 0, testing_support::SilentScript());
    SNTPOptions o = Options(300);
    SNTPResult r = NewResult();
    Stopwatch watch;
    EXPECT_EQ(QueryServerEx(At(silent).c_str(), &o, &r), 1);
    EXPECT_GE(watch.ms(), 290);
    EXPECT_LT(watch.ms(), 2000);
    EXPECT_EQ(r.reason, SNTP_REASON_TIMEOUT);
    EXPECT_STREQ(r.address, "127.0.0.1");
    ExpectFailureZeros(r);
    // IPv4 text asked for IPv6 only has no address of that family (no name service is asked).
    o = Options();
    o.family = 6;
    r = NewResult();
    EXPECT_EQ(QueryServerEx("127.0.0.1", &o, &r), 3);
    EXPECT_EQ(r.reason, SNTP_REASON_RESOLVE);
    EXPECT_NE(r.detail[0], '\0') << "the resolver's own words";
    o.family = 4;
    r = NewResult();
    EXPECT_EQ(QueryServerEx("[::1]:123", &o, &r), 3);
    EXPECT_EQ(r.reason, SNTP_REASON_RESOLVE);
    EXPECT_NE(r.detail[0], '\0');
    // A broadcast address cannot be sent to without asking for it: the send fails, and the
    // system says why.
    r = NewResult();
    EXPECT_EQ(QueryServerEx("255.255.255.255", nullptr, &r), 2);
    EXPECT_EQ(r.reason, SNTP_REASON_NETWORK);
    EXPECT_NE(r.system_error, 0);
    EXPECT_NE(r.detail[0], '\0');
    EXPECT_STREQ(r.address, "255.255.255.255");
}

TEST(ExtendedQuery, BadArguments) {
    SNTPResult r = NewResult();
    SNTPOptions o = Options();
    // Each with the reason in `detail`; text that a resolver would read as an IPv4 number of
    // another form is no address (never octal, hexadecimal or fewer parts).
    const char* texts[] = {nullptr,         "",
                           "[::1",          "[127.0.0.1]:123",
                           "host:",         "host:0",
                           "host:65536",    "host:12a",
                           "[::1]x",        "a b",
                           "[]:123",        "127.1",
                           "2130706433",    "0x7f.1",
                           "0x7f000001",    "127.0.0.1.",
                           "127.0.0.256",   "127.0.0.0010",
                           "0x7f.0.0.1:123", "1::2::3",
                           "[1::2::3]:123", "::g",
                           "[::ffff:127.1]:123"};
    for (const char* text : texts) {
        SCOPED_TRACE(text ? text : "null");
        r = NewResult();
        EXPECT_EQ(QueryServerEx(text, nullptr, &r), 3);
        EXPECT_EQ(r.reason, SNTP_REASON_BAD_ARGUMENT);
        EXPECT_GT(std::strlen(r.detail), 10u) << "the reason in detail";
        EXPECT_EQ(r.system_error, 0);
    }
    const struct {
        const char* name;
        void (*change)(SNTPOptions&);
    } options[] = {
        {"nine samples", [](SNTPOptions& x) { x.samples = 9; }},
        {"family 5", [](SNTPOptions& x) { x.family = 5; }},
        {"options too small", [](SNTPOptions& x) { x.size = SNTP_OPTIONS_SIZE_V1 - 1; }},
        {"an unknown flag", [](SNTPOptions& x) { x.flags = 0x80; }},
    };
    for (const auto& c : options) {
        o = Options();
        c.change(o);
        r = NewResult();
        EXPECT_EQ(QueryServerEx("127.0.0.1", &o, &r), 3) << c.name;
        EXPECT_EQ(r.reason, SNTP_REASON_BAD_ARGUMENT) << c.name;
        EXPECT_EQ(r.size, sizeof r) << "the caller's size is kept";
        EXPECT_NE(r.detail[0], '\0') << c.name;
    }
    // A result smaller than the first version, or whose size was never set, is not written at
    // all; a null one neither.
    for (std::uint32_t size : {0u, 4u, std::uint32_t{SNTP_RESULT_SIZE_V1} - 1}) {
        SNTPResult small = NewResult();
        small.size = size;
        const SNTPResult before = small;
        EXPECT_EQ(QueryServerEx("", nullptr, &small), 3);
        EXPECT_EQ(std::memcmp(&small, &before, sizeof small), 0) << size;
    }
    EXPECT_EQ(QueryServerEx("127.0.0.1", nullptr, nullptr), 3);
    // A larger one (a later version's) is accepted, and what lies past this version is left.
    struct Larger {
        SNTPResult result;
        std::uint8_t more[16];
    } larger;
    std::memset(&larger, 0x5A, sizeof larger);
    larger.result.size = sizeof larger;
    EXPECT_EQ(QueryServerEx("", nullptr, &larger.result), 3);
    EXPECT_EQ(larger.result.reason, SNTP_REASON_BAD_ARGUMENT);
    for (std::uint8_t b : larger.more) EXPECT_EQ(b, 0x5A);
    for (std::uint16_t reason = 0; reason < 10; ++reason)
        EXPECT_NE(SNTPReasonText(reason), nullptr);
    EXPECT_STRNE(SNTPReasonText(7), SNTPReasonText(99));
    // What the functions of a query in the background return beside the outcomes has its text.
    EXPECT_STREQ(SNTPReasonText(SNTP_QUERY_RUNNING), "the query has not ended yet");
    EXPECT_STREQ(SNTPReasonText(SNTP_QUERY_UNKNOWN),
                 "no such query: never started, or closed already");
    EXPECT_STREQ(SNTPReasonText(102), SNTPReasonText(99));
}

// The trust pointer belongs to authenticated time: without it, a caller of the options' second
// version may leave it as it was, and it is never read.
TEST(ExtendedQuery, TheTrustIsNotReadWithoutNts) {
    Responder server("127.0.0.1", 0);
    SNTPOptions o = Options(2000);
    o.nts_trust = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(0x10));
    SNTPResult r = NewResult();
    EXPECT_EQ(QueryServerEx(At(server).c_str(), &o, &r), 0) << r.detail;
    const std::string text = At(server);
    const char* servers[] = {text.c_str()};
    SNTPResult results[1] = {NewResult()};
    SNTPSelection selection = SNTP_SELECTION_INIT;
    EXPECT_EQ(QueryServersEx(servers, 1, &o, results, nullptr, 1, &selection), 0);
}

// IPv6 text in every form, an IPv4 tail included, is an address: the form the library writes
// into result.address for an IPv4 server asked over IPv6 can be passed back in. An IPv4 address
// written as IPv6 is that IPv4 address, asked over IPv4, and the same source as its dotted text.
TEST(ExtendedQuery, IPv6TextWithAnIPv4Tail) {
    Responder server("127.0.0.1", 0);
    const std::string port = std::to_string(server.port());
    for (const std::string& text : {"[::ffff:127.0.0.1]:" + port, "[::FFFF:7f00:1]:" + port,
                                   "[0:0:0:0:0:ffff:127.0.0.1]:" + port}) {
        SCOPED_TRACE(text);
        SNTPOptions o = Options(2000);
        SNTPResult r = NewResult();
        EXPECT_EQ(QueryServerEx(text.c_str(), &o, &r), 0) << r.detail;
        EXPECT_STREQ(r.address, "127.0.0.1");
    }
    SNTPOptions o = Options(2000);
    o.port = server.port();
    SNTPResult r = NewResult();
    EXPECT_EQ(QueryServerEx("::ffff:127.0.0.1", &o, &r), 0) << r.detail;
    o.family = 6;
    r = NewResult();
    EXPECT_EQ(QueryServerEx("::ffff:127.0.0.1", &o, &r), 3) << "IPv6 only: it is IPv4";
    EXPECT_EQ(r.reason, SNTP_REASON_RESOLVE);
    o.family = 4;
    r = NewResult();
    EXPECT_EQ(QueryServerEx("::ffff:127.0.0.1", &o, &r), 0) << r.detail;

    const std::string dotted = At(server), mapped = "[::ffff:7f00:1]:" + port;
    const char* servers[] = {dotted.c_str(), mapped.c_str()};
    SNTPResult results[2] = {NewResult(), NewResult()};
    std::uint8_t verdicts[2] = {0xFF, 0xFF};
    SNTPSelection selection = SNTP_SELECTION_INIT;
    o = Options(2000);
    EXPECT_EQ(QueryServersEx(servers, 2, &o, results, verdicts, 2, &selection), 0);
    EXPECT_EQ(verdicts[1], SNTP_VERDICT_DUPLICATE) << "one server, written two ways: one voice";
    EXPECT_EQ(selection.usable, 1);
    EXPECT_EQ(server.requests().size(), 6u) << "asked once by the call of two texts";
}

// Dotted text is read as QueryServer reads it, each part decimal: a leading zero makes no octal
// number, and the resolver never reads the text its own way. (A silent server: the address asked
// is reported on a time-out too.)
TEST(ExtendedQuery, DottedTextIsDecimal) {
    const struct {
        const char* text;
        const char* asked;
    } cases[] = {
        {"127.0.0.010", "127.0.0.10"},
        {"127.018.0.1", "127.18.0.1"},
        {"127.000.000.001", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SNTPOptions o = Options(50);
        SNTPResult r = NewResult();
        const std::uint16_t code = QueryServerEx(c.text, &o, &r);
        EXPECT_TRUE(code == 1 || code == 2) << SNTPReasonText(r.reason);
        EXPECT_STREQ(r.address, c.asked);
    }
}

// Every address of a name is asked within the one limit: the next one when the one before has
// not answered after the stagger, at once when its request could not be sent; the first answer
// wins, whichever address sent it.
TEST(ExtendedQuery, EveryAddressWithinTheOneLimit) {
    ResponderScript script;
    script.skewSeconds = 1.5;
    Responder alive("127.0.0.1", 0, script);
    Responder dead("127.0.0.1", 0, testing_support::SilentScript());
    auto addressOf = [](const char* text, std::uint16_t port) {
        std::vector<platform::net::SocketAddress> list;
        platform::net::SystemError error;
        EXPECT_TRUE(platform::net::Resolve(text, port, 0, list, error)) << error.text;
        return list.empty() ? platform::net::SocketAddress{} : list.front();
    };
    platform::net::SocketsInUse sockets;
    const struct {
        const char* name;
        platform::net::SocketAddress first;
        int leastMs, mostMs;  // when the answer comes
        std::size_t deadAsked;
    } cases[] = {
        {"the first silent", addressOf("127.0.0.1", dead.port()), 240, 1500, 1},
        {"the first unreachable", addressOf("255.255.255.255", 123), 0, 200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t deadBefore = dead.requests().size();
        Stopwatch watch;
        const sntp::ExchangeResult r =
            testing_support::RunExchange({c.first, addressOf("127.0.0.1", alive.port())}, 4000);
        const auto ms = watch.ms();
        EXPECT_EQ(r.reason, sntp::kReasonOk);
        EXPECT_EQ(r.address, "127.0.0.1");
        EXPECT_GE(ms, c.leastMs);
        EXPECT_LT(ms, c.mostMs);
        EXPECT_NEAR(sntp::FixedToSeconds(r.sample.offset), 1.5, 0.05);
        EXPECT_EQ(dead.requests().size() - deadBefore, c.deadAsked);
    }
}

// A version 1 caller (a result of 112 bytes, built before version 2) gets the first version's
// fields, and nothing past them is written.
TEST(ExtendedQuery, VersionOneCallersGetTheFirstVersion) {
    ResponderScript script;
    script.skewSeconds = 2.0;
    Responder server("127.0.0.1", 0, script);
    SNTPResult whole = NewResult();
    ASSERT_EQ(QueryServerEx(At(server).c_str(), nullptr, &whole), 0);
    EXPECT_GT(whole.root_distance, 0.0);
    SNTPResult v1 = NewResult();
    v1.size = SNTP_RESULT_SIZE_V1;
    ASSERT_EQ(QueryServerEx(At(server).c_str(), nullptr, &v1), 0);
    EXPECT_EQ(v1.size, std::uint32_t{SNTP_RESULT_SIZE_V1});
    EXPECT_NEAR(v1.offset, 2.0, 0.05);
    EXPECT_STREQ(v1.address, "127.0.0.1");
    EXPECT_EQ(v1.samples, 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v1);
    for (std::size_t i = SNTP_RESULT_SIZE_V1; i < sizeof v1; ++i)
        ASSERT_EQ(bytes[i], 0xA5) << "byte " << i << " lies past version 1";
}

// The initialisers of the header: the size set, everything else zero.
TEST(ExtendedQuery, Initialisers) {
    const SNTPOptions o = SNTP_OPTIONS_INIT;
    const SNTPResult r = SNTP_RESULT_INIT;
    EXPECT_EQ(o.size, sizeof o);
    EXPECT_EQ(r.size, sizeof r);
    EXPECT_EQ(r.offset, 0.0);
    EXPECT_EQ(r.detail[0], '\0');
    EXPECT_EQ(sizeof r, 272u);
}

// The error bound of a usable reply: half the round trip and the server's root delay, its root
// dispersion, both clocks' precision and their drift while the exchange lasted.
TEST(ExtendedQuery, RootDistance) {
    ResponderScript script;
    script.edit = [](sntp::Message& m) {
        m[sntp::kRootDelay + 2] = 0x80;  // 16.16 fixed point: 0.5 s
    };
    Responder server("127.0.0.1", 0, script);
    SNTPResult r = NewResult();
    ASSERT_EQ(QueryServerEx(At(server).c_str(), nullptr, &r), 0) << SNTPReasonText(r.reason);
    EXPECT_EQ(r.root_delay, 0.5);
    const double least = (r.root_delay + r.delay) / 2 + r.root_dispersion + std::ldexp(1.0, -20);
    EXPECT_GE(r.root_distance, least);
    // The local clock's precision (a few ns, or 100 ns) and 15 ppm of a round trip on loopback.
    EXPECT_LT(r.root_distance, least + 1e-5 + 15e-6 * r.delay);
    // Without a usable reply, none.
    ResponderScript unsynchronised;
    unsynchronised.leap = 3;
    Responder bad("127.0.0.1", 0, unsynchronised);
    r = NewResult();
    EXPECT_EQ(QueryServerEx(At(bad).c_str(), nullptr, &r), 3);
    EXPECT_EQ(r.root_distance, 0.0);
}

// Samples: the reply with the smallest delay is reported; a kiss-o'-death ends the series.
TEST(ExtendedQuery, SamplesReportTheLeastDelayedReply) {
    ResponderScript script;
    script.delaysMs = {200, 5, 150, 100};
    Responder server("127.0.0.1", 0, script);
    SNTPOptions o = Options(1000, 4, 10);
    SNTPResult r = NewResult();
    ASSERT_EQ(QueryServerEx(At(server).c_str(), &o, &r), 0);
    EXPECT_EQ(r.samples, 4);
    EXPECT_LT(r.delay, 0.090) << "the second reply, held 5 ms; the others 100 ms and more";
    EXPECT_EQ(server.requests().size(), 4u);

    ResponderScript kiss;
    kiss.stratum = 0;
    kiss.edit = [](sntp::Message& m) { std::memcpy(&m[sntp::kReferenceId], "RATE", 4); };
    Responder limited("127.0.0.1", 0, kiss);
    r = NewResult();
    EXPECT_EQ(QueryServerEx(At(limited).c_str(), &o, &r), 3);
    EXPECT_EQ(r.reason, SNTP_REASON_KISS);
    EXPECT_STREQ(r.kiss_code, "RATE");
    EXPECT_EQ(limited.requests().size(), 1u) << "a server that says RATE is not asked again";
}

// A kiss after usable replies ends the series, and the best of those replies is the answer with
// the kiss beside it; a server that has not synchronised yet ("INIT", "STEP") refuses nothing.
struct KissInASeries {
    const char* code;
    int usableBefore;  // replies before the stratum-0 ones begin
    std::uint16_t outcome, reason;
    const char* kiss;      // reported
    std::size_t requests;  // of four
    int samples;
};
void PrintTo(const KissInASeries& row, std::ostream* out) { *out << row.code; }

class KissesInASeries : public ::testing::TestWithParam<KissInASeries> {};

TEST_P(KissesInASeries, EndOrNot) {
    const KissInASeries& c = GetParam();
    ResponderScript script;
    script.skewSeconds = 4.0;
    auto answered = std::make_shared<std::atomic<int>>(0);
    const std::string code = c.code;
    const int before = c.usableBefore;
    script.edit = [answered, code, before](sntp::Message& m) {
        if ((*answered)++ < before) return;
        m[sntp::kStratum] = 0;
        if (code == "INIT") m[sntp::kLeapVersionMode] |= 0xC0;  // as ntpd sends it: leap 3
        std::memcpy(&m[sntp::kReferenceId], code.data(), 4);
    };
    Responder server("127.0.0.1", 0, script);
    SNTPOptions o = Options(1000, 4, 10);
    SNTPResult r = NewResult();
    EXPECT_EQ(QueryServerEx(At(server).c_str(), &o, &r), c.outcome);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_STREQ(r.kiss_code, c.kiss);
    EXPECT_EQ(r.samples, c.samples);
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.outcome == 0) {
        EXPECT_NEAR(r.offset, 4.0, 0.05);
        EXPECT_NE(r.stratum, 0) << "the figures are the usable reply's";
    } else {
        ExpectFailureZeros(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ExtendedQuery, KissesInASeries,
    ::testing::Values(KissInASeries{"RATE", 2, 0, SNTP_REASON_OK, "RATE", 3, 2},
                      KissInASeries{"DENY", 0, 3, SNTP_REASON_KISS, "DENY", 1, 0},
                      KissInASeries{"INIT", 0, 3, SNTP_REASON_UNSYNCHRONISED, "INIT", 4, 0},
                      KissInASeries{"STEP", 1, 0, SNTP_REASON_OK, "", 4, 1}),
    [](const auto& info) { return std::string(info.param.code); });

// What came and was not taken is counted: a server that answers with a malformed datagram is
// told apart from one that is silent.
TEST(ExtendedQuery, IgnoredDatagramsAreCounted) {
    ResponderScript malformed;
    malformed.lengths = {47};
    Responder server("127.0.0.1", 0, malformed);
    SNTPOptions o = Options(300);
    SNTPResult r = NewResult();
    EXPECT_EQ(QueryServerEx(At(server).c_str(), &o, &r), 1);
    EXPECT_EQ(r.reason, SNTP_REASON_TIMEOUT);
    EXPECT_EQ(r.ignored, 1);
    Responder silent("127.0.0.1", 0, testing_support::SilentScript());
    r = NewResult();
    EXPECT_EQ(QueryServerEx(At(silent).c_str(), &o, &r), 1);
    EXPECT_EQ(r.ignored, 0);
}

// Eight threads at once: every call gets its own answer, and none waits for another (eight
// calls that each wait 500 ms for a silent server take 500 ms together, not 4 s).
TEST(ExtendedQuery, EightThreadsAtOnce) {
    ResponderScript script;
    script.skewSeconds = -2.5;
    Responder server("127.0.0.1", 0, script);
    Responder silent("127.0.0.1", 0, testing_support::SilentScript());
    for (const bool answered : {true, false}) {
        testing_support::Misses misses;
        std::vector<std::thread> threads;
        Stopwatch watch;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                SNTPResult r = NewResult();
                SNTPOptions o = Options(500);
                const std::uint16_t code =
                    QueryServerEx(At(answered ? server : silent).c_str(), &o, &r);
                const bool held =
                    answered ? code == 0 && std::fabs(r.offset + 2.5) < 0.05 : code == 1;
                misses.Expect(held, [&] {
                    return "thread " + std::to_string(i) + " gave outcome " + std::to_string(code) +
                           ", reason " + std::to_string(r.reason) + ", offset " +
                           std::to_string(r.offset) + "; detail: " + r.detail;
                });
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(misses.count(), 0) << (answered ? "answered: " : "silent: ") << misses.Report();
        if (!answered) {
            EXPECT_LT(watch.ms(), 2000) << "none waits for another";
        }
    }
}

// The four old functions are untouched by the extended query in the same process.
TEST(ExtendedQuery, OldFunctionsBesideIt) {
    REQUIRE_PORT_123();
    testing_support::FakePlatform fake;
    fake.SetLocalDateTime(testing_support::UtcDayValueNow);
    Responder server("127.0.0.1", 0);
    SNTPResult r = NewResult();
    ASSERT_EQ(QueryServerEx(At(server).c_str(), nullptr, &r), 0);
    double offset = 0;
    EXPECT_EQ(QueryServer("unknown.test", &offset), outcome::kNotUsable);
    EXPECT_EQ(offset, -1000.0);
    SNTPCleanUp();
    EXPECT_EQ(QueryServerEx(At(server).c_str(), nullptr, &r), 0);
}

#ifndef _WIN32
// IPv6: a responder of this test's own on ::1 (the project's responder speaks IPv4).
TEST(ExtendedQuery, IPv6) {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        GTEST_SKIP() << "skipped: no IPv6 loopback here";
    }
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    const int port = ntohs(sa.sin6_port);
    std::thread server([fd] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) return;
        std::uint8_t request[64];
        sockaddr_in6 from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd, request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 48) return;
        const double now = testing_support::UnixSecondsNow() + 7.0;
        const sntp::Message reply = Responder::BuildReply(ResponderScript{}, now, now, request);
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    });
    SNTPResult r = NewResult();
    const std::string text = "[::1]:" + std::to_string(port);
    const std::uint16_t code = QueryServerEx(text.c_str(), nullptr, &r);
    server.join();
    close(fd);
    EXPECT_EQ(code, 0) << SNTPReasonText(r.reason);
    // At most half the round trip off, as for IPv4 (a late wake-up lengthens both alike).
    EXPECT_NEAR(r.offset, 7.0, r.delay / 2 + 0.001);
    EXPECT_STREQ(r.address, "::1");
}

// No privilege is needed: the query binds no port below 1024.
TEST(ExtendedQuery, AsAnUnprivilegedUser) {
    if (getuid() != 0) GTEST_SKIP() << "skipped: runs as root and drops to nobody";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "skipped: no user nobody";
    ResponderScript script;
    script.skewSeconds = 3.0;
    Responder server("127.0.0.1", 0, script);
    const std::string text = At(server);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
        SNTPResult r = NewResult();
        const std::uint16_t code = QueryServerEx(text.c_str(), nullptr, &r);
        _exit(code == 0 && std::fabs(r.offset - 3.0) < 0.05 ? 0 : 10 + code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
