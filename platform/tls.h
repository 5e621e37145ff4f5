// One TLS 1.3 session over TCP, as authenticated time's key establishment needs it, as a machine
// that never waits, so that one thread drives many beside its exchanges: connect to the
// first address that accepts within the limit (each next one begun a stagger after the last, as
// the datagrams of a query are), check the server's certificate against the name
// asked for and the certificate authorities trusted, agree on one application protocol (ALPN),
// send a request, read the response until it is whole, the server closes, or it grows too long,
// and derive keys from the session (RFC 5705's exporter). Both builds have it from OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"

namespace platform::tls {

enum class Failure {
    kNone,
    kConnect,      // no address accepted a connection; the system's words say why
    kTimeout,      // the limit passed first
    kCertificate,  // the certificate is not trusted, not valid now, or not for this name
    kHandshake,    // no TLS 1.3, an alert, or the trusted authorities could not be read
    kProtocol,     // the server agreed to no such application protocol, or sent too much
};

// The certificate authorities read for sessions, kept by whoever hands it to them (the process's
// key establishments share one): each trust path read whole once, and again only where its files'
// fingerprint has changed; a few paths kept, the most recently used last.
class TrustKept {
public:
    TrustKept();
    ~TrustKept();
    TrustKept(const TrustKept&) = delete;
    TrustKept& operator=(const TrustKept&) = delete;
    // Around fork(): held before it, so that the child's copy is whole, and freed after it on
    // both sides.
    void BeforeFork();
    void AfterFork();

    // What is kept, as the reading of trust alone knows it.
    struct Kept;
    Kept& Held() { return *kept_; }

private:
    std::unique_ptr<Kept> kept_;
};

struct SessionPlan {
    std::vector<net::SocketAddress> addresses;  // tried in turn, staggered
    std::int64_t staggerNs = 0;                 // from one address's connection to the next one's
    std::string name;             // what the certificate must be for: a DNS name or address
    const char* trust = nullptr;  // a PEM file or a folder of them; null: the system's store
    TrustKept* kept = nullptr;    // where what was read is kept; null: read for this alone
    std::string protocol;         // the one application protocol offered
    std::vector<std::uint8_t> request;
    // Whether what has come is a whole response (read on until it is, or the server closes).
    std::function<bool(const std::vector<std::uint8_t>&)> complete;
    std::size_t mostBytes = 65536;  // a longer response fails as kProtocol
    std::string exporterLabel;
    std::vector<std::vector<std::uint8_t>> exporterContexts;  // one key for each
    std::size_t keySize = 32;
    std::int64_t deadlineMonotonicNs = 0;  // of net::MonotonicNs
    // The time the certificates are judged at: this machine's clock, UTC seconds since 1970.
    std::int64_t clockUtcS = 0;
    // The certificates judged in full but for the time (a bootstrap on a machine whose clock may
    // be wrong): the span in which the chain is valid is kept for the caller to judge by.
    bool anyTime = false;
};

// What a chain that verified (in full, or in all but its time) says of the server: the span in
// which every certificate of it is valid, and the server certificate's public key.
struct Certificate {
    bool known = false;
    std::int64_t validFromS = 0, validUntilS = 0;  // UTC seconds since 1970, both included
    std::string
        keyId;  // SHA-256 of the server certificate's public key (SubjectPublicKeyInfo), hex
};

struct SessionResult {
    Failure failure = Failure::kNone;
    net::SystemError error;              // the system's or the TLS library's own words
    std::vector<std::uint8_t> response;  // what came, whole or not
    std::vector<std::vector<std::uint8_t>> keys;
    net::SocketAddress peer;  // the address that accepted
    Certificate certificate;  // of a chain that verified
    // kCertificate where the chain's only fault is the time: good in every other respect, but not
    // valid at clockUtcS (`certificate` then holds its span).
    bool onlyTime = false;
};

// A driver calls Advance first, then whenever one of the sockets of Watches is ready or WakeAt has
// come; between, it waits for them (net::WaitOrWake) with whatever else it drives.
class Session {
public:
    virtual ~Session() = default;
    // Takes the session as far as it goes without waiting; true once it has ended (Result).
    virtual bool Advance() = 0;
    // While it runs: the sockets it waits on, and how, appended to `watches`.
    virtual void Watches(std::vector<net::StreamWatch>& watches) const = 0;
    // The monotonic time at which it is to be advanced at the latest: a next address, the limit.
    virtual std::int64_t WakeAt() const = 0;
    virtual SessionResult& Result() = 0;
};

std::unique_ptr<Session> StartSession(const SessionPlan& plan);

// Readies the TLS library for this process, on the thread of a call that will need it, where
// that matters: a TLS library shared with the host registers the library's handler for its
// clean-up at its first use, which must come before the process begins to exit (a handler
// registered after that clean-up has run is never run, nor freed). Cheap after the first call;
// where the library's OpenSSL is its own (the DLL), it is readied where it is first used.
void Prepare();

// In the child of fork(), whose only thread is the forking one: the TLS library's use by the
// library's other threads (which did not come along) is forgotten.
void AfterForkInChild();

}  // namespace platform::tls
