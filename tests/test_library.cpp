// The exported functions and the query driver: the global client, the outcome codes, the wait and
// its time limit, the thread's messages, re-entry, and what QueryServer does better than a
// client that takes any datagram for an answer (unusable replies, broadcasts, busy waiting, a
// quit asked for during a query).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <sntpclient.h>
#include "library/legacy/tsntp.h"
#include "platform/legacy/fpu.h"
#include "platform/legacy/errors.h"
#include "platform/legacy/messages.h"
#include "sntp/outcomes.h"
#include "tests/support/bad_replies.h"
#include "tests/support/checks.h"
#include "tests/support/fixture.h"
#include "tests/support/resources.h"
#include "tests/support/thread_queue.h"

namespace {

using testing_support::Bits;
using testing_support::kFailureBits;

using testing_support::FakePlatform;
using testing_support::Responder;
using testing_support::ResponderScript;
using testing_support::Stopwatch;

constexpr double kSecond = 1.0 / 86400.0;

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The offset is taken against the local wall clock; here that clock reads UTC, so the
        // offset is the server's own error.
        fake.SetLocalDateTime(testing_support::UtcDayValueNow);
    }
    void TearDown() override { SNTPCleanUp(); }

    // Creates the global client, with its server port pointed at a responder and, if given, a
    // shorter time limit.
    void PointAt(std::uint16_t port, std::int32_t limit = 0) {
        testing_support::PointGlobalClientAt(port, limit);
    }

    FakePlatform fake;
};

TEST_F(LibraryTest, GlobalClientLifetime) {
    SNTPCleanUp();  // before any query: nothing to do
    SNTPCleanUp();
    EXPECT_EQ(GlobalClient, nullptr);

    double offset = 0;
    EXPECT_EQ(QueryServer("unknown.test", &offset), outcome::kNotUsable);
    ASSERT_NE(GlobalClient, nullptr);
    TSNTP* first = GlobalClient;
    EXPECT_EQ(first->HostPort, "123");
    EXPECT_EQ(first->Timeout(), 4000);
    EXPECT_EQ(first->HostAddr, "unknown.test");
    EXPECT_FALSE(first->Busy);
    EXPECT_TRUE(first->OnDataAvailable && first->OnTimeout && first->OnWinsockError &&
                first->OnResolveError && first->OnReceiveError);
    TWSocket* querySocket = first->QuerySocket;
    first->Tag = 42;
    QueryServer("unknown.test", &offset);
    EXPECT_EQ(GlobalClient, first) << "later calls reuse the client";
    EXPECT_EQ(GlobalClient->QuerySocket, querySocket) << "and its sockets";

    SNTPCleanUp();
    EXPECT_EQ(GlobalClient, nullptr);
    EXPECT_EQ(fake.startups(), fake.cleanups()) << "Windows Sockets ended with the sockets";
    SNTPCleanUp();
    QueryServer("unknown.test", &offset);
    ASSERT_NE(GlobalClient, nullptr);
    EXPECT_EQ(GlobalClient->Tag, 0) << "a new client after clean-up";
    EXPECT_EQ(GlobalClient->Timeout(), 4000);
}

TEST_F(LibraryTest, UnresolvableServersFailAtOnce) {
    fake.AddHost("zero.test", {"0.0.0.0"});
    const std::string longName(300, 'a');
    const char* hosts[] = {nullptr,       "",       "unknown.test",  "0.0.0.0", "zero.test",
                           "1timeserver", "10.0.0", longName.c_str()};
    for (const char* host : hosts) {
        SCOPED_TRACE(host == nullptr ? "null" : host);
        EXPECT_TRUE(testing_support::QueryFailsWithin(host, outcome::kNotUsable));
    }
}

TEST_F(LibraryTest, NoNetworkAsksOnlyTheLoopbackText) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.1", 0);
    for (const std::vector<std::string>& list :
         {std::vector<std::string>{}, std::vector<std::string>{"127.0.0.1", "127.0.0.5"}}) {
        fake.SetLocalAddresses(list);
        PointAt(server.port());
        double offset = 0;
        EXPECT_EQ(QueryServer("127.0.0.1", &offset), outcome::kReplyAccepted);
        EXPECT_NEAR(offset, 0.0, 0.5 * kSecond);
        EXPECT_EQ(GlobalClient->ServerIP, "0.0.0.0");
        for (const char* other : {"127.0.0.2", "timeserver", "localhost"})
            EXPECT_TRUE(testing_support::QueryFailsWithin(other, outcome::kNotUsable));
    }
    EXPECT_TRUE(fake.lookups().empty()) << "no server name is looked up without a network";
}

TEST_F(LibraryTest, ZeroLocalAddressAskingItselfEndsAtTheLimit) {
    fake.SetLocalAddresses({"0.0.0.0"});
    PointAt(123, 300);
    double offset = 0;
    Stopwatch watch;
    EXPECT_EQ(QueryServer("0.0.0.0", &offset), outcome::kNoReplyInTime);
    EXPECT_EQ(Bits(offset), kFailureBits);
    EXPECT_GE(watch.ms(), 290);
    EXPECT_FALSE(GlobalClient->RequestSent);
}

TEST_F(LibraryTest, SilentServerEndsWithOutcome1AfterTheLimit) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    PointAt(server.port());
    double offset = 0;
    Stopwatch watch;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kNoReplyInTime);
    const long long elapsed = watch.ms();
    EXPECT_EQ(Bits(offset), kFailureBits);
    EXPECT_GE(elapsed, 3990);
    EXPECT_LT(elapsed, 6000) << "a 4-second wait must not take much longer";
    EXPECT_EQ(server.requests().size(), 1u);
}

// The wait sleeps on the thread's queue: a second of waiting costs a small part of a second of
// processor time. A busy loop would cost the whole second.
TEST_F(LibraryTest, WaitSleepsInsteadOfSpinning) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    PointAt(server.port(), 1000);
    const double before = testing_support::ProcessorSeconds();
    double offset = 0;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kNoReplyInTime);
    EXPECT_LT(testing_support::ProcessorSeconds() - before, 0.5);
}

// Messages that keep coming cannot hold the wait past its limit: a host window that posts itself
// a message each time it handles one (work done in small steps), or a stream of datagrams that
// are dropped. The host's messages are still dispatched while the query waits.
struct MessagesThatKeepComing {
    const char* name;
    bool hostPostsItself;
    ResponderScript script;
};
void PrintTo(const MessagesThatKeepComing& row, std::ostream* out) { *out << row.name; }

class LimitHolds : public LibraryTest,
                   public ::testing::WithParamInterface<MessagesThatKeepComing> {};

TEST_P(LimitHolds, WhileMessagesKeepComing) {
    REQUIRE_PORT_123();
    const MessagesThatKeepComing& c = GetParam();
    Responder server("127.0.0.2", 0, c.script);
    PointAt(server.port(), 500);
    int handled = 0;
    std::unique_ptr<platform::MessageWindow> host;
    host.reset(new platform::MessageWindow([&](std::uint32_t, std::uintptr_t, std::intptr_t) {
        ++handled;
        host->Post(platform::kWM_USER + 3, 0, 0);
    }));
    if (c.hostPostsItself) host->Post(platform::kWM_USER + 3, 0, 0);
    double offset = 0;
    Stopwatch watch;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kNoReplyInTime);
    const long long elapsed = watch.ms();
    host.reset();  // its own message still waiting goes with it
    EXPECT_GE(elapsed, 490);
    EXPECT_LT(elapsed, 1500) << "the wait ends at its limit";
    if (c.hostPostsItself) {
        EXPECT_GT(handled, 10) << "the host's messages were dispatched";
    }
}

// A datagram of 47 bytes (dropped unread) about every millisecond, for about 3 s.
ResponderScript DroppedStream() {
    ResponderScript s;
    s.lengths.assign(3000, 47);
    s.gapMs = 1;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    LibraryTest, LimitHolds,
    ::testing::Values(MessagesThatKeepComing{"a host window posting itself", true,
                                             testing_support::SilentScript()},
                      MessagesThatKeepComing{"a stream of dropped datagrams", false,
                                             DroppedStream()}),
    [](const auto& info) { return testing_support::TestNameOf(info.param.name); });

TEST_F(LibraryTest, LimitHoldsAcrossTickWraps) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    for (std::uint32_t start : {0xFFFFFFFFu - 200u, 0x7FFFFFFFu - 200u}) {
        SCOPED_TRACE(start);
        fake.SetTickStart(start);
        PointAt(server.port(), 1000);
        double offset = 0;
        Stopwatch watch;
        EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kNoReplyInTime);
        EXPECT_GE(watch.ms(), 990);
        EXPECT_LT(watch.ms(), 2500);
    }
}

TEST_F(LibraryTest, QuerySocketFailureGivesOutcome2) {
    REQUIRE_PORT_123();
    PointAt(123);
    GlobalClient->HostPort = "";
    EXPECT_TRUE(testing_support::QueryFailsWithin("127.0.0.2", outcome::kSocketError));
}

// The listening socket failing alone does not end the query: the reply can still come to the
// query socket.
TEST_F(LibraryTest, PortHeldByAnotherProgramDoesNotEndTheQuery) {
    REQUIRE_PORT_123();
    Responder holder("0.0.0.0", 123, testing_support::SilentScript());
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    PointAt(server.port(), 500);
    double offset = 0;
    Stopwatch watch;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kNoReplyInTime);
    EXPECT_GE(watch.ms(), 490);
    EXPECT_EQ(GlobalClient->LastErrorSocket, GlobalClient->ListenSocket);
    ResponderScript ahead;
    ahead.skewSeconds = 1.0;
    server.SetScript(ahead);
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kReplyAccepted);
    EXPECT_NEAR(offset, kSecond, 0.05 * kSecond);
}

// A dropped datagram keeps the query from ending before its limit, and then the reply comes too
// late for it. It must find both sockets closed: else the next call's first drain delivers it,
// and if its round trip reads as in time (here the tick jumps past the limit and back, as a
// tick read from another core or a wrapped counter can), the next call returns it at once.
TEST_F(LibraryTest, EveryCallReturnsWithBothSocketsClosed) {
    REQUIRE_PORT_123();
    ResponderScript droppedThenLate;
    droppedThenLate.lengths = {47, 48};  // a short datagram at once, the reply 1.5 s later
    droppedThenLate.gapMs = 1500;
    Responder server("127.0.0.2", 0, droppedThenLate);
    PointAt(server.port(), 1000);
    std::atomic<std::uint32_t> tick{100000};
    fake.FollowTick(tick);
    std::thread jumper([&] {
        if (server.WaitForRequests(1, 2000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            tick = 100000 + 5000;  // past the limit
        }
    });
    double offset = 0;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kNoReplyInTime);
    jumper.join();
    EXPECT_TRUE(GlobalClient->ReplyReceived) << "the short datagram came";
    EXPECT_EQ(GlobalClient->QuerySocket->State(), wsClosed);
    EXPECT_EQ(GlobalClient->ListenSocket->State(), wsClosed);
    // Back before the send, and running again: when the next call starts, a second from now, the
    // reply's round trip reads about 100 ms.
    fake.SetTickStart(100000 - 900);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the late reply has come
    Responder silent("127.0.0.2", 0, testing_support::SilentScript());
    PointAt(silent.port(), 500);
    Stopwatch watch;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kNoReplyInTime)
        << "the reply to the first call is not the outcome of this one";
    EXPECT_EQ(Bits(offset), kFailureBits);
    EXPECT_GE(watch.ms(), 490);
}

// A quit asked for while the query takes the thread's messages ends no query and is never
// dispatched, but is not lost either: the first one is posted again as the call returns, with its
// exit code, so that the host's message loop still ends (a window closed during a query).
TEST_F(LibraryTest, QuitMessagesAreKeptAndHostWindowsServed) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    PointAt(server.port(), 600);
    Stopwatch watch;
    long long hostMessageAt = -1;
    platform::MessageWindow host([&](std::uint32_t message, std::uintptr_t, std::intptr_t) {
        if (message == platform::kWM_USER + 7) hostMessageAt = watch.ms();
    });
    const support::ThreadQueueId self = support::CurrentThreadQueue();
    support::PostQuitMessageTo(self, 5);  // before the call
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        support::PostQuitMessageTo(self, 6);  // during the call
        host.Post(platform::kWM_USER + 7, 0, 0);
    });
    double offset = 0;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kNoReplyInTime);
    const long long returnedAt = watch.ms();
    other.join();
    std::uintptr_t exitCode = 0;
    EXPECT_TRUE(support::TakeQuitMessage(&exitCode)) << "the quit is posted again";
    EXPECT_EQ(exitCode, 5u) << "the first one, with its exit code";
    EXPECT_FALSE(support::TakeQuitMessage()) << "once";
    // A query with no quit asked for leaves none behind.
    EXPECT_EQ(QueryServer("", &offset), outcome::kNotUsable);
    EXPECT_FALSE(support::TakeQuitMessage());
    EXPECT_GE(hostMessageAt, 150) << "the host's message is dispatched during the wait";
    EXPECT_LT(hostMessageAt, returnedAt - 200);
}

TEST_F(LibraryTest, ReentryFromADispatchedMessage) {
    REQUIRE_PORT_123();
    ResponderScript slow;
    slow.delayMs = 300;
    Responder server("127.0.0.2", 0, slow);
    PointAt(server.port(), 2000);
    std::uint16_t innerOutcome = 99;
    double innerOffset = 0;
    platform::MessageWindow host([&](std::uint32_t message, std::uintptr_t, std::intptr_t) {
        if (message == platform::kWM_USER + 1) {
            innerOutcome = QueryServer("127.0.0.2", &innerOffset);
            SNTPCleanUp();  // deferred until the running query returns
        }
    });
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        host.Post(platform::kWM_USER + 1, 0, 0);
    });
    double offset = 0;
    const std::uint16_t code = QueryServer("127.0.0.2", &offset);
    other.join();
    EXPECT_EQ(innerOutcome, outcome::kSocketError);
    EXPECT_EQ(Bits(innerOffset), kFailureBits);
    EXPECT_EQ(code, outcome::kReplyAccepted) << "the running query is left alone";
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(GlobalClient, nullptr) << "the clean-up took effect as the query returned";
}

TEST_F(LibraryTest, LoopFunctionIsStoredNeverCalledAndNullOffsetIsSafe) {
    REQUIRE_PORT_123();
    static int calls = 0;
    struct Loop {
        static void SNTP_CALL Count() { ++calls; }
    };
    Responder server("127.0.0.2", 0);
    PointAt(server.port());
    for (SNTPLoopFunction f : {static_cast<SNTPLoopFunction>(nullptr), &Loop::Count}) {
        setLoopFunction(f);
        EXPECT_EQ(LoopFunction, f);
        double offset = 0;
        EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kReplyAccepted);
        EXPECT_EQ(QueryServer("127.0.0.2", nullptr), outcome::kReplyAccepted);
    }
    EXPECT_EQ(calls, 0);
    setLoopFunction(nullptr);
}

TEST_F(LibraryTest, StartUpFailureGivesOutcome2) {
    fake.FailStartup(platform::kWSASYSNOTREADY);
    double offset = 0;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kSocketError);
    EXPECT_EQ(Bits(offset), kFailureBits);
}

// The offset of the server clock from the local clock, end to end through the library.
struct Skew {
    const char* name;
    double seconds;
};
void PrintTo(const Skew& row, std::ostream* out) { *out << row.name; }

class OffsetOfAServer : public LibraryTest, public ::testing::WithParamInterface<Skew> {};

TEST_P(OffsetOfAServer, Skewed) {
    REQUIRE_PORT_123();
    ResponderScript script;
    script.skewSeconds = GetParam().seconds;
    Responder server("127.0.0.2", 0, script);
    PointAt(server.port());
    double offset = 0;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kReplyAccepted);
    // Within the resolution of the tick and the clocks.
    EXPECT_NEAR(offset * 86400.0, GetParam().seconds, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    LibraryTest, OffsetOfAServer,
    ::testing::Values(Skew{"exact", 0.0}, Skew{"one second ahead", 1.0},
                      Skew{"one hour behind", -3600.0},
                      Skew{"after 2036-02-07 (the next NTP era)", 12.0 * 365 * 86400}),
    [](const auto& info) { return testing_support::TestNameOf(info.param.name); });

// A host may run the x87 unit at single or double precision; the offset stays exact to the
// millisecond and the host gets its control word back.
TEST_F(LibraryTest, OffsetDoesNotDependOnTheHostPrecision) {
    REQUIRE_PORT_123();
    ResponderScript ahead;
    ahead.skewSeconds = 1.0;
    Responder server("127.0.0.2", 0, ahead);
    PointAt(server.port());
    fake.SetLocalDateTime(platform::SystemServices().localDateTime);
    const double zone =
        platform::SystemServices().localDateTime() - testing_support::UtcDayValueNow();
    const std::uint16_t original = platform::ReadFpuControlWord();
    for (std::uint16_t word : {std::uint16_t{0x007F}, std::uint16_t{0x027F}}) {
        platform::WriteFpuControlWord(word);
        double offset = 0;
        const std::uint16_t code = QueryServer("127.0.0.2", &offset);
        const std::uint16_t after = platform::ReadFpuControlWord();
        platform::WriteFpuControlWord(original);
        EXPECT_EQ(code, outcome::kReplyAccepted);
        EXPECT_NEAR((offset + zone) * 86400.0, 1.0, 0.05) << std::hex << word;
        EXPECT_EQ(after, word);
    }
}

// Every reply without a usable time gives outcome 3 at once (one sent "before" it was received
// aside: QueryServer never compared the server's two times).
class UnusableReply : public LibraryTest,
                      public ::testing::WithParamInterface<testing_support::BadReply> {};

TEST_P(UnusableReply, GivesOutcome3) {
    REQUIRE_PORT_123();
    ResponderScript script;
    script.edit = GetParam().edit;
    Responder server("127.0.0.2", 0, script);
    PointAt(server.port());
    EXPECT_TRUE(testing_support::QueryFailsWithin("127.0.0.2", outcome::kNotUsable, 2000));
}

std::vector<testing_support::BadReply> UnusableByQueryServer() {
    std::vector<testing_support::BadReply> rows;
    for (const auto& row : testing_support::BadReplies())
        if (!testing_support::QueryServerUses(row)) rows.push_back(row);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(LibraryTest, UnusableReply, ::testing::ValuesIn(UnusableByQueryServer()),
                         [](const auto& info) {
                             return testing_support::TestNameOf(info.param.name);
                         });

// The listening socket on port 123 also hears a server's broadcasts; one that comes while a query
// waits is no answer to it.
TEST_F(LibraryTest, BroadcastOnTheListeningSocketIsNoAnswer) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    PointAt(server.port(), 2000);
    std::thread broadcaster([&] {
        if (!server.WaitForRequests(1, 2000)) return;
        ResponderScript broadcast;
        broadcast.mode = 5;
        const double now = testing_support::UnixSecondsNow();
        sntp::Message m = Responder::BuildReply(broadcast, now, now);
        std::fill(m.begin() + sntp::kReceiveTimestamp, m.begin() + sntp::kTransmitTimestamp, 0);
        server.SendTo("127.0.0.1", 123, std::vector<std::uint8_t>(m.begin(), m.end()));
    });
    double offset = 0;
    const std::uint16_t code = QueryServer("127.0.0.2", &offset);
    broadcaster.join();
    EXPECT_EQ(code, outcome::kNotUsable);
    EXPECT_EQ(Bits(offset), kFailureBits);
    EXPECT_EQ(GlobalClient->Mode, 5) << "the broadcast reached the client";
}

TEST_F(LibraryTest, DroppedDatagramThenSilenceEndsAtTheLimit) {
    REQUIRE_PORT_123();
    ResponderScript script;
    script.lengths = {47};
    Responder server("127.0.0.2", 0, script);
    PointAt(server.port(), 500);
    double offset = 0;
    Stopwatch watch;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kNoReplyInTime);
    EXPECT_TRUE(GlobalClient->ReplyReceived);
    EXPECT_GE(watch.ms(), 490);
    EXPECT_EQ(Bits(offset), kFailureBits);
}

// Asking this machine: with a server on port 123 the query socket gets its reply; with nothing
// there the request comes back to the listening socket, and a request is no time.
TEST_F(LibraryTest, AskingThisMachine) {
    REQUIRE_PORT_123();
    double offset = 0;
    EXPECT_EQ(QueryServer("127.0.0.5", &offset), outcome::kNotUsable);
    EXPECT_EQ(GlobalClient->Stratum, 0) << "its own request, reflected";
    EXPECT_EQ(QueryServer("127.0.0.1", &offset), outcome::kNotUsable);

    ResponderScript ahead;
    ahead.skewSeconds = 2.0;
    Responder server("127.0.0.5", 123, ahead);
    EXPECT_EQ(QueryServer("127.0.0.5", &offset), outcome::kReplyAccepted);
    EXPECT_NEAR(offset * 86400.0, 2.0, 0.05);
    EXPECT_EQ(QueryServer("127.0.0.1", &offset), outcome::kReplyAccepted);
}

// The offset is against the local wall clock, not UTC: with both clocks exact it is the time
// zone's distance from UTC, negated.
TEST_F(LibraryTest, OffsetIsAgainstLocalTime) {
    REQUIRE_PORT_123();
    fake.SetLocalDateTime(platform::SystemServices().localDateTime);
    const double zone =
        platform::SystemServices().localDateTime() - testing_support::UtcDayValueNow();
    Responder server("127.0.0.2", 0);
    PointAt(server.port());
    double offset = 0;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kReplyAccepted);
    EXPECT_NEAR(offset, -zone, 0.05 * kSecond);
    // The test is run once more with the zone set in TZ (see the test list); it states the zone
    // it expects in SNTP_EXPECTED_ZONE_MINUTES.
    if (const char* expected = std::getenv("SNTP_EXPECTED_ZONE_MINUTES")) {
        EXPECT_NEAR(offset * 1440.0, -std::atof(expected), 0.01);
    }
}

// A host that queries from a new worker thread each time: every query works as the first did, and
// the sockets, windows and queues of the threads that ended are not left behind.
TEST_F(LibraryTest, QueriesFromANewThreadEachTime) {
    REQUIRE_PORT_123();
    ResponderScript ahead;
    ahead.skewSeconds = 1.0;
    Responder server("127.0.0.2", 0, ahead);
    PointAt(server.port(), 1000);
    double offset = 0;
    ASSERT_EQ(QueryServer("127.0.0.2", &offset), outcome::kReplyAccepted);  // the responder is up
    SNTPCleanUp();
    PointAt(server.port(), 1000);
    const int descriptorsBefore = testing_support::OpenDescriptors();
    const int windowsBefore = testing_support::HiddenWindows();
    for (int i = 0; i < 20; ++i) {
        std::uint16_t code = 99;
        double offset = 0;
        std::thread worker(
            [&] { code = QueryServer(i % 2 == 0 ? "127.0.0.2" : "unknown.test", &offset); });
        worker.join();
        if (i % 2 == 0) {
            EXPECT_EQ(code, outcome::kReplyAccepted) << "query " << i;
            EXPECT_NEAR(offset * 86400.0, 1.0, 0.05);
        } else {
            EXPECT_EQ(code, outcome::kNotUsable) << "query " << i;
        }
    }
    // And once more on this thread, whose sockets were made by another.
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kReplyAccepted);
    SNTPCleanUp();
    EXPECT_EQ(testing_support::OpenDescriptors(), descriptorsBefore);
    EXPECT_EQ(testing_support::HiddenWindows(), windowsBefore);
}

// A clean-up from another thread than the one that queried frees the client; that thread's
// windows go when it next takes its messages, or with it.
TEST_F(LibraryTest, CleanUpFromAnotherThread) {
    platform::DispatchWaitingMessages();  // this thread's own queue belongs in the count
    const int descriptorsBefore = testing_support::OpenDescriptors();
    const int windowsBefore = testing_support::HiddenWindows();
    double offset = 0;
    EXPECT_EQ(QueryServer("unknown.test", &offset), outcome::kNotUsable);
    ASSERT_NE(GlobalClient, nullptr);
    std::thread other([] { SNTPCleanUp(); });
    other.join();
    EXPECT_EQ(GlobalClient, nullptr);
    platform::DispatchWaitingMessages();
    EXPECT_EQ(testing_support::OpenDescriptors(), descriptorsBefore);
    EXPECT_EQ(testing_support::HiddenWindows(), windowsBefore);
    EXPECT_EQ(QueryServer("unknown.test", &offset), outcome::kNotUsable) << "usable again";
}

#ifndef _WIN32
// A thread cancelled while it waits in QueryServer leaves through the library's stack as it
// should (the process goes on), with the sockets closed and the library free for the next call.
TEST_F(LibraryTest, CancelledThreadLeavesTheLibraryUsable) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    PointAt(server.port(), 3000);
    pthread_t worker;
    ASSERT_EQ(pthread_create(
                  &worker, nullptr,
                  [](void*) -> void* {
                      double offset = 0;
                      QueryServer("127.0.0.2", &offset);
                      return nullptr;
                  },
                  nullptr),
              0);
    ASSERT_TRUE(server.WaitForRequests(1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_cancel(worker);
    void* result = nullptr;
    pthread_join(worker, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(GlobalClient->QuerySocket->State(), wsClosed);
    EXPECT_EQ(GlobalClient->ListenSocket->State(), wsClosed);
    server.SetScript(ResponderScript{});
    double offset = 0;
    Stopwatch watch;
    EXPECT_EQ(QueryServer("127.0.0.2", &offset), outcome::kReplyAccepted);
    EXPECT_LT(watch.ms(), 1000);
}
#endif

}  // namespace
