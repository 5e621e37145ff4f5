// Long runs in one process: many queries of every outcome one after another, clean-up and query
// cycles, and the extended query from eight threads at once. After each run the process holds
// what it held after the first round (descriptors, handles, hidden windows, threads) and its
// resident memory has grown by no more than a small fixed amount. The counts are small here so
// that every suite can run them; SNTP_SOAK_SCALE multiplies them (10 gives the long form:
// 10,000 queries, 1,000 cycles, 10,000 extended queries, 100,000 in the background).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sntpclient.h>
#include "library/legacy/tsntp.h"
#include "sntp/outcomes.h"
#include "tests/support/checks.h"
#include "tests/support/fixture.h"
#include "tests/support/resources.h"

namespace {

using testing_support::FakePlatform;
using testing_support::Responder;
using testing_support::ResponderScript;

int Scaled(int count) {
    const char* scale = std::getenv("SNTP_SOAK_SCALE");
    const double factor = scale != nullptr ? std::atof(scale) : 1.0;
    const int scaled = static_cast<int>(count * factor);
    return scaled > 0 ? scaled : 1;
}

// The responders of a long run keep no record of the requests.
ResponderScript Unrecorded(ResponderScript script) {
    script.keepRequests = false;
    return script;
}

// What the process holds, and the check that nothing has grown since the baseline.
struct Holdings {
    // Windows first: the first look for them starts the window system's part of the process (the
    // desktop's handles), which would otherwise count as growth of the handles.
    int windows = testing_support::HiddenWindows();
    int descriptors = testing_support::OpenDescriptors();
    int handles = testing_support::OpenHandles();
    int threads = testing_support::Threads();
    long residentKiB = testing_support::ResidentKiB();
};

void ExpectNoGrowth(const char* run, const Holdings& before, long allowedKiB) {
    const Holdings after;
    std::printf(
        "%s: descriptors %d -> %d, handles %d -> %d, hidden windows %d -> %d, threads %d -> "
        "%d, resident %ld -> %ld KiB\n",
        run, before.descriptors, after.descriptors, before.handles, after.handles, before.windows,
        after.windows, before.threads, after.threads, before.residentKiB, after.residentKiB);
    EXPECT_EQ(after.descriptors, before.descriptors);
    // Handles of the system's own (timers, events of its socket layer) come and go a little.
    EXPECT_LE(after.handles, before.handles + 4);
    EXPECT_EQ(after.windows, before.windows);
    EXPECT_LE(after.threads, before.threads);
    // Under valgrind, or a sanitizer that keeps freed memory in quarantine, the resident size is
    // theirs: the check of memory is their own then (memcheck, LeakSanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool residentSizeIsOurs = false;
#else
    const bool residentSizeIsOurs = std::getenv("SNTP_SOAK_UNDER_VALGRIND") == nullptr;
#endif
    if (residentSizeIsOurs) {
        EXPECT_LE(after.residentKiB, before.residentKiB + allowedKiB);
    }
}

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override { fake.SetLocalDateTime(testing_support::UtcDayValueNow); }
    void TearDown() override { SNTPCleanUp(); }

    void PointAt(std::uint16_t port, std::int32_t limit) {
        testing_support::PointGlobalClientAt(port, limit);
    }

    FakePlatform fake;
};

// Round by round: an answer, silence to the limit, a name that does not resolve, an unusable
// reply. Each gives its own outcome, every time.
TEST_F(SoakTest, SequentialQueriesOfMixedOutcomes) {
    if (!testing_support::CanBindPort123())
        GTEST_SKIP() << "skipped: UDP port 123 cannot be bound here";
    Responder answering("127.0.0.2", 0, Unrecorded({}));
    Responder silent("127.0.0.2", 0, Unrecorded(testing_support::SilentScript()));
    ResponderScript unsynchronised;
    unsynchronised.leap = 3;
    Responder unusable("127.0.0.2", 0, Unrecorded(unsynchronised));
    const int rounds = Scaled(1000) / 4;
    // A label of 64 characters: the resolver refuses the name itself and asks no name server.
    const std::string unresolvable = std::string(64, 'x') + ".invalid";
    testing_support::Misses misses;
    Holdings before;
    for (int round = 0; round <= rounds; ++round) {
        if (round == 1) before = Holdings();  // after the first round has made what stays
        const auto expect = [&](const char* server, const char* host, std::uint16_t expected) {
            double offset = 0;
            const std::uint16_t code = QueryServer(host, &offset);
            misses.Expect(code == expected, [&] {
                return "round " + std::to_string(round) + ": the " + server + " server gave " +
                       std::to_string(code) + ", not " + std::to_string(expected);
            });
        };
        PointAt(answering.port(), 2000);
        expect("answering", "127.0.0.2", outcome::kReplyAccepted);
        PointAt(silent.port(), 20);
        expect("silent", "127.0.0.2", outcome::kNoReplyInTime);
        expect("unresolvable", unresolvable.c_str(), outcome::kNotUsable);
        PointAt(unusable.port(), 2000);
        expect("unsynchronised", "127.0.0.2", outcome::kNotUsable);
    }
    EXPECT_EQ(misses.count(), 0) << misses.Report() << "\nof " << 4 * (rounds + 1) << " queries";
    ExpectNoGrowth("sequential queries", before, 1024);
}

// The host's pattern of clean-up before each query (as before unloading and loading again).
TEST_F(SoakTest, CleanUpAndQueryCycles) {
    if (!testing_support::CanBindPort123())
        GTEST_SKIP() << "skipped: UDP port 123 cannot be bound here";
    Responder answering("127.0.0.2", 0, Unrecorded({}));
    const int cycles = Scaled(100);
    testing_support::Misses misses;
    Holdings before;
    for (int cycle = 0; cycle <= cycles; ++cycle) {
        SNTPCleanUp();
        if (cycle == 1) before = Holdings();  // as after every clean-up
        PointAt(answering.port(), 2000);
        double offset = 0;
        const std::uint16_t code = QueryServer("127.0.0.2", &offset);
        misses.Expect(code == outcome::kReplyAccepted, [&] {
            return "cycle " + std::to_string(cycle) + " gave " + std::to_string(code);
        });
    }
    SNTPCleanUp();
    EXPECT_EQ(misses.count(), 0) << misses.Report() << "\nof " << cycles + 1 << " cycles";
    ExpectNoGrowth("clean-up and query cycles", before, 1024);
}

// Eight threads share the calls among them: answers, silence to a short limit, and unusable
// replies, each with its own outcome and reason.
TEST_F(SoakTest, ExtendedQueriesFromEightThreads) {
    Responder answering("127.0.0.1", 0, Unrecorded({}));
    Responder silent("127.0.0.1", 0, Unrecorded(testing_support::SilentScript()));
    ResponderScript kiss;
    kiss.stratum = 0;
    Responder kissing("127.0.0.1", 0, Unrecorded(kiss));
    const std::string servers[] = {"127.0.0.1:" + std::to_string(answering.port()),
                                   "127.0.0.1:" + std::to_string(silent.port()),
                                   "127.0.0.1:" + std::to_string(kissing.port())};
    const std::uint16_t reasons[] = {SNTP_REASON_OK, SNTP_REASON_TIMEOUT, SNTP_REASON_KISS};
    const int calls = Scaled(1000);
    std::atomic<int> next{0};
    testing_support::Misses misses;
    auto work = [&](int total) {
        SNTPOptions o;
        std::memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.timeout_ms = 20;
        for (int i = next++; i < total; i = next++) {
            const int kind = i % 5 == 4 ? 1 : (i % 5 == 3 ? 2 : 0);  // 3 answers, a kiss, a silence
            SNTPResult r;
            std::memset(&r, 0, sizeof r);
            r.size = sizeof r;
            o.timeout_ms = kind == 1 ? 20 : 2000;
            const std::uint16_t code = QueryServerEx(servers[kind].c_str(), &o, &r);
            misses.Expect(r.reason == reasons[kind], [&] {
                return "call " + std::to_string(i) + " of " + servers[kind] + " gave outcome " +
                       std::to_string(code) + ", reason " + std::to_string(r.reason) + " (" +
                       SNTPReasonText(r.reason) + "), not reason " + std::to_string(reasons[kind]) +
                       "; detail: " + r.detail;
            });
        }
    };
    // A first round makes what stays (the socket layer's own threads, for one).
    std::thread(work, 40).join();
    next = 0;
    Holdings before;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(work, calls);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(misses.count(), 0) << misses.Report() << "\nof " << 40 + calls << " calls";
    ExpectNoGrowth("extended queries from eight threads", before, 2048);
}

// Queries in the background, 64 at a time: every second one closed at once (a cancel, mostly while
// it waits), the others waited for and closed. Afterwards the process holds what it held: no
// thread, descriptor, handle or memory of theirs is left.
TEST_F(SoakTest, BackgroundQueriesHalfCancelled) {
    Responder answering("127.0.0.1", 0, Unrecorded({}));
    const std::string text = "127.0.0.1:" + std::to_string(answering.port());
    const char* servers[] = {text.c_str()};
    SNTPOptions o = SNTP_OPTIONS_INIT;
    o.timeout_ms = 2000;
    // Under Wine too: the queries share the loop's one thread, where a thread each (which Wine
    // now and then hung on, starting and ending thousands) kept them to 1,000 there.
    const int queries = Scaled(10000);
    testing_support::Misses misses;
    int started = 0;
    const auto round = [&](int count) {
        std::vector<SNTPQuery> running;
        for (int i = 0; i < count; ++i) {
            SNTPQuery q = 0;
            SNTPResult failure = SNTP_RESULT_INIT;
            const std::uint16_t code = SNTPStartQuery(servers, 1, &o, 1, &q, &failure);
            ++started;
            misses.Expect(code == SNTP_REASON_OK, [&] {
                return "start " + std::to_string(started) + " gave " + std::to_string(code) +
                       ": " + failure.detail;
            });
            if (code != SNTP_REASON_OK) continue;
            if (i % 2 == 0) {
                SNTPCloseQuery(q);  // cancelled
            } else {
                running.push_back(q);
            }
        }
        for (SNTPQuery q : running) {
            SNTPResult r = SNTP_RESULT_INIT;
            SNTPSelection s = SNTP_SELECTION_INIT;
            const std::uint16_t code = SNTPWaitQuery(q, SNTP_WAIT_FOREVER, &r, nullptr, 1, &s);
            misses.Expect(code == SNTP_OUTCOME_OK, [&] {
                return "a query gave " + std::to_string(code) + ", reason " +
                       std::to_string(r.reason) + ": " + r.detail;
            });
            SNTPCloseQuery(q);
        }
    };
    round(64);  // a first round makes what stays
    // The threads of the queries cancelled last end on their own, at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Holdings before;
    for (int done = 64; done < queries; done += 64) round(std::min(64, queries - done));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(misses.count(), 0) << misses.Report() << "\nof " << started << " queries";
    ExpectNoGrowth("background queries, half of them cancelled", before, 2048);
    std::printf("%d background queries started, every second one cancelled\n", started);
    std::fflush(stdout);
}

}  // namespace
