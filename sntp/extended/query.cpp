// One exchange of the extended query over the system's sockets.
#include "sntp/extended/query.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace sntp {

namespace {
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// The kernel's receive time stands for T4 only where it agrees with the clocks within this.
constexpr std::int64_t kKernelTimeAgreementNs = kNanosecondsPerMillisecond;
constexpr int kStaggerMs = 250;

// One request in flight: its own socket and its own random transmit value, so that an answer
// is matched to the very request it answers.
struct Attempt {
    std::unique_ptr<Endpoint> endpoint;
    const platform::net::SocketAddress* address = nullptr;
    NtpTime transmitValue = 0;
    std::int64_t t1Utc = 0, t1Monotonic = 0;
};

// Sends a request to `address`; false, with the system's words, when that cannot be done.
bool Start(ExchangeSystem& system, const platform::net::SocketAddress& address, Attempt& attempt,
           platform::net::SystemError& error) {
    if (!system.RandomBytes(&attempt.transmitValue, sizeof attempt.transmitValue)) {
        error.code = 0;
        error.text = "the system's random generator failed";
        return false;
    }
    const Message request = BuildRequest(4, attempt.transmitValue);
    attempt.endpoint = system.Open(address.family, error);
    if (attempt.endpoint == nullptr) return false;
    attempt.t1Monotonic = system.MonotonicNs();
    attempt.t1Utc = system.UtcNowNs();
    if (!attempt.endpoint->Send(address, request.data(), request.size(), error)) return false;
    attempt.address = &address;
    return true;
}

}  // namespace

int StaggerMs(int timeoutMs, std::size_t addresses) {
    if (addresses <= 1) return timeoutMs;
    const int even = static_cast<int>(timeoutMs / static_cast<std::int64_t>(addresses));
    return std::max(1, std::min(kStaggerMs, even));
}

ExchangeResult RunExchange(const std::vector<platform::net::SocketAddress>& addresses,
                           int timeoutMs, ExchangeSystem& system) {
    ExchangeResult result;
    const std::int64_t start = system.MonotonicNs();
    const std::int64_t deadline = start + timeoutMs * kNanosecondsPerMillisecond;
    const std::int64_t stagger =
        StaggerMs(timeoutMs, addresses.size()) * kNanosecondsPerMillisecond;
    std::vector<Attempt> attempts;
    std::size_t next = 0;            // the next address to ask
    std::int64_t nextAskAt = start;  // when it is asked, unless an answer comes first
    for (;;) {
        std::int64_t now = system.MonotonicNs();
        // The next address is asked when its time has come; one whose request cannot be sent
        // gives way to the one after it at once.
        while (next < addresses.size() && now >= nextAskAt &&
               attempts.size() < platform::net::kMostSocketsWaitedOn) {
            Attempt attempt;
            platform::net::SystemError error;
            const bool sent = Start(system, addresses[next], attempt, error);
            if (result.address.empty()) result.address = addresses[next].Text();
            ++next;
            if (!sent) {
                result.error = error;
                continue;
            }
            attempts.push_back(std::move(attempt));
            nextAskAt = system.MonotonicNs() + stagger;
            break;
        }
        if (attempts.empty()) {
            result.reason = kReasonNetwork;
            return result;
        }
        now = system.MonotonicNs();
        if (now >= deadline) break;
        std::int64_t waitUntil = deadline;
        if (next < addresses.size() && attempts.size() < platform::net::kMostSocketsWaitedOn)
            waitUntil = std::min(waitUntil, nextAskAt);
        const int waitMs = static_cast<int>(std::max<std::int64_t>(
            1, (waitUntil - now + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond));
        Endpoint* endpoints[platform::net::kMostSocketsWaitedOn];
        for (std::size_t i = 0; i < attempts.size(); ++i) endpoints[i] = attempts[i].endpoint.get();
        std::int64_t t4Monotonic = 0;
        platform::net::SystemError error;
        const int ready = system.Wait(endpoints, attempts.size(), waitMs, t4Monotonic, error);
        if (ready == -1) continue;
        if (ready < 0) {
            result.reason = kReasonNetwork;
            result.error = error;
            return result;
        }
        const Attempt& attempt = attempts[static_cast<std::size_t>(ready)];
        std::uint8_t datagram[kMessageSize + 1];
        std::size_t length = 0;
        platform::net::SocketAddress from;
        std::int64_t kernelUtc = 0;
        const auto taken =
            attempt.endpoint->Take(datagram, sizeof datagram, length, from, kernelUtc, error);
        if (taken == platform::net::DatagramSocket::Take::Nothing) continue;
        if (taken == platform::net::DatagramSocket::Take::Failed) {
            result.reason = kReasonNetwork;
            result.error = error;
            return result;
        }
        // A forged or stray datagram neither ends nor changes the exchange.
        // (A longer datagram is judged on its first 48 bytes; a shorter one is no answer.)
        Header header{};
        if (!attempt.address->Answers(from) ||
            !AnswersRequest(datagram, length, attempt.transmitValue, header)) {
            ++result.ignored;
            continue;
        }
        result.address = attempt.address->Text();
        // T4 from T1 and the monotonic clock, so that a step of the wall clock during the
        // exchange cannot corrupt it; the kernel's receive time where it agrees.
        std::int64_t t4Utc = attempt.t1Utc + (t4Monotonic - attempt.t1Monotonic);
        if (kernelUtc != 0 && std::llabs(kernelUtc - t4Utc) <= kKernelTimeAgreementNs &&
            kernelUtc >= attempt.t1Utc)
            t4Utc = kernelUtc;
        result.answered = true;
        result.header = header;
        result.reason = JudgeAnswer(result.header);
        if (result.reason != kReasonOk) return result;
        const NtpTime t1 = NtpFromUnixNs(attempt.t1Utc), t4 = NtpFromUnixNs(t4Utc);
        result.sample =
            ComputeOffsetAndDelay(t1, result.header.receiveTime, result.header.transmitTime, t4);
        result.serverTimeNs = UnixNsFromNtp(result.header.transmitTime, t4Utc);
        result.rootDistance =
            RootDistance(result.header, result.sample.delay, static_cast<std::int64_t>(t4 - t1),
                         system.ClockPrecision());
        return result;
    }
    result.reason = kReasonTimeout;
    return result;
}

SeriesResult RunSeries(const std::vector<platform::net::SocketAddress>& addresses, int timeoutMs,
                       std::uint32_t samples, int intervalMs, ExchangeSystem& system) {
    SeriesResult series;
    ExchangeResult best;
    for (std::uint32_t i = 0; i < samples; ++i) {
        if (i > 0) system.Sleep(intervalMs);
        ExchangeResult last = RunExchange(addresses, timeoutMs, system);
        series.ignored += last.ignored;
        // A server that says "RATE" or "DENY" is not asked again: the answers it gave before
        // still stand, with its word beside them; without any, its word is the answer.
        if (last.reason == kReasonKiss) {
            if (series.usable > 0) {
                series.kissAfterUsable = KissCode(last.header);
                break;
            }
            series.reason = last.reason;
            series.exchange = std::move(last);
            return series;
        }
        if (last.reason == kReasonOk) {
            // The usable answer with the smallest delay is the one with the least error.
            if (series.usable == 0 || last.sample.delay < best.sample.delay) best = last;
            ++series.usable;
        }
        series.exchange = std::move(last);
    }
    if (series.usable > 0) {
        series.reason = kReasonOk;
        series.exchange = std::move(best);
    } else {
        series.reason = series.exchange.reason;
    }
    return series;
}

}  // namespace sntp
