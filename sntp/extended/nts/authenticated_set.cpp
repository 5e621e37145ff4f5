// The authenticated series of several sources: cookies from the store where it holds enough,
// else a key establishment first on a worker, then the series of authenticated exchanges.
#include "sntp/extended/nts/authenticated_set.h"

#include <atomic>
#include <cstdint>

#include "sntp/extended/nts/source.h"

namespace sntp::nts {

namespace {
constexpr std::int64_t kNever = INT64_MAX;

// Takes cookies of `server` from the store for `exchanges` exchanges where it holds enough and
// their certificates are valid now (for a bootstrap, at any time): into `state` with the NTP
// server's addresses. Cookies whose certificates are no longer valid (they expired since, or a
// bootstrap took them while this machine's clock was off) are dropped with the server's keys, so
// that a new key establishment judges the certificates as they are. False where none were taken.
bool TakeCookiesInHand(CookieStore& store, KeyExchangeSystem& keys, const KeyServer& server,
                       std::uint32_t exchanges, SourceState& state) {
    if (!store.Take(server.storeKey, exchanges, state.addresses, state.cookies)) return false;
    // A cookie's keys may be used while their certificates are valid, or, for a bootstrap,
    // whatever the time (the call judges it).
    const Credentials& credentials = state.cookies.front().keys->credentials;
    if (server.anyTime || !credentials.known || credentials.ValidAt(keys.UtcNowNs())) {
        state.stock = store.Count(server.storeKey);
        return true;
    }
    state.cookies.clear();
    state.addresses.clear();
    store.Drop(server.storeKey);
    return false;
}

}  // namespace

// A key establishment on a worker: `ended` is set when it has ended (or been cancelled), and only
// then is it touched by the set again.
struct AuthenticatedSet::Establishing {
    Establishing(const KeyServer& server, int timeoutMs, KeyExchangeSystem& system)
        : establishment(server, timeoutMs, system) {}
    KeyEstablishment establishment;
    std::atomic<bool> ended{false};
    std::atomic<bool> cancelled{false};
    platform::net::Wakeup wake;
    bool handed = false;
};

// A source of the set: its state for the call, its authenticator, and its key establishment
// while one runs.
struct AuthenticatedSet::Source {
    SourceState state;
    SourceAuthenticator authenticator{state};
    std::shared_ptr<Establishing> establishing;
    bool ready = false;                // its keys and cookies are in hand
    std::uint32_t earlierIgnored = 0;  // of a series that a NAK ended
    Credentials credentials;           // who vouched for its keys
};

AuthenticatedSet::AuthenticatedSet(std::vector<AuthenticatedPlan> plans, ExchangeSystem& system,
                                   KeyExchangeSystem& keys, CookieStore& store)
    : plans_(std::move(plans)), system_(system), keys_(keys), store_(store) {
    for (std::size_t i = 0; i < plans_.size(); ++i) sources_.push_back(std::make_unique<Source>());
    results_.resize(plans_.size());
    if (plans_.empty()) stage_ = Stage::kDone;
}

AuthenticatedSet::~AuthenticatedSet() = default;

std::size_t AuthenticatedSet::Open() const { return series_ ? series_->Open() : 0; }

// Keys established for the source (its cookies: what the call takes, the rest into the store),
// or its ending when they could not be.
void AuthenticatedSet::Establish(std::size_t i) {
    Source& source = *sources_[i];
    const AuthenticatedPlan& plan = plans_[i];
    // Kept while its result is read.
    const std::shared_ptr<Establishing> ended = std::move(source.establishing);
    Establishment& e = ended->establishment.Result();
    if (e.reason != kReasonOk) {
        SeriesResult& failed = results_[i];
        failed.reason = e.reason;
        failed.exchange.reason = e.reason;
        failed.exchange.address = e.address;
        failed.exchange.detail = e.detail;
        source.ready = false;
        return;
    }
    SourceState& state = source.state;
    state.addresses = e.addresses;
    state.cookies.clear();
    state.received.clear();
    // This call takes what its series needs; the rest wait in the store for the next.
    while (!e.cookies.empty() && state.cookies.size() < plan.exchanges) {
        state.cookies.push_back(std::move(e.cookies.back()));
        e.cookies.pop_back();
    }
    state.stock = e.cookies.size();
    store_.Put(plan.server.storeKey, state.addresses, std::move(e.cookies));
    source.credentials = e.credentials;
    source.ready = true;
}

void AuthenticatedSet::Advance(std::size_t& room) {
    if (stage_ == Stage::kStart) {
        // Cookies from the store where it holds enough for the series; else new keys.
        for (std::size_t i = 0; i < plans_.size(); ++i) {
            Source& source = *sources_[i];
            if (TakeCookiesInHand(store_, keys_, plans_[i].server, plans_[i].exchanges,
                                  source.state)) {
                source.credentials = source.state.cookies.front().keys->credentials;
                source.ready = true;
            } else {
                source.establishing =
                    std::make_shared<Establishing>(plans_[i].server, plans_[i].timeoutMs, keys_);
            }
        }
        stage_ = Stage::kEstablishing;
    }
    for (;;) {
        if (stage_ == Stage::kEstablishing) {
            // The series begin once every key establishment has ended.
            for (const auto& source : sources_)
                if (source->establishing &&
                    !source->establishing->ended.load(std::memory_order_acquire))
                    return;
            for (std::size_t i = 0; i < plans_.size(); ++i)
                if (sources_[i]->establishing) Establish(i);
            StartSeries();
        }
        if (stage_ != Stage::kSeries) return;
        series_->Advance(room);
        if (!series_->Done()) return;
        EndSeries();
    }
}

void AuthenticatedSet::StartSeries() {
    seriesPlans_.clear();
    seriesOf_.clear();
    for (std::size_t i = 0; i < plans_.size(); ++i) {
        Source& source = *sources_[i];
        if (!source.ready) continue;
        seriesPlans_.push_back({&source.state.addresses, plans_[i].timeoutMs, plans_[i].exchanges,
                                plans_[i].intervalMs, &source.authenticator});
        seriesOf_.push_back(i);
    }
    series_ = std::make_unique<SeriesSet>(seriesPlans_, system_);
    stage_ = Stage::kSeries;
}

void AuthenticatedSet::EndSeries() {
    std::vector<SeriesResult> series = series_->TakeResults();
    series_.reset();
    bool again = false;
    for (std::size_t k = 0; k < seriesOf_.size(); ++k) {
        const std::size_t i = seriesOf_[k];
        Source& source = *sources_[i];
        const std::string& key = plans_[i].server.storeKey;
        source.ready = false;
        results_[i] = std::move(series[k]);
        results_[i].ignored += source.earlierIgnored;
        results_[i].credentials = source.credentials;
        if (!results_[i].EndedByNak()) {
            std::vector<Cookie> keep = std::move(source.state.cookies);
            for (Cookie& c : source.state.received) keep.push_back(std::move(c));
            store_.Put(key, source.state.addresses, std::move(keep));
            continue;
        }
        // The server no longer reads these cookies: its keys have changed. They are dropped,
        // and a source with no usable reply yet gets one fresh start.
        store_.Drop(key);
        if (round_ == 0 && results_[i].reason == kReasonNtsNak) {
            source.earlierIgnored = results_[i].ignored;
            source.establishing =
                std::make_shared<Establishing>(plans_[i].server, plans_[i].timeoutMs, keys_);
            again = true;
        }
    }
    round_ = 1;
    stage_ = again ? Stage::kEstablishing : Stage::kDone;
}

std::int64_t AuthenticatedSet::WakeAt() const {
    switch (stage_) {
        case Stage::kStart:
            return 0;
        case Stage::kSeries:
            return series_->WakeAt();
        case Stage::kEstablishing:
        case Stage::kDone:
            break;
    }
    // A key establishment's end is news that wakes the driver.
    return kNever;
}

void AuthenticatedSet::Endpoints(std::vector<Endpoint*>& endpoints,
                                 std::vector<SeriesSet::Token>& tokens, std::size_t most) {
    if (series_) series_->Endpoints(endpoints, tokens, most);
}

void AuthenticatedSet::Readable(const SeriesSet::Token& token, const Endpoint* endpoint,
                                std::int64_t t4Monotonic) {
    if (series_) series_->Readable(token, endpoint, t4Monotonic);
}

void AuthenticatedSet::Failed(const platform::net::SystemError& error) {
    if (series_) series_->Failed(error);
}

std::vector<std::function<void()>> AuthenticatedSet::TakeWork() {
    std::vector<std::function<void()>> jobs;
    if (stage_ != Stage::kEstablishing) return jobs;
    for (const auto& source : sources_) {
        const std::shared_ptr<Establishing>& e = source->establishing;
        if (!e || e->handed) continue;
        e->handed = true;
        KeyExchangeSystem& keys = keys_;
        jobs.push_back([e, &keys] {
            try {
                e->establishment.RunToEnd(keys, e->wake, e->cancelled);
            } catch (...) {
                e->establishment.Fail("the library ran out of memory");
            }
            e->ended.store(true, std::memory_order_release);
        });
    }
    return jobs;
}

bool AuthenticatedSet::Working() const {
    for (const auto& source : sources_)
        if (source->establishing && source->establishing->handed &&
            !source->establishing->ended.load(std::memory_order_acquire))
            return true;
    return false;
}

void AuthenticatedSet::Close() {
    series_.reset();
    for (const auto& source : sources_) {
        if (!source->establishing) continue;
        source->establishing->cancelled.store(true, std::memory_order_release);
        source->establishing->wake.Set();
    }
    stage_ = Stage::kDone;
}

}  // namespace sntp::nts
