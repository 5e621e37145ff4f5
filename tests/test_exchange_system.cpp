// The extended query's exchange and series against a scripted system, driven by the product's
// loop: clocks that step, a kernel receive time that can be true, comes before the request, after
// the datagram was read, or is missing, a random source and a wait that fail, and the pause of a
// series, each without a network or a real clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sntp/extended/query.h"
#include "sntp/extended/system.h"
#include "tests/support/calls.h"

namespace {

using platform::net::SocketAddress;
using platform::net::SystemError;
using Taken = platform::net::DatagramSocket::Take;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kStartUtc = 1797100000LL * 1000000000;  // 2026-12-12

// A system whose true time advances only when the exchange waits. The server answers each request
// `oneWay` later, holds it `hold`, and its clock is `skew` ahead; the client's wall clock is true
// time plus `step` once the first request has gone.
class ScriptedSystem : public sntp::ExchangeSystem {
public:
    std::int64_t oneWay = 10 * kMs, hold = 0, skew = 0, step = 0;
    // The kernel's receive time of the answer relative to its true arrival; or none.
    bool kernelTime = false;
    std::int64_t kernelOffset = 0;
    bool randomFails = false, waitFails = false;
    std::vector<int> sleeps;

    std::int64_t UtcNowNs() override { return kStartUtc + elapsed_ + (sent_ ? step : 0); }
    std::int64_t MonotonicNs() override { return 5000 * kMs + elapsed_; }
    int ClockPrecision() override { return -30; }
    bool RandomBytes(void* buffer, std::size_t size) override {
        if (randomFails) return false;
        std::memset(buffer, 0x5A, size);
        return true;
    }
    std::unique_ptr<sntp::Endpoint> Open(int, SystemError&) override {
        return std::make_unique<End>(*this);
    }
    std::size_t MostOpen() const override { return 64; }
    // A wait with no endpoint is the pause of a series.
    int Wait(sntp::Endpoint* const*, std::size_t count, platform::net::Wakeup*, int milliseconds,
             std::int64_t& seen, bool* ready, SystemError& error) override {
        if (ready != nullptr) std::fill(ready, ready + count, false);
        if (count == 0) sleeps.push_back(milliseconds);
        if (waitFails && count > 0) {
            error.code = 4;
            error.text = "Interrupted system call";
            return -2;
        }
        if (count > 0 && !request_.empty() && arrival_ <= elapsed_ + milliseconds * kMs) {
            elapsed_ = arrival_;
            seen = MonotonicNs();
            if (ready != nullptr) ready[0] = true;
            return 0;
        }
        elapsed_ += milliseconds * kMs;
        return -1;
    }

private:
    struct End : sntp::Endpoint {
        explicit End(ScriptedSystem& s) : system(s) {}
        ScriptedSystem& system;
        bool Send(const SocketAddress& to, const void* data, std::size_t length,
                  SystemError&) override {
            system.to_ = to;
            system.request_.assign(static_cast<const std::uint8_t*>(data),
                                   static_cast<const std::uint8_t*>(data) + length);
            system.sentAt_ = system.elapsed_;
            system.arrival_ = system.elapsed_ + 2 * system.oneWay + system.hold;
            system.sent_ = true;
            return true;
        }
        Taken Take(void* buffer, std::size_t size, std::size_t& length, SocketAddress& from,
                   sntp::Arrival& arrival, SystemError&) override {
            if (system.request_.empty()) return Taken::Nothing;
            sntp::Message reply{};
            reply[0] = 0x24;                                   // leap 0, version 4, mode 4
            reply[1] = 2;                                      // stratum
            std::memcpy(&reply[24], &system.request_[40], 8);  // the origin echoes the request
            const std::int64_t received = kStartUtc + system.sentAt_ + system.oneWay + system.skew;
            sntp::WriteBigEndian64(&reply[sntp::kReceiveTimestamp], sntp::NtpFromUnixNs(received));
            sntp::WriteBigEndian64(&reply[sntp::kTransmitTimestamp],
                                   sntp::NtpFromUnixNs(received + system.hold));
            std::memcpy(buffer, reply.data(), size < reply.size() ? size : reply.size());
            length = reply.size();
            from = system.to_;
            arrival.kernelUtcNs =
                system.kernelTime ? kStartUtc + system.arrival_ + system.kernelOffset : 0;
            arrival.seenMonotonicNs = 0;
            system.request_.clear();
            return Taken::Datagram;
        }
    };

    bool sent_ = false;
    std::int64_t elapsed_ = 0, sentAt_ = 0, arrival_ = 0;
    SocketAddress to_;
    std::vector<std::uint8_t> request_;
};

std::vector<SocketAddress> OneServer() {
    SocketAddress a;
    a.family = 4;
    a.address[0] = 192;
    a.address[1] = 0;
    a.address[2] = 2;
    a.address[3] = 1;
    a.port = 123;
    return {a};
}

double Seconds(std::int64_t fixed) { return sntp::FixedToSeconds(fixed); }

// T4 is the kernel's receive time wherever it can be true: not before T1, not after the
// datagram was read (here: when the wait found it), however far from the wake-up; else T1 and
// the monotonic clock's elapsed time to the moment the wait found the datagram.
TEST(ExchangeSystem, WhereT4ComesFrom) {
    const struct {
        const char* name;
        std::int64_t oneWay;
        bool kernelTime;
        std::int64_t kernelOffset;  // from the moment the wait found the answer
        double delay;               // seconds
    } cases[] = {
        {"no kernel time: the monotonic clock", 10 * kMs, false, 0, 0.020},
        {"a kernel time 0.5 ms earlier is taken", 10 * kMs, true, -kMs / 2, 0.0195},
        {"a kernel time 8 ms earlier (a late wake-up) is taken", 10 * kMs, true, -8 * kMs, 0.012},
        {"a kernel time after the datagram was read is not", 10 * kMs, true, 3 * kMs / 2, 0.020},
        {"a kernel time before T1 is not taken, though near", kMs / 4, true, -kMs * 3 / 4, 0.0005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSystem system;
        system.oneWay = c.oneWay;
        system.kernelTime = c.kernelTime;
        system.kernelOffset = c.kernelOffset;
        const sntp::ExchangeResult r = testing_support::RunExchange(OneServer(), 4000, system);
        ASSERT_EQ(r.reason, sntp::kReasonOk);
        EXPECT_NEAR(Seconds(r.sample.delay), c.delay, 1e-9);
        // A symmetric path: the offset is half of what the kernel time took off the way back.
        EXPECT_NEAR(Seconds(r.sample.offset),
                    (2 * static_cast<double>(c.oneWay) * 1e-9 - c.delay) / 2, 1e-9);
    }
}

// A step of the wall clock during an exchange changes nothing: T4 is T1 plus the elapsed time of
// the clock that never steps.
TEST(ExchangeSystem, AWallClockStepDuringAnExchange) {
    for (std::int64_t step : {3600 * 1000 * kMs, -30 * 1000 * kMs, std::int64_t{5} * kMs}) {
        SCOPED_TRACE(step);
        ScriptedSystem system;
        system.skew = 250 * kMs;
        system.step = step;
        const sntp::ExchangeResult r = testing_support::RunExchange(OneServer(), 4000, system);
        ASSERT_EQ(r.reason, sntp::kReasonOk);
        EXPECT_NEAR(Seconds(r.sample.offset), 0.250, 1e-9);
        EXPECT_NEAR(Seconds(r.sample.delay), 0.020, 1e-9);
    }
}

TEST(ExchangeSystem, FailuresOfTheSystem) {
    ScriptedSystem noRandom;
    noRandom.randomFails = true;
    sntp::ExchangeResult r = testing_support::RunExchange(OneServer(), 4000, noRandom);
    EXPECT_EQ(r.reason, sntp::kReasonNetwork) << "no request without a random value";
    EXPECT_NE(r.detail.text.find("random"), std::string::npos);
    ScriptedSystem noWait;
    noWait.waitFails = true;
    r = testing_support::RunExchange(OneServer(), 4000, noWait);
    EXPECT_EQ(r.reason, sntp::kReasonNetwork);
    EXPECT_EQ(r.detail.systemCode, 4);
    EXPECT_EQ(r.detail.text, "Interrupted system call");
    // No answer at all: the limit, on the clock that never steps.
    ScriptedSystem late;
    late.oneWay = 2500 * kMs;
    late.step = -3600 * 1000 * kMs;
    r = testing_support::RunExchange(OneServer(), 4000, late);
    EXPECT_EQ(r.reason, sntp::kReasonTimeout);
    EXPECT_EQ(late.MonotonicNs(), 5000 * kMs + 4000 * kMs) << "it waited its limit, no more";
}

// A series pauses its interval between exchanges and reports the least delayed usable answer.
TEST(ExchangeSystem, ASeriesPausesBetweenExchanges) {
    ScriptedSystem system;
    const sntp::SourceEnding s = testing_support::RunSeries(OneServer(), 4000, 3, 2000, system);
    EXPECT_EQ(s.reason, sntp::kReasonOk);
    EXPECT_EQ(s.usable, 3);
    EXPECT_EQ(system.sleeps, (std::vector<int>{2000, 2000}));
    EXPECT_TRUE(s.kissAfterUsable.empty());
}

}  // namespace
