// One exchange of the extended query over the system's sockets: the request sent to the server's
// first address, and to each further one in turn while no answer has come, and a wait in which
// the first answer to one of those requests is taken and every other datagram is ignored. No
// window, no message queue, no listening socket; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"
#include "sntp/exchange.h"

namespace sntp {

struct ExchangeResult {
    Reason reason = kReasonTimeout;
    std::string address;         // the address that answered, else the first asked (numeric text)
    bool answered = false;       // an answer came; `header` holds it
    Header header{};
    OffsetAndDelay sample{0, 0};  // where the answer was usable
    std::int64_t serverTimeNs = 0;  // the server's transmit time, UTC ns since 1970
    double rootDistance = 0.0;      // where the answer was usable: the most its offset is off
    platform::net::SystemError error;  // what the system said, where a call of it failed
    std::uint32_t ignored = 0;      // datagrams that came and were not the answer
};

// How long an exchange waits for an answer from one address before it asks the next as well:
// 250 ms, or less where the limit leaves no time for every address at that pace.
int StaggerMs(int timeoutMs, std::size_t addresses);

ExchangeResult RunExchange(const std::vector<platform::net::SocketAddress>& addresses,
                           int timeoutMs);

}  // namespace sntp
