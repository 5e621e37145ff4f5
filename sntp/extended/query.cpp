// One exchange of the extended query over the system's sockets.
#include "sntp/extended/query.h"

#include <algorithm>
#include <memory>

#include "platform/stagger.h"

namespace sntp {

namespace {
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
// The words of a request that never went: a query's reason then says so.
const char* const kNotSent = "not sent: ";

// One request in flight: its own socket and its own random transmit value, so that an answer
// is matched to the very request it answers; and, authenticated, what its authenticator keeps
// to judge the reply by.
struct Attempt {
    std::unique_ptr<Endpoint> endpoint;
    const platform::net::SocketAddress* address = nullptr;
    NtpTime transmitValue = 0;
    std::int64_t t1Utc = 0, t1Monotonic = 0;
    std::unique_ptr<Sealed> sealed;
};

// Sends a request to `address`; false, with the words why ("not sent: ..."), when that cannot
// be done.
bool Start(ExchangeSystem& system, const platform::net::SocketAddress& address,
           Authenticator* authenticator, Attempt& attempt, Detail& why) {
    const auto notSent = [&](Detail words) {
        why = {words.systemCode, kNotSent + words.text};
        return false;
    };
    if (!system.RandomBytes(&attempt.transmitValue, sizeof attempt.transmitValue))
        return notSent({0, "the system's random generator failed"});
    const Message header = BuildRequest(4, attempt.transmitValue);
    std::vector<std::uint8_t> request(header.begin(), header.end());
    Detail sealing;
    if (authenticator != nullptr && !authenticator->Seal(system, request, attempt.sealed, sealing))
        return notSent(sealing);
    platform::net::SystemError error;
    attempt.endpoint = system.Open(address.family, error);
    if (attempt.endpoint == nullptr) return notSent(Detail::Of(error));
    attempt.t1Monotonic = system.MonotonicNs();
    attempt.t1Utc = system.UtcNowNs();
    if (!attempt.endpoint->Send(address, request.data(), request.size(), error))
        return notSent(Detail::Of(error));
    attempt.address = &address;
    return true;
}

}  // namespace

namespace {

// One exchange with one source, as a state machine that a driver advances: the request to the
// source's first address, to each further one in turn while no answer has come, and the first
// answer to one of them taken; every other datagram is ignored.
class ExchangeRun {
public:
    ExchangeRun(const std::vector<platform::net::SocketAddress>& addresses, int timeoutMs,
                ExchangeSystem& system, Authenticator* authenticator = nullptr)
        : addresses_(addresses), system_(system), authenticator_(authenticator) {
        const std::int64_t start = system.MonotonicNs();
        deadline_ = start + timeoutMs * kNanosecondsPerMillisecond;
        order_ = platform::Staggered(
            addresses.size(), StaggerMs(timeoutMs, addresses.size()) * kNanosecondsPerMillisecond,
            start);
    }

    bool done() const { return done_; }
    ExchangeResult& result() { return result_; }
    std::size_t open() const { return attempts_.size(); }
    Endpoint* endpoint(std::size_t i) const { return attempts_[i].endpoint.get(); }

    // Asks the addresses whose time has come, while `room` allows more requests; ends the
    // exchange when no request could be sent at all, or at its limit.
    void Advance(std::size_t& room) {
        if (done_) return;
        const std::int64_t now = system_.MonotonicNs();
        // The next address is asked when its time has come; one whose request cannot be sent
        // gives way to the one after it at once.
        // Without room, the exchange waits for the news of another one's end, which frees some.
        starved_ = order_.Due(now, !attempts_.empty()) && room == 0;
        while (order_.Due(now, !attempts_.empty()) && room > 0) {
            Attempt attempt;
            Detail why;
            const platform::net::SocketAddress& address = addresses_[order_.Take()];
            const bool sent = Start(system_, address, authenticator_, attempt, why);
            if (result_.address.empty()) result_.address = address.Text();
            if (!sent) {
                result_.detail = why;
                continue;
            }
            attempts_.push_back(std::move(attempt));
            sent_ = true;
            --room;
            order_.Begun(system_.MonotonicNs());
            break;
        }
        if (attempts_.empty() && !order_.Left()) return Finish(kReasonNetwork);
        if (system_.MonotonicNs() < deadline_) return;
        // A query whose request never went has no answer to wait for: it says so, never a
        // time-out that would blame the server.
        if (!sent_ && result_.detail.text.empty())
            result_.detail = {0, std::string(kNotSent) + "no room for another request within the limit"};
        Finish(sent_ ? kReasonTimeout : kReasonNetwork);
    }

    // When Advance has something to do next: the limit, or the next address's turn (unless it
    // has come and there was no room).
    std::int64_t WakeAt() const {
        return order_.Left() && !starved_ ? std::min(deadline_, order_.NextAtNs()) : deadline_;
    }

    // A datagram waits on the endpoint of attempt `i`; the wait found it at `t4Monotonic`.
    void Readable(std::size_t i, std::int64_t t4Monotonic) {
        const Attempt& attempt = attempts_[i];
        // Plain, a longer datagram is judged on its first 48 bytes; authenticated, it is read
        // whole, up to the longest reply taken (into room left as it is: only what the datagram
        // fills is read).
        std::uint8_t plain[kMessageSize + 1];
        std::unique_ptr<std::uint8_t[]> whole;
        std::size_t room = sizeof plain;
        if (authenticator_ != nullptr) {
            room = authenticator_->MostReply();
            whole.reset(new std::uint8_t[room]);
        }
        std::uint8_t* const datagram = whole ? whole.get() : plain;
        std::size_t length = 0;
        platform::net::SocketAddress from;
        Arrival arrival;
        platform::net::SystemError error;
        const auto taken = attempt.endpoint->Take(datagram, room, length, from, arrival, error);
        const std::int64_t readMonotonic = system_.MonotonicNs();
        if (taken == platform::net::DatagramSocket::Take::Nothing) return;
        if (taken == platform::net::DatagramSocket::Take::Failed) return Failed(error);
        // A forged or stray datagram neither ends nor changes the exchange. (A shorter one than
        // 48 bytes is no answer.)
        Header header{};
        if (!attempt.address->Answers(from) ||
            !AnswersRequest(datagram, length, attempt.transmitValue, header)) {
            ++result_.ignored;
            return;
        }
        if (authenticator_ != nullptr) {
            // Authenticated, only a reply that the authenticator finds authentic counts (or its
            // NAK); an unsigned kiss-o'-death is anybody's.
            const Authenticator::Judgement judged =
                length > room ? Authenticator::Judgement::kNotOurs
                              : authenticator_->Judge(datagram, length, *attempt.sealed);
            if (judged == Authenticator::Judgement::kNotOurs) {
                ++result_.ignored;
                return;
            }
            result_.address = attempt.address->Text();
            result_.answered = true;
            result_.header = header;
            if (judged == Authenticator::Judgement::kNak) return Finish(kReasonNtsNak);
            result_.authenticated = true;
        }
        if (authenticator_ == nullptr) result_.address = attempt.address->Text();
        // T4 is the system's receive time wherever it gives one that can be true: not before the
        // request went (T1), not after the datagram was read. A thread that was busy elsewhere,
        // or woke late, then moves nothing. Otherwise T1 and the monotonic clock's elapsed time
        // to the moment the datagram was found, so that a step of the wall clock during the
        // exchange cannot corrupt it.
        const std::int64_t seen = arrival.seenMonotonicNs != 0 ? arrival.seenMonotonicNs : t4Monotonic;
        std::int64_t t4Utc = attempt.t1Utc + (seen - attempt.t1Monotonic);
        const std::int64_t readUtc = attempt.t1Utc + (readMonotonic - attempt.t1Monotonic);
        if (arrival.kernelUtcNs != 0 && arrival.kernelUtcNs >= attempt.t1Utc &&
            arrival.kernelUtcNs <= readUtc)
            t4Utc = arrival.kernelUtcNs;
        result_.answered = true;
        result_.header = header;
        if (header.referenceTime != 0)
            result_.referenceTimeNs = UnixNsFromNtp(header.referenceTime, t4Utc);
        const Reason reason = JudgeAnswer(result_.header);
        if (reason == kReasonOk) {
            const NtpTime t1 = NtpFromUnixNs(attempt.t1Utc), t4 = NtpFromUnixNs(t4Utc);
            result_.sample = ComputeOffsetAndDelay(t1, result_.header.receiveTime,
                                                   result_.header.transmitTime, t4);
            result_.serverTimeNs = UnixNsFromNtp(result_.header.transmitTime, t4Utc);
            result_.rootDistance =
                RootDistance(result_.header, result_.sample.delay,
                             static_cast<std::int64_t>(t4 - t1), system_.ClockPrecision());
        }
        Finish(reason);
    }

    // The wait itself, or taking a datagram, failed: the system's words end the exchange.
    void Failed(const platform::net::SystemError& error) {
        result_.detail = Detail::Of(error);
        Finish(kReasonNetwork);
    }

private:
    void Finish(Reason reason) {
        result_.reason = reason;
        done_ = true;
        for (const Attempt& attempt : attempts_) result_.ignored += attempt.endpoint->Strays();
        attempts_.clear();  // the sockets close at once
    }

    const std::vector<platform::net::SocketAddress>& addresses_;
    ExchangeSystem& system_;
    Authenticator* authenticator_;
    std::int64_t deadline_ = 0;
    std::vector<Attempt> attempts_;
    platform::Staggered order_;  // which address is asked next, and when
    ExchangeResult result_;
    bool sent_ = false;     // a request went
    bool starved_ = false;  // a request was due, and there was no room for it
    bool done_ = false;
};

}  // namespace

// A series of exchanges with one source, as a state machine: `exchanges` exchanges, the interval
// between the end of one and the start of the next.
class SeriesRun {
public:
    SeriesRun(const SourcePlan& plan, ExchangeSystem& system) : plan_(plan), system_(system) {}

    bool done() const { return done_; }
    SeriesResult& result() { return series_; }
    ExchangeRun* exchange() { return exchange_.get(); }

    void Advance(std::size_t& room) {
        if (done_) return;
        if (!exchange_) {
            if (begun_ > 0 && system_.MonotonicNs() < pauseUntil_) return;
            exchange_ = std::make_unique<ExchangeRun>(*plan_.addresses, plan_.timeoutMs, system_,
                                                      plan_.authenticator);
            ++begun_;
        }
        exchange_->Advance(room);
        Conclude();
    }

    std::int64_t WakeAt() const { return exchange_ ? exchange_->WakeAt() : pauseUntil_; }

    // After the exchange took a datagram or failed: the series goes on, or ends.
    void Conclude() {
        if (!exchange_ || !exchange_->done()) return;
        ExchangeResult last = std::move(exchange_->result());
        exchange_.reset();
        series_.ignored += last.ignored;
        // A server that says "RATE" or "DENY" is not asked again: the answers it gave before
        // still stand, with its word beside them; without any, its word is the answer.
        if (last.reason == kReasonKiss || last.reason == kReasonNtsNak) {
            if (series_.usable > 0) {
                series_.endedBy = last.reason;
                series_.kissAfterUsable = KissCode(last.header);
                return End();
            }
            series_.reason = last.reason;
            series_.exchange = std::move(last);
            done_ = true;
            return;
        }
        if (last.reason == kReasonOk) {
            // The usable answer with the smallest delay is the one with the least error.
            if (series_.usable == 0 || last.sample.delay < best_.sample.delay) best_ = last;
            ++series_.usable;
        }
        series_.exchange = std::move(last);
        if (begun_ >= plan_.exchanges) return End();
        pauseUntil_ = system_.MonotonicNs() + plan_.intervalMs * kNanosecondsPerMillisecond;
    }

private:
    void End() {
        if (series_.usable > 0) {
            series_.reason = kReasonOk;
            series_.exchange = std::move(best_);
        } else {
            series_.reason = series_.exchange.reason;
        }
        done_ = true;
    }

    const SourcePlan& plan_;
    ExchangeSystem& system_;
    std::unique_ptr<ExchangeRun> exchange_;
    std::uint32_t begun_ = 0;
    std::int64_t pauseUntil_ = 0;
    SeriesResult series_;
    ExchangeResult best_;
    bool done_ = false;
};

SeriesSet::SeriesSet(const std::vector<SourcePlan>& plans, ExchangeSystem& system) {
    for (const SourcePlan& plan : plans) runs_.push_back(std::make_unique<SeriesRun>(plan, system));
}

SeriesSet::~SeriesSet() = default;

bool SeriesSet::Done() const {
    for (const auto& run : runs_)
        if (!run->done()) return false;
    return true;
}

std::size_t SeriesSet::Open() const {
    std::size_t open = 0;
    for (const auto& run : runs_)
        if (!run->done() && run->exchange() != nullptr) open += run->exchange()->open();
    return open;
}

void SeriesSet::Advance(std::size_t& room) {
    for (auto& run : runs_) run->Advance(room);
}

std::int64_t SeriesSet::WakeAt() const {
    bool any = false;
    std::int64_t wakeAt = 0;
    for (const auto& run : runs_) {
        if (run->done()) continue;
        wakeAt = any ? std::min(wakeAt, run->WakeAt()) : run->WakeAt();
        any = true;
    }
    return wakeAt;
}

void SeriesSet::Endpoints(std::vector<Endpoint*>& endpoints, std::vector<Token>& tokens,
                          std::size_t most) {
    const std::size_t n = runs_.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t m = (turn_ + k) % n;
        ExchangeRun* e = runs_[m]->done() ? nullptr : runs_[m]->exchange();
        if (e == nullptr) continue;
        for (std::size_t i = 0; i < e->open() && endpoints.size() < most; ++i) {
            endpoints.push_back(e->endpoint(i));
            tokens.push_back({m, i});
        }
    }
    ++turn_;
}

void SeriesSet::Readable(const Token& token, const Endpoint* endpoint, std::int64_t t4Monotonic) {
    SeriesRun& run = *runs_[token.run];
    ExchangeRun* e = run.exchange();
    // An exchange that ended on an earlier datagram of this turn has closed its sockets.
    if (e == nullptr || e->done() || token.attempt >= e->open() ||
        e->endpoint(token.attempt) != endpoint)
        return;
    e->Readable(token.attempt, t4Monotonic);
    run.Conclude();
}

void SeriesSet::Failed(const platform::net::SystemError& error) {
    for (auto& run : runs_) {
        ExchangeRun* e = run->done() ? nullptr : run->exchange();
        if (e == nullptr || e->done() || e->open() == 0) continue;
        e->Failed(error);
        run->Conclude();
    }
}

std::vector<SeriesResult> SeriesSet::TakeResults() {
    std::vector<SeriesResult> results;
    for (auto& run : runs_) results.push_back(std::move(run->result()));
    return results;
}

}  // namespace sntp
