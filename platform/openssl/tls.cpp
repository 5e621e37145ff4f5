// The key establishment's TLS session from OpenSSL's libssl, over the system's non-blocking TCP
// socket (platform/stream.h), as a machine that a driver advances when its socket is ready. The
// socket is reached through a BIO of our own; OpenSSL is called only inside Advance (and the
// session's end), never while the driver waits. The trusted authorities come from the trust
// cache (platform/openssl/trust.h).
#include "platform/tls.h"
#include "platform/address.h"
#include "platform/openssl/trust.h"
#include "platform/openssl/use.h"
#include "platform/process.h"
#include "platform/stagger.h"
#include "platform/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace platform::tls {

namespace {

// OpenSSL started for the sessions, with what its start needs of the process, and libssl's part
// after the door's handlers are in place. The DLL's own OpenSSL reads no configuration file
// (platform/openssl/use.cpp).
bool Ready() {
    openssl::SetProcessLife(StayLoaded, AtUnload);
    if (!openssl::Started()) return false;
    static const bool ssl = [] {
        const openssl::InUse inUse;
#ifdef SNTP_OPENSSL_PRIVATE
        return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
#else
        return OPENSSL_init_ssl(0, nullptr) == 1;
#endif
    }();
    return ssl;
}

constexpr int kTimedOut = ETIMEDOUT;

struct ContextFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// The BIO that reads and writes the socket. A peer that closed reads as the end; a failure of
// the system's is kept for the session's words.
struct SocketLink {
    net::StreamSocket* socket;
    net::SystemError error;
};
int SocketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
    std::size_t sent = 0;
    switch (link->socket->Send(data, static_cast<std::size_t>(size), sent, link->error)) {
        case net::StreamSocket::Io::kDone:
            return static_cast<int>(sent);
        case net::StreamSocket::Io::kWouldBlock:
            BIO_set_retry_write(bio);
            return -1;
        default:
            return -1;
    }
}
int SocketRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
    std::size_t got = 0;
    switch (link->socket->Receive(data, static_cast<std::size_t>(size), got, link->error)) {
        case net::StreamSocket::Io::kDone:
            return static_cast<int>(got);
        case net::StreamSocket::Io::kWouldBlock:
            BIO_set_retry_read(bio);
            return -1;
        case net::StreamSocket::Io::kClosed:
            return 0;
        default:
            return -1;
    }
}
long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
int SocketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketMethod() {
    // (Called under the session's InUse.)
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sntp socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, SocketWrite);
            BIO_meth_set_read(m, SocketRead);
            BIO_meth_set_ctrl(m, SocketControl);
            BIO_meth_set_create(m, SocketCreate);
        }
        return m;
    }();
    return method;
}

void TimedOut(SessionResult& result, const char* words) {
    result.failure = Failure::kTimeout;
    result.error.code = kTimedOut;
    result.error.text = words;
}

// The UTC seconds since 1970 of a certificate's time, OpenSSL's own reading of it.
bool SecondsOf(const ASN1_TIME* time, std::int64_t& seconds) {
    static const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(
        ASN1_TIME_set(nullptr, 0), ASN1_TIME_free);
    int days = 0, rest = 0;
    if (!epoch || time == nullptr || ASN1_TIME_diff(&days, &rest, epoch.get(), time) != 1)
        return false;
    seconds = static_cast<std::int64_t>(days) * 86400 + rest;
    return true;
}

// The span in which every certificate of a verified chain is valid, and the server
// certificate's public key.
Certificate FactsOf(STACK_OF(X509) * chain) {
    Certificate facts;
    if (chain == nullptr || sk_X509_num(chain) < 1) return facts;
    facts.validFromS = INT64_MIN;
    facts.validUntilS = INT64_MAX;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* certificate = sk_X509_value(chain, i);
        std::int64_t from = 0, until = 0;
        if (!SecondsOf(X509_get0_notBefore(certificate), from) ||
            !SecondsOf(X509_get0_notAfter(certificate), until))
            return Certificate{};
        facts.validFromS = std::max(facts.validFromS, from);
        facts.validUntilS = std::min(facts.validUntilS, until);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_pubkey_digest(sk_X509_value(chain, 0), EVP_sha256(), digest, &length) != 1)
        return Certificate{};
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        facts.keyId += kHex[digest[i] >> 4];
        facts.keyId += kHex[digest[i] & 15];
    }
    facts.known = true;
    return facts;
}

struct StoreContextFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Verifies the server's chain as OpenSSL does, at the plan's time, or (anyTime) in full but for
// the time; keeps what a chain that verified says. Where the time is a chain's fault, it is
// verified once more without it, to tell whether the time is its only fault.
int VerifyChain(X509_STORE_CTX* context, void* argument) {
    auto* session = static_cast<std::pair<const SessionPlan*, SessionResult*>*>(argument);
    const SessionPlan& plan = *session->first;
    SessionResult& result = *session->second;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    if (plan.anyTime) {
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
    } else {
        X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(plan.clockUtcS));
    }
    const int verified = X509_verify_cert(context);
    if (verified == 1) {
        result.certificate = FactsOf(X509_STORE_CTX_get0_chain(context));
        return verified;
    }
    const int error = X509_STORE_CTX_get_error(context);
    if (error != X509_V_ERR_CERT_NOT_YET_VALID && error != X509_V_ERR_CERT_HAS_EXPIRED)
        return verified;
    std::unique_ptr<X509_STORE_CTX, StoreContextFree> again(X509_STORE_CTX_new());
    if (again && X509_STORE_CTX_init(again.get(), X509_STORE_CTX_get0_store(context),
                                     X509_STORE_CTX_get0_cert(context),
                                     X509_STORE_CTX_get0_untrusted(context)) == 1) {
        X509_VERIFY_PARAM* without = X509_STORE_CTX_get0_param(again.get());
        X509_VERIFY_PARAM_set1(without, param);  // the name, the purpose, the depth
        // (A time set wins over no time.)
        X509_VERIFY_PARAM_clear_flags(without, X509_V_FLAG_USE_CHECK_TIME);
        X509_VERIFY_PARAM_set_flags(without, X509_V_FLAG_NO_CHECK_TIME);
        if (X509_verify_cert(again.get()) == 1) {
            result.certificate = FactsOf(X509_STORE_CTX_get0_chain(again.get()));
            result.onlyTime = result.certificate.known;
        }
    }
    ERR_clear_error();
    X509_STORE_CTX_set_error(context, error);
    return verified;
}

const char* const kNotAccepted = "the connection was not accepted within the limit";
const char* const kNotEnded = "the key establishment did not end within the limit";

class OpenSslSession : public Session {
public:
    explicit OpenSslSession(const SessionPlan& plan) : plan_(plan) {}
    ~OpenSslSession() override {
        if (!ssl_ && !context_ && !trust_) return;
        const openssl::InUse inUse;
        ssl_.reset();
        context_.reset();
        trust_.reset();
    }

    bool Advance() override {
        if (stage_ == Stage::kDone) return true;
        if (stage_ == Stage::kStart && !Ready()) {
            // Not OpenSSL's words: asking for them is a call into it, which may be ending.
            result_.error.text = "the TLS library could not start";
            return Fail(Failure::kHandshake);
        }
        // Held while OpenSSL is called; a connection's progress calls none of it.
        const openssl::InUse inUse;
        for (;;) {
            switch (stage_) {
                case Stage::kStart:
                    if (!Begin()) return true;
                    break;
                case Stage::kConnecting:
                    if (!Connecting()) return stage_ == Stage::kDone;
                    break;
                case Stage::kHandshake:
                    if (!Handshake()) return stage_ == Stage::kDone;
                    break;
                case Stage::kWriting:
                    if (!Write()) return stage_ == Stage::kDone;
                    break;
                case Stage::kReading:
                    if (!Read()) return stage_ == Stage::kDone;
                    break;
                case Stage::kDone:
                    return true;
            }
        }
    }

    void Watches(std::vector<net::StreamWatch>& watches) const override {
        if (stage_ == Stage::kConnecting) {
            for (const Attempt& attempt : pending_) watches.push_back({attempt.socket.get(), true});
        } else if (stage_ != Stage::kDone && socket_) {
            watches.push_back({socket_.get(), wantWrite_});
        }
    }

    std::int64_t WakeAt() const override {
        if (stage_ == Stage::kConnecting && order_.Left())
            return std::min(order_.NextAtNs(), plan_.deadlineMonotonicNs);
        return plan_.deadlineMonotonicNs;
    }

    SessionResult& Result() override { return result_; }

private:
    enum class Stage { kStart, kConnecting, kHandshake, kWriting, kReading, kDone };
    // A connection begun to one address.
    struct Attempt {
        std::unique_ptr<net::StreamSocket> socket;
        const net::SocketAddress* address;
    };

    // Ends the session with `failure`; false, for the stage that failed to return.
    bool Fail(Failure failure) {
        result_.failure = failure;
        stage_ = Stage::kDone;
        return false;
    }

    // After a step that must wait for the socket: it waits, unless the limit has passed (then
    // the session has ended).
    void Await(int sslError) {
        wantWrite_ = sslError == SSL_ERROR_WANT_WRITE;
        if (net::MonotonicNs() < plan_.deadlineMonotonicNs) return;
        TimedOut(result_, kNotEnded);
        stage_ = Stage::kDone;
    }

    // The trust first, before any connection (its reading has no bound but the limit, and a
    // server may close a connection that waits that long); then the first address is connected
    // to at once, and the context, whose making takes a fixed time (1 ms for the process's first,
    // measured), is made while the connection is being accepted.
    bool Begin() {
        X509_STORE* store = nullptr;
        const Failure trust =
            LoadTrust(plan_.trust, plan_.kept, plan_.deadlineMonotonicNs, store, result_.error);
        if (trust != Failure::kNone) return Fail(trust);
        trust_.reset(store);
        result_.failure = Failure::kConnect;
        order_ = Staggered(plan_.addresses.size(), plan_.staggerNs, net::MonotonicNs());
        stage_ = Stage::kConnecting;
        return true;
    }

    // The context: TLS 1.3 at least, the server's certificate checked against the trust, the one
    // application protocol offered. Made once, before any connection is looked at.
    bool MakeContext() {
        if (context_) return true;
        context_.reset(SSL_CTX_new(TLS_client_method()));
        if (!context_) {
            pending_.clear();
            LibraryWords(result_.error, "the TLS library could not start");
            return Fail(Failure::kHandshake);
        }
        SSL_CTX_set_min_proto_version(context_.get(), TLS1_3_VERSION);
        // What has come is taken in one read, not a record's header and body in two each: a key
        // establishment reads its socket 2 times instead of 15 (strace), each a round trip to
        // Wine's server under Wine. (Every step goes on until it wants more than has come, so
        // nothing read ahead waits behind a wait on the socket.)
        SSL_CTX_set_read_ahead(context_.get(), 1);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        verifying_ = {&plan_, &result_};
        SSL_CTX_set_cert_verify_callback(context_.get(), VerifyChain, &verifying_);
        SSL_CTX_set1_cert_store(context_.get(), trust_.get());
        std::vector<unsigned char> alpn{static_cast<unsigned char>(plan_.protocol.size())};
        alpn.insert(alpn.end(), plan_.protocol.begin(), plan_.protocol.end());
        SSL_CTX_set_alpn_protos(context_.get(), alpn.data(), static_cast<unsigned>(alpn.size()));
        return true;
    }

    // The addresses are tried as the datagrams of a query are: the first at once, each next one
    // a stagger later while none has connected (or at once when every earlier one has failed),
    // all within the one limit; a name whose first address drops packets is answered by its
    // second. True once one has connected (or all failed, or the limit passed: then it ended).
    bool Connecting() {
        for (;;) {
            while (order_.Due(net::MonotonicNs(), !pending_.empty())) {
                const net::SocketAddress& address = plan_.addresses[order_.Take()];
                auto socket = std::make_unique<net::StreamSocket>();
                const auto begun = socket->BeginConnect(address, result_.error);
                if (begun == net::StreamSocket::Begun::kConnected)
                    return MakeContext() && Connected(std::move(socket), address);
                if (begun == net::StreamSocket::Begun::kFailed) continue;
                pending_.push_back({std::move(socket), &address});
                order_.Begun(net::MonotonicNs());
            }
            if (!MakeContext()) return false;
            // Every address failed: the last one's words stay.
            if (pending_.empty()) return Fail(Failure::kConnect);
            // Which pending connections have ended, one way or the other, looked at without
            // waiting.
            std::vector<net::StreamWatch> watches;
            Watches(watches);
            std::unique_ptr<bool[]> ended(new bool[watches.size()]());
            std::int64_t seen = 0;
            net::SystemError ignored;
            net::WaitOrWake(nullptr, 0, watches.data(), watches.size(), nullptr, 0, seen, nullptr,
                            ended.get(), ignored);
            bool failedOne = false;
            for (std::size_t i = pending_.size(); i-- > 0;) {
                if (!ended[i]) continue;
                if (pending_[i].socket->Connected(result_.error))
                    return Connected(std::move(pending_[i].socket), *pending_[i].address);
                pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
                failedOne = true;
            }
            if (failedOne) continue;  // the next address, at once where none is pending
            if (net::MonotonicNs() >= plan_.deadlineMonotonicNs) {
                TimedOut(result_, kNotAccepted);
                pending_.clear();
                stage_ = Stage::kDone;
            }
            return false;
        }
    }

    // The session on the connection made: the certificate must be for the name asked, a DNS name
    // or an address among its addresses.
    bool Connected(std::unique_ptr<net::StreamSocket> socket, const net::SocketAddress& address) {
        pending_.clear();
        socket_ = std::move(socket);
        result_.failure = Failure::kNone;
        result_.error = {};
        result_.peer = address;
        ssl_.reset(SSL_new(context_.get()));
        BIO* bio = ssl_ ? BIO_new(SocketMethod()) : nullptr;
        if (bio == nullptr) {
            LibraryWords(result_.error, "the TLS library could not start");
            return Fail(Failure::kHandshake);
        }
        link_.socket = socket_.get();
        BIO_set_data(bio, &link_);
        SSL_set_bio(ssl_.get(), bio, bio);
        if (IsAddressText(plan_.name)) {  // an address: the certificate's addresses
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), plan_.name.c_str());
        } else {
            SSL_set1_host(ssl_.get(), plan_.name.c_str());
            SSL_set_tlsext_host_name(ssl_.get(), plan_.name.c_str());
        }
        stage_ = Stage::kHandshake;
        return true;
    }

    bool Handshake() {
        ERR_clear_error();
        const int done = SSL_connect(ssl_.get());
        if (done <= 0) {
            const int error = SSL_get_error(ssl_.get(), done);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                Await(error);
                return false;
            }
            const long verified = SSL_get_verify_result(ssl_.get());
            if (verified != X509_V_OK) {
                result_.error.code = static_cast<int>(verified);
                result_.error.text = X509_verify_cert_error_string(verified);
                ERR_clear_error();
                return Fail(Failure::kCertificate);
            }
            if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)
                result_.error.text = "the server closed the connection during the handshake";
            else
                LibraryWords(result_.error, "the TLS handshake failed");
            return Fail(Failure::kHandshake);
        }
        const unsigned char* agreed = nullptr;
        unsigned agreedLength = 0;
        SSL_get0_alpn_selected(ssl_.get(), &agreed, &agreedLength);
        if (agreedLength != plan_.protocol.size() ||
            std::memcmp(agreed, plan_.protocol.data(), agreedLength) != 0) {
            result_.error.text = "the server did not agree to the protocol " + plan_.protocol;
            return Fail(Failure::kProtocol);
        }
        stage_ = Stage::kWriting;
        return true;
    }

    bool Write() {
        ERR_clear_error();
        const int done =
            SSL_write(ssl_.get(), plan_.request.data(), static_cast<int>(plan_.request.size()));
        if (done <= 0) {
            const int error = SSL_get_error(ssl_.get(), done);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                Await(error);
                return false;
            }
            LibraryWords(result_.error, "the request could not be sent");
            return Fail(Failure::kHandshake);
        }
        stage_ = Stage::kReading;
        return true;
    }

    // Reads until the response is whole or the server closes (with or without saying so: what
    // came is all there is), then derives the keys.
    bool Read() {
        unsigned char buffer[4096];
        while (!plan_.complete(result_.response)) {
            ERR_clear_error();
            const int got = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                const int error = SSL_get_error(ssl_.get(), got);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    Await(error);
                    return false;
                }
                // A failure of another kind than a close is the TLS library's to name.
                if (error != SSL_ERROR_ZERO_RETURN && error != SSL_ERROR_SYSCALL) {
                    LibraryWords(result_.error, "the response could not be read");
                    return Fail(Failure::kHandshake);
                }
                ERR_clear_error();
                break;
            }
            result_.response.insert(result_.response.end(), buffer, buffer + got);
            if (result_.response.size() > plan_.mostBytes) {
                result_.error.text =
                    "the server sent more than " + std::to_string(plan_.mostBytes) + " bytes";
                return Fail(Failure::kProtocol);
            }
        }
        for (const auto& exporterContext : plan_.exporterContexts) {
            std::vector<std::uint8_t> key(plan_.keySize);
            if (SSL_export_keying_material(ssl_.get(), key.data(), key.size(),
                                           plan_.exporterLabel.data(), plan_.exporterLabel.size(),
                                           exporterContext.data(), exporterContext.size(),
                                           1) != 1) {
                LibraryWords(result_.error, "no keys could be derived from the session");
                return Fail(Failure::kHandshake);
            }
            result_.keys.push_back(std::move(key));
        }
        SSL_shutdown(ssl_.get());  // once, without waiting for the server's
        ERR_clear_error();
        stage_ = Stage::kDone;
        return false;
    }

    SessionPlan plan_;
    SessionResult result_;
    Stage stage_ = Stage::kStart;
    std::vector<Attempt> pending_;
    Staggered order_;  // which address is tried next, and when
    std::unique_ptr<net::StreamSocket> socket_;
    SocketLink link_{nullptr, {}};
    std::pair<const SessionPlan*, SessionResult*> verifying_{nullptr, nullptr};
    bool wantWrite_ = false;
    // Freed inside the door (the destructor), the connection before the context, the context
    // before the trust.
    std::unique_ptr<X509_STORE, StoreFree> trust_;
    std::unique_ptr<SSL_CTX, ContextFree> context_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

std::unique_ptr<Session> StartSession(const SessionPlan& plan) {
    return std::make_unique<OpenSslSession>(plan);
}

void Prepare() {
#ifndef SNTP_OPENSSL_PRIVATE
    Ready();
#endif
}

void AfterForkInChild() { openssl::AfterForkInChild(); }

}  // namespace platform::tls
