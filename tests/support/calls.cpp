/*
 * Runs one extended-query call over a single server whose addresses are given, with a fresh cookie
 * store, fresh keys and inline workers, and returns the first source's ending. RunExchange is the
 * single-exchange case of RunSeries.
 */
#include "tests/support/calls.h"

namespace testing_support {

sntp::SourceEnding RunSeries(const std::vector<platform::net::SocketAddress>& addresses,
                             int timeoutMs, std::uint32_t exchanges, int intervalMs,
                             sntp::ExchangeSystem& system) {
    sntp::ServerName server;
    server.addresses = addresses;
    sntp::CallSettings settings;
    settings.timeoutMs = timeoutMs;
    settings.exchanges = exchanges;
    settings.intervalMs = intervalMs;
    sntp::nts::CookieStore store;
    sntp::nts::SystemKeys keys;
    InlineWorkers workers;
    // The call is given one server, and the count argument is 1.
    sntp::CallEnding ending = sntp::RunCall({server}, settings, 1, {system, keys, store}, workers);
    // Moves the first source's ending out before the local ending is destroyed.
    return std::move(ending.sources.front());
}

sntp::ExchangeResult RunExchange(const std::vector<platform::net::SocketAddress>& addresses,
                                 int timeoutMs, sntp::ExchangeSystem& system) {
    // The interval is 0, since a single exchange has no wait after it.
    return std::move(RunSeries(addresses, timeoutMs, 1, 0, system).exchange);
}

}  // namespace testing_support
