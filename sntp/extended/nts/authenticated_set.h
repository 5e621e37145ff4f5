// The series of authenticated exchanges of several sources at once, a machine that the driver of
// the exchanges advances beside the plain ones, with the keys and cookies of a store, so that a
// query with cookies in hand costs one round trip; a source without them gets a key establishment
// first, on a worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sntp/extended/nts/key_establishment.h"
#include "sntp/extended/nts/store.h"
#include "sntp/extended/query.h"

namespace sntp::nts {

struct AuthenticatedPlan {
    KeyServer server;
    int timeoutMs;
    std::uint32_t exchanges;  // asked of the source
    int intervalMs;
};

// Each source's series as a SeriesSet runs them, authenticated: cookies from the store where it
// holds enough, else a key establishment first, each on a worker (those of several sources side by
// side), which tells its end as news for the driver. A source whose server answers with an NTS
// NAK before any usable reply loses its keys and gets one fresh key establishment and series in
// the same call. A driver advances it as it does a SeriesSet, and runs each job of TakeWork on a
// worker; while one runs, the set waits for no time of its own.
class AuthenticatedSet {
public:
    using Token = SeriesSet::Token;
    AuthenticatedSet(std::vector<AuthenticatedPlan> plans, ExchangeSystem& system,
                     KeyExchangeSystem& keys, CookieStore& store);
    ~AuthenticatedSet();
    AuthenticatedSet(const AuthenticatedSet&) = delete;
    AuthenticatedSet& operator=(const AuthenticatedSet&) = delete;

    bool Done() const { return stage_ == Stage::kDone; }
    std::size_t Open() const;
    void Advance(std::size_t& room);
    std::int64_t WakeAt() const;
    void Endpoints(std::vector<Endpoint*>& endpoints, std::vector<SeriesSet::Token>& tokens,
                   std::size_t most);
    void Readable(const SeriesSet::Token& token, const Endpoint* endpoint,
                  std::int64_t t4Monotonic);
    void Failed(const platform::net::SystemError& error);
    // The key establishments due, each handed once: a job to run on a worker, which returns when
    // it has ended. The set goes on with that source once its job has ended; it must outlive them.
    std::vector<std::function<void()>> TakeWork();
    // Whether a job handed out still runs.
    bool Working() const;
    // Closes its sockets and cancels its key establishments: the set is no longer wanted.
    void Close();
    // Each source's result, in the plans' order, once Done.
    std::vector<SeriesResult> TakeResults() { return std::move(results_); }

private:
    enum class Stage { kStart, kEstablishing, kSeries, kDone };
    struct Establishing;
    struct Source;
    void Establish(std::size_t source);
    void StartSeries();
    void EndSeries();
    std::vector<AuthenticatedPlan> plans_;
    ExchangeSystem& system_;
    KeyExchangeSystem& keys_;
    CookieStore& store_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::vector<SeriesResult> results_;
    std::vector<SourcePlan> seriesPlans_;
    std::vector<std::size_t> seriesOf_;  // the source of each series
    std::unique_ptr<SeriesSet> series_;
    Stage stage_ = Stage::kStart;
    int round_ = 0;
};

}  // namespace sntp::nts
