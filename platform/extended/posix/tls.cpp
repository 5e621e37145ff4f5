// The key establishment's TLS session from OpenSSL's libssl, over a non-blocking TCP socket whose
// every wait is a poll() bounded by the session's limit. The socket is reached through a BIO of
// our own that sends with MSG_NOSIGNAL: a server that closes early must not raise SIGPIPE in the
// caller's process.
#include "platform/extended/tls.h"
#include "platform/background.h"
#include "platform/extended/openssl_use.h"
#include "platform/extended/socket_address.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct ContextFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Milliseconds left until the deadline, at least 0.
int LeftMs(std::int64_t deadline) {
    const std::int64_t left = deadline - net::MonotonicNs();
    if (left <= 0) return 0;
    return static_cast<int>((left + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond);
}

// Waits until the socket is ready for `events`; false when the limit passed first.
// Polls `watched` (and a query in the background's stop beside them) for up to `milliseconds`,
// outside the OpenSSL door; poll's count. Throws Stopped where the query was closed.
int PollWatching(std::vector<pollfd>& watched, int milliseconds) {
    const Signal* stop = WatchedStop();
    if (stop != nullptr) watched.push_back({static_cast<int>(stop->Native()), POLLIN, 0});
    int n;
    {
        const openssl::Waiting waiting;
        n = poll(watched.data(), watched.size(), milliseconds);
    }
    if (stop != nullptr) watched.pop_back();
    ThrowIfStopped();
    return n;
}

bool WaitFor(int fd, short events, std::int64_t deadline) {
    for (;;) {
        const int left = LeftMs(deadline);
        if (left == 0) return false;
        std::vector<pollfd> watched{{fd, events, 0}};
        const int n = PollWatching(watched, left);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the next call on the socket says why
    }
}

void SystemWords(net::SystemError& error, int code) {
    char text[256];
    error.code = code;
    error.text = strerror_r(code, text, sizeof text);
}

// The TLS library's words for its last failure, or `otherwise`.
void LibraryWords(net::SystemError& error, const char* otherwise) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    error.code = 0;
    error.text = reason != nullptr ? reason : otherwise;
    ERR_clear_error();
}

// A connection begun to one address: its socket, connecting without waiting.
struct Attempt {
    std::unique_ptr<Descriptor> fd;
    const net::SocketAddress* address;
};

// Begins a connection to `address`: true with the attempt (or `connected` where it was made at
// once), false with the system's words where it failed at once.
bool Begin(const net::SocketAddress& address, Attempt& attempt, bool& connected,
           net::SystemError& error) {
    connected = false;
    attempt.address = &address;
    attempt.fd = std::make_unique<Descriptor>();
    attempt.fd->reset(socket(address.family == 6 ? AF_INET6 : AF_INET,
                             SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (attempt.fd->get() < 0) {
        SystemWords(error, errno);
        return false;
    }
    // The records go out as they are written: without this, the request waits for an
    // acknowledgement that the server delays (some 40 ms).
    const int on = 1;
    setsockopt(attempt.fd->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage to;
    const socklen_t size = net::ToSystem(address, to);
    if (connect(attempt.fd->get(), reinterpret_cast<const sockaddr*>(&to), size) == 0) {
        connected = true;
        return true;
    }
    if (errno == EINPROGRESS) return true;
    SystemWords(error, errno);
    return false;
}

// A connected TCP socket to the first address that accepts, or the reason none did. The addresses
// are tried as the datagrams of a query are: the first at once, each next one `staggerNs` later
// while none has connected (or at once when every earlier one has failed), all within the one
// limit; a name whose first address drops packets is answered by its second.
int Connect(const std::vector<net::SocketAddress>& addresses, std::int64_t staggerNs,
            std::int64_t deadline, SessionResult& result) {
    result.failure = Failure::kConnect;
    std::vector<Attempt> pending;
    std::size_t next = 0;
    std::int64_t nextAt = net::MonotonicNs();
    const auto won = [&](Attempt& attempt) {
        result.failure = Failure::kNone;
        result.peer = *attempt.address;
        return attempt.fd->release();
    };
    for (;;) {
        while (next < addresses.size() && (pending.empty() || net::MonotonicNs() >= nextAt)) {
            Attempt attempt;
            bool connected = false;
            const bool begun = Begin(addresses[next++], attempt, connected, result.error);
            if (connected) return won(attempt);
            if (!begun) continue;
            pending.push_back(std::move(attempt));
            nextAt = net::MonotonicNs() + staggerNs;
        }
        if (pending.empty()) return -1;  // every address failed; the last one's words stay
        if (LeftMs(deadline) == 0) {
            result.failure = Failure::kTimeout;
            result.error.code = ETIMEDOUT;
            result.error.text = "the connection was not accepted within the limit";
            return -1;
        }
        std::vector<pollfd> watched;
        for (const Attempt& attempt : pending) watched.push_back({attempt.fd->get(), POLLOUT, 0});
        const int n = PollWatching(
            watched, LeftMs(next < addresses.size() ? std::min(deadline, nextAt) : deadline));
        if (n <= 0) continue;
        for (std::size_t i = pending.size(); i-- > 0;) {
            if (watched[i].revents == 0) continue;
            int code = 0;
            socklen_t length = sizeof code;
            getsockopt(pending[i].fd->get(), SOL_SOCKET, SO_ERROR, &code, &length);
            if (code == 0) return won(pending[i]);
            SystemWords(result.error, code);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// The BIO that reads and writes the socket.
int SocketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = send(*static_cast<int*>(BIO_get_data(bio)), data,
                              static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}
int SocketRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t got =
        recv(*static_cast<int*>(BIO_get_data(bio)), data, static_cast<std::size_t>(size), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(got);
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

// The certificate authorities of a trust path, read by the library itself so that the reading is
// bounded: only regular files are read (a FIFO or a device named as trust is refused, and one in
// a folder passed over), each opened without waiting, every file and every read within the
// session's limit and the query's stop. What was read is kept per path with a fingerprint of the
// files (device, inode, size, modification and change times of the path and of each file in a
// folder), and read again only when the fingerprint has changed: the key establishments of a
// process share one reading.
constexpr std::size_t kMostTrustBytes = 64u << 20;  // of one file
constexpr std::size_t kTrustPathsKept = 8;

enum class TrustRead { kOk, kFailed, kTimeout };

struct FileId {
    std::string name;
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified, changed;
    bool operator==(const FileId& o) const {
        return name == o.name && device == o.device && inode == o.inode && size == o.size &&
               modified == o.modified && changed == o.changed;
    }
};

FileId IdOf(const std::string& name, const struct stat& info) {
    return {name,
            info.st_dev,
            info.st_ino,
            info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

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

// Opens `name` (relative to `folder`, or as it is where that is AT_FDCWD) for reading without
// waiting (a FIFO's open would wait for a writer); -1 with errno.
int OpenForReading(int folder, const char* name) {
    return openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Reads an opened regular file whole onto `text`, within the limit.
TrustRead ReadWhole(int fd, std::string& text, std::int64_t deadline, net::SystemError& error) {
    char buffer[65536];
    for (;;) {
        if (PastDeadline(deadline)) return TrustRead::kTimeout;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) return TrustRead::kOk;
        if (got < 0) {
            if (errno == EINTR) continue;
            SystemWords(error, errno);
            return TrustRead::kFailed;
        }
        if (text.size() + static_cast<std::size_t>(got) > kMostTrustBytes) {
            error.code = 0;
            error.text = "more than " + std::to_string(kMostTrustBytes >> 20) +
                         " MiB of certificates";
            return TrustRead::kFailed;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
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
    fingerprint.clear();
    Descriptor fd;
    fd.reset(OpenForReading(AT_FDCWD, path.c_str()));
    struct stat info;
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
        SystemWords(error, errno);
        error.text = path + ": " + error.text;
        return TrustRead::kFailed;
    }
    fingerprint.push_back(IdOf("", info));
    if (S_ISREG(info.st_mode)) {
        if (store == nullptr) return TrustRead::kOk;
        std::string text;
        const TrustRead read = ReadWhole(fd.get(), text, deadline, error);
        if (read != TrustRead::kOk) {
            if (read == TrustRead::kFailed) error.text = path + ": " + error.text;
            return read;
        }
        int added = 0;
        if (!AddCertificates(store, text, deadline, added)) return TrustRead::kTimeout;
        if (added > 0) return TrustRead::kOk;
        error.code = 0;
        error.text = path + ": no certificate could be read";
        return TrustRead::kFailed;
    }
    if (!S_ISDIR(info.st_mode)) {
        error.code = 0;
        error.text = path + ": not a regular file or folder";
        return TrustRead::kFailed;
    }
    const int folderFd = dup(fd.get());
    DIR* folder = folderFd >= 0 ? fdopendir(folderFd) : nullptr;
    if (folder == nullptr) {
        SystemWords(error, errno);
        if (folderFd >= 0) close(folderFd);
        error.text = path + ": " + error.text;
        return TrustRead::kFailed;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(folder, closedir);
    int added = 0;
    while (const dirent* entry = readdir(folder)) {
        if (PastDeadline(deadline)) return TrustRead::kTimeout;
        if (entry->d_name[0] == '.') continue;  // ".", "..", and hidden files
        struct stat file;
        // Links are followed, as in the system's own folder of certificates.
        if (fstatat(fd.get(), entry->d_name, &file, 0) != 0 || !S_ISREG(file.st_mode)) continue;
        fingerprint.push_back(IdOf(entry->d_name, file));
        if (store == nullptr) continue;
        Descriptor one;
        one.reset(OpenForReading(fd.get(), entry->d_name));
        if (one.get() < 0 || fstat(one.get(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
        std::string text;
        net::SystemError ignored;
        const TrustRead read = ReadWhole(one.get(), text, deadline, ignored);
        if (read == TrustRead::kTimeout) return read;
        if (read == TrustRead::kOk && !AddCertificates(store, text, deadline, added))
            return TrustRead::kTimeout;
    }
    std::sort(fingerprint.begin() + 1, fingerprint.end(),
              [](const FileId& a, const FileId& b) { return a.name < b.name; });
    if (store == nullptr || added > 0) return TrustRead::kOk;
    error.code = 0;
    error.text = path + ": no certificate could be read from this folder";
    return TrustRead::kFailed;
}

// The fingerprint of the system's store (OpenSSL's default file and folder, or those that
// SSL_CERT_FILE and SSL_CERT_DIR name), and with `store` set the store made from them: the file
// read whole, the folder's certificates looked up by their hashed names when a chain needs them.
TrustRead ReadSystemTrust(const std::string& file, const std::string& folder,
                          std::vector<FileId>& fingerprint, X509_STORE* store,
                          net::SystemError& error) {
    fingerprint.clear();
    for (const std::string& path : {file, folder}) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0) fingerprint.push_back(IdOf(path, info));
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
        error.code = ETIMEDOUT;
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
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Runs one step of the session (handshake, write, read) to its end, waiting on the socket as the
// library asks. Returns the step's own result (> 0), or <= 0 with `error` set to the library's
// SSL_get_error code.
template <typename Step>
int Drive(SSL* ssl, int fd, std::int64_t deadline, Step step, int& error, bool& timedOut) {
    timedOut = false;
    for (;;) {
        ERR_clear_error();
        const int done = step();
        if (done > 0) return done;
        error = SSL_get_error(ssl, done);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events == 0) return done;
        if (!WaitFor(fd, events, deadline)) {
            timedOut = true;
            return 0;
        }
    }
}

void TimedOut(SessionResult& result) {
    result.failure = Failure::kTimeout;
    result.error.code = ETIMEDOUT;
    result.error.text = "the key establishment did not end within the limit";
}

}  // namespace

bool Available() { return true; }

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

    Descriptor fd;
    fd.reset(Connect(plan.addresses, plan.staggerNs, plan.deadlineMonotonicNs, result));
    if (fd.get() < 0) return result;

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) {
        result.failure = Failure::kHandshake;
        LibraryWords(result.error, "the TLS library could not start");
        return result;
    }
    int socket = fd.get();
    BIO_set_data(bio, &socket);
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
    if (Drive(ssl.get(), socket, deadline, [&] { return SSL_connect(ssl.get()); }, error,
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

    if (Drive(ssl.get(), socket, deadline,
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
        const int got = Drive(ssl.get(), socket, deadline,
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
