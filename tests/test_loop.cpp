// The loop that drives calls, deterministically: a system of the test's own (a clock that moves
// only when the loop waits, endpoints whose answers it delivers at the times it scripts), workers
// of the test's own (jobs run when the test says, refused, or on a thread that stalls), and key
// establishments that end as the test says. Started calls, closes during a look-up and during a
// key establishment, a refused worker, the idle end, many calls at once, requests that never went,
// and a stall on a worker that must not move another call's T4.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sntp/extended/exchange.h"
#include "sntp/extended/loop.h"
#include "sntp/message.h"

namespace {

using platform::net::SocketAddress;
using platform::net::SystemError;
using Taken = platform::net::DatagramSocket::Take;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kStartUtc = 1797100000LL * 1000000000;  // 2026-12-12

SocketAddress Address(std::uint8_t last, std::uint16_t port = 123) {
    SocketAddress a;
    a.family = 4;
    a.address[0] = 192;
    a.address[1] = 0;
    a.address[2] = 2;
    a.address[3] = last;
    a.port = port;
    return a;
}

// A system whose clock moves only when the loop waits. A server answers a request to its address
// `roundTrip` after it was sent, its clock `skew` ahead (its receive and transmit times the
// midpoint of the round trip); a server it does not know is silent. Open fails where the test
// says.
class FakeSystem : public sntp::ExchangeSystem {
public:
    struct Server {
        std::int64_t roundTrip = 10 * kMs;
        std::int64_t skew = 0;
    };
    std::map<std::string, Server> servers;  // by address text
    std::size_t mostOpen = static_cast<std::size_t>(-1);
    bool openFails = false;
    std::size_t sent = 0;
    std::vector<int> waits;  // the waits that found nothing, in milliseconds

    std::int64_t UtcNowNs() override { return kStartUtc + now_; }
    std::int64_t MonotonicNs() override { return now_; }
    int ClockPrecision() override { return -30; }
    bool RandomBytes(void* buffer, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i) static_cast<std::uint8_t*>(buffer)[i] = ++random_;
        return true;
    }
    std::unique_ptr<sntp::Endpoint> Open(int, SystemError& error) override {
        if (openFails) {
            error = {24, "Too many open files"};
            return nullptr;
        }
        return std::make_unique<End>(*this);
    }
    std::size_t MostOpen() const override { return mostOpen; }
    int Wait(sntp::Endpoint* const* endpoints, std::size_t count, platform::net::Wakeup*,
             int milliseconds, std::int64_t& seen, bool* ready, SystemError&) override {
        const auto found = [&] {
            int first = -1;
            for (std::size_t i = 0; i < count; ++i) {
                ready[i] = !static_cast<End*>(endpoints[i])->queue.empty();
                if (ready[i] && first < 0) first = static_cast<int>(i);
            }
            return first;
        };
        int first = found();
        if (first < 0) {
            // The earliest answer due within the wait, for an endpoint still open.
            std::int64_t at = now_ + milliseconds * kMs;
            bool due = false;
            for (const Pending& p : pending_)
                if (p.at <= at) at = p.at, due = true;
            now_ = at;
            if (!due) {
                waits.push_back(milliseconds);
                return -1;
            }
            for (auto p = pending_.begin(); p != pending_.end();) {
                if (p->at > now_) {
                    ++p;
                    continue;
                }
                p->to->queue.push_back(p->reply);
                p = pending_.erase(p);
            }
            first = found();
        }
        seen = now_;
        return first;
    }

private:
    struct End;
    struct Pending {
        std::int64_t at;
        End* to;
        std::vector<std::uint8_t> reply;
    };
    struct End : sntp::Endpoint {
        explicit End(FakeSystem& s) : system(s) {}
        ~End() override {
            auto& p = system.pending_;
            p.erase(std::remove_if(p.begin(), p.end(), [this](const Pending& x) { return x.to == this; }),
                    p.end());
        }
        bool Send(const SocketAddress& to, const void* data, std::size_t length,
                  SystemError&) override {
            ++system.sent;
            from = to;
            const auto server = system.servers.find(to.Text());
            if (server == system.servers.end()) return true;
            const auto* request = static_cast<const std::uint8_t*>(data);
            std::vector<std::uint8_t> reply(48, 0);
            reply[0] = 0x24;  // leap 0, version 4, mode 4
            reply[1] = 2;
            std::memcpy(&reply[sntp::kOriginateTimestamp], request + sntp::kTransmitTimestamp, 8);
            const std::int64_t at = system.now_ + server->second.roundTrip;
            const std::int64_t middle =
                kStartUtc + system.now_ + server->second.roundTrip / 2 + server->second.skew;
            sntp::WriteBigEndian64(&reply[sntp::kReceiveTimestamp], sntp::NtpFromUnixNs(middle));
            sntp::WriteBigEndian64(&reply[sntp::kTransmitTimestamp], sntp::NtpFromUnixNs(middle));
            (void)length;
            system.pending_.push_back({at, this, reply});
            return true;
        }
        Taken Take(void* buffer, std::size_t size, std::size_t& length, SocketAddress& source,
                   sntp::Arrival& arrival, SystemError&) override {
            if (queue.empty()) return Taken::Nothing;
            const std::vector<std::uint8_t> reply = queue.front();
            queue.pop_front();
            std::memcpy(buffer, reply.data(), std::min(size, reply.size()));
            length = reply.size();
            source = from;
            arrival = sntp::Arrival{};
            return Taken::Datagram;
        }
        FakeSystem& system;
        SocketAddress from;
        std::deque<std::vector<std::uint8_t>> queue;
    };

    std::int64_t now_ = 0;
    std::uint8_t random_ = 0;
    std::vector<Pending> pending_;
};

// Workers of the test's own: jobs wait until the test runs them, none is taken where the test
// refuses, or each runs on a thread of its own.
class FakeWorkers : public sntp::Workers {
public:
    bool refuse = false;
    bool threads = false;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> running;

    ~FakeWorkers() override {
        for (std::thread& t : running) t.join();
    }
    bool Run(std::function<void()> job) override {
        if (refuse) return false;
        if (threads)
            running.emplace_back(std::move(job));
        else
            jobs.push_back(std::move(job));
        return true;
    }
    void RunAll() {
        while (!jobs.empty()) {
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

// A session that ends at its first step with the connection refused, after the test lets it
// (where it holds it) and on whichever thread runs it.
class HeldSession : public platform::tls::Session {
public:
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false, inside = false;
        std::thread::id ranOn;
    };
    explicit HeldSession(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {
        result_.failure = platform::tls::Failure::kConnect;
        result_.error = {111, "Connection refused"};
    }
    bool Advance() override {
        std::unique_lock<std::mutex> locked(gate_->lock);
        gate_->ranOn = std::this_thread::get_id();
        gate_->inside = true;
        gate_->changed.notify_all();
        // (Bounded: a loop that ran it on its own thread fails the test instead of hanging.)
        gate_->changed.wait_for(locked, std::chrono::seconds(5), [this] { return !gate_->held; });
        return true;
    }
    void Watches(std::vector<platform::net::StreamWatch>&) const override {}
    std::int64_t WakeAt() const override { return 0; }
    platform::tls::SessionResult& Result() override { return result_; }

private:
    std::shared_ptr<Gate> gate_;
    platform::tls::SessionResult result_;
};

class FakeKeys : public sntp::nts::KeyExchangeSystem {
public:
    std::shared_ptr<HeldSession::Gate> gate = std::make_shared<HeldSession::Gate>();
    std::int64_t MonotonicNs() override { return 0; }
    std::int64_t UtcNowNs() override { return 0; }
    std::unique_ptr<platform::tls::Session> StartSession(const platform::tls::SessionPlan&) override {
        return std::make_unique<HeldSession>(gate);
    }
    bool Resolve(const std::string&, std::uint16_t, int, std::vector<SocketAddress>&,
                 SystemError& error) override {
        error = {-2, "Name or service not known"};
        return false;
    }
    void Wait(const std::vector<platform::net::StreamWatch>&, platform::net::Wakeup&, int) override {}
};

sntp::ServerName Plain(const SocketAddress& address) {
    sntp::ServerName name;
    name.host = address.Text();
    name.port = address.port;
    name.addresses = {address};
    return name;
}

sntp::ServerName Authenticated(const SocketAddress& address) {
    sntp::ServerName name = Plain(address);
    name.port = 4460;
    name.addresses[0].port = 4460;
    name.authenticated = true;
    return name;
}

sntp::CallSettings Settings(int timeoutMs = 1000) {
    sntp::CallSettings settings;
    settings.timeoutMs = timeoutMs;
    settings.intervalMs = 0;
    return settings;
}

// The loop with the test's system, workers and keys, and how each call ended.
struct Fixture {
    FakeSystem system;
    FakeWorkers workers;
    FakeKeys keys;
    sntp::nts::CookieStore store;
    sntp::Loop loop{system, workers, keys, store};
    struct Told {
        sntp::End how;
        sntp::CallEnding ending;
    };
    std::map<std::uint64_t, Told> told;
    std::map<std::uint64_t, int> times;  // how often each was told

    void Start(std::uint64_t id, std::vector<sntp::ServerName> servers,
               const sntp::CallSettings& settings = Settings()) {
        loop.Start(id, std::move(servers), settings, 32,
                   [this, id](sntp::End how, const sntp::CallEnding* ending) {
                       ++times[id];
                       told[id] = {how, ending != nullptr ? *ending : sntp::CallEnding{}};
                   });
    }
    // Turns until `id` has been told, at most `turns` times.
    bool TurnUntilTold(std::uint64_t id, int turns = 100) {
        for (int i = 0; i < turns && told.count(id) == 0; ++i) loop.Turn();
        return told.count(id) != 0;
    }
};

TEST(Loop, AStartedCallIsToldItsEndOnce) {
    Fixture f;
    f.system.servers[Address(1).Text()] = {10 * kMs, 250 * kMs};
    f.Start(1, {Plain(Address(1))});
    ASSERT_TRUE(f.TurnUntilTold(1));
    const Fixture::Told& t = f.told[1];
    ASSERT_EQ(t.how, sntp::End::kEnded);
    ASSERT_EQ(t.ending.sources.size(), 1u);
    EXPECT_EQ(t.ending.sources[0].reason, sntp::kReasonOk);
    EXPECT_NEAR(sntp::FixedToSeconds(t.ending.sources[0].exchange.sample.offset), 0.250, 1e-9);
    EXPECT_NEAR(sntp::FixedToSeconds(t.ending.sources[0].exchange.sample.delay), 0.010, 1e-9);
    for (int i = 0; i < 3; ++i) f.loop.Turn();
    EXPECT_EQ(f.times[1], 1);
    EXPECT_TRUE(f.loop.Idle());
}

// A call whose name is looked up on a worker, closed while the look-up runs: it is told as dropped
// only once the look-up has ended (a resolver's call cannot be interrupted), and nothing is sent.
TEST(Loop, ClosedDuringALookUp) {
    Fixture f;
    sntp::ServerName name;
    name.host = "localhost";  // the hosts file's, never a query that leaves the machine
    name.port = 123;
    f.Start(1, {name});
    f.loop.Turn();
    ASSERT_EQ(f.workers.jobs.size(), 1u) << "the look-up handed to a worker";
    f.loop.Drop(1);
    for (int i = 0; i < 3; ++i) f.loop.Turn();
    EXPECT_EQ(f.told.count(1), 0u) << "not told while its look-up runs";
    f.workers.RunAll();
    ASSERT_TRUE(f.TurnUntilTold(1, 2));
    EXPECT_EQ(f.told[1].how, sntp::End::kDropped);
    EXPECT_EQ(f.system.sent, 0u);
}

// A call closed while its key establishment waits for a worker: the establishment is cancelled,
// and the call is told as dropped once its job has ended.
TEST(Loop, ClosedDuringAKeyEstablishment) {
    Fixture f;
    f.Start(1, {Authenticated(Address(1))});
    f.loop.Turn();
    ASSERT_EQ(f.workers.jobs.size(), 1u) << "the key establishment handed to a worker";
    f.loop.Drop(1);
    f.loop.Turn();
    EXPECT_EQ(f.told.count(1), 0u) << "not told while its key establishment runs";
    f.workers.RunAll();
    ASSERT_TRUE(f.TurnUntilTold(1, 2));
    EXPECT_EQ(f.told[1].how, sntp::End::kDropped);
    EXPECT_EQ(f.system.sent, 0u);
}

// Where no worker can be had, the work runs on the loop's own thread: the call still ends.
TEST(Loop, ARefusedWorker) {
    Fixture f;
    f.workers.refuse = true;
    f.Start(1, {Authenticated(Address(1))});
    ASSERT_TRUE(f.TurnUntilTold(1, 5));
    EXPECT_EQ(f.told[1].how, sntp::End::kEnded);
    EXPECT_EQ(f.told[1].ending.sources[0].reason, sntp::kReasonNetwork);
    EXPECT_EQ(f.told[1].ending.sources[0].detail.text, "Connection refused");
    EXPECT_EQ(f.keys.gate->ranOn, std::this_thread::get_id());
}

// With no call, a turn waits for news until the time it is given, and not at all without one.
TEST(Loop, TheIdleEnd) {
    Fixture f;
    EXPECT_TRUE(f.loop.Idle());
    f.loop.Turn();
    EXPECT_TRUE(f.system.waits.empty()) << "nothing to wait for";
    f.loop.Turn(100 * kMs);
    EXPECT_EQ(f.system.waits, std::vector<int>{100});
    f.Start(1, {Plain(Address(1))});
    EXPECT_FALSE(f.loop.Idle()) << "a call started is news";
}

// Many calls at once: every request goes out in the first turn, and each call ends at its limit.
TEST(Loop, ManyCallsAtOnce) {
    Fixture f;
    constexpr std::uint64_t kCalls = 3000;
    for (std::uint64_t id = 0; id < kCalls; ++id) f.Start(id, {Plain(Address(9))}, Settings(500));
    f.loop.Turn();
    EXPECT_EQ(f.system.sent, kCalls);
    for (int i = 0; i < 5 && f.told.size() < kCalls; ++i) f.loop.Turn();
    ASSERT_EQ(f.told.size(), kCalls);
    for (const auto& t : f.told) ASSERT_EQ(t.second.ending.sources[0].reason, sntp::kReasonTimeout);
    EXPECT_EQ(f.system.MonotonicNs(), 500 * kMs) << "all at their one limit";
}

// A query whose request never went ends with NETWORK and says it was not sent, never TIMEOUT.
TEST(Loop, RequestsThatNeverWent) {
    {
        Fixture f;
        f.system.openFails = true;
        f.Start(1, {Plain(Address(1))});
        ASSERT_TRUE(f.TurnUntilTold(1));
        const sntp::SourceEnding& s = f.told[1].ending.sources[0];
        EXPECT_EQ(s.reason, sntp::kReasonNetwork);
        EXPECT_EQ(s.detail.text, "not sent: Too many open files");
        EXPECT_EQ(s.detail.systemCode, 24);
    }
    {
        // Room for two requests; a third call's request waits for room past its limit.
        Fixture f;
        f.system.mostOpen = 2;
        for (std::uint64_t id = 1; id <= 3; ++id) f.Start(id, {Plain(Address(9))}, Settings(300));
        for (int i = 0; i < 10 && f.told.size() < 3; ++i) f.loop.Turn();
        ASSERT_EQ(f.told.size(), 3u);
        EXPECT_EQ(f.told[1].ending.sources[0].reason, sntp::kReasonTimeout);
        EXPECT_EQ(f.told[2].ending.sources[0].reason, sntp::kReasonTimeout);
        EXPECT_EQ(f.told[3].ending.sources[0].reason, sntp::kReasonNetwork);
        EXPECT_EQ(f.told[3].ending.sources[0].detail.text,
                  "not sent: no room for another request within the limit");
        EXPECT_EQ(f.system.sent, 2u);
    }
}

// A key establishment that stalls on its worker moves nothing of another call: the other call's
// answer is found, timed and told while the establishment still stalls, its delay exactly the
// round trip the server took.
TEST(Loop, AStallOnAWorkerMovesNoOtherCallsT4) {
    Fixture f;
    f.workers.threads = true;
    f.keys.gate->held = true;
    f.system.servers[Address(1).Text()] = {3 * kMs, -40 * kMs};
    f.Start(1, {Authenticated(Address(2))});
    f.Start(2, {Plain(Address(1))});
    f.loop.Turn();
    {
        std::unique_lock<std::mutex> locked(f.keys.gate->lock);
        ASSERT_TRUE(f.keys.gate->changed.wait_for(locked, std::chrono::seconds(10),
                                                  [&] { return f.keys.gate->inside; }));
    }
    ASSERT_TRUE(f.TurnUntilTold(2, 10));
    const sntp::ExchangeResult& plain = f.told[2].ending.sources[0].exchange;
    EXPECT_EQ(plain.reason, sntp::kReasonOk);
    EXPECT_NEAR(sntp::FixedToSeconds(plain.sample.offset), -0.040, 1e-9);
    EXPECT_NEAR(sntp::FixedToSeconds(plain.sample.delay), 0.003, 1e-9);
    EXPECT_EQ(f.told.count(1), 0u) << "the key establishment still stalls";
    EXPECT_NE(f.keys.gate->ranOn, std::this_thread::get_id()) << "it stalls on its worker";
    {
        std::lock_guard<std::mutex> locked(f.keys.gate->lock);
        f.keys.gate->held = false;
    }
    f.keys.gate->changed.notify_all();
    for (std::thread& t : f.workers.running) t.join();
    f.workers.running.clear();
    ASSERT_TRUE(f.TurnUntilTold(1, 5));
    EXPECT_EQ(f.told[1].ending.sources[0].reason, sntp::kReasonNetwork);
}

}  // namespace
