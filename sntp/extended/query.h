// The exchanges of the extended query over the system's sockets: the request sent to a source's
// first address, and to each further one in turn while no answer has come, and a wait in which
// the first answer to one of those requests is taken and every other datagram is ignored; a
// series of them per source; several sources at once from one thread. No window, no message
// queue, no listening socket; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/extended/net.h"
#include "sntp/extended/exchange.h"
#include "sntp/extended/system.h"

namespace sntp {

namespace nts {
struct SourceState;
}

struct ExchangeResult {
    Reason reason = kReasonTimeout;
    std::string address;    // the address that answered, else the first asked (numeric text)
    bool answered = false;  // an answer came; `header` holds it
    Header header{};
    OffsetAndDelay sample{0, 0};       // where the answer was usable
    std::int64_t serverTimeNs = 0;     // the server's transmit time, UTC ns since 1970
    double rootDistance = 0.0;         // where the answer was usable: the most its offset is off
    platform::net::SystemError error;  // what the system said, where a call of it failed
    std::uint32_t ignored = 0;         // datagrams that came and were not the answer
    bool authenticated = false;        // the answer's authenticator verified (NTS)
};

// How long an exchange waits for an answer from one address before it asks the next as well:
// 250 ms, or less where the limit leaves no time for every address at that pace.
int StaggerMs(int timeoutMs, std::size_t addresses);

ExchangeResult RunExchange(const std::vector<platform::net::SocketAddress>& addresses,
                           int timeoutMs, ExchangeSystem& system = SystemExchange());

// A series of exchanges with one server, as the extended query runs it: `samples` exchanges,
// `intervalMs` from the end of one to the start of the next. The usable answer with the smallest
// delay is the result; a kiss-o'-death ends the series (the server is not asked again), and is
// the result only when no exchange before it gave a usable answer; otherwise the last exchange's
// reason is.
struct SeriesResult {
    Reason reason = kReasonTimeout;
    ExchangeResult exchange;      // the exchange reported: the best usable one, else the last
    std::uint16_t usable = 0;     // exchanges that gave a usable answer
    std::uint32_t ignored = 0;    // datagrams of every exchange that were not the answer
    std::string kissAfterUsable;  // the kiss code that ended a series after usable answers
    bool nak = false;             // an NTS NAK ended the series: the server's keys have changed
};
SeriesResult RunSeries(const std::vector<platform::net::SocketAddress>& addresses, int timeoutMs,
                       std::uint32_t samples, int intervalMs,
                       ExchangeSystem& system = SystemExchange());

// Several sources at once, from this thread: each source's series as RunSeries runs it alone, all
// of them in flight together (each exchange with its own sockets and random transmit values), so
// that the whole lasts about as long as the slowest source. The results are in the plans' order.
struct SourcePlan {
    const std::vector<platform::net::SocketAddress>* addresses;
    int timeoutMs;
    std::uint32_t samples;
    int intervalMs;
    // Authenticated time: the cookies and addresses of this source, null for plain SNTP. An
    // authenticated source takes only replies that echo its identifier and verify; an NTS NAK
    // ends its series as a kiss-o'-death does.
    nts::SourceState* nts = nullptr;
};
std::vector<SeriesResult> RunSources(const std::vector<SourcePlan>& plans,
                                     ExchangeSystem& system = SystemExchange());

}  // namespace sntp
