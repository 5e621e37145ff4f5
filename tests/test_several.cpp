// Several servers at once (QueryServersEx) against the project's responders on 127.0.0.1, each
// with a known skew: which sources are believed, the combined offset and its bounds, sources that
// fail each in their own way, the one limit for all, and bad arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sntpclient.h>
#include "tests/support/checks.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::Responder;
using testing_support::ResponderScript;
using testing_support::Stopwatch;

// Responders with the scripts given, and the call over all of them.
class Several {
public:
    explicit Several(const std::vector<ResponderScript>& scripts) {
        for (const ResponderScript& script : scripts) {
            servers_.push_back(std::make_unique<Responder>("127.0.0.1", 0, script));
            texts_.push_back("127.0.0.1:" + std::to_string(servers_.back()->port()));
        }
    }
    Responder& server(std::size_t i) { return *servers_[i]; }
    const std::string& text(std::size_t i) const { return texts_[i]; }
    // Asks these texts instead of one per responder.
    void Texts(std::vector<std::string> texts) { texts_ = std::move(texts); }

    std::uint16_t Ask(SNTPOptions* options = nullptr, std::uint32_t capacity = 0,
                      std::uint32_t selectionSize = sizeof(SNTPSelection)) {
        std::vector<const char*> pointers;
        for (const std::string& text : texts_) pointers.push_back(text.c_str());
        if (capacity == 0) capacity = static_cast<std::uint32_t>(texts_.size());
        results.assign(capacity, SNTPResult());
        for (SNTPResult& r : results) {
            std::memset(&r, 0xA5, sizeof r);
            r.size = sizeof r;
        }
        verdicts.assign(capacity, 0xEE);
        std::memset(&selection, 0xA5, sizeof selection);
        selection.size = selectionSize;
        return QueryServersEx(pointers.data(), static_cast<std::uint32_t>(pointers.size()), options,
                              results.data(), verdicts.data(), capacity, &selection);
    }

    std::string Verdicts() const {
        std::string s;
        for (std::uint8_t v : verdicts) s += v < 7 ? "*+xd?-="[v] : '!';
        return s;
    }

    std::vector<SNTPResult> results;
    std::vector<std::uint8_t> verdicts;
    SNTPSelection selection{};

private:
    std::vector<std::unique_ptr<Responder>> servers_;
    std::vector<std::string> texts_;
};

ResponderScript Skewed(double seconds) {
    ResponderScript s;
    s.skewSeconds = seconds;
    return s;
}

ResponderScript Kissing(const char* code) {
    ResponderScript s;
    s.stratum = 0;
    const std::string text = code;
    s.edit = [text](sntp::Message& m) { std::memcpy(&m[sntp::kReferenceId], text.data(), 4); };
    return s;
}

SNTPOptions Limit(std::uint32_t timeoutMs) {
    SNTPOptions o = SNTP_OPTIONS_INIT;
    o.timeout_ms = timeoutMs;
    return o;
}

TEST(SeveralServers, AFalsetickerAmongFour) {
    Several call({Skewed(2.0), Skewed(2.0), Skewed(7.0), Skewed(2.0)});
    EXPECT_EQ(call.Ask(), 0);
    const SNTPSelection& s = call.selection;
    EXPECT_EQ(s.outcome, 0);
    EXPECT_EQ(s.reason, SNTP_REASON_OK);
    EXPECT_EQ(s.sources, 4);
    EXPECT_EQ(s.usable, 4);
    EXPECT_EQ(s.truechimers, 3);
    EXPECT_EQ(call.verdicts[2], SNTP_VERDICT_FALSETICKER);
    ASSERT_GE(s.chosen, 0);
    EXPECT_NE(s.chosen, 2);
    EXPECT_EQ(call.verdicts[static_cast<std::size_t>(s.chosen)], SNTP_VERDICT_CHOSEN);
    EXPECT_EQ(s.root_distance, call.results[static_cast<std::size_t>(s.chosen)].root_distance);
    // The combined offset lies where the truechimers' intervals meet, near their skew.
    EXPECT_LE(s.low, s.offset);
    EXPECT_LE(s.offset, s.high);
    EXPECT_NEAR(s.offset, 2.0, 0.05);
    for (std::size_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(call.results[i].outcome, 0);
        EXPECT_NEAR(call.results[i].offset, 2.0, 0.05);
        EXPECT_LE(call.results[i].offset - call.results[i].root_distance, s.high);
        EXPECT_GE(call.results[i].offset + call.results[i].root_distance, s.low);
    }
    EXPECT_NEAR(call.results[2].offset, 7.0, 0.05) << "its own result is its own";
}

TEST(SeveralServers, NoMajority) {
    Several call({Skewed(0.0), Skewed(0.0), Skewed(5.0), Skewed(-5.0)});
    EXPECT_EQ(call.Ask(), 3);
    EXPECT_EQ(call.selection.reason, SNTP_REASON_NO_MAJORITY);
    EXPECT_STRNE(SNTPReasonText(SNTP_REASON_NO_MAJORITY), SNTPReasonText(99));
    EXPECT_EQ(call.Verdicts(), "xxxx");
    EXPECT_EQ(call.selection.offset, 0.0) << "no offset without a majority";
    EXPECT_EQ(call.selection.truechimers, 0);
    EXPECT_EQ(call.selection.chosen, -1);
    EXPECT_EQ(call.selection.usable, 4);
    for (const SNTPResult& r : call.results) EXPECT_EQ(r.outcome, 0) << "each answered";
}

// Sources that fail each in their own way say so in their results; the others are selected. A
// silent one costs the call one limit, not one per source.
TEST(SeveralServers, SourcesThatFail) {
    ResponderScript unsynchronised;
    unsynchronised.leap = 3;
    Several call({Skewed(1.0), testing_support::SilentScript(), Kissing("RATE"), unsynchronised,
                  Skewed(1.0), testing_support::SilentScript()});
    SNTPOptions o = Limit(1000);
    Stopwatch watch;
    EXPECT_EQ(call.Ask(&o), 0);
    EXPECT_LT(watch.ms(), 1900) << "the silent sources share the one limit";
    EXPECT_EQ(call.Verdicts()[1], '?');
    EXPECT_EQ(call.results[1].reason, SNTP_REASON_TIMEOUT);
    EXPECT_EQ(call.results[2].reason, SNTP_REASON_KISS);
    EXPECT_STREQ(call.results[2].kiss_code, "RATE");
    EXPECT_EQ(call.results[3].reason, SNTP_REASON_UNSYNCHRONISED);
    const std::string verdicts = call.Verdicts();
    EXPECT_TRUE(verdicts == "*???+?" || verdicts == "+???*?") << verdicts;
    EXPECT_EQ(call.selection.usable, 2);
    EXPECT_EQ(call.selection.truechimers, 2);
    EXPECT_NEAR(call.selection.offset, 1.0, 0.05);
    EXPECT_EQ(call.server(2).requests().size(), 1u) << "a kiss is not asked again";
}

TEST(SeveralServers, AllSilentGivesTheirReason) {
    Several call({testing_support::SilentScript(), testing_support::SilentScript()});
    SNTPOptions o = Limit(300);
    EXPECT_EQ(call.Ask(&o), 1);
    EXPECT_EQ(call.selection.reason, SNTP_REASON_TIMEOUT);
    EXPECT_EQ(call.selection.usable, 0);
    EXPECT_EQ(call.selection.chosen, -1);
    EXPECT_EQ(call.Verdicts(), "??");
}

// A source whose root dispersion puts it further than 1.5 s from a reference clock is not
// selected; two others that agree are the majority.
TEST(SeveralServers, TooDistantAndTwice) {
    ResponderScript distant;
    distant.edit = [](sntp::Message& m) { m[sntp::kRootDispersion + 1] = 2; };  // 2 s
    Several call({distant, Skewed(0.5), Skewed(0.5)});
    EXPECT_EQ(call.Ask(), 0);
    EXPECT_EQ(call.verdicts[0], SNTP_VERDICT_TOO_DISTANT);
    EXPECT_GT(call.results[0].root_distance, 1.5);
    EXPECT_EQ(call.selection.truechimers, 2);
    EXPECT_NEAR(call.selection.offset, 0.5, 0.05);
}

// With several samples each source runs its own series, all of them at the same time.
TEST(SeveralServers, SamplesPerSource) {
    Several call({Skewed(0.25), Skewed(0.25), Skewed(0.25)});
    SNTPOptions o = Limit(1000);
    o.samples = 3;
    o.interval_ms = 200;
    Stopwatch watch;
    EXPECT_EQ(call.Ask(&o), 0);
    EXPECT_LT(watch.ms(), 1000) << "three series of 400 ms side by side";
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(call.results[i].samples, 3);
        EXPECT_EQ(call.server(i).requests().size(), 3u);
    }
}

// Calls from several threads at once, over the same servers: each gets its own answer.
TEST(SeveralServers, FromSeveralThreads) {
    Several shared({Skewed(-1.5), Skewed(-1.5), Skewed(-1.5)});
    const std::string a = "127.0.0.1:" + std::to_string(shared.server(0).port());
    const std::string b = "127.0.0.1:" + std::to_string(shared.server(1).port());
    const std::string c = "127.0.0.1:" + std::to_string(shared.server(2).port());
    testing_support::Misses misses;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                const char* servers[] = {a.c_str(), b.c_str(), c.c_str()};
                SNTPResult results[3];
                for (SNTPResult& r : results) r = SNTP_RESULT_INIT;
                std::uint8_t verdicts[3];
                SNTPSelection selection = SNTP_SELECTION_INIT;
                const std::uint16_t code =
                    QueryServersEx(servers, 3, nullptr, results, verdicts, 3, &selection);
                misses.Expect(code == 0 && selection.truechimers == 3 &&
                                  std::fabs(selection.offset + 1.5) < 0.05,
                              [&] {
                                  return "thread " + std::to_string(t) + ", round " +
                                         std::to_string(round) + ": outcome " +
                                         std::to_string(code) + ", truechimers " +
                                         std::to_string(selection.truechimers) + ", offset " +
                                         std::to_string(selection.offset);
                              });
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(misses.count(), 0) << misses.Report();
}

// Sources beyond the room the caller gave are not asked, and nothing is written past it.
TEST(SeveralServers, CapacityLimitsTheSources) {
    Several call({Skewed(0.0), Skewed(0.0), Skewed(0.0)});
    EXPECT_EQ(call.Ask(nullptr, 2), 0);
    EXPECT_EQ(call.selection.sources, 2);
    EXPECT_EQ(call.server(2).requests().size(), 0u);
    EXPECT_EQ(call.verdicts.size(), 2u);
}

// One address is one source: a server named again is asked once, and its repeat carries the
// first one's result without a vote. Without that, one server named twice outvoted two others.
TEST(SeveralServers, OneAddressIsOneSource) {
    Several call({Skewed(3.0), Skewed(0.0), Skewed(0.0)});
    call.Texts({call.text(0), call.text(1), call.text(0), call.text(2), call.text(0)});
    EXPECT_EQ(call.Ask(), 0);
    EXPECT_EQ(call.server(0).requests().size(), 1u) << "asked once";
    const std::string verdicts = call.Verdicts();
    EXPECT_TRUE(verdicts == "x*=+=" || verdicts == "x+=*=") << verdicts;
    EXPECT_NEAR(call.selection.offset, 0.0, 0.05);
    EXPECT_EQ(call.selection.sources, 5) << "every record written is counted";
    EXPECT_EQ(call.selection.usable, 3);
    EXPECT_EQ(call.selection.truechimers, 2);
    for (std::size_t i : {2u, 4u}) {
        EXPECT_EQ(call.results[i].outcome, 0);
        EXPECT_EQ(call.results[i].offset, call.results[0].offset) << "the first one's result";
        EXPECT_STREQ(call.results[i].address, "127.0.0.1");
    }
}

// A truechimer far from a reference clock beside a near one is not combined ('-'): a caller of
// the selection's first version knows five verdicts, gets it as combined, and nothing is written
// past the first version's record; version 2 says how many truechimers were authenticated.
// The third version of the result: each source's server text and the server's reference time,
// for an unusable reply too. Callers of the second version pass arrays of 256-byte records: each
// is written there, and nothing past its own 256 bytes.
TEST(SeveralServers, TheResultsThirdVersion) {
    Several call({Skewed(2.0), Kissing("RATE"), Skewed(2.0)});
    call.Texts({call.text(0), call.text(1), call.text(2), call.text(0)});
    ASSERT_EQ(call.Ask(), 0);
    const double now = testing_support::UnixSecondsNow();
    // The responder's clock was last set 16 s before its receive time.
    EXPECT_NEAR(static_cast<double>(call.results[0].reference_time_ns) / 1e9, now + 2.0 - 16, 1.0);
    EXPECT_NEAR(static_cast<double>(call.results[1].reference_time_ns) / 1e9, now - 16, 1.0)
        << "the kiss-o'-death's reply had one";
    for (std::uint16_t i = 0; i < 4; ++i) EXPECT_EQ(call.results[i].server, i);
    EXPECT_EQ(call.verdicts[3], SNTP_VERDICT_DUPLICATE);

    struct Second {
        unsigned char bytes[SNTP_RESULT_SIZE_V2];
    };
    std::vector<Second> records(4);
    std::memset(records.data(), 0xA5, records.size() * sizeof(Second));
    const std::uint32_t size = SNTP_RESULT_SIZE_V2;
    for (int i = 0; i < 2; ++i) std::memcpy(records[i].bytes, &size, sizeof size);
    const char* texts[] = {call.text(0).c_str(), call.text(1).c_str()};
    SNTPSelection selection = SNTP_SELECTION_INIT;
    auto* results = reinterpret_cast<SNTPResult*>(records.data());
    ASSERT_EQ(QueryServersEx(texts, 2, nullptr, results, nullptr, 2, &selection), 0)
        << "the one usable reply is the majority";
    for (int i = 0; i < 2; ++i) {
        SNTPResult r;
        std::memcpy(&r, records[i].bytes, SNTP_RESULT_SIZE_V2);
        EXPECT_EQ(r.size, SNTP_RESULT_SIZE_V2);
        EXPECT_EQ(r.reason, i == 0 ? SNTP_REASON_OK : SNTP_REASON_KISS);
        EXPECT_STREQ(r.address, "127.0.0.1");
    }
    for (std::size_t i = 2; i < records.size(); ++i)
        for (unsigned char b : records[i].bytes) ASSERT_EQ(b, 0xA5) << "record " << i;
}

TEST(SeveralServers, SelectionOfTheFirstVersion) {
    ResponderScript far = Skewed(0.0);
    far.edit = [](sntp::Message& m) { m[sntp::kRootDispersion + 2] = 0x80; };  // 0.5 s
    Several call({Skewed(0.0), far, Skewed(0.0)});
    EXPECT_EQ(call.Ask(), 0);
    EXPECT_EQ(call.verdicts[1], SNTP_VERDICT_NOT_COMBINED);
    EXPECT_EQ(call.selection.truechimers, 3);
    EXPECT_EQ(call.selection.authenticated, 0);
    EXPECT_EQ(call.Ask(nullptr, 0, SNTP_SELECTION_SIZE_V1), 0);
    EXPECT_EQ(call.verdicts[1], SNTP_VERDICT_COMBINED);
    EXPECT_EQ(call.selection.truechimers, 3);
    EXPECT_EQ(call.selection.size, SNTP_SELECTION_SIZE_V1);
    EXPECT_EQ(call.selection.authenticated, 0xA5A5) << "past the first version: untouched";
    for (std::uint8_t v : call.verdicts) EXPECT_LT(v, 5);
    // A caller of the second version knows every verdict, and nothing past its own fields.
    EXPECT_EQ(call.Ask(nullptr, 0, SNTP_SELECTION_SIZE_V2), 0);
    EXPECT_EQ(call.verdicts[1], SNTP_VERDICT_NOT_COMBINED);
    EXPECT_EQ(call.selection.authenticated, 0);
    EXPECT_EQ(call.selection.flags, 0xA5A5) << "past the second version: untouched";
    EXPECT_EQ(call.selection.detail[0], '\xA5');
    // The third: nothing missed, nothing asked with NTS.
    EXPECT_EQ(call.Ask(), 0);
    EXPECT_EQ(call.selection.flags, 0);
    EXPECT_EQ(call.selection.nts_asked, 0);
    EXPECT_STREQ(call.selection.detail, "");
}

// Authenticated and plain servers in one call: each text's flag says which. The one asked with
// NTS has no key establishment here, so the plain ones decide.
TEST(SeveralServers, SourceFlagsMixAuthenticatedAndPlain) {
    Several call({Skewed(0.0), Skewed(0.75), Skewed(0.75)});
    SNTPOptions o = Limit(1000);
    const std::uint8_t flags[] = {SNTP_FLAG_NTS, 0, 0};
    o.source_flags = flags;
    EXPECT_EQ(call.Ask(&o), 0);
    EXPECT_EQ(call.results[0].reason, SNTP_REASON_NETWORK);
    EXPECT_TRUE(call.server(0).requests().empty());
    const std::string verdicts = call.Verdicts();
    EXPECT_TRUE(verdicts == "?*+" || verdicts == "?+*") << verdicts;
    EXPECT_NEAR(call.selection.offset, 0.75, 0.05);
    EXPECT_EQ(call.selection.authenticated, 0);
    // Authenticated time was asked for and did not happen: the selection says so.
    EXPECT_EQ(call.selection.nts_asked, 1);
    EXPECT_EQ(call.selection.nts_authenticated, 0);
    // A caller of the options' second version has no source flags: whatever lies where they
    // would be is not read.
    std::memset(reinterpret_cast<unsigned char*>(&o) + SNTP_OPTIONS_SIZE_V2, 0xFF,
                sizeof o - SNTP_OPTIONS_SIZE_V2);
    o.size = SNTP_OPTIONS_SIZE_V2;
    EXPECT_EQ(call.Ask(&o), 0);
    EXPECT_TRUE(call.Verdicts() == "x*+" || call.Verdicts() == "x+*") << call.Verdicts();
}

// A caller of the options' first version leaves the flags' byte as padding, whatever is in it.
TEST(SeveralServers, OptionsOfTheFirstVersion) {
    Several call({Skewed(0.0)});
    SNTPOptions o;
    std::memset(&o, 0xFF, sizeof o);
    o.size = SNTP_OPTIONS_SIZE_V1;
    o.timeout_ms = 1000;
    o.samples = 1;
    o.interval_ms = 0;
    o.port = 0;
    o.family = 0;
    EXPECT_EQ(call.Ask(&o), 0);
}

TEST(SeveralServers, BadArguments) {
    Responder server("127.0.0.1", 0);
    const std::string text = "127.0.0.1:" + std::to_string(server.port());
    const char* good[] = {text.c_str()};
    SNTPResult result = SNTP_RESULT_INIT;
    std::uint8_t verdict = 0xEE;
    SNTPSelection selection = SNTP_SELECTION_INIT;
    // Without a selection to write into, or one too small, nothing is written.
    EXPECT_EQ(QueryServersEx(good, 1, nullptr, &result, &verdict, 1, nullptr), 3);
    selection.size = SNTP_SELECTION_SIZE_V1 - 1;
    selection.reason = 77;
    EXPECT_EQ(QueryServersEx(good, 1, nullptr, &result, &verdict, 1, &selection), 3);
    EXPECT_EQ(selection.reason, 77);
    const char* withNull[] = {text.c_str(), nullptr};
    const char* badText[] = {text.c_str(), "[::1"};
    const struct {
        const char* name;
        const char* const* servers;
        std::uint32_t count;
        std::uint32_t capacity;
        std::uint32_t resultSize;
        std::uint8_t flags;
    } cases[] = {
        {"no servers", nullptr, 1, 1, sizeof result, 0},
        {"count 0", good, 0, 1, sizeof result, 0},
        {"count 33", good, 33, 1, sizeof result, 0},
        {"a null entry", withNull, 2, 2, sizeof result, 0},
        {"bad server text", badText, 2, 2, sizeof result, 0},
        {"capacity 0", good, 1, 0, sizeof result, 0},
        {"a result too small", good, 1, 1, SNTP_RESULT_SIZE_V1 - 1, 0},
        {"an unknown flag", good, 1, 1, sizeof result, 0x40},
        {"a source flag other than NTS", badText, 1, 1, sizeof result, 0},
        {"a bootstrap without a server asked with NTS", good, 1, 1, sizeof result,
         SNTP_FLAG_NTS_BOOTSTRAP},
    };
    const std::uint8_t sourceFlags[] = {SNTP_FLAG_EACH_ADDRESS};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SNTPResult results[2];
        for (SNTPResult& r : results) {
            r = SNTP_RESULT_INIT;
            r.size = c.resultSize;
        }
        SNTPOptions o = SNTP_OPTIONS_INIT;
        o.flags = c.flags;
        const std::string name = c.name;
        if (name == "a source flag other than NTS") o.source_flags = sourceFlags;
        selection = SNTP_SELECTION_INIT;
        EXPECT_EQ(QueryServersEx(c.servers, c.count, &o, results, nullptr, c.capacity, &selection),
                  3);
        EXPECT_EQ(selection.reason, SNTP_REASON_BAD_ARGUMENT);
        EXPECT_EQ(selection.outcome, 3);
        EXPECT_EQ(selection.sources, 0);
        if (name == "a source flag other than NTS") {
            EXPECT_STREQ(results[0].detail,
                         "options->source_flags[0] has bits other than SNTP_FLAG_NTS");
        }
        if (c.flags == SNTP_FLAG_NTS_BOOTSTRAP) {
            EXPECT_STREQ(results[0].detail,
                         "SNTP_FLAG_NTS_BOOTSTRAP without a server asked with SNTP_FLAG_NTS");
        }
    }
    // A bootstrap takes two servers at least: QueryServerEx's one is refused.
    SNTPOptions bootstrap = SNTP_OPTIONS_INIT;
    bootstrap.flags = SNTP_FLAG_NTS | SNTP_FLAG_NTS_BOOTSTRAP;
    EXPECT_EQ(QueryServerEx(text.c_str(), &bootstrap, &result), 3);
    EXPECT_EQ(result.reason, SNTP_REASON_BAD_ARGUMENT);
    EXPECT_STREQ(result.detail,
                 "SNTP_FLAG_NTS_BOOTSTRAP needs two servers at least (QueryServersEx)");
    EXPECT_EQ(server.requests().size(), 0u) << "nothing was sent";
}

}  // namespace

namespace {

// Authenticated time asked of servers that have no key establishment (the responders speak UDP
// alone). The Windows build has no TLS 1.3: it says so at once and sends nothing. Natively the
// key establishment's connection is refused, with the system's words, and no datagram is sent
// either: without keys there is nothing to ask with.
TEST(SeveralServers, AuthenticatedWithoutKeyEstablishment) {
    Several call({Skewed(0.0), Skewed(0.0)});
    SNTPOptions o = SNTP_OPTIONS_INIT;
    o.timeout_ms = 5000;
    o.flags = SNTP_FLAG_NTS;
    Stopwatch watch;
    const std::uint16_t outcome = call.Ask(&o);
    SNTPResult one = SNTP_RESULT_INIT;
    const std::string text = "127.0.0.1:" + std::to_string(call.server(0).port());
    const std::uint16_t oneOutcome = QueryServerEx(text.c_str(), &o, &one);
    // (Both calls within one limit: the first start of the TLS library takes a good part of a
    // second under the thread sanitizer.)
    EXPECT_LT(watch.ms(), 5000) << "nothing is waited for";
    const std::uint16_t reason = SNTP_REASON_NETWORK;
    EXPECT_EQ(outcome, 2);
    EXPECT_EQ(oneOutcome, 2);
    EXPECT_STREQ(one.detail, "Connection refused");
    EXPECT_EQ(one.reason, reason);
    EXPECT_EQ(call.selection.reason, reason);
    EXPECT_EQ(call.Verdicts(), "??");
    for (const SNTPResult& r : call.results) {
        EXPECT_EQ(r.reason, reason);
        EXPECT_EQ(r.authenticated, 0);
    }
    EXPECT_TRUE(call.server(0).requests().empty());
    EXPECT_TRUE(call.server(1).requests().empty());
    EXPECT_STRNE(SNTPReasonText(reason), SNTPReasonText(99));
    // A flag this version does not know is still a bad argument.
    o.flags = SNTP_FLAG_NTS | 0x40;
    EXPECT_EQ(QueryServerEx(text.c_str(), &o, &one), 3);
    EXPECT_EQ(one.reason, SNTP_REASON_BAD_ARGUMENT);
}

}  // namespace
