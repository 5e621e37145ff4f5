// The key establishment's TLS session from OpenSSL's libssl, over the system's non-blocking TCP
// socket (platform/stream.h), every wait bounded by the session's limit. The socket is
// reached through a BIO of our own. The trusted authorities are read by the library itself
// (platform/files.h) and kept: a named file or folder while its fingerprint stays the
// same, the system's as OpenSSL finds them (files), or Windows' store read once in the process.
#include "platform/tls.h"
#include "platform/background.h"
#include "platform/files.h"
#include "platform/openssl/use.h"
#include "platform/stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform::tls {

namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr int kTimedOut = ETIMEDOUT;

struct ContextFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Milliseconds left until the deadline, at least 0.
int LeftMs(std::int64_t deadline) {
    const std::int64_t left = deadline - net::MonotonicNs();
    if (left <= 0) return 0;
    return static_cast<int>((left + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond);
}

// Waits until the socket can be read or written; false when the limit passed first. The wait
// calls no OpenSSL: it does not hold up the end of the process. Throws Stopped where the query
// was closed.
bool WaitFor(net::StreamSocket& socket, bool forWriting, std::int64_t deadline) {
    for (;;) {
        const int left = LeftMs(deadline);
        if (left == 0) return false;
        const openssl::Waiting waiting;
        if (socket.Wait(forWriting, left)) return true;
    }
}

// The TLS library's words for its last failure, or `otherwise`.
void LibraryWords(net::SystemError& error, const char* otherwise) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    error.code = 0;
    error.text = reason != nullptr ? reason : otherwise;
    ERR_clear_error();
}

// A connected TCP socket to the first address that accepts, or null with the reason none did.
// The addresses are tried as the datagrams of a query are: the first at once, each next one
// `staggerNs` later while none has connected (or at once when every earlier one has failed), all
// within the one limit; a name whose first address drops packets is answered by its second.
std::unique_ptr<net::StreamSocket> Connect(const std::vector<net::SocketAddress>& addresses,
                                           std::int64_t staggerNs, std::int64_t deadline,
                                           SessionResult& result) {
    result.failure = Failure::kConnect;
    // A connection begun to one address.
    struct Attempt {
        std::unique_ptr<net::StreamSocket> socket;
        const net::SocketAddress* address;
    };
    std::vector<Attempt> pending;
    std::size_t next = 0;
    std::int64_t nextAt = net::MonotonicNs();
    for (;;) {
        while (next < addresses.size() && (pending.empty() || net::MonotonicNs() >= nextAt)) {
            const net::SocketAddress& address = addresses[next++];
            auto socket = std::make_unique<net::StreamSocket>();
            const auto begun = socket->BeginConnect(address, result.error);
            if (begun == net::StreamSocket::Begun::kConnected) {
                result.failure = Failure::kNone;
                result.peer = address;
                return socket;
            }
            if (begun == net::StreamSocket::Begun::kFailed) continue;
            pending.push_back({std::move(socket), &address});
            nextAt = net::MonotonicNs() + staggerNs;
        }
        if (pending.empty()) return nullptr;  // every address failed; the last one's words stay
        if (LeftMs(deadline) == 0) {
            result.failure = Failure::kTimeout;
            result.error.code = kTimedOut;
            result.error.text = "the connection was not accepted within the limit";
            return nullptr;
        }
        std::vector<net::StreamSocket*> waiting;
        for (const Attempt& attempt : pending) waiting.push_back(attempt.socket.get());
        std::unique_ptr<bool[]> ended(new bool[waiting.size()]());
        const int n = net::StreamSocket::WaitConnecting(
            waiting.data(), waiting.size(),
            LeftMs(next < addresses.size() ? std::min(deadline, nextAt) : deadline), ended.get());
        if (n <= 0) continue;
        for (std::size_t i = pending.size(); i-- > 0;) {
            if (!ended[i]) continue;
            if (pending[i].socket->Connected(result.error)) {
                result.failure = Failure::kNone;
                result.peer = *pending[i].address;
                return std::move(pending[i].socket);
            }
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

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

// The certificate authorities of a trust path, read within the session's limit and the query's
// stop. What was read is kept per path with a fingerprint of the files, and read again only when
// the fingerprint has changed: the key establishments of a process share one reading.
constexpr std::size_t kTrustPathsKept = 8;

using files::FileId;
using TrustRead = files::Read;

struct X509StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

struct KeptTrust {
    bool system;       // the system's store, `path` its file and folder
    std::string path;
    std::vector<FileId> fingerprint;
    std::unique_ptr<X509_STORE, X509StoreFree> store;
};

// Under its lock; never destroyed (a key establishment may run while the process exits).
struct TrustCache {
    std::mutex lock;
    std::vector<KeptTrust> kept;  // most recently used last
};
TrustCache& Trusted() {
    // Locked around fork(), so that the child's copy is whole and its lock free.
    static TrustCache* cache = [] {
        auto* made = new TrustCache;
        AtFork([] { Trusted().lock.lock(); }, [] { Trusted().lock.unlock(); },
               [] { Trusted().lock.unlock(); });
        return made;
    }();
    return *cache;
}

// Whether a reading must end: the limit has passed, or the process is ending (OpenSSL's clean-up
// waits for it). Throws Stopped where the query was closed.
bool PastDeadline(std::int64_t deadline) {
    ThrowIfStopped();
    return net::MonotonicNs() >= deadline || openssl::Closing();
}

// Adds the PEM certificates of `text` to `store`, counting them in `added`; false where the limit
// passed first (each certificate added costs more as the store grows).
bool AddCertificates(X509_STORE* store, const std::string& text, std::int64_t deadline, int& added) {
    BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (memory == nullptr) return true;
    bool inTime = true;
    if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(memory, nullptr, nullptr, nullptr)) {
        for (int i = 0; i < sk_X509_INFO_num(infos) && inTime; ++i) {
            inTime = !PastDeadline(deadline);
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
            if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    BIO_free(memory);
    ERR_clear_error();  // text that holds no certificate, or one already added
    return inTime;
}

// The fingerprint of a trust path, and with `store` set its certificates read into it.
TrustRead ReadTrust(const std::string& path, std::int64_t deadline, std::vector<FileId>& fingerprint,
                    X509_STORE* store, net::SystemError& error) {
    int added = 0;
    const std::function<bool(const std::string&)> add = [&](const std::string& text) {
        return AddCertificates(store, text, deadline, added);
    };
    const TrustRead read = files::ReadTrustPath(
        path, [&] { return PastDeadline(deadline); }, fingerprint,
        store != nullptr ? &add : nullptr, error);
    if (read != TrustRead::kOk || store == nullptr || added > 0) return read;
    error.code = 0;
    error.text = path + (fingerprint.front().folder
                             ? ": no certificate could be read from this folder"
                             : ": no certificate could be read");
    return TrustRead::kFailed;
}

// The fingerprint of the system's trusted authorities, and with `store` set the store made from
// them. Where the system keeps a store of its own (Windows' "ROOT"), it is read once in the
// process and kept (its fingerprint is empty); otherwise they are OpenSSL's default file and
// folder, or those that SSL_CERT_FILE and SSL_CERT_DIR name: the file read whole, the folder's
// certificates looked up by their hashed names when a chain needs them.
TrustRead ReadSystemTrust(const std::string& file, const std::string& folder,
                          std::vector<FileId>& fingerprint, X509_STORE* store,
                          net::SystemError& error) {
    fingerprint.clear();
    if (files::HasSystemStore()) {
        if (store == nullptr) return TrustRead::kOk;
        std::vector<std::vector<std::uint8_t>> certificates;
        if (!files::SystemStoreCertificates(certificates, error)) return TrustRead::kFailed;
        for (const auto& der : certificates) {
            const unsigned char* at = der.data();
            if (X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der.size()))) {
                X509_STORE_add_cert(store, certificate);
                X509_free(certificate);
            }
        }
        ERR_clear_error();  // one that OpenSSL cannot read, or one already added
        return TrustRead::kOk;
    }
    for (const std::string& path : {file, folder}) {
        FileId id;
        if (files::Identify(path, id)) fingerprint.push_back(id);
    }
    if (store == nullptr || X509_STORE_set_default_paths(store) == 1) return TrustRead::kOk;
    LibraryWords(error, "the system's certificate store cannot be read");
    return TrustRead::kFailed;
}

std::string FromEnvironment(const char* variable, const char* otherwise) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : otherwise;
}

// Sets the authorities of `trust` as the context's store: the system's where it is null. Both
// are read once and kept while their fingerprint stays the same.
Failure LoadTrust(SSL_CTX* context, const char* trust, std::int64_t deadline,
                  net::SystemError& error) {
    const bool system = trust == nullptr;
    const std::string file =
        FromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    const std::string folder =
        FromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    const std::string path = system ? file + '\n' + folder : trust;
    const auto read = [&](std::vector<FileId>& fingerprint, X509_STORE* store) {
        return system ? ReadSystemTrust(file, folder, fingerprint, store, error)
                      : ReadTrust(path, deadline, fingerprint, store, error);
    };
    TrustCache& cache = Trusted();
    // One reading at a time: key establishments that start together share it. Waiting for
    // another's reading is no call into OpenSSL.
    std::unique_lock<std::mutex> locked(cache.lock, std::defer_lock);
    {
        const openssl::Waiting waiting;
        locked.lock();
    }
    auto kept = std::find_if(cache.kept.begin(), cache.kept.end(), [&](const KeptTrust& k) {
        return k.system == system && k.path == path;
    });
    std::vector<FileId> now;
    TrustRead result = read(now, nullptr);
    if (result == TrustRead::kOk && (kept == cache.kept.end() || !(kept->fingerprint == now))) {
        // New or changed: read whole.
        std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
        if (!store) {
            LibraryWords(error, "the TLS library could not start");
            return Failure::kHandshake;
        }
        result = read(now, store.get());
        if (result == TrustRead::kOk) {
            if (kept != cache.kept.end()) cache.kept.erase(kept);
            if (cache.kept.size() >= kTrustPathsKept) cache.kept.erase(cache.kept.begin());
            cache.kept.push_back({system, path, now, std::move(store)});
            kept = cache.kept.end() - 1;
        }
    }
    if (result == TrustRead::kTimeout) {
        error.code = kTimedOut;
        error.text = path + ": the trusted certificates could not be read within the limit";
        return Failure::kTimeout;
    }
    if (result == TrustRead::kFailed) return Failure::kCertificate;
    // Most recently used last.
    std::rotate(kept, kept + 1, cache.kept.end());
    SSL_CTX_set1_cert_store(context, cache.kept.back().store.get());
    return Failure::kNone;
}

bool IsAddressText(const std::string& name) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
    ERR_clear_error();
    if (address == nullptr) return false;
    ASN1_OCTET_STRING_free(address);
    return true;
}

// Runs one step of the session (handshake, write, read) to its end, waiting on the socket as the
// library asks. Returns the step's own result (> 0), or <= 0 with `error` set to the library's
// SSL_get_error code.
template <typename Step>
int Drive(SSL* ssl, net::StreamSocket& socket, std::int64_t deadline, Step step, int& error,
          bool& timedOut) {
    timedOut = false;
    for (;;) {
        ERR_clear_error();
        const int done = step();
        if (done > 0) return done;
        error = SSL_get_error(ssl, done);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return done;
        if (!WaitFor(socket, error == SSL_ERROR_WANT_WRITE, deadline)) {
            timedOut = true;
            return 0;
        }
    }
}

void TimedOut(SessionResult& result) {
    result.failure = Failure::kTimeout;
    result.error.code = kTimedOut;
    result.error.text = "the key establishment did not end within the limit";
}

}  // namespace

SessionResult RunSession(const SessionPlan& plan) {
    SessionResult result;
    if (!openssl::Started()) {
        result.failure = Failure::kHandshake;
        LibraryWords(result.error, "the TLS library could not start");
        return result;
    }
    // Held until the session's objects are freed (declared before them, it ends after them).
    const openssl::InUse inUse;
    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        result.failure = Failure::kHandshake;
        LibraryWords(result.error, "the TLS library could not start");
        return result;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    result.failure = LoadTrust(context.get(), plan.trust, plan.deadlineMonotonicNs, result.error);
    if (result.failure != Failure::kNone) return result;
    std::vector<unsigned char> alpn{static_cast<unsigned char>(plan.protocol.size())};
    alpn.insert(alpn.end(), plan.protocol.begin(), plan.protocol.end());
    SSL_CTX_set_alpn_protos(context.get(), alpn.data(), static_cast<unsigned>(alpn.size()));

    std::unique_ptr<net::StreamSocket> socket;
    {
        const openssl::Waiting waiting;  // connecting calls no OpenSSL
        socket = Connect(plan.addresses, plan.staggerNs, plan.deadlineMonotonicNs, result);
    }
    if (!socket) return result;

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) {
        result.failure = Failure::kHandshake;
        LibraryWords(result.error, "the TLS library could not start");
        return result;
    }
    SocketLink link{socket.get(), {}};
    BIO_set_data(bio, &link);
    SSL_set_bio(ssl.get(), bio, bio);
    // The certificate must be for the name asked: a DNS name, or an address among its addresses.
    if (IsAddressText(plan.name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), plan.name.c_str());
    } else {
        SSL_set1_host(ssl.get(), plan.name.c_str());
        SSL_set_tlsext_host_name(ssl.get(), plan.name.c_str());
    }

    int error = 0;
    bool timedOut = false;
    const std::int64_t deadline = plan.deadlineMonotonicNs;
    if (Drive(ssl.get(), *socket, deadline, [&] { return SSL_connect(ssl.get()); }, error,
              timedOut) <= 0) {
        if (timedOut) {
            TimedOut(result);
        } else if (SSL_get_verify_result(ssl.get()) != X509_V_OK) {
            result.failure = Failure::kCertificate;
            result.error.code = static_cast<int>(SSL_get_verify_result(ssl.get()));
            result.error.text = X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
            ERR_clear_error();
        } else {
            result.failure = Failure::kHandshake;
            if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)
                result.error.text = "the server closed the connection during the handshake";
            else
                LibraryWords(result.error, "the TLS handshake failed");
        }
        return result;
    }
    const unsigned char* agreed = nullptr;
    unsigned agreedLength = 0;
    SSL_get0_alpn_selected(ssl.get(), &agreed, &agreedLength);
    if (agreedLength != plan.protocol.size() ||
        std::memcmp(agreed, plan.protocol.data(), agreedLength) != 0) {
        result.failure = Failure::kProtocol;
        result.error.text = "the server did not agree to the protocol " + plan.protocol;
        return result;
    }

    if (Drive(ssl.get(), *socket, deadline,
              [&] {
                  return SSL_write(ssl.get(), plan.request.data(),
                                   static_cast<int>(plan.request.size()));
              },
              error, timedOut) <= 0) {
        if (timedOut) {
            TimedOut(result);
        } else {
            result.failure = Failure::kHandshake;
            LibraryWords(result.error, "the request could not be sent");
        }
        return result;
    }

    unsigned char buffer[4096];
    while (!plan.complete(result.response)) {
        const int got = Drive(ssl.get(), *socket, deadline,
                              [&] { return SSL_read(ssl.get(), buffer, sizeof buffer); }, error,
                              timedOut);
        if (timedOut) {
            TimedOut(result);
            return result;
        }
        if (got <= 0) {
            // The server closed (with or without saying so): what came is all there is. A
            // failure of another kind is the TLS library's to name.
            if (error != SSL_ERROR_ZERO_RETURN && error != SSL_ERROR_SYSCALL) {
                result.failure = Failure::kHandshake;
                LibraryWords(result.error, "the response could not be read");
                return result;
            }
            ERR_clear_error();
            break;
        }
        result.response.insert(result.response.end(), buffer, buffer + got);
        if (result.response.size() > plan.mostBytes) {
            result.failure = Failure::kProtocol;
            result.error.text =
                "the server sent more than " + std::to_string(plan.mostBytes) + " bytes";
            return result;
        }
    }

    for (const auto& exporterContext : plan.exporterContexts) {
        std::vector<std::uint8_t> key(plan.keySize);
        if (SSL_export_keying_material(ssl.get(), key.data(), key.size(),
                                       plan.exporterLabel.data(), plan.exporterLabel.size(),
                                       exporterContext.data(), exporterContext.size(), 1) != 1) {
            result.failure = Failure::kHandshake;
            LibraryWords(result.error, "no keys could be derived from the session");
            return result;
        }
        result.keys.push_back(std::move(key));
    }
    SSL_shutdown(ssl.get());  // once, without waiting for the server's
    ERR_clear_error();
    return result;
}

}  // namespace platform::tls
