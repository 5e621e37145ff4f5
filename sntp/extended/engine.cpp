// The extended query's one call path.
#include "sntp/extended/engine.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/address.h"
#include "sntp/extended/bootstrap.h"
#include "sntp/extended/exchange.h"
#include "sntp/extended/nts/authenticated_set.h"

namespace sntp {

namespace {

constexpr std::uint16_t kNtpPort = 123;
constexpr std::uint16_t kKeyExchangePort = 4460;

// The server text as the caller gave it, quoted and cut for a message.
std::string Quoted(const char* text) {
    std::string quoted(text, strnlen(text, 60));
    if (text[quoted.size()] != '\0') quoted += "...";
    return "\"" + quoted + "\"";
}

// Whether two sources are the same server: the same addresses, with their ports, in any order.
bool SameAddresses(const std::vector<platform::net::SocketAddress>& a,
                   const std::vector<platform::net::SocketAddress>& b) {
    const auto texts = [](const std::vector<platform::net::SocketAddress>& addresses) {
        std::vector<std::string> all;
        for (const auto& x : addresses)
            all.push_back(x.Text() + '#' + std::to_string(x.port) + '%' + std::to_string(x.scope));
        std::sort(all.begin(), all.end());
        return all;
    };
    return a.size() == b.size() && texts(a) == texts(b);
}

// Authenticated time's plan of a source: the key-establishment server as the caller named it (its
// certificate must be for that name), its addresses, and the trust.
nts::AuthenticatedPlan PlanOfAuthenticated(const ServerName& name, const CallSettings& settings,
                                           std::vector<platform::net::SocketAddress> addresses,
                                           bool pinned) {
    nts::AuthenticatedPlan plan;
    plan.server.name = name.host;
    plan.server.trust = settings.trust;
    plan.server.family = settings.family;
    plan.server.anyTime = settings.bootstrap;
    plan.server.storeKey = nts::StoreKey(name.host, name.port, settings.trust,
                                         pinned ? addresses.front().Text() : std::string());
    plan.server.addresses = std::move(addresses);
    plan.server.port = name.port;
    plan.timeoutMs = settings.timeoutMs;
    plan.exchanges = settings.exchanges;
    plan.intervalMs = settings.intervalMs;
    return plan;
}

// The ending of a source's series.
void TakeSeries(SourceEnding& ending, SeriesResult&& series) {
    ending.reason = series.reason;
    ending.usable = series.usable;
    ending.ignored = series.ignored;
    ending.kissAfterUsable = std::move(series.kissAfterUsable);
    // A usable answer is no failure: nothing the system said along the way is its detail.
    if (series.reason != kReasonOk) ending.detail = series.exchange.detail;
    ending.exchange = std::move(series.exchange);
    ending.credentials = std::move(series.credentials);
}

}  // namespace

bool ReadServerName(const char* text, std::uint16_t port, bool authenticated, ServerName& read,
                    std::string& wrong) {
    if (text == nullptr) {
        wrong = "no server given (a null pointer)";
        return false;
    }
    if (*text == '\0') {
        wrong = "no server given (empty text)";
        return false;
    }
    int textPort = -1;
    if (!SplitServerText(text, read.host, textPort)) {
        wrong = Quoted(text) + " is not a host, host:port or [IPv6]:port";
        return false;
    }
    if (platform::IsOtherNumericText(read.host)) {
        wrong =
            Quoted(text) + " is no address: IPv4 text is four decimal numbers 0-255 joined by dots";
        return false;
    }
    if (read.host.find(':') != std::string::npos && !platform::IsAddressText(read.host)) {
        wrong = Quoted(text) +
                " is no address: IPv6 text is eight groups of hexadecimal digits joined by colons, "
                "\"::\" for a run of zeros, the last two may be IPv4 text";
        return false;
    }
    read.authenticated = authenticated;
    if (textPort > 0)
        read.port = static_cast<std::uint16_t>(textPort);
    else if (port != 0)
        read.port = port;
    else
        read.port = authenticated ? kKeyExchangePort : kNtpPort;
    return true;
}

// A source: each server, or each of its addresses.
struct Call::Source {
    std::vector<platform::net::SocketAddress> addresses;
    bool asked = false;
    bool pinned = false;  // one address of a name
};

Call::Call(std::vector<ServerName> servers, const CallSettings& settings, std::size_t room,
           const CallServices& services)
    : servers_(std::move(servers)),
      trust_(settings.trust != nullptr ? settings.trust : ""),
      settings_(settings),
      room_(room),
      services_(services) {
    if (settings_.trust != nullptr) settings_.trust = trust_.c_str();
    // The TLS library readied on the caller's thread, before the call returns (or, in the
    // background, before it has begun): the process cannot be ending yet.
    if (std::any_of(servers_.begin(), servers_.end(),
                    [](const ServerName& name) { return name.authenticated; }))
        services_.keys.Prepare();
}

Call::~Call() = default;

bool Call::KeysLookUp() const {
    if (servers_.size() != 1 || settings_.eachAddress) return false;
    const ServerName& name = servers_.front();
    return name.authenticated && name.addresses.empty() && !platform::IsAddressText(name.host);
}

bool Call::ResolvingBlocks() const {
    if (KeysLookUp()) return false;
    for (const ServerName& name : servers_)
        if (name.addresses.empty() && !platform::IsAddressText(name.host)) return true;
    return false;
}

void Call::Resolve() {
    // The sources: each server, or each of its addresses, up to the room given.
    platform::net::SocketsInUse sockets;
    for (std::uint32_t i = 0; i < servers_.size() && sources_.size() < room_; ++i) {
        Source source;
        SourceEnding ending;
        ending.server = i;
        platform::net::SystemError error;
        if (!servers_[i].addresses.empty()) {
            source.addresses = servers_[i].addresses;
            source.asked = true;
        } else if (KeysLookUp()) {
            // The NTP server's addresses come with the cookies, or from the key establishment.
            source.asked = true;
        } else if (sockets.Failed()) {
            ending.reason = kReasonNetwork;  // the system's sockets could not be started
        } else if (!platform::net::Resolve(servers_[i].host, servers_[i].port, settings_.family,
                                           source.addresses, error)) {
            ending.reason = kReasonResolve;
            ending.detail = Detail::Of(error);
        } else {
            source.asked = true;
        }
        if (source.asked && settings_.eachAddress) {
            for (const auto& address : source.addresses) {
                if (sources_.size() >= room_) break;
                Source one;
                one.addresses = {address};
                one.asked = true;
                one.pinned = true;
                sources_.push_back(std::move(one));
                call_.sources.push_back(ending);
            }
        } else {
            sources_.push_back(std::move(source));
            call_.sources.push_back(std::move(ending));
        }
    }
    // One address is one source: a source whose addresses (with their port, asked the same way)
    // an earlier one has is not asked again, and takes that one's result.
    const auto authenticated = [&](std::size_t i) {
        return servers_[call_.sources[i].server].authenticated;
    };
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (!sources_[i].asked) continue;
        for (std::size_t j = 0; j < i && call_.sources[i].first < 0; ++j)
            if (sources_[j].asked && call_.sources[j].first < 0 &&
                authenticated(j) == authenticated(i) &&
                SameAddresses(sources_[j].addresses, sources_[i].addresses))
                call_.sources[i].first = static_cast<int>(j);
    }
    std::vector<nts::AuthenticatedPlan> sealedPlans;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (!sources_[i].asked || call_.sources[i].first >= 0) continue;
        if (authenticated(i)) {
            sealedPlans.push_back(PlanOfAuthenticated(servers_[call_.sources[i].server], settings_,
                                                      sources_[i].addresses, sources_[i].pinned));
            sealed_.push_back(i);
        } else {
            plans_.push_back({&sources_[i].addresses, settings_.timeoutMs, settings_.exchanges,
                              settings_.intervalMs});
            plain_.push_back(i);
        }
    }
    plainSet_ = std::make_unique<SeriesSet>(plans_, services_.system);
    sealedSet_ = std::make_unique<nts::AuthenticatedSet>(std::move(sealedPlans), services_.system,
                                                         services_.keys, services_.store);
}

bool Call::Done() const {
    return stage_ == Stage::kRunning && plainSet_->Done() && sealedSet_->Done();
}

std::size_t Call::Open() const {
    return stage_ == Stage::kRunning ? plainSet_->Open() + sealedSet_->Open() : 0;
}

void Call::Advance(std::size_t& room) {
    if (stage_ == Stage::kNew) {
        if (ResolvingBlocks()) {
            stage_ = Stage::kResolving;  // on a worker (TakeWork)
        } else {
            Resolve();  // address text, or a key establishment that looks up: nothing waits
            stage_ = Stage::kRunning;
        }
    }
    if (stage_ == Stage::kResolving && resolved_.load(std::memory_order_acquire)) {
        if (!plainSet_ || !sealedSet_) throw std::bad_alloc();  // it ran out of memory
        stage_ = Stage::kRunning;
    }
    if (stage_ != Stage::kRunning) return;
    sealedSet_->Advance(room);
    plainSet_->Advance(room);
}

std::vector<std::function<void()>> Call::TakeWork() {
    if (stage_ == Stage::kResolving && !resolveHanded_) {
        resolveHanded_ = true;
        return {[this] {
            try {
                Resolve();
            } catch (...) {
                // Memory ran out: told by the sets it could not make.
            }
            resolved_.store(true, std::memory_order_release);
        }};
    }
    if (stage_ != Stage::kRunning) return {};
    return sealedSet_->TakeWork();
}

bool Call::Working() const {
    if (resolveHanded_ && !resolved_.load(std::memory_order_acquire)) return true;
    return sealedSet_ && sealedSet_->Working();
}

std::int64_t Call::WakeAt() const {
    if (stage_ == Stage::kNew) return 0;
    if (stage_ != Stage::kRunning) return INT64_MAX;  // a worker's end is news of its own
    std::int64_t at = INT64_MAX;
    if (!plainSet_->Done()) at = plainSet_->WakeAt();
    if (!sealedSet_->Done()) at = std::min(at, sealedSet_->WakeAt());
    return at;
}

void Call::Endpoints(std::vector<Endpoint*>& endpoints, std::vector<Token>& tokens,
                     std::size_t most) {
    if (stage_ != Stage::kRunning) return;
    for (const bool authenticated : {false, true}) {
        tokens_.clear();
        if (authenticated)
            sealedSet_->Endpoints(endpoints, tokens_, most);
        else if (!plainSet_->Done())
            plainSet_->Endpoints(endpoints, tokens_, most);
        for (const SeriesSet::Token& t : tokens_) tokens.push_back({authenticated, t});
    }
}

void Call::Readable(const Token& token, const Endpoint* endpoint, std::int64_t t4Monotonic) {
    if (stage_ != Stage::kRunning) return;
    if (token.authenticated)
        sealedSet_->Readable(token.series, endpoint, t4Monotonic);
    else
        plainSet_->Readable(token.series, endpoint, t4Monotonic);
}

void Call::Failed(const platform::net::SystemError& error) {
    if (stage_ != Stage::kRunning) return;
    plainSet_->Failed(error);
    sealedSet_->Failed(error);
}

void Call::Close() {
    // A look-up that runs makes the sets: they are left to it until it has ended.
    if (resolveHanded_ && !resolved_.load(std::memory_order_acquire)) return;
    stage_ = Stage::kClosed;
    plainSet_.reset();  // its sockets close with it
    if (sealedSet_) sealedSet_->Close();
}

CallEnding Call::Conclude() {
    std::vector<SeriesResult> series = plainSet_->TakeResults();
    for (std::size_t p = 0; p < plain_.size() && p < series.size(); ++p)
        TakeSeries(call_.sources[plain_[p]], std::move(series[p]));
    series = sealedSet_->TakeResults();
    for (std::size_t p = 0; p < sealed_.size() && p < series.size(); ++p)
        TakeSeries(call_.sources[sealed_[p]], std::move(series[p]));

    std::vector<SourceFigures> figures(sources_.size());
    Reason lastReason = kReasonTimeout;
    for (std::size_t i = 0; i < call_.sources.size(); ++i) {
        SourceEnding& ending = call_.sources[i];
        figures[i].duplicate = ending.first >= 0;
        if (ending.first >= 0) {
            // A repeat holds its first source's ending, under its own server text.
            const std::uint32_t server = ending.server;
            const int first = ending.first;
            ending = call_.sources[static_cast<std::size_t>(first)];
            ending.server = server;
            ending.first = first;
            continue;
        }
        const bool authenticated = servers_[ending.server].authenticated;
        if (authenticated) ++call_.ntsAsked;
        // A bootstrap refuses a server whose own time its certificates do not cover.
        std::string why;
        if (settings_.bootstrap && ending.reason == kReasonOk && ending.exchange.authenticated &&
            ending.credentials.known &&
            !WithinOwnSpan(ending.credentials, ending.exchange.serverTimeNs, why)) {
            ending.reason = kReasonNtsCertificate;
            ending.usable = 0;
            ending.detail = {0, why};
        }
        lastReason = ending.reason;
        if (ending.reason == kReasonOk && authenticated && ending.exchange.authenticated)
            ++call_.ntsAuthenticated;
        if (ending.reason == kReasonOk) {
            figures[i].usable = true;
            figures[i].offset = FixedToSeconds(ending.exchange.sample.offset);
            figures[i].rootDistance = ending.exchange.rootDistance;
            figures[i].authenticated = ending.exchange.authenticated;
        }
    }
    call_.selection = Select(figures);
    if (settings_.bootstrap) {
        std::vector<Credentials> credentials(call_.sources.size());
        for (std::size_t i = 0; i < call_.sources.size(); ++i)
            credentials[i] = call_.sources[i].credentials;
        call_.bootstrapped = JudgeBootstrap(call_.selection, figures, credentials,
                                            services_.system.UtcNowNs(), call_.detail);
    }
    // Without a usable reply anywhere, the sources' own reason says why.
    call_.reason =
        call_.selection.reason == kReasonNoUsableSource ? lastReason : call_.selection.reason;
    return std::move(call_);
}

}  // namespace sntp
