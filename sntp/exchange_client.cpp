// One exchange of the extended query over the system's sockets.
#include "sntp/exchange_client.h"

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
    std::unique_ptr<platform::net::DatagramSocket> socket;
    const platform::net::SocketAddress* address = nullptr;
    NtpTime transmitValue = 0;
    std::int64_t t1Utc = 0, t1Monotonic = 0;
};

// Sends a request to `address`; false, with the system's words, when that cannot be done.
bool Start(const platform::net::SocketAddress& address, Attempt& attempt,
           platform::net::SystemError& error) {
    if (!platform::net::RandomBytes(&attempt.transmitValue, sizeof attempt.transmitValue)) {
        error.code = 0;
        error.text = "the system's random generator failed";
        return false;
    }
    const Message request = BuildClientRequest(attempt.transmitValue);
    attempt.socket = std::make_unique<platform::net::DatagramSocket>();
    if (!attempt.socket->Open(address.family, error)) return false;
    attempt.t1Monotonic = platform::net::MonotonicNs();
    attempt.t1Utc = platform::net::UtcNowNs();
    if (!attempt.socket->Send(address, request.data(), request.size(), error)) return false;
    attempt.address = &address;
    return true;
}

// This machine's clock precision as a power of two, read once.
int LocalClockPrecision() {
    static const int exponent = platform::net::ClockPrecision();
    return exponent;
}

}  // namespace

int StaggerMs(int timeoutMs, std::size_t addresses) {
    if (addresses <= 1) return timeoutMs;
    const int even = static_cast<int>(timeoutMs / static_cast<std::int64_t>(addresses));
    return std::max(1, std::min(kStaggerMs, even));
}

ExchangeResult RunExchange(const std::vector<platform::net::SocketAddress>& addresses,
                           int timeoutMs) {
    ExchangeResult result;
    const std::int64_t start = platform::net::MonotonicNs();
    const std::int64_t deadline = start + timeoutMs * kNanosecondsPerMillisecond;
    const std::int64_t stagger = StaggerMs(timeoutMs, addresses.size()) * kNanosecondsPerMillisecond;
    std::vector<Attempt> attempts;
    std::size_t next = 0;           // the next address to ask
    std::int64_t nextAskAt = start;  // when it is asked, unless an answer comes first
    for (;;) {
        std::int64_t now = platform::net::MonotonicNs();
        // The next address is asked when its time has come; one whose request cannot be sent
        // gives way to the one after it at once.
        while (next < addresses.size() && now >= nextAskAt &&
               attempts.size() < platform::net::kMostSocketsWaitedOn) {
            Attempt attempt;
            platform::net::SystemError error;
            const bool sent = Start(addresses[next], attempt, error);
            if (result.address.empty()) result.address = addresses[next].Text();
            ++next;
            if (!sent) {
                result.error = error;
                continue;
            }
            attempts.push_back(std::move(attempt));
            nextAskAt = platform::net::MonotonicNs() + stagger;
            break;
        }
        if (attempts.empty()) {
            result.reason = kReasonNetwork;
            return result;
        }
        now = platform::net::MonotonicNs();
        if (now >= deadline) break;
        std::int64_t waitUntil = deadline;
        if (next < addresses.size() && attempts.size() < platform::net::kMostSocketsWaitedOn)
            waitUntil = std::min(waitUntil, nextAskAt);
        const int waitMs = static_cast<int>(
            std::max<std::int64_t>(1, (waitUntil - now + kNanosecondsPerMillisecond - 1) /
                                          kNanosecondsPerMillisecond));
        platform::net::DatagramSocket* sockets[platform::net::kMostSocketsWaitedOn];
        for (std::size_t i = 0; i < attempts.size(); ++i) sockets[i] = attempts[i].socket.get();
        std::int64_t t4Monotonic = 0;
        platform::net::SystemError error;
        const int ready = platform::net::DatagramSocket::WaitForDatagram(
            sockets, attempts.size(), waitMs, t4Monotonic, error);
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
            attempt.socket->TakeDatagram(datagram, sizeof datagram, length, from, kernelUtc, error);
        if (taken == platform::net::DatagramSocket::Take::Nothing) continue;
        if (taken == platform::net::DatagramSocket::Take::Failed) {
            result.reason = kReasonNetwork;
            result.error = error;
            return result;
        }
        // A forged or stray datagram neither ends nor changes the exchange.
        // (A longer datagram is judged on its first 48 bytes; a shorter one is no answer.)
        if (!attempt.address->Answers(from) ||
            !AnswersRequest(datagram, length, attempt.transmitValue)) {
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
        result.header = DecodeHeader(datagram);
        result.reason = JudgeAnswer(result.header);
        if (result.reason != kReasonOk) return result;
        const NtpTime t1 = NtpFromUnixNs(attempt.t1Utc), t4 = NtpFromUnixNs(t4Utc);
        result.sample = ComputeOffsetAndDelay(t1, result.header.receiveTime,
                                              result.header.transmitTime, t4);
        result.serverTimeNs = UnixNsFromNtp(result.header.transmitTime, t4Utc);
        result.rootDistance =
            RootDistance(result.header, result.sample.delay, static_cast<std::int64_t>(t4 - t1),
                         LocalClockPrecision());
        return result;
    }
    result.reason = kReasonTimeout;
    return result;
}

}  // namespace sntp
