// Authenticated time for the extended query: the key establishment over TLS, and the series of
// authenticated exchanges of several sources at once, with the keys and cookies of the process's
// store, so that a query with cookies in hand costs one round trip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/tls.h"
#include "sntp/extended/nts/store.h"
#include "sntp/extended/query.h"

namespace sntp::nts {

struct KeyServer {
    std::string name;  // as the caller named it: the certificate must be for it
    std::vector<platform::net::SocketAddress> addresses;  // of the key establishment, with port
    const char* trust = nullptr;  // a PEM file or folder; null: the system's store
    std::string storeKey;         // the store's name for this server, port and trust
    int family = 0;               // of the NTP server's addresses where it is named by name
};

// The store's name of a server: name, port, trust, and the one address where it is pinned to one.
std::string StoreKey(const std::string& name, std::uint16_t port, const char* trust,
                     const std::string& pinnedAddress);

// Where a key establishment failed, one word each.
enum class Fault {
    kNone,
    kConnect,      // no address accepted a connection
    kTimeout,      // the limit passed first
    kCertificate,  // the server's certificate is not trusted, not valid now, or not for the name
    kHandshake,    // the TLS session failed: no TLS 1.3, an alert, a closed connection
    kProtocol,     // the server agreed to no "ntske/1", or sent too much
    kResponse,     // the response's records: an Error record, a rule broken, no cookie
    kKeys,         // the exported keys could not be made ready
    kResolve,      // the NTP server the response named does not resolve
};

// The reason a query gives for a fault.
Reason ReasonOf(Fault fault);

// What the key establishment needs of the system: its clock, the TLS session and the resolver.
// The system's own is the default; tests give their own, so that every kind of response and
// failure comes without TLS or a network.
class KeyExchangeSystem {
public:
    virtual ~KeyExchangeSystem() = default;
    virtual std::int64_t MonotonicNs() = 0;
    virtual platform::tls::SessionResult RunSession(const platform::tls::SessionPlan& plan) = 0;
    virtual bool Resolve(const std::string& host, std::uint16_t port, int family,
                         std::vector<platform::net::SocketAddress>& addresses,
                         platform::net::SystemError& error) = 0;
};
KeyExchangeSystem& SystemKeyExchange();

struct Establishment {
    Reason reason = kReasonOk;
    Fault fault = Fault::kNone;
    platform::net::SystemError error;  // the system's or the TLS library's words, or the records'
    std::string address;               // the key-establishment address that answered, or the first
    NtpAddresses addresses;            // the NTP server's
    std::vector<Cookie> cookies;
};
Establishment EstablishKeys(const KeyServer& server, int timeoutMs,
                            KeyExchangeSystem& system = SystemKeyExchange());

struct AuthenticatedPlan {
    KeyServer server;
    int timeoutMs;
    std::uint32_t samples;
    int intervalMs;
};
// Each source's series as RunSources runs them, authenticated: cookies from the store where it
// holds enough, else a key establishment first (those of several sources side by side). A source
// whose server answers with an NTS NAK before any usable reply loses its keys and gets one fresh
// key establishment and series in the same call.
std::vector<SeriesResult> RunAuthenticated(const std::vector<AuthenticatedPlan>& plans,
                                           ExchangeSystem& system = SystemExchange());

// Plain and authenticated sources of one call, side by side: the plain series run while the key
// establishments do. The results are in each list's order.
struct SideBySide {
    std::vector<SeriesResult> plain, authenticated;
};
SideBySide RunSideBySide(const std::vector<SourcePlan>& plain,
                         const std::vector<AuthenticatedPlan>& authenticated,
                         ExchangeSystem& system = SystemExchange());

}  // namespace sntp::nts
