// A call of the extended query run from the test's thread through the product's loop, with a
// system of the test's own where it wants one, and workers that run each job at once, so that
// the call goes the same way every time: one exchange or one series with a list of addresses
// given (never looked up), as a source has them.
#pragma once

#include <functional>
#include <vector>

#include "platform/net.h"
#include "sntp/extended/loop.h"

namespace testing_support {

// Workers that run each job on the thread that hands it out, at once.
class InlineWorkers : public sntp::Workers {
public:
    bool Run(std::function<void()> job) override {
        job();
        return true;
    }
};

// One source of `addresses` asked `exchanges` times, `intervalMs` apart, each within `timeoutMs`.
sntp::SourceEnding RunSeries(const std::vector<platform::net::SocketAddress>& addresses,
                             int timeoutMs, std::uint32_t exchanges, int intervalMs,
                             sntp::ExchangeSystem& system = sntp::SystemExchange());
// The exchange of a source asked once.
sntp::ExchangeResult RunExchange(const std::vector<platform::net::SocketAddress>& addresses,
                                 int timeoutMs, sntp::ExchangeSystem& system = sntp::SystemExchange());

}  // namespace testing_support
