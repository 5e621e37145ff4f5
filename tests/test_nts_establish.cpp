// The key establishment without TLS or a network: a system of the test's own gives the TLS
// session's outcome (a response's bytes and the exported keys, or a failure) and the resolver's,
// and the establishment is judged on what it makes of them: its fault and reason, the cookies
// and their keys, the NTP server's addresses, and the session it asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/siv.h"
#include "sntp/extended/nts/authenticated_set.h"
#include "sntp/extended/nts/records.h"
#include "sntp/extended/query.h"
#include "sntp/message.h"
#include "tests/support/calls.h"
#include "tests/support/nts_packets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace nts = sntp::nts;
using platform::net::SocketAddress;

Bytes Record(std::uint16_t type, const Bytes& body) {
    Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
              static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kNtpV4 = Record(0x8001, {0, 0});
const Bytes kSiv = Record(0x0004, {0, 15});
const Bytes kEnd = Record(0x8000, {});
Bytes Cookie(std::uint8_t fill) { return Record(0x0005, Bytes(100, fill)); }

SocketAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                 std::uint16_t port) {
    SocketAddress x;
    x.family = 4;
    x.address[0] = a;
    x.address[1] = b;
    x.address[2] = c;
    x.address[3] = d;
    x.port = port;
    return x;
}

// A session that has ended as the case says, at its first step.
class Ended : public platform::tls::Session {
public:
    explicit Ended(platform::tls::SessionResult result) : result_(std::move(result)) {}
    bool Advance() override { return true; }
    void Watches(std::vector<platform::net::StreamWatch>&) const override {}
    std::int64_t WakeAt() const override { return 0; }
    platform::tls::SessionResult& Result() override { return result_; }

private:
    platform::tls::SessionResult result_;
};

// The session's outcome and the resolver's, as the case sets them; what was asked, recorded.
class Scripted : public nts::KeyExchangeSystem {
public:
    platform::tls::SessionResult session;
    bool resolves = true;
    std::vector<SocketAddress> resolved{V4(192, 0, 2, 9, 0)};
    // What the establishment asked.
    platform::tls::SessionPlan asked;
    std::string resolvedHost;
    std::uint16_t resolvedPort = 0;
    int resolvedFamily = -1;

    std::int64_t MonotonicNs() override { return 5000000000; }
    // 2023-12-13 10:00:00.5 UTC: a machine whose clock is years behind.
    std::int64_t UtcNowNs() override { return 1702461600LL * 1000000000 + 500000000; }
    std::unique_ptr<platform::tls::Session> StartSession(
        const platform::tls::SessionPlan& plan) override {
        asked = plan;
        return std::make_unique<Ended>(session);
    }
    bool Resolve(const std::string& host, std::uint16_t port, int family,
                 std::vector<SocketAddress>& addresses,
                 platform::net::SystemError& error) override {
        resolvedHost = host;
        resolvedPort = port;
        resolvedFamily = family;
        if (!resolves) {
            error.code = -2;
            error.text = "Name or service not known";
            return false;
        }
        addresses = resolved;
        for (SocketAddress& a : addresses) a.port = port;
        return true;
    }
    void Wait(const std::vector<platform::net::StreamWatch>&, platform::net::Wakeup&,
              int) override {
        ADD_FAILURE() << "the scripted session waits";
    }
};

// A session that went through, with its peer, `response` and two keys of AES-SIV's size.
platform::tls::SessionResult Through(const Bytes& response) {
    platform::tls::SessionResult r;
    r.peer = V4(198, 18, 0, 7, 4460);
    r.response = response;
    r.keys = {Bytes(platform::siv::kKeySize, 0x11), Bytes(platform::siv::kKeySize, 0x22)};
    return r;
}

// A key establishment against the test's system, taken to its end: the scripted session ends at
// its first step, and a name it names is looked up at once.
nts::Establishment EstablishKeys(const nts::KeyServer& server, int timeoutMs,
                                 nts::KeyExchangeSystem& system) {
    nts::KeyEstablishment establishment(server, timeoutMs, system);
    while (!establishment.Advance()) {
        if (!establishment.LookUpDue()) {
            ADD_FAILURE() << "the scripted session waits";
            break;
        }
        establishment.LookUp();
    }
    return std::move(establishment.Result());
}

nts::KeyServer TheServer() {
    nts::KeyServer server;
    server.name = "nts.test";
    server.addresses = {V4(198, 18, 0, 7, 4460), V4(198, 18, 0, 8, 4460)};
    server.family = 4;
    return server;
}

// The same server as a call names it, asked with NTS.
sntp::ServerName TheServerName() {
    sntp::ServerName name;
    name.host = "nts.test";
    name.port = 4460;
    name.authenticated = true;
    name.addresses = TheServer().addresses;
    return name;
}

TEST(KeyEstablishment, AsksForOneTls13SessionOfNtske) {
    Scripted system;
    system.session = Through(Join({kNtpV4, kSiv, Cookie(1), kEnd}));
    EstablishKeys(TheServer(), 3000, system);
    const platform::tls::SessionPlan& plan = system.asked;
    EXPECT_EQ(plan.name, "nts.test");
    EXPECT_EQ(plan.protocol, "ntske/1");
    EXPECT_EQ(plan.request, nts::KeyExchangeRequest());
    EXPECT_EQ(plan.addresses.size(), 2u);
    EXPECT_EQ(plan.deadlineMonotonicNs, 5000000000 + 3000 * 1000000LL) << "the limit from now";
    EXPECT_EQ(plan.staggerNs, 250 * 1000000LL);
    EXPECT_EQ(plan.exporterLabel, "EXPORTER-network-time-security");
    // NTPv4 (0), AES-SIV-CMAC-256 (15), then client-to-server (0) and server-to-client (1).
    const std::vector<Bytes> contexts{{0, 0, 0, 15, 0}, {0, 0, 0, 15, 1}};
    EXPECT_EQ(plan.exporterContexts, contexts);
    EXPECT_EQ(plan.keySize, platform::siv::kKeySize);
    EXPECT_EQ(plan.clockUtcS, 1702461600) << "the certificates judged at this machine's clock";
    EXPECT_FALSE(plan.anyTime);
    nts::KeyServer bootstrap = TheServer();
    bootstrap.anyTime = true;
    EstablishKeys(bootstrap, 3000, system);
    EXPECT_TRUE(system.asked.anyTime) << "a bootstrap judges them in full but for the time";
    // The session reads on until the records are whole up to an End of Message: the plan's
    // reader, given the response as it grows, of a key establishment not yet advanced.
    const nts::KeyEstablishment unrun(TheServer(), 3000, system);
    EXPECT_FALSE(system.asked.complete(kNtpV4));
    EXPECT_TRUE(system.asked.complete(Join({kNtpV4, kEnd})));
}

// A chain whose one fault is its time is refused with the span and this machine's clock, which
// the user can set right (or bootstrap from); a chain that verified vouches for the keys, and so
// for every cookie they came with.
TEST(KeyEstablishment, WhatTheCertificatesSay) {
    platform::tls::Certificate span;
    span.known = true;
    span.validFromS = 1797033600;   // 2026-12-12
    span.validUntilS = 1799712000;  // 2027-01-12
    span.keyId = "ab12";
    Scripted system;
    system.session.failure = platform::tls::Failure::kCertificate;
    system.session.error = {9, "certificate is not yet valid"};
    system.session.certificate = span;
    system.session.onlyTime = true;
    nts::Establishment e = EstablishKeys(TheServer(), 4000, system);
    EXPECT_EQ(e.reason, sntp::kReasonNtsCertificate);
    EXPECT_EQ(e.detail.text,
              "certificate is not yet valid (valid 2026-12-12 to 2027-01-12; this machine's clock "
              "reads 2023-12-13; if wrong, see bootstrap)");
    EXPECT_LT(e.detail.text.size(), 128u) << "whole in a result's detail";
    system.session.onlyTime = false;  // another fault besides: OpenSSL's words alone
    e = EstablishKeys(TheServer(), 4000, system);
    EXPECT_EQ(e.detail.text, "certificate is not yet valid");

    system.session = Through(Join({kNtpV4, kSiv, Cookie(1), Cookie(2), kEnd}));
    system.session.certificate = span;
    e = EstablishKeys(TheServer(), 4000, system);
    ASSERT_EQ(e.cookies.size(), 2u);
    const sntp::Credentials& c = e.cookies.back().keys->credentials;
    EXPECT_TRUE(c.known);
    EXPECT_EQ(c.name, "nts.test");
    EXPECT_EQ(c.validFromS, span.validFromS);
    EXPECT_EQ(c.validUntilS, span.validUntilS);
    EXPECT_EQ(c.keyId, "ab12");
    EXPECT_EQ(c.Span(), "valid 2026-12-12 to 2027-01-12");
    EXPECT_TRUE(c.ValidAt(1799712000LL * 1000000000 + 999999999)) << "the last second included";
    EXPECT_FALSE(c.ValidAt(1799712001LL * 1000000000));
    EXPECT_FALSE(c.ValidAt(1797033599LL * 1000000000 + 999999999));
}

// What the establishment makes of each response and failure: the fault, the reason a query
// gives, and with keys the cookies and the NTP server's addresses.
TEST(KeyEstablishment, ResponsesAndFailures) {
    platform::tls::SessionResult refused;
    refused.failure = platform::tls::Failure::kConnect;
    refused.error = {111, "Connection refused"};
    platform::tls::SessionResult late = refused;
    late.failure = platform::tls::Failure::kTimeout;
    platform::tls::SessionResult untrusted = refused;
    untrusted.failure = platform::tls::Failure::kCertificate;
    platform::tls::SessionResult alert = refused;
    alert.failure = platform::tls::Failure::kHandshake;
    platform::tls::SessionResult otherAlpn = refused;
    otherAlpn.failure = platform::tls::Failure::kProtocol;
    platform::tls::SessionResult noKeys = Through(Join({kNtpV4, kSiv, Cookie(1), kEnd}));
    noKeys.keys.clear();
    struct Case {
        const char* name;
        platform::tls::SessionResult session;
        bool resolves;
        nts::Fault fault;
        sntp::Reason reason;
        std::size_t cookies;
        std::string ntpAddress;    // the first address to ask for time, with its port
        std::string resolvedHost;  // what was looked up, if anything
    } cases[] = {
        {"two cookies: the key-establishment server's address on port 123",
         Through(Join({kNtpV4, kSiv, Cookie(1), Cookie(2), kEnd})), true, nts::Fault::kNone,
         sntp::kReasonOk, 2, "198.18.0.7:123", ""},
        {"a Port record", Through(Join({kNtpV4, kSiv, Record(0x0007, {0, 124}), Cookie(1), kEnd})),
         true, nts::Fault::kNone, sntp::kReasonOk, 1, "198.18.0.7:124", ""},
        {"a Server record: its name resolved, with the Port record's port",
         Through(Join({kNtpV4, kSiv, Record(0x8006, Text("time.test")), Record(0x0007, {0, 125}),
                       Cookie(1), kEnd})),
         true, nts::Fault::kNone, sntp::kReasonOk, 1, "192.0.2.9:125", "time.test"},
        {"a Server record whose name does not resolve",
         Through(Join({kNtpV4, kSiv, Record(0x8006, Text("gone.test")), Cookie(1), kEnd})), false,
         nts::Fault::kResolve, sntp::kReasonResolve, 0, "", "gone.test"},
        {"an Error record", Through(Join({kNtpV4, kSiv, Record(0x8002, {0, 1}), kEnd})), true,
         nts::Fault::kResponse, sntp::kReasonNtsKeyExchange, 0, "", ""},
        {"no cookie", Through(Join({kNtpV4, kSiv, kEnd})), true, nts::Fault::kResponse,
         sntp::kReasonNtsKeyExchange, 0, "", ""},
        {"no keys from the session", noKeys, true, nts::Fault::kKeys, sntp::kReasonNtsKeyExchange,
         0, "", ""},
        {"no connection", refused, true, nts::Fault::kConnect, sntp::kReasonNetwork, 0, "", ""},
        {"the limit", late, true, nts::Fault::kTimeout, sntp::kReasonTimeout, 0, "", ""},
        {"an untrusted certificate", untrusted, true, nts::Fault::kCertificate,
         sntp::kReasonNtsCertificate, 0, "", ""},
        {"a TLS alert", alert, true, nts::Fault::kHandshake, sntp::kReasonNtsKeyExchange, 0, "",
         ""},
        {"another protocol agreed", otherAlpn, true, nts::Fault::kProtocol,
         sntp::kReasonNtsKeyExchange, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted system;
        system.session = c.session;
        system.resolves = c.resolves;
        const nts::Establishment e = EstablishKeys(TheServer(), 4000, system);
        EXPECT_EQ(e.fault, c.fault) << e.detail.text;
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_EQ(e.reason, nts::ReasonOf(c.fault));
        EXPECT_EQ(e.cookies.size(), c.cookies);
        EXPECT_EQ(system.resolvedHost, c.resolvedHost);
        if (!c.resolvedHost.empty()) {
            EXPECT_EQ(system.resolvedFamily, 4) << "the server's family";
        }
        if (c.fault != nts::Fault::kNone) {
            EXPECT_FALSE(e.detail.text.empty()) << "a failure says why";
            continue;
        }
        ASSERT_FALSE(e.addresses.empty());
        EXPECT_EQ(e.addresses.front().Text() + ":" + std::to_string(e.addresses.front().port),
                  c.ntpAddress);
        EXPECT_EQ(e.address, "198.18.0.7") << "the address that answered";
        // Every cookie carries the keys of this establishment, ready for AES-SIV.
        for (const nts::Cookie& cookie : e.cookies) {
            ASSERT_NE(cookie.keys, nullptr);
            EXPECT_TRUE(cookie.keys->clientToServer.ready());
            EXPECT_TRUE(cookie.keys->serverToClient.ready());
            EXPECT_EQ(cookie.keys, e.cookies.front().keys) << "one pair of keys for all";
            EXPECT_EQ(cookie.bytes.size(), 100u);
        }
    }
}

// A server of authenticated time that the test plays on both seams. Its n-th key establishment
// gives eight cookies filled with n and keys of its own; each request is answered at once, the
// first `naks` with an NTS NAK (the kiss "NTSN" that echoes the identifier), every other one
// authentically: sealed under the server-to-client key of the establishment whose cookie the
// request carried, with one new cookie of that establishment.
class NtsServer : public nts::KeyExchangeSystem, public sntp::ExchangeSystem {
public:
    int naks = 0;
    int establishments = 0, requests = 0;
    // Its resolver: "nts.test" is the test's server, where `resolves`; each look-up counted.
    bool resolves = true;
    std::vector<std::string> lookedUp;
    platform::tls::Certificate certificate;  // what each key establishment's chain says
    std::int64_t aheadNs = 0;                // the server's clock against this machine's

    std::int64_t MonotonicNs() override { return 5000000000 + elapsed_; }
    std::unique_ptr<platform::tls::Session> StartSession(
        const platform::tls::SessionPlan&) override {
        const auto n = static_cast<std::uint8_t>(++establishments);
        Bytes response = Join({kNtpV4, kSiv});
        for (int i = 0; i < 8; ++i) response = Join({response, Cookie(n)});
        platform::tls::SessionResult through = Through(Join({response, kEnd}));
        through.keys = {ClientKey(n), ServerKey(n)};
        through.certificate = certificate;
        return std::make_unique<Ended>(through);
    }
    bool Resolve(const std::string& host, std::uint16_t port, int,
                 std::vector<SocketAddress>& found, platform::net::SystemError& error) override {
        lookedUp.push_back(host + ":" + std::to_string(port));
        if (!resolves || host != "nts.test" || port != 4460) {
            error.text = "no such name";
            return false;
        }
        found = TheServer().addresses;
        return true;
    }
    void Wait(const std::vector<platform::net::StreamWatch>&, platform::net::Wakeup&,
              int) override {}

    std::int64_t UtcNowNs() override { return 1797100000LL * 1000000000 + elapsed_; }
    int ClockPrecision() override { return -30; }
    bool RandomBytes(void* buffer, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i) static_cast<std::uint8_t*>(buffer)[i] = ++random_;
        return true;
    }
    std::unique_ptr<sntp::Endpoint> Open(int, platform::net::SystemError&) override {
        return std::make_unique<End>(*this);
    }
    std::size_t MostOpen() const override { return 64; }
    int Wait(sntp::Endpoint* const*, std::size_t count, platform::net::Wakeup*, int milliseconds,
             std::int64_t& seen, bool* ready, platform::net::SystemError&) override {
        if (ready != nullptr) std::fill(ready, ready + count, false);
        if (request_.empty() || count == 0) {
            elapsed_ += milliseconds * 1000000LL;
            return -1;
        }
        elapsed_ += 1000000;  // answered a millisecond later
        seen = MonotonicNs();
        if (ready != nullptr) ready[0] = true;
        return 0;
    }

    static Bytes ClientKey(std::uint8_t n) { return Bytes(platform::siv::kKeySize, 0x30 + n); }
    static Bytes ServerKey(std::uint8_t n) { return Bytes(platform::siv::kKeySize, 0x70 + n); }

private:
    // The answer to the request waiting: a NAK, or the authentic reply.
    Bytes Answer() {
        // The request: its header, the identifier's field (48), the cookie's (84).
        const Bytes id(request_.begin() + 52, request_.begin() + 84);
        const std::uint8_t n = request_[88];
        Bytes header(48, 0);
        header[0] = 0x24;  // version 4, mode 4
        // The origin time: the request's transmit time.
        std::copy(request_.begin() + 40, request_.begin() + 48, header.begin() + 24);
        const Bytes idField = testing_support::NtsField(0x0104, id);
        if (++requests <= naks) {
            std::copy_n("NTSN", 4, header.begin() + 12);  // stratum 0: a kiss
            return Join({header, idField});
        }
        header[1] = 2;
        const std::uint64_t serverTime = sntp::NtpFromUnixNs(UtcNowNs() + aheadNs);
        sntp::WriteBigEndian64(&header[sntp::kReceiveTimestamp], serverTime);
        sntp::WriteBigEndian64(&header[sntp::kTransmitTimestamp], serverTime);
        return testing_support::NtsSealed(Join({header, idField}),
                                          testing_support::NtsField(0x0204, Bytes(100, n)),
                                          ServerKey(n).data());
    }

    struct End : sntp::Endpoint {
        explicit End(NtsServer& s) : server(s) {}
        NtsServer& server;
        bool Send(const SocketAddress& to, const void* data, std::size_t length,
                  platform::net::SystemError&) override {
            server.to_ = to;
            server.request_.assign(static_cast<const std::uint8_t*>(data),
                                   static_cast<const std::uint8_t*>(data) + length);
            return true;
        }
        platform::net::DatagramSocket::Take Take(void* buffer, std::size_t size,
                                                 std::size_t& length, SocketAddress& from,
                                                 sntp::Arrival& arrival,
                                                 platform::net::SystemError&) override {
            if (server.request_.empty()) return platform::net::DatagramSocket::Take::Nothing;
            const Bytes reply = server.Answer();
            server.request_.clear();
            std::copy_n(reply.begin(), std::min(size, reply.size()),
                        static_cast<std::uint8_t*>(buffer));
            length = reply.size();
            from = server.to_;
            arrival = sntp::Arrival{};
            return platform::net::DatagramSocket::Take::Datagram;
        }
    };

    std::int64_t elapsed_ = 0;
    std::uint8_t random_ = 0;
    SocketAddress to_;
    Bytes request_;
};

// The authenticated series of a source as the loop runs it, against the test's server: a NAK
// drops the server's keys and cookies and brings one fresh key establishment and series in the
// same call; a NAK after that ends the source with it, nothing of the server kept.
TEST(AuthenticatedSeries, ANakBringsOneFreshKeyEstablishment) {
    if (!platform::siv::Available()) GTEST_SKIP() << "this build has no AES-SIV";
    const struct {
        const char* name;
        int naks;
        int establishments;
        sntp::Reason reason;
        std::size_t kept;  // cookies of the server in the store afterwards
        std::uint8_t of;   // the establishment they all come from
    } cases[] = {
        {"no NAK: one key establishment, an authentic answer", 0, 1, sntp::kReasonOk, 8, 1},
        {"a NAK: one fresh key establishment, then an authentic answer", 1, 2, sntp::kReasonOk, 8,
         2},
        {"a NAK after the fresh one too: the source ends with it", 2, 2, sntp::kReasonNtsNak, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NtsServer server;
        server.naks = c.naks;
        const sntp::ServerName name = TheServerName();
        sntp::CallSettings settings;
        settings.timeoutMs = 2000;
        settings.intervalMs = 0;
        nts::CookieStore store;
        testing_support::InlineWorkers workers;
        const sntp::CallEnding ending =
            sntp::RunCall({name}, settings, 1, {server, server, store}, workers);
        ASSERT_EQ(ending.sources.size(), 1u);
        EXPECT_EQ(ending.sources[0].reason, c.reason);
        EXPECT_EQ(ending.sources[0].exchange.authenticated, c.reason == sntp::kReasonOk);
        EXPECT_EQ(server.establishments, c.establishments);
        EXPECT_EQ(server.requests, c.establishments) << "one exchange after each";
        const std::string key = nts::StoreKey("nts.test", 4460, nullptr, "");
        EXPECT_EQ(store.Count(key), c.kept);
        nts::NtpAddresses addresses;
        std::vector<nts::Cookie> cookies;
        if (c.kept > 0 && store.Take(key, c.kept, addresses, cookies)) {
            for (const nts::Cookie& cookie : cookies)
                EXPECT_EQ(cookie.bytes.front(), c.of) << "only the last establishment's";
        }
    }
}

// A call of one server by name with cookies in hand looks nothing up: it asks the NTP server the
// cookies came with. Where a NAK calls for a key establishment after all, that one looks its
// server up first (on its worker, within the call's limit).
TEST(AuthenticatedSeries, CookiesInHandNeedNoLookUp) {
    if (!platform::siv::Available()) GTEST_SKIP() << "this build has no AES-SIV";
    const struct {
        const char* name;
        int naks;  // of the second call's requests
        bool resolves;
        std::vector<std::string> lookedUp;
        int establishments;
        sntp::Reason reason;
    } cases[] = {
        {"no NAK: nothing looked up, no key establishment", 0, true, {}, 1, sntp::kReasonOk},
        {"a NAK: the key establishment looks its server up",
         1,
         true,
         {"nts.test:4460"},
         2,
         sntp::kReasonOk},
        {"a NAK, and the name does not resolve: the source says so",
         1,
         false,
         {"nts.test:4460"},
         1,
         sntp::kReasonResolve},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NtsServer server;
        nts::CookieStore store;
        testing_support::InlineWorkers workers;
        sntp::CallSettings settings;
        settings.timeoutMs = 2000;
        settings.intervalMs = 0;
        // The first call knows the server's addresses and establishes keys.
        ASSERT_EQ(sntp::RunCall({TheServerName()}, settings, 1, {server, server, store}, workers)
                      .sources.at(0)
                      .reason,
                  sntp::kReasonOk);
        server.naks = server.requests + c.naks;
        server.resolves = c.resolves;
        sntp::ServerName byName = TheServerName();
        byName.addresses.clear();  // a name the system's resolver has never heard of
        const sntp::CallEnding ending =
            sntp::RunCall({byName}, settings, 1, {server, server, store}, workers);
        ASSERT_EQ(ending.sources.size(), 1u);
        EXPECT_EQ(ending.sources[0].reason, c.reason) << ending.sources[0].detail.text;
        EXPECT_EQ(ending.sources[0].exchange.authenticated, c.reason == sntp::kReasonOk);
        EXPECT_EQ(server.lookedUp, c.lookedUp);
        EXPECT_EQ(server.establishments, c.establishments);
    }
}

// A call of one server by name with nothing in hand leaves the look-up to its key establishment:
// the name is looked up once, on the key establishment's worker (the system's resolver, which has
// never heard of it, is not asked), and a name that does not resolve ends the source with RESOLVE
// and the resolver's words.
TEST(AuthenticatedSeries, AKeyEstablishmentLooksItsNameUp) {
    if (!platform::siv::Available()) GTEST_SKIP() << "this build has no AES-SIV";
    for (const bool resolves : {true, false}) {
        SCOPED_TRACE(resolves ? "the name resolves" : "the name does not resolve");
        NtsServer server;
        server.resolves = resolves;
        nts::CookieStore store;
        testing_support::InlineWorkers workers;
        sntp::CallSettings settings;
        settings.timeoutMs = 2000;
        settings.intervalMs = 0;
        sntp::ServerName byName = TheServerName();
        byName.addresses.clear();
        const sntp::CallEnding ending =
            sntp::RunCall({byName}, settings, 1, {server, server, store}, workers);
        ASSERT_EQ(ending.sources.size(), 1u);
        const sntp::SourceEnding& source = ending.sources[0];
        EXPECT_EQ(source.reason, resolves ? sntp::kReasonOk : sntp::kReasonResolve)
            << source.detail.text;
        EXPECT_EQ(source.exchange.authenticated, resolves);
        EXPECT_EQ(server.lookedUp, std::vector<std::string>{"nts.test:4460"});
        EXPECT_EQ(server.establishments, resolves ? 1 : 0);
        if (!resolves) EXPECT_EQ(source.detail.text, "no such name");
        EXPECT_EQ(ending.ntsAsked, 1);
    }
}

// Cookies are used while their certificates are valid by this machine's clock: those a bootstrap
// took while the clock lay outside the span wait for the next bootstrap, and a call that judges
// by the clock makes a key establishment of its own (which then says what is wrong).
TEST(AuthenticatedSeries, CookiesAreUsedWhileTheirCertificatesHold) {
    if (!platform::siv::Available()) GTEST_SKIP() << "this build has no AES-SIV";
    const std::int64_t now = 1797100000;  // this machine's clock
    struct Case {
        const char* name;
        std::int64_t from, until;
        bool firstBootstrap, secondBootstrap;
        int establishments;  // in both calls
    } cases[] = {
        {"valid now: the second call takes the first one's cookies", now - 100, now + 2000, false,
         false, 1},
        {"a bootstrap's, valid now: taken by a call that judges by the clock", now - 100,
         now + 2000, true, false, 1},
        {"a bootstrap's, not valid now: a call that judges by the clock establishes anew",
         now + 1000, now + 2000, true, false, 2},
        {"a bootstrap's, not valid now: taken by the next bootstrap", now + 1000, now + 2000, true,
         true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NtsServer server;
        server.certificate.known = true;
        server.certificate.validFromS = c.from;
        server.certificate.validUntilS = c.until;
        server.certificate.keyId = "k1";
        server.aheadNs = 1500LL * 1000000000;  // this machine's clock is 25 minutes behind
        const sntp::ServerName name = TheServerName();
        nts::CookieStore store;
        testing_support::InlineWorkers workers;
        for (const bool bootstrap : {c.firstBootstrap, c.secondBootstrap}) {
            sntp::CallSettings settings;
            settings.timeoutMs = 2000;
            settings.intervalMs = 0;
            settings.bootstrap = bootstrap;
            const sntp::CallEnding ending =
                sntp::RunCall({name}, settings, 1, {server, server, store}, workers);
            ASSERT_EQ(ending.sources.size(), 1u);
            EXPECT_TRUE(ending.sources[0].exchange.authenticated);
            EXPECT_EQ(ending.sources[0].credentials.validUntilS, c.until);
            EXPECT_EQ(ending.sources[0].credentials.name, "nts.test");
            if (bootstrap) {
                EXPECT_EQ(ending.reason, sntp::kReasonNoMajority) << "one server is one voice";
                EXPECT_FALSE(ending.bootstrapped);
            }
        }
        EXPECT_EQ(server.establishments, c.establishments);
    }
}

}  // namespace
