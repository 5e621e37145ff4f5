// Authenticated time for the extended query, as machines that a driver advances beside the plain
// exchanges from one thread: the key establishment over TLS, and the series of authenticated
// exchanges of several sources at once, with the keys and cookies of the process's store, so that
// a query with cookies in hand costs one round trip. Only a name that a key-establishment server
// names for its NTP server waits for the system (its look-up), and that the driver runs where it
// may wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
    virtual std::unique_ptr<platform::tls::Session> StartSession(
        const platform::tls::SessionPlan& plan) = 0;
    virtual bool Resolve(const std::string& host, std::uint16_t port, int family,
                         std::vector<platform::net::SocketAddress>& addresses,
                         platform::net::SystemError& error) = 0;
};
KeyExchangeSystem& SystemKeyExchange();

struct Establishment {
    Reason reason = kReasonOk;
    Fault fault = Fault::kNone;
    Detail detail;           // the system's or the TLS library's words, or what the records broke
    std::string address;     // the key-establishment address that answered, or the first
    NtpAddresses addresses;  // the NTP server's
    std::vector<Cookie> cookies;
};

// One key establishment as a machine: a driver calls Advance first, then whenever one of the
// sockets of Watches is ready or WakeAt has come. Where the response names the NTP server by a
// name, Advance returns with LookUpDue: the driver runs LookUp (which waits for the resolver), on
// any thread, and advances it again once that has returned.
class KeyEstablishment {
public:
    KeyEstablishment(const KeyServer& server, int timeoutMs,
                     KeyExchangeSystem& system = SystemKeyExchange());
    ~KeyEstablishment();
    KeyEstablishment(const KeyEstablishment&) = delete;
    KeyEstablishment& operator=(const KeyEstablishment&) = delete;

    // Takes it as far as it goes without waiting; true once it has ended (Result).
    bool Advance();
    void Watches(std::vector<platform::net::StreamWatch>& watches) const;
    std::int64_t WakeAt() const;
    bool LookUpDue() const { return stage_ == Stage::kLookUpDue; }
    void LookUp();
    // Closes the session's connection: the establishment is no longer wanted (a look-up that runs
    // may still end).
    void Close();
    Establishment& Result() { return result_; }

private:
    enum class Stage { kSession, kLookUpDue, kLookedUp, kDone };
    bool Conclude();
    KeyServer server_;
    KeyExchangeSystem& system_;
    std::unique_ptr<platform::tls::Session> session_;
    Stage stage_ = Stage::kSession;
    std::string ntpHost_;  // the NTP server the response named by a name
    std::uint16_t ntpPort_ = 0;
    std::shared_ptr<const Keys> keys_;
    std::vector<std::vector<std::uint8_t>> cookies_;
    bool resolved_ = false;
    Establishment result_;
};

struct AuthenticatedPlan {
    KeyServer server;
    int timeoutMs;
    std::uint32_t exchanges;  // asked of the source
    int intervalMs;
};

// Each source's series as a SeriesSet runs them, authenticated: cookies from the store where it
// holds enough, else a key establishment first (those of several sources side by side). A source
// whose server answers with an NTS NAK before any usable reply loses its keys and gets one fresh
// key establishment and series in the same call. A driver advances it as it does a SeriesSet,
// waits also for its Streams, and runs each of its LookUps where it may wait.
class AuthenticatedSet {
public:
    using Token = SeriesSet::Token;
    AuthenticatedSet(std::vector<AuthenticatedPlan> plans, ExchangeSystem& system,
                     KeyExchangeSystem& keys = SystemKeyExchange());
    ~AuthenticatedSet();
    AuthenticatedSet(const AuthenticatedSet&) = delete;
    AuthenticatedSet& operator=(const AuthenticatedSet&) = delete;

    bool Done() const { return stage_ == Stage::kDone; }
    std::size_t Open() const;
    void Advance(std::size_t& room);
    std::int64_t WakeAt() const;
    void Endpoints(std::vector<Endpoint*>& endpoints, std::vector<SeriesSet::Token>& tokens,
                   std::size_t most);
    void Streams(std::vector<platform::net::StreamWatch>& watches) const;
    void Readable(const SeriesSet::Token& token, const Endpoint* endpoint,
                  std::int64_t t4Monotonic);
    void Failed(const platform::net::SystemError& error);
    // The look-ups due, each handed once: a job to run where it may wait, which returns when it
    // has ended. The set goes on with that source once its job has ended; it must outlive them.
    std::vector<std::function<void()>> TakeLookUps();
    // Whether a look-up handed out still runs.
    bool LookingUp() const;
    // Closes its connections and sockets: the set is no longer wanted.
    void Close();
    // Each source's result, in the plans' order, once Done.
    std::vector<SeriesResult> TakeResults() { return std::move(results_); }

private:
    enum class Stage { kStart, kEstablishing, kSeries, kDone };
    struct Source;
    void StartSeries();
    void EndSeries();
    std::vector<AuthenticatedPlan> plans_;
    ExchangeSystem& system_;
    KeyExchangeSystem& keys_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::vector<SeriesResult> results_;
    std::vector<SourcePlan> seriesPlans_;
    std::vector<std::size_t> seriesOf_;  // the source of each series
    std::unique_ptr<SeriesSet> series_;
    Stage stage_ = Stage::kStart;
    int round_ = 0;
};

}  // namespace sntp::nts
