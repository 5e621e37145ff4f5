// The extended query's one call path.
#include "sntp/extended/engine.h"

#include <algorithm>
#include <cstring>

#include "platform/address.h"
#include "sntp/extended/exchange.h"
#include "sntp/extended/nts/client.h"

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
nts::Plan AuthenticatedPlan(const ServerName& name, const CallSettings& settings,
                            std::vector<platform::net::SocketAddress> addresses, bool pinned) {
    nts::Plan plan;
    plan.server.name = name.host;
    plan.server.trust = settings.trust;
    plan.server.family = settings.family;
    plan.server.storeKey = nts::StoreKey(name.host, name.port, settings.trust,
                                         pinned ? addresses.front().Text() : std::string());
    plan.server.addresses = std::move(addresses);
    plan.timeoutMs = settings.timeoutMs;
    plan.samples = settings.samples;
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
    if (series.reason != kReasonOk) ending.error = series.exchange.error;
    ending.exchange = std::move(series.exchange);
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
        wrong = Quoted(text) +
                " is no address: IPv4 text is four decimal numbers 0-255 joined by dots";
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

CallEnding RunCall(const std::vector<ServerName>& servers, const CallSettings& settings,
                   std::size_t room) {
    // The sources: each server, or each of its addresses, up to the room given.
    struct Source {
        std::vector<platform::net::SocketAddress> addresses;
        bool asked = false;
        bool pinned = false;  // one address of a name
    };
    std::vector<Source> sources;
    CallEnding call;
    platform::net::SocketsInUse sockets;
    for (std::uint32_t i = 0; i < servers.size() && sources.size() < room; ++i) {
        Source source;
        SourceEnding ending;
        ending.server = i;
        if (sockets.Failed()) {
            ending.reason = kReasonNetwork;
        } else if (!platform::net::Resolve(servers[i].host, servers[i].port, settings.family,
                                           source.addresses, ending.error)) {
            ending.reason = kReasonResolve;
        } else {
            source.asked = true;
        }
        if (source.asked && settings.eachAddress) {
            for (const auto& address : source.addresses) {
                if (sources.size() >= room) break;
                Source one;
                one.addresses = {address};
                one.asked = true;
                one.pinned = true;
                sources.push_back(std::move(one));
                call.sources.push_back(ending);
            }
        } else {
            sources.push_back(std::move(source));
            call.sources.push_back(std::move(ending));
        }
    }
    // One address is one source: a source whose addresses (with their port, asked the same way)
    // an earlier one has is not asked again, and takes that one's result.
    const auto authenticated = [&](std::size_t i) {
        return servers[call.sources[i].server].authenticated;
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!sources[i].asked) continue;
        for (std::size_t j = 0; j < i && call.sources[i].first < 0; ++j)
            if (sources[j].asked && call.sources[j].first < 0 &&
                authenticated(j) == authenticated(i) &&
                SameAddresses(sources[j].addresses, sources[i].addresses))
                call.sources[i].first = static_cast<int>(j);
    }

    std::vector<SourcePlan> plans;
    std::vector<nts::Plan> sealedPlans;
    std::vector<std::size_t> plain, sealed;  // the source of each plan
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!sources[i].asked || call.sources[i].first >= 0) continue;
        if (authenticated(i)) {
            sealedPlans.push_back(AuthenticatedPlan(servers[call.sources[i].server], settings,
                                                    sources[i].addresses, sources[i].pinned));
            sealed.push_back(i);
        } else {
            plans.push_back(
                {&sources[i].addresses, settings.timeoutMs, settings.samples, settings.intervalMs});
            plain.push_back(i);
        }
    }
    nts::SideBySide series = nts::RunSideBySide(plans, sealedPlans);
    for (std::size_t p = 0; p < plain.size(); ++p)
        TakeSeries(call.sources[plain[p]], std::move(series.plain[p]));
    for (std::size_t p = 0; p < sealed.size(); ++p)
        TakeSeries(call.sources[sealed[p]], std::move(series.authenticated[p]));

    std::vector<SourceFigures> figures(sources.size());
    Reason lastReason = kReasonTimeout;
    for (std::size_t i = 0; i < call.sources.size(); ++i) {
        SourceEnding& ending = call.sources[i];
        figures[i].duplicate = ending.first >= 0;
        if (ending.first >= 0) {
            // A repeat holds its first source's ending, under its own server text.
            const std::uint32_t server = ending.server;
            const int first = ending.first;
            ending = call.sources[static_cast<std::size_t>(first)];
            ending.server = server;
            ending.first = first;
            continue;
        }
        lastReason = ending.reason;
        if (ending.reason == kReasonOk) {
            figures[i].usable = true;
            figures[i].offset = FixedToSeconds(ending.exchange.sample.offset);
            figures[i].rootDistance = ending.exchange.rootDistance;
            figures[i].authenticated = ending.exchange.authenticated;
        }
    }
    call.selection = Select(figures);
    // Without a usable reply anywhere, the sources' own reason says why.
    call.reason = call.selection.reason == kReasonTimeout ? lastReason : call.selection.reason;
    return call;
}

}  // namespace sntp
