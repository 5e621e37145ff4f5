// The key establishment of authenticated time (NTS-KE over TLS 1.3), as a machine that runs on a
// worker: its handshake, its certificate checks, the reading of the trusted authorities and the
// look-up of a name it is given all take time that no exchange may wait for. What it needs of the
// system is a seam of its own, so that tests give every kind of response and failure without TLS
// or a network.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/tls.h"
#include "sntp/extended/nts/records.h"
#include "sntp/extended/nts/store.h"
#include "sntp/extended/query.h"

namespace sntp::nts {

struct KeyServer {
    std::string name;  // as the caller named it: the certificate must be for it
    std::vector<platform::net::SocketAddress> addresses;  // of the key establishment, with port
    std::uint16_t port = 0;  // where `addresses` is empty: it looks `name` up at this port first
    const char* trust = nullptr;  // a PEM file or folder; null: the system's store
    std::string storeKey;         // the store's name for this server, port and trust
    int family = 0;               // of the NTP server's addresses where it is named by name
    // Its certificates judged in full but for the time, their span kept (a bootstrap).
    bool anyTime = false;
};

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

// What the key establishment needs of the system: its clock, the TLS session, the resolver, and
// the wait for the session's connection. The system's own is SystemKeys; tests give their own,
// so that every kind of response and failure comes without TLS or a network.
class KeyExchangeSystem {
public:
    virtual ~KeyExchangeSystem() = default;
    virtual std::int64_t MonotonicNs() = 0;
    // This machine's UTC clock, ns since 1970: the time certificates are judged at.
    virtual std::int64_t UtcNowNs() = 0;
    virtual std::unique_ptr<platform::tls::Session> StartSession(
        const platform::tls::SessionPlan& plan) = 0;
    virtual bool Resolve(const std::string& host, std::uint16_t port, int family,
                         std::vector<platform::net::SocketAddress>& addresses,
                         platform::net::SystemError& error) = 0;
    // Up to `milliseconds` until one of `watches` is ready or `wake` is set.
    virtual void Wait(const std::vector<platform::net::StreamWatch>& watches,
                      platform::net::Wakeup& wake, int milliseconds) = 0;
    // Readies what the sessions need, on the thread of a call that will start them.
    virtual void Prepare() {}
    // A step of a key establishment (its TLS work: the handshake's computations, the certificate
    // checks, the reading of trust) begins and ends. The system's own lets fewer steps run at
    // once than the machine has processors, so that the thread that times the exchanges finds
    // one free whatever the scheduler makes of the threads' priorities (Wine's keeps none).
    virtual void BeginStep() {}
    virtual void EndStep() {}
};

// The system's own: OpenSSL's sessions, which share the trusted authorities they read, the
// system's resolver and clocks, and the processors' turns for the steps.
class SystemKeys : public KeyExchangeSystem {
public:
    SystemKeys();
    ~SystemKeys() override;
    std::int64_t MonotonicNs() override;
    std::int64_t UtcNowNs() override;
    std::unique_ptr<platform::tls::Session> StartSession(
        const platform::tls::SessionPlan& plan) override;
    bool Resolve(const std::string& host, std::uint16_t port, int family,
                 std::vector<platform::net::SocketAddress>& addresses,
                 platform::net::SystemError& error) override;
    void Wait(const std::vector<platform::net::StreamWatch>& watches, platform::net::Wakeup& wake,
              int milliseconds) override;
    void Prepare() override;
    void BeginStep() override;
    void EndStep() override;

    // Around fork(): the locks held before it, so that the child's copies are whole, and freed
    // after it; the child, whose only thread is the forking one, starts with every turn free.
    void BeforeFork();
    void AfterForkInParent();
    void AfterForkInChild();

private:
    class Turns;
    std::unique_ptr<Turns> turns_;
    platform::tls::TrustKept trust_;
};

struct Establishment {
    Reason reason = kReasonOk;
    Fault fault = Fault::kNone;
    Detail detail;           // the system's or the TLS library's words, or what the records broke
    std::string address;     // the key-establishment address that answered, or the first
    NtpAddresses addresses;  // the NTP server's
    std::vector<Cookie> cookies;
    Credentials credentials;  // where the chain verified
};

// One key establishment as a machine: a driver calls Advance first, then whenever one of the
// sockets of Watches is ready or WakeAt has come. Where its server comes without addresses (a
// call that had cookies in hand did not look it up), or the response names the NTP server by a
// name, Advance returns with LookUpDue: the driver runs LookUp (which waits for the resolver) and
// advances it again. RunToEnd is that driver, on the worker that runs it.
class KeyEstablishment {
public:
    KeyEstablishment(const KeyServer& server, int timeoutMs, KeyExchangeSystem& system);
    ~KeyEstablishment();
    KeyEstablishment(const KeyEstablishment&) = delete;
    KeyEstablishment& operator=(const KeyEstablishment&) = delete;

    // Takes it as far as it goes without waiting; true once it has ended (Result).
    bool Advance();
    void Watches(std::vector<platform::net::StreamWatch>& watches) const;
    std::int64_t WakeAt() const;
    bool LookUpDue() const { return stage_ == Stage::kLookUpDue || stage_ == Stage::kFindServer; }
    void LookUp();
    // Closes the session's connection: the establishment is no longer wanted (a look-up that runs
    // may still end).
    void Close();
    Establishment& Result() { return result_; }
    // Ends it as failed, with the words why (where its driver could not go on).
    void Fail(const std::string& why);
    // Drives it to its end from this thread (waiting with `system`), or until `cancelled` is set
    // and `wake` with it; the TLS session is freed here either way.
    void RunToEnd(KeyExchangeSystem& system, platform::net::Wakeup& wake,
                  const std::atomic<bool>& cancelled);

private:
    enum class Stage { kFindServer, kSession, kLookUpDue, kLookedUp, kDone };
    bool Conclude();
    Credentials CredentialsOf(const platform::tls::Certificate& certificate) const;
    void StartSessionAt(const std::vector<platform::net::SocketAddress>& addresses,
                        platform::tls::SessionPlan& plan);
    KeyServer server_;
    std::int64_t clockUtcNs_ = 0;  // when it began
    KeyExchangeSystem& system_;
    std::unique_ptr<platform::tls::Session> session_;
    int timeoutMs_;
    std::unique_ptr<platform::tls::SessionPlan> unplaced_;  // while its server is looked up
    std::shared_ptr<ResponseDecoder> decoder_;  // shared with the session, which feeds it
    Stage stage_ = Stage::kSession;
    std::string ntpHost_;  // the NTP server the response named by a name
    std::uint16_t ntpPort_ = 0;
    std::shared_ptr<const Keys> keys_;
    std::vector<std::vector<std::uint8_t>> cookies_;
    bool resolved_ = false;
    Establishment result_;
};

// The detail of a chain refused for its time alone: OpenSSL's words, the span, and this
// machine's clock, which is wrong more often than a server's certificate.
std::string TimeRefusal(const std::string& words, const Credentials& span, std::int64_t clockUtcNs);

}  // namespace sntp::nts
