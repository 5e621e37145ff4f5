// The exchanges of the extended query as machines: the request sent to a source's first address,
// and to each further one in turn while no answer has come, the first answer to one of those
// requests taken and every other datagram ignored; a series of them per source; several sources
// at once, which a driver advances from one thread (sntp/extended/loop.h). No window, no message
// queue, no listening socket.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "sntp/extended/credentials.h"
#include "sntp/extended/exchange.h"
#include "sntp/extended/system.h"

namespace sntp {

// What a caller is told of a failure besides its reason: the system's own code where a call of
// the system failed (0 where none did: the TLS library, the protocol, the library itself), and
// the words.
struct Detail {
    int systemCode = 0;
    std::string text;
    static Detail Of(const platform::net::SystemError& error) { return {error.code, error.text}; }
};

struct ExchangeResult {
    Reason reason = kReasonTimeout;
    std::string address;    // the address that answered, else the first asked (numeric text)
    bool answered = false;  // an answer came; `header` holds it
    Header header{};
    OffsetAndDelay sample{0, 0};    // where the answer was usable
    std::int64_t serverTimeNs = 0;  // the server's transmit time, UTC ns since 1970
    double rootDistance = 0.0;      // where the answer was usable: the most its offset is off
    Detail detail;                  // where it failed, what was said
    std::uint32_t ignored = 0;      // datagrams that came and were not the answer
    std::int64_t referenceTimeNs = 0;  // where answered: the server's reference time, else 0
    bool authenticated = false;     // the answer's authenticator verified (NTS)
};

// A series of exchanges with one server, as the extended query runs it: `exchanges` exchanges,
// `intervalMs` from the end of one to the start of the next. The usable answer with the smallest
// delay is the result; a kiss-o'-death ends the series (the server is not asked again), and is
// the result only when no exchange before it gave a usable answer; otherwise the last exchange's
// reason is.
struct SeriesResult {
    Reason reason = kReasonTimeout;
    ExchangeResult exchange;    // the exchange reported: the best usable one, else the last
    std::uint16_t usable = 0;   // exchanges that gave a usable answer
    std::uint32_t ignored = 0;  // datagrams of every exchange that were not the answer
    // Where a kiss-o'-death or an NTS NAK ended the series after usable answers (which stand):
    // which of the two, and the kiss code ("RATE", "NTSN").
    Reason endedBy = kReasonOk;
    std::string kissAfterUsable;
    Credentials credentials;  // of an authenticated source

    // Whether an NTS NAK ended the series, before or after usable answers: the server no longer
    // reads the cookies, its keys have changed.
    bool EndedByNak() const { return reason == kReasonNtsNak || endedBy == kReasonNtsNak; }
};
// What an authenticator keeps of a request it sealed, to judge the reply by.
struct Sealed {
    virtual ~Sealed() = default;
};

// How a source's exchanges are authenticated (NTS): each request sealed, and each datagram that
// answers one judged as authentic, a NAK (the server no longer reads the request's seal), or not
// ours. The exchanges know nothing of its kind.
class Authenticator {
public:
    enum class Judgement { kAuthentic, kNak, kNotOurs };
    virtual ~Authenticator() = default;
    // Seals a request: `request` holds its 48-byte header, which this completes; `sealed` keeps
    // what the reply is judged by. False with the words why it cannot be.
    virtual bool Seal(ExchangeSystem& system, std::vector<std::uint8_t>& request,
                      std::unique_ptr<Sealed>& sealed, Detail& why) = 0;
    // Judges a datagram that answers the sealed request, whole (at most MostReply bytes).
    virtual Judgement Judge(const std::uint8_t* datagram, std::size_t length,
                            const Sealed& sealed) = 0;
    // The longest reply judged; a longer one is not ours.
    virtual std::size_t MostReply() const = 0;
};

// Several sources at once: each source's series, all of them in flight together (each exchange
// with its own requests and random transmit values), so that the whole lasts about as long as the
// slowest source. The results are in the plans' order.
struct SourcePlan {
    const std::vector<platform::net::SocketAddress>* addresses;
    int timeoutMs;
    std::uint32_t exchanges;  // asked of the source
    int intervalMs;
    // The source's authenticator, null for plain SNTP. An authenticated source takes only the
    // replies its authenticator finds authentic; a NAK ends its series as a kiss-o'-death does.
    Authenticator* authenticator = nullptr;
};
// The series of several sources as one machine that a driver advances from its own thread: the
// driver lets it send (while `room` allows more requests), asks when it next wants to act and on
// which endpoints it waits, and hands it each endpoint that the wait found readable. The loop
// (sntp/extended/loop.h) drives many side by side.
class SeriesRun;
class SeriesSet {
public:
    // Where an endpoint belongs: the series and its attempt.
    struct Token {
        std::size_t run;
        std::size_t attempt;
    };
    // The plans (and the addresses they point to) must outlive the set.
    SeriesSet(const std::vector<SourcePlan>& plans, ExchangeSystem& system);
    ~SeriesSet();
    SeriesSet(const SeriesSet&) = delete;
    SeriesSet& operator=(const SeriesSet&) = delete;

    bool Done() const;
    std::size_t Open() const;  // the sockets open
    // Sends what is due, each request taken from `room`; ends what has reached its limit (a
    // request that never went, for want of room, with kReasonNetwork: not sent).
    void Advance(std::size_t& room);
    // The monotonic time at which Advance has something to do next (while not Done).
    std::int64_t WakeAt() const;
    // Appends the open endpoints (at most `most` in all), each with its token; each call begins
    // the list at another series, so that none is starved.
    void Endpoints(std::vector<Endpoint*>& endpoints, std::vector<Token>& tokens, std::size_t most);
    // A datagram waits on `endpoint`; the wait found it at `t4Monotonic` (unless the endpoint
    // says when it was found).
    void Readable(const Token& token, const Endpoint* endpoint, std::int64_t t4Monotonic);
    // The wait itself failed: every exchange in flight ends with the system's words.
    void Failed(const platform::net::SystemError& error);
    // Each series's result, in the plans' order, once Done.
    std::vector<SeriesResult> TakeResults();

private:
    std::vector<std::unique_ptr<SeriesRun>> runs_;
    std::size_t turn_ = 0;
};

}  // namespace sntp
