// Queries in the background against the project's responders on 127.0.0.1: the same answers as the
// blocking query, the handle's life (poll, wait, close, unknown after), the event object in the
// system's own wait, a host that keeps its event loop or window running throughout, many at once,
// and a close that takes effect at once whatever the query is doing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sntpclient.h>
#include "tests/support/fixture.h"
#include "tests/support/resources.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using testing_support::Responder;
using testing_support::ResponderScript;
using testing_support::Stopwatch;

ResponderScript Skewed(double seconds) {
    ResponderScript s;
    s.skewSeconds = seconds;
    return s;
}

std::string Text(const Responder& r) { return "127.0.0.1:" + std::to_string(r.port()); }

SNTPOptions Limit(std::uint32_t timeoutMs, std::uint32_t samples = 1,
                  std::uint32_t intervalMs = 0) {
    SNTPOptions o = SNTP_OPTIONS_INIT;
    o.timeout_ms = timeoutMs;
    o.samples = samples;
    o.interval_ms = intervalMs;
    return o;
}

// What a poll or a wait wrote.
struct Collected {
    explicit Collected(std::size_t capacity = 1) : results(capacity), verdicts(capacity, 0xEE) {
        for (SNTPResult& r : results) {
            std::memset(&r, 0xA5, sizeof r);
            r.size = sizeof r;
        }
        selection = SNTP_SELECTION_INIT;
    }
    std::uint16_t Wait(SNTPQuery q, std::uint32_t ms = SNTP_WAIT_FOREVER) {
        return SNTPWaitQuery(q, ms, results.data(), verdicts.data(),
                             static_cast<std::uint32_t>(results.size()), &selection);
    }
    std::uint16_t Poll(SNTPQuery q) {
        return SNTPPollQuery(q, results.data(), verdicts.data(),
                             static_cast<std::uint32_t>(results.size()), &selection);
    }
    std::vector<SNTPResult> results;
    std::vector<std::uint8_t> verdicts;
    SNTPSelection selection{};
};

SNTPQuery Start(const std::vector<std::string>& texts, const SNTPOptions* options,
                std::uint32_t capacity = 0) {
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    SNTPQuery q = 0;
    SNTPResult failure = SNTP_RESULT_INIT;
    const std::uint16_t started =
        SNTPStartQuery(pointers.data(), static_cast<std::uint32_t>(pointers.size()), options,
                       capacity != 0 ? capacity : static_cast<std::uint32_t>(texts.size()), &q,
                       &failure);
    EXPECT_EQ(started, SNTP_REASON_OK) << failure.detail;
    EXPECT_NE(q, 0u);
    return q;
}

// What the process holds, and a wait until it holds that again.
struct Held {
    int descriptors = testing_support::OpenDescriptors();
    int handles = testing_support::OpenHandles();
    int threads = testing_support::Threads();
    std::string Line() const {
        return "before: descriptors " + std::to_string(descriptors) + ", handles " +
               std::to_string(handles) + ", threads " + std::to_string(threads) +
               "; now: " + testing_support::ResourceLine();
    }
    bool Again() const {
        // Handles of the system's own (its socket layer's events, Wine's) come and go a little.
        return testing_support::OpenDescriptors() == descriptors &&
               testing_support::OpenHandles() <= handles + 4 &&
               testing_support::Threads() <= threads;
    }
    // Milliseconds until it holds that again, or -1 after `mostMs`.
    long long Until(int mostMs) const {
        Stopwatch watch;
        while (!Again()) {
            if (watch.ms() > mostMs) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return watch.ms();
    }
};

// Makes what the first queries of a process leave for good (the socket layer's own threads and
// handles, those of the first exception thrown, a sanitizer's thread), so that a count taken
// afterwards shows what the queries hold: `count` queries at once, every second one closed at
// once, the others waited for; then a pause in which the loop's thread, idle, ends.
void WarmUp(int count = 2) {
    const char* servers[] = {"127.0.0.1:9"};
    const SNTPOptions options = Limit(100);
    std::vector<SNTPQuery> queries(count);
    for (SNTPQuery& q : queries)
        ASSERT_EQ(SNTPStartQuery(servers, 1, &options, 1, &q, nullptr), SNTP_REASON_OK);
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            SNTPCloseQuery(queries[i]);
            continue;
        }
        Collected got;
        got.Wait(queries[i]);
        SNTPCloseQuery(queries[i]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// What the process holds that a socket counts in: its descriptors (POSIX) or handles (Windows).
int Objects() { return testing_support::OpenDescriptors() + testing_support::OpenHandles(); }

// Waits until the process holds fewer such objects than `than` (a socket has closed), within
// `mostMs`; whether it does.
bool FewerObjects(int than, int mostMs) {
    Stopwatch watch;
    while (Objects() >= than) {
        if (watch.ms() > mostMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits up to `ms` for a query's event object: whether the query has ended.
bool Ended(SNTPQuery q, int ms) {
    const std::intptr_t event = SNTPQueryEvent(q);
    if (event == -1) return false;
#ifdef _WIN32
    return WaitForSingleObject(reinterpret_cast<HANDLE>(event), static_cast<DWORD>(ms)) ==
           WAIT_OBJECT_0;
#else
    pollfd p{static_cast<int>(event), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
#endif
}

TEST(Background, PolledWaitedAndClosed) {
    Responder server("127.0.0.1", 0, Skewed(1.5));
    const SNTPOptions options = Limit(2000);
    const SNTPQuery q = Start({Text(server)}, &options);
    Collected got;
    ASSERT_EQ(got.Wait(q), SNTP_OUTCOME_OK);
    EXPECT_EQ(got.results[0].reason, SNTP_REASON_OK);
    EXPECT_NEAR(got.results[0].offset, 1.5, 0.05);
    EXPECT_EQ(got.results[0].size, sizeof(SNTPResult));
    EXPECT_STREQ(got.results[0].address, "127.0.0.1");
    EXPECT_EQ(got.selection.sources, 1);
    EXPECT_EQ(got.selection.chosen, 0);
    EXPECT_EQ(got.verdicts[0], SNTP_VERDICT_CHOSEN);
    EXPECT_NEAR(got.selection.offset, 1.5, 0.05);
    // Polled again, the same again.
    Collected again;
    ASSERT_EQ(again.Poll(q), SNTP_OUTCOME_OK);
    EXPECT_EQ(std::memcmp(&again.results[0], &got.results[0], sizeof(SNTPResult)), 0);
    EXPECT_EQ(std::memcmp(&again.selection, &got.selection, sizeof(SNTPSelection)), 0);
    EXPECT_NE(SNTPQueryEvent(q), -1);

    ASSERT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
    // The handle is refused from now on, and nothing is written.
    Collected after;
    EXPECT_EQ(after.Poll(q), SNTP_QUERY_UNKNOWN);
    EXPECT_EQ(after.Wait(q, 10), SNTP_QUERY_UNKNOWN);
    EXPECT_EQ(after.results[0].outcome, 0xA5A5);
    EXPECT_EQ(SNTPQueryEvent(q), -1);
    EXPECT_EQ(SNTPNotifyWindow(q, 1, 0x8001), SNTP_QUERY_UNKNOWN);
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_QUERY_UNKNOWN);
    EXPECT_EQ(SNTPCloseQuery(0), SNTP_QUERY_UNKNOWN);
    // A handle freed is not given again to the next query.
    const SNTPQuery next = Start({Text(server)}, &options);
    EXPECT_NE(next, q);
    EXPECT_EQ(SNTPCloseQuery(next), SNTP_REASON_OK);
}

// The selection over several sources, each source's result and the verdicts, as the blocking call
// gives them; a caller of the first version of the result gets nothing past it.
TEST(Background, TheSameAsTheBlockingQuery) {
    std::vector<std::unique_ptr<Responder>> servers;
    for (double skew : {0.5, 0.5, 0.5, 30.0}) servers.push_back(std::make_unique<Responder>(
                                                  "127.0.0.1", 0, Skewed(skew)));
    ResponderScript silent;
    silent.silent = true;
    servers.push_back(std::make_unique<Responder>("127.0.0.1", 0, silent));
    std::vector<std::string> texts;
    for (const auto& s : servers) texts.push_back(Text(*s));
    const SNTPOptions options = Limit(400);

    Collected blocking(texts.size());
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    const std::uint16_t outcome =
        QueryServersEx(pointers.data(), 5, &options, blocking.results.data(),
                       blocking.verdicts.data(), 5, &blocking.selection);

    const SNTPQuery q = Start(texts, &options);
    Collected background(texts.size());
    background.results[1].size = SNTP_RESULT_SIZE_V1;
    ASSERT_EQ(background.Wait(q), outcome);
    // Which truechimer is chosen turns on delays measured anew: the verdicts agree but for that.
    const auto folded = [](std::vector<std::uint8_t> v) {
        for (auto& one : v)
            if (one == SNTP_VERDICT_CHOSEN) one = SNTP_VERDICT_COMBINED;
        return v;
    };
    EXPECT_EQ(folded(background.verdicts), folded(blocking.verdicts));
    ASSERT_GE(background.selection.chosen, 0);
    EXPECT_EQ(background.verdicts[background.selection.chosen], SNTP_VERDICT_CHOSEN);
    EXPECT_EQ(background.selection.reason, blocking.selection.reason);
    EXPECT_EQ(background.selection.sources, 5);
    EXPECT_EQ(background.selection.usable, blocking.selection.usable);
    EXPECT_EQ(background.selection.truechimers, blocking.selection.truechimers);
    EXPECT_NEAR(background.selection.offset, blocking.selection.offset, 0.02);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(background.results[i].reason, blocking.results[i].reason);
        EXPECT_EQ(background.results[i].outcome, blocking.results[i].outcome);
        EXPECT_STREQ(background.results[i].address, blocking.results[i].address);
    }
    EXPECT_EQ(background.results[1].size, SNTP_RESULT_SIZE_V1);
    const auto* past = reinterpret_cast<const unsigned char*>(&background.results[1]);
    for (std::size_t b = SNTP_RESULT_SIZE_V1; b < sizeof(SNTPResult); ++b)
        ASSERT_EQ(past[b], 0xA5) << "byte " << b << " of a record of the first version";
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
}

// Bad arguments are refused at the start, with the same words as the blocking call's; bad records
// at a poll leave the query as it was.
TEST(Background, BadArgumentsAndBadRecords) {
    const char* good[] = {"127.0.0.1"};
    const char* spaced[] = {"a b"};
    const char* none[] = {nullptr};
    SNTPOptions nine = SNTP_OPTIONS_INIT;
    nine.samples = 9;
    SNTPOptions small = SNTP_OPTIONS_INIT;
    small.size = 8;
    struct Case {
        const char* what;
        const char* const* servers;
        std::uint32_t count;
        const SNTPOptions* options;
        std::uint32_t capacity;
        const char* detail;
    } cases[] = {
        {"null servers", nullptr, 1, nullptr, 1, "no servers given"},
        {"no servers", good, 0, nullptr, 1, "count is not 1 to 32"},
        {"33 servers", good, 33, nullptr, 1, "count is not 1 to 32"},
        {"no room", good, 1, nullptr, 0, "capacity is 0"},
        {"nine samples", good, 1, &nine, 1, "samples above 8"},
        {"small options", good, 1, &small, 1, "options->size"},
        {"a space", spaced, 1, nullptr, 1, "server 0: \"a b\""},
        {"a null text", none, 1, nullptr, 1, "server 0: no server given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SNTPQuery q = 12345;
        SNTPResult failure = SNTP_RESULT_INIT;
        EXPECT_EQ(SNTPStartQuery(c.servers, c.count, c.options, c.capacity, &q, &failure),
                  SNTP_REASON_BAD_ARGUMENT);
        EXPECT_EQ(q, 0u);
        EXPECT_EQ(failure.reason, SNTP_REASON_BAD_ARGUMENT);
        EXPECT_NE(std::string(failure.detail).find(c.detail), std::string::npos) << failure.detail;
        // Without a failure record, the reason alone.
        EXPECT_EQ(SNTPStartQuery(c.servers, c.count, c.options, c.capacity, &q, nullptr),
                  SNTP_REASON_BAD_ARGUMENT);
    }
    EXPECT_EQ(SNTPStartQuery(good, 1, nullptr, 1, nullptr, nullptr), SNTP_REASON_BAD_ARGUMENT);

    Responder server("127.0.0.1", 0, Skewed(0.25));
    const SNTPOptions options = Limit(2000);
    const SNTPQuery q = Start({Text(server)}, &options);
    Collected got;
    ASSERT_EQ(got.Wait(q), SNTP_OUTCOME_OK);
    SNTPResult result = SNTP_RESULT_INIT;
    SNTPSelection selection = SNTP_SELECTION_INIT;
    EXPECT_EQ(SNTPPollQuery(q, &result, nullptr, 1, nullptr), SNTP_OUTCOME_NOT_USABLE);
    EXPECT_EQ(SNTPPollQuery(q, nullptr, nullptr, 1, &selection), SNTP_OUTCOME_NOT_USABLE);
    EXPECT_EQ(selection.reason, SNTP_REASON_BAD_ARGUMENT);
    result.size = 4;
    EXPECT_EQ(SNTPPollQuery(q, &result, nullptr, 1, &selection), SNTP_OUTCOME_NOT_USABLE);
    result.size = sizeof result;
    EXPECT_EQ(SNTPPollQuery(q, &result, nullptr, 1, &selection), SNTP_OUTCOME_OK);
    EXPECT_NEAR(result.offset, 0.25, 0.05);
    EXPECT_EQ(SNTPNotifyWindow(q, 0, 0x8001), SNTP_REASON_BAD_ARGUMENT);
#ifndef _WIN32
    EXPECT_EQ(SNTPNotifyWindow(q, 1, 0x8001), SNTP_REASON_BAD_ARGUMENT) << "no windows here";
#endif
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
}

// The wait ends at its limit while the query goes on; the query ends at its own.
TEST(Background, WaitEndsAtItsLimit) {
    ResponderScript silent;
    silent.silent = true;
    Responder server("127.0.0.1", 0, silent);
    const SNTPOptions options = Limit(1000);
    Stopwatch watch;
    const SNTPQuery q = Start({Text(server)}, &options);
    EXPECT_LT(watch.ms(), 100) << "the start does not wait";
    Collected got;
    EXPECT_EQ(got.Poll(q), SNTP_QUERY_RUNNING);
    EXPECT_EQ(got.Wait(q, 200), SNTP_QUERY_RUNNING);
    EXPECT_GE(watch.ms(), 190);
    EXPECT_EQ(got.results[0].outcome, 0xA5A5) << "nothing written while it runs";
    EXPECT_EQ(got.Wait(q), SNTP_OUTCOME_NO_REPLY);
    EXPECT_EQ(got.results[0].reason, SNTP_REASON_TIMEOUT);
    EXPECT_GE(watch.ms(), 950);
    EXPECT_LT(watch.ms(), 3000);
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
}

// The event object in the system's own wait: not ready while the query runs, ready at its end.
TEST(Background, EventObjectInTheSystemsWait) {
    ResponderScript silent;
    silent.silent = true;
    Responder server("127.0.0.1", 0, silent);
    const SNTPOptions options = Limit(500);
    Stopwatch watch;
    const SNTPQuery q = Start({Text(server)}, &options);
    const std::intptr_t event = SNTPQueryEvent(q);
    ASSERT_NE(event, -1);
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, 100, QS_ALLINPUT), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "it stays signalled";
#else
    pollfd p{static_cast<int>(event), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0);
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(poll(&p, 1, 0), 1) << "it stays readable";
#endif
    EXPECT_GE(watch.ms(), 450);
    EXPECT_LT(watch.ms(), 3000);
    Collected got;
    EXPECT_EQ(got.Poll(q), SNTP_OUTCOME_NO_REPLY);
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
}

// A host's event loop on its own thread: a timer ticks every 20 ms throughout the query of a
// silent server, and the loop learns of the end from the query's object (Windows: a window with a
// timer, the end posted to it as a message).
TEST(Background, HostLoopKeepsTicking) {
    ResponderScript silent;
    silent.silent = true;
    Responder server("127.0.0.1", 0, silent);
    const SNTPOptions options = Limit(1000);
    const SNTPQuery q = Start({Text(server)}, &options);
    int ticks = 0;
    Stopwatch watch;
#ifdef _WIN32
    const UINT kEnded = WM_APP + 7;
    HWND window = CreateWindowExA(0, "STATIC", "host", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(SNTPNotifyWindow(q, reinterpret_cast<std::uintptr_t>(window), kEnded),
              SNTP_REASON_OK);
    SetTimer(window, 1, 20, nullptr);
    MSG m;
    WPARAM endedQuery = 0;
    LPARAM endedOutcome = -1;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        if (m.message == WM_TIMER) ++ticks;
        if (m.message == kEnded) {
            endedQuery = m.wParam;
            endedOutcome = m.lParam;
            break;
        }
        if (watch.ms() > 5000) break;
        DispatchMessageA(&m);
    }
    KillTimer(window, 1);
    DestroyWindow(window);
    EXPECT_EQ(endedQuery, q);
    EXPECT_EQ(endedOutcome, SNTP_OUTCOME_NO_REPLY);
#else
    pollfd p{static_cast<int>(SNTPQueryEvent(q)), POLLIN, 0};
    long long nextTick = 20;
    while (watch.ms() < 5000) {
        const int left = static_cast<int>(std::max<long long>(0, nextTick - watch.ms()));
        if (poll(&p, 1, left) == 1) break;
        if (watch.ms() >= nextTick) {
            ++ticks;
            nextTick += 20;
        }
    }
#endif
    const long long took = watch.ms();
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
    // About 50 ticks in a second; a loop that the query held would have none.
    EXPECT_GE(ticks, 25) << "in " << took << " ms";
    Collected got;
    EXPECT_EQ(got.Poll(q), SNTP_OUTCOME_NO_REPLY);
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
}

// Closed while it waits for a reply (its request has come to the server), or in the pause between
// its exchanges (the first has ended at its limit: its socket has closed): the close returns at
// once, nothing more is sent, and the query's sockets and objects are gone, and the loop's thread
// with them, long before the query's limit.
TEST(Background, CloseTakesEffectAtOnce) {
    struct Case {
        const char* what;
        SNTPOptions options;
        bool inThePause;
    } cases[] = {
        {"waiting for a reply", Limit(4000), false},
        {"in the pause between exchanges", Limit(200, 3, 3000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResponderScript silent;
        silent.silent = true;
        Responder server("127.0.0.1", 0, silent);
        WarmUp();
        const Held before;
        const SNTPQuery q = Start({Text(server)}, &c.options);
        ASSERT_TRUE(server.WaitForRequests(1, 1000));
        if (c.inThePause) {
            const int asking = Objects();
            ASSERT_TRUE(FewerObjects(asking, 2000)) << "the first exchange ended: its socket closed";
        }
        Collected running;
        ASSERT_EQ(running.Poll(q), SNTP_QUERY_RUNNING);
        Stopwatch watch;
        EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
        EXPECT_LT(watch.ms(), 50) << "the close waits for nothing";
        const long long gone = before.Until(2000);
        EXPECT_GE(gone, 0) << before.Line();
        // A query that went on would hold them for seconds. How soon they go is measured by
        // bench/background (a few hundred microseconds natively, milliseconds under Wine; more on
        // a loaded machine; the loop's thread ends a tenth of a second after its last query).
        EXPECT_LT(gone, 500) << "thread, sockets and objects gone";
        // With the loop's thread gone, no query is left to send anything; a while to be sure.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(server.requests().size(), 1u) << "nothing sent after the close";
    }
}

#ifndef _WIN32
// A child of fork() holds copies of the parent's queries, not the queries: their handles are
// unknown there, and nothing it does touches the parent's query (a close in the child set the
// shared stop object, and the parent's thread spun on it to its limit: 1.5 s of processor time in
// 1.5 s). The child's own queries work.
TEST(Background, ForkedChildCannotTouchTheParentsQueries) {
    ResponderScript silent;
    silent.silent = true;
    Responder server("127.0.0.1", 0, silent);
    const SNTPOptions options = Limit(1500);
    const SNTPQuery q = Start({Text(server)}, &options);
    ASSERT_TRUE(server.WaitForRequests(1, 1000));
    const double processorBefore = testing_support::ProcessorSeconds();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int wrong = 0;
        SNTPResult r = SNTP_RESULT_INIT;
        SNTPSelection selection = SNTP_SELECTION_INIT;
        if (SNTPCloseQuery(q) != SNTP_QUERY_UNKNOWN) wrong |= 1;
        if (SNTPPollQuery(q, &r, nullptr, 1, &selection) != SNTP_QUERY_UNKNOWN) wrong |= 2;
        if (SNTPQueryEvent(q) != -1) wrong |= 4;
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer cannot start a thread in the child of a fork
        const std::string text = Text(server);
        const char* texts[] = {text.c_str()};
        const SNTPOptions own = Limit(100);
        SNTPQuery mine = 0;
        if (SNTPStartQuery(texts, 1, &own, 1, &mine, nullptr) != SNTP_REASON_OK ||
            SNTPWaitQuery(mine, 3000, &r, nullptr, 1, &selection) != SNTP_OUTCOME_NO_REPLY ||
            SNTPCloseQuery(mine) != SNTP_REASON_OK)
            wrong |= 8;
#endif
        _exit(wrong);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: closed, 2: polled, 4: its event given, 8: own query failed";
    Collected got;
    EXPECT_EQ(got.Wait(q), SNTP_OUTCOME_NO_REPLY) << "the parent's query ends at its own limit";
    EXPECT_EQ(got.results[0].reason, SNTP_REASON_TIMEOUT);
    EXPECT_LT(testing_support::ProcessorSeconds() - processorBefore, 0.5) << "its thread waited without spinning";
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
}
#endif

// Closed after its end without a cancel, or never waited for: everything goes back.
TEST(Background, ClosedAfterTheEnd) {
    Responder server("127.0.0.1", 0, Skewed(0.0));
    const SNTPOptions options = Limit(2000);
    WarmUp();
    const Held before;
    const SNTPQuery waited = Start({Text(server)}, &options);
    const SNTPQuery unread = Start({Text(server)}, &options);
    Collected got;
    ASSERT_EQ(got.Wait(waited), SNTP_OUTCOME_OK);
    ASSERT_TRUE(Ended(unread, 2000)) << "its event object tells its end; nothing of it read";
    EXPECT_EQ(SNTPCloseQuery(waited), SNTP_REASON_OK);
    EXPECT_EQ(SNTPCloseQuery(unread), SNTP_REASON_OK);
    EXPECT_GE(before.Until(2000), 0) << before.Line();
}

// A wait of another thread ends when the query is closed under it.
TEST(Background, CloseEndsAnotherThreadsWait) {
    ResponderScript silent;
    silent.silent = true;
    Responder server("127.0.0.1", 0, silent);
    const SNTPOptions options = Limit(4000);
    const SNTPQuery q = Start({Text(server)}, &options);
    ASSERT_TRUE(server.WaitForRequests(1, 1000));
    std::uint16_t waited = 0;
    long long took = 0;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        Stopwatch watch;
        Collected got;
        waiting.store(true);
        waited = got.Wait(q);
        took = watch.ms();
    });
    // Closed once the other thread is at its wait (a close before it would make the wait end as
    // well, with the same answer).
    while (!waiting.load()) std::this_thread::yield();
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
    waiter.join();
    EXPECT_EQ(waited, SNTP_QUERY_UNKNOWN);
    EXPECT_LT(took, 1500);
}

// 64 queries at once, from four threads, against four responders.
TEST(Background, SixtyFourAtOnce) {
    std::vector<std::unique_ptr<Responder>> servers;
    for (int i = 0; i < 4; ++i)
        servers.push_back(std::make_unique<Responder>("127.0.0.1", 0, Skewed(0.5 * (i + 1))));
    const SNTPOptions options = Limit(3000);
    WarmUp(64);
    // The C++ library's first threads leave handles of their own.
    for (int t = 0; t < 4; ++t) std::thread([] {}).join();
    const Held before;
    std::vector<SNTPQuery> queries(64);
    std::vector<std::uint16_t> started(64);
    std::vector<std::string> texts;
    for (const auto& s : servers) texts.push_back(Text(*s));
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t)
        starters.emplace_back([&, t] {
            for (int i = t; i < 64; i += 4) {
                const char* text[] = {texts[i % 4].c_str()};
                started[i] = SNTPStartQuery(text, 1, &options, 1, &queries[i], nullptr);
            }
        });
    for (auto& s : starters) s.join();
    // (No SCOPED_TRACE: its first use starts a thread of GoogleTest's own, which stays.)
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(started[i], SNTP_REASON_OK) << "query " << i;
        Collected got;
        ASSERT_EQ(got.Wait(queries[i]), SNTP_OUTCOME_OK) << "query " << i;
        EXPECT_NEAR(got.results[0].offset, 0.5 * (i % 4 + 1), got.results[0].delay / 2 + 0.001)
            << "query " << i;
        EXPECT_EQ(SNTPCloseQuery(queries[i]), SNTP_REASON_OK) << "query " << i;
    }
    EXPECT_GE(before.Until(2000), 0) << before.Line();
}

// Many queries at once share the library's one thread: 300 of a silent server, all waiting at
// once, add one thread to the process (the loop's), not one each; and they all end at their
// limit, and leave nothing behind.
TEST(Background, ManyAtOnceShareOneThread) {
    ResponderScript silent;
    silent.silent = true;
    Responder server("127.0.0.1", 0, silent);
    const SNTPOptions options = Limit(1500);
    WarmUp();
    const Held before;
    std::vector<SNTPQuery> queries(300);
    for (SNTPQuery& q : queries) q = Start({Text(server)}, &options);
    ASSERT_TRUE(server.WaitForRequests(300, 3000)) << "every query asked";
    const int threads = testing_support::Threads();
    EXPECT_LE(threads, before.threads + 1) << "300 queries waiting: " << threads << " threads, "
                                           << before.threads << " before them";
    for (SNTPQuery q : queries) {
        Collected got;
        EXPECT_EQ(got.Wait(q), SNTP_OUTCOME_NO_REPLY);
        EXPECT_EQ(got.results[0].reason, SNTP_REASON_TIMEOUT);
        EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
    }
    EXPECT_GE(before.Until(2000), 0) << before.Line();
}

// The legacy clean-up has nothing to do with queries in the background.
TEST(Background, CleanUpLeavesThemRunning) {
    Responder server("127.0.0.1", 0, Skewed(0.75));
    const SNTPOptions options = Limit(2000);
    const SNTPQuery q = Start({Text(server)}, &options);
    SNTPCleanUp();
    Collected got;
    ASSERT_EQ(got.Wait(q), SNTP_OUTCOME_OK);
    // Within half the round trip of the responder's clock, whatever the machine's load.
    EXPECT_NEAR(got.results[0].offset, 0.75, got.results[0].delay / 2 + 0.001);
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
}

// Authenticated time in the background: a key-establishment server that accepts the connection
// and never speaks holds the query in the TLS handshake, and a close ends it there at once.
TEST(Background, AuthenticatedTime) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    using Socket = SOCKET;
    int length = sizeof(sockaddr_in);
#else
    using Socket = int;
    socklen_t length = sizeof(sockaddr_in);
#endif
    // Accepted by the system's backlog, never answered.
    Socket mute = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(mute, 4), 0);
    getsockname(mute, reinterpret_cast<sockaddr*>(&at), &length);
    SNTPOptions options = Limit(4000);
    options.flags = SNTP_FLAG_NTS;
    options.port = ntohs(at.sin_port);
    WarmUp();
    const Held before;
    const SNTPQuery q = Start({"127.0.0.1"}, &options);
    // In the handshake: the connection taken, its first message read, the answer never sent.
    fd_set connecting;
    FD_ZERO(&connecting);
    FD_SET(mute, &connecting);
    timeval limit{3, 0};
    ASSERT_EQ(select(static_cast<int>(mute) + 1, &connecting, nullptr, nullptr, &limit), 1)
        << "the query connects";
    const Socket connection = accept(mute, nullptr, nullptr);
    ASSERT_NE(connection, static_cast<Socket>(-1));
    char hello[512];
    EXPECT_GT(recv(connection, hello, sizeof hello, 0), 0) << "the client's first message";
    Collected got;
    EXPECT_EQ(got.Poll(q), SNTP_QUERY_RUNNING) << "in the handshake";
    EXPECT_EQ(SNTPCloseQuery(q), SNTP_REASON_OK);
#ifdef _WIN32
    closesocket(connection);
#else
    close(connection);
#endif
    const long long gone = before.Until(2000);
    EXPECT_GE(gone, 0) << before.Line();
    EXPECT_LT(gone, 500) << "thread, sockets and objects gone (the limit was 4000 ms)";
#ifdef _WIN32
    closesocket(mute);
#else
    close(mute);
#endif
}

}  // namespace
