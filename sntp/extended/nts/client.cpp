// Authenticated time: key establishment, and the authenticated series of several sources.
#include "sntp/extended/nts/client.h"

#include <exception>
#include <functional>

#include "platform/background.h"
#include "platform/lasting.h"
#include "platform/threads.h"
#include "platform/tls.h"
#include "sntp/extended/nts/records.h"
#include "sntp/extended/nts/source.h"

namespace sntp::nts {

namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr std::uint16_t kNtpPort = 123;
const char* const kExporterLabel = "EXPORTER-network-time-security";

Fault FaultOf(platform::tls::Failure failure) {
    switch (failure) {
        case platform::tls::Failure::kNone:
            return Fault::kNone;
        case platform::tls::Failure::kConnect:
            return Fault::kConnect;
        case platform::tls::Failure::kTimeout:
            return Fault::kTimeout;
        case platform::tls::Failure::kCertificate:
            return Fault::kCertificate;
        case platform::tls::Failure::kHandshake:
            return Fault::kHandshake;
        case platform::tls::Failure::kProtocol:
            break;
    }
    return Fault::kProtocol;
}

class SystemKeys : public KeyExchangeSystem {
public:
    std::int64_t MonotonicNs() override { return platform::net::MonotonicNs(); }
    platform::tls::SessionResult RunSession(const platform::tls::SessionPlan& plan) override {
        return platform::tls::RunSession(plan);
    }
    bool Resolve(const std::string& host, std::uint16_t port, int family,
                 std::vector<platform::net::SocketAddress>& addresses,
                 platform::net::SystemError& error) override {
        return platform::net::Resolve(host, port, family, addresses, error);
    }
};

// The exporter's context of a key: NTPv4, AES-SIV-CMAC-256, and which way the key is for.
std::vector<std::uint8_t> ExporterContext(std::uint8_t direction) {
    return {0, kProtocolNtpV4, 0, kAeadAesSivCmac256, direction};
}

// Keys established for the source, or its ending when they could not be.
void Establish(const AuthenticatedPlan& plan, SourceState& state, SeriesResult& failed,
               bool& ready) {
    Establishment e = EstablishKeys(plan.server, plan.timeoutMs);
    if (e.reason != kReasonOk) {
        failed.reason = e.reason;
        failed.exchange.reason = e.reason;
        failed.exchange.address = e.address;
        failed.exchange.error = e.error;
        ready = false;
        return;
    }
    state.addresses = e.addresses;
    state.cookies.clear();
    state.received.clear();
    // This call takes what its series needs; the rest wait in the store for the next.
    while (!e.cookies.empty() && state.cookies.size() < plan.samples) {
        state.cookies.push_back(std::move(e.cookies.back()));
        e.cookies.pop_back();
    }
    state.stock = e.cookies.size();
    Cookies().Put(plan.server.storeKey, state.addresses, std::move(e.cookies));
    ready = true;
}

}  // namespace

Reason ReasonOf(Fault fault) {
    switch (fault) {
        case Fault::kNone:
            return kReasonOk;
        case Fault::kConnect:
            return kReasonNetwork;
        case Fault::kTimeout:
            return kReasonTimeout;
        case Fault::kCertificate:
            return kReasonNtsCertificate;
        case Fault::kResolve:
            return kReasonResolve;
        case Fault::kHandshake:
        case Fault::kProtocol:
        case Fault::kResponse:
        case Fault::kKeys:
            break;
    }
    return kReasonNtsKeyExchange;
}

KeyExchangeSystem& SystemKeyExchange() { return platform::Lasting<SystemKeys>(); }

std::string StoreKey(const std::string& name, std::uint16_t port, const char* trust,
                     const std::string& pinnedAddress) {
    return name + '\n' + std::to_string(port) + '\n' + (trust != nullptr ? trust : "") + '\n' +
           pinnedAddress;
}

Establishment EstablishKeys(const KeyServer& server, int timeoutMs, KeyExchangeSystem& system) {
    Establishment e;
    if (!server.addresses.empty()) e.address = server.addresses.front().Text();
    platform::tls::SessionPlan plan;
    plan.addresses = server.addresses;
    plan.name = server.name;
    plan.trust = server.trust;
    plan.protocol = "ntske/1";
    plan.request = KeyExchangeRequest();
    plan.complete = ResponseComplete;
    plan.mostBytes = kMostResponseBytes;
    plan.exporterLabel = kExporterLabel;
    plan.exporterContexts = {ExporterContext(0), ExporterContext(1)};
    plan.keySize = platform::siv::kKeySize;
    plan.staggerNs = static_cast<std::int64_t>(StaggerMs(timeoutMs, server.addresses.size())) *
                     kNanosecondsPerMillisecond;
    plan.deadlineMonotonicNs =
        system.MonotonicNs() + static_cast<std::int64_t>(timeoutMs) * kNanosecondsPerMillisecond;
    const auto fail = [&](Fault fault) {
        e.fault = fault;
        e.reason = ReasonOf(fault);
        return e;
    };
    platform::tls::SessionResult session = system.RunSession(plan);
    if (session.failure != platform::tls::Failure::kNone) {
        e.error = session.error;
        return fail(FaultOf(session.failure));
    }
    e.address = session.peer.Text();
    KeyExchangeResponse response;
    std::string wrong;
    if (!ParseResponse(session.response.data(), session.response.size(), response, wrong)) {
        e.error.text = wrong;
        return fail(Fault::kResponse);
    }
    if (session.keys.size() != 2 || session.keys[0].size() != platform::siv::kKeySize ||
        session.keys[1].size() != platform::siv::kKeySize) {
        e.error.text = "the session gave no keys of AES-SIV's size";
        return fail(Fault::kKeys);
    }
    Key clientToServer, serverToClient;
    std::copy(session.keys[0].begin(), session.keys[0].end(), clientToServer.begin());
    std::copy(session.keys[1].begin(), session.keys[1].end(), serverToClient.begin());
    auto keys = std::make_shared<const Keys>(clientToServer, serverToClient);
    if (!keys->clientToServer.ready() || !keys->serverToClient.ready()) {
        e.error.text = "the keys could not be made ready for AES-SIV";
        return fail(Fault::kKeys);
    }
    const auto port = static_cast<std::uint16_t>(response.port > 0 ? response.port : kNtpPort);
    if (!response.server.empty()) {
        // The key-establishment server sends its clients to another NTP server.
        if (!system.Resolve(response.server, port, server.family, e.addresses, e.error))
            return fail(Fault::kResolve);
    } else {
        platform::net::SocketAddress ntp = session.peer;
        ntp.port = port;
        e.addresses = {ntp};
    }
    for (auto& bytes : response.cookies) e.cookies.push_back({keys, std::move(bytes)});
    return e;
}

std::vector<SeriesResult> RunAuthenticated(const std::vector<AuthenticatedPlan>& plans,
                                           ExchangeSystem& system) {
    const std::size_t n = plans.size();
    std::vector<SourceState> states(n);
    std::vector<SourceAuthenticator> authenticators;
    authenticators.reserve(n);
    for (SourceState& state : states) authenticators.emplace_back(state);
    std::vector<SeriesResult> results(n);
    std::vector<char> ready(n, 0);
    std::vector<std::uint32_t> earlierIgnored(n, 0);
    CookieStore& store = Cookies();

    // Cookies from the store where it holds enough for the series; else new keys, side by side.
    std::vector<std::size_t> establish;
    for (std::size_t i = 0; i < n; ++i) {
        if (store.Take(plans[i].server.storeKey, plans[i].samples, states[i].addresses,
                       states[i].cookies)) {
            states[i].stock = store.Count(plans[i].server.storeKey);
            ready[i] = 1;
        } else {
            establish.push_back(i);
        }
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::function<void()>> jobs;
        for (std::size_t i : establish)
            jobs.push_back([&, i] {
                bool ok = false;
                Establish(plans[i], states[i], results[i], ok);
                ready[i] = ok ? 1 : 0;
            });
        platform::RunTogether(jobs);

        std::vector<SourcePlan> run;
        std::vector<std::size_t> of;
        for (std::size_t i = 0; i < n; ++i) {
            if (!ready[i]) continue;
            run.push_back({&states[i].addresses, plans[i].timeoutMs, plans[i].samples,
                           plans[i].intervalMs, &authenticators[i]});
            of.push_back(i);
        }
        std::vector<SeriesResult> series = RunSources(run, system);
        establish.clear();
        for (std::size_t k = 0; k < of.size(); ++k) {
            const std::size_t i = of[k];
            const std::string& key = plans[i].server.storeKey;
            ready[i] = 0;
            results[i] = std::move(series[k]);
            results[i].ignored += earlierIgnored[i];
            if (!results[i].nak) {
                std::vector<Cookie> keep = std::move(states[i].cookies);
                for (Cookie& c : states[i].received) keep.push_back(std::move(c));
                store.Put(key, states[i].addresses, std::move(keep));
                continue;
            }
            // The server no longer reads these cookies: its keys have changed. They are dropped,
            // and a source with no usable reply yet gets one fresh start.
            store.Drop(key);
            if (round == 0 && results[i].reason == kReasonNtsNak) {
                earlierIgnored[i] = results[i].ignored;
                establish.push_back(i);
            }
        }
        if (establish.empty()) break;
    }
    return results;
}

SideBySide RunSideBySide(const std::vector<SourcePlan>& plain,
                         const std::vector<AuthenticatedPlan>& authenticated,
                         ExchangeSystem& system) {
    SideBySide run;
    if (authenticated.empty()) {
        run.plain = RunSources(plain, system);
        return run;
    }
    if (plain.empty()) {
        run.authenticated = RunAuthenticated(authenticated, system);
        return run;
    }
    // A job must not throw: what one throws besides a stop is thrown here once both have ended.
    std::exception_ptr failed[2];
    const auto guarded = [](std::exception_ptr& failure, const std::function<void()>& work) {
        return [&failure, work] {
            try {
                work();
            } catch (const platform::Stopped&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
        };
    };
    platform::RunTogether(
        {guarded(failed[0], [&] { run.plain = RunSources(plain, system); }),
         guarded(failed[1], [&] { run.authenticated = RunAuthenticated(authenticated, system); })});
    for (const std::exception_ptr& failure : failed)
        if (failure) std::rethrow_exception(failure);
    return run;
}

}  // namespace sntp::nts
