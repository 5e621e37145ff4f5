// The trust kept for the TLS sessions: each trust path read whole once, and again only where its
// files' fingerprint has changed; at most a few paths kept, the most recently used last.
#include "platform/openssl/trust.h"
#include "platform/files.h"
#include "platform/openssl/use.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::tls {

// The TLS library's words for its last failure, or `otherwise`.
void LibraryWords(net::SystemError& error, const char* otherwise) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    error.code = 0;
    error.text = reason != nullptr ? reason : otherwise;
    ERR_clear_error();
}

namespace {

constexpr int kTimedOut = ETIMEDOUT;

// The certificate authorities of a trust path, read within the session's limit. What was read is
// kept per path with a fingerprint of the files, and read again only when the fingerprint has
// changed: the key establishments of a process share one reading.
constexpr std::size_t kTrustPathsKept = 8;

using files::FileId;
using TrustRead = files::Read;

struct X509StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

struct KeptTrust {
    bool system;  // the system's store, `path` its file and folder
    std::string path;
    std::vector<FileId> fingerprint;
    std::unique_ptr<X509_STORE, X509StoreFree> store;
};

// Whether a reading must end: the limit has passed, or the process is ending (OpenSSL's clean-up
// waits for it).
bool PastDeadline(std::int64_t deadline) {
    return net::MonotonicNs() >= deadline || openssl::Closing();
}

// Adds the PEM certificates of `text` to `store`, counting them in `added`; false where the limit
// passed first (each certificate added costs more as the store grows).
bool AddCertificates(X509_STORE* store, const std::string& text, std::int64_t deadline,
                     int& added) {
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
TrustRead ReadTrust(const std::string& path, std::int64_t deadline,
                    std::vector<FileId>& fingerprint, X509_STORE* store, net::SystemError& error) {
    int added = 0;
    const std::function<bool(const std::string&)> add = [&](const std::string& text) {
        return AddCertificates(store, text, deadline, added);
    };
    const TrustRead read = files::ReadTrustPath(
        path, [&] { return PastDeadline(deadline); }, fingerprint,
        store != nullptr ? &add : nullptr, error);
    if (read != TrustRead::kOk || store == nullptr || added > 0) return read;
    error.code = 0;
    error.text =
        path + (fingerprint.front().folder ? ": no certificate could be read from this folder"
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

}  // namespace

struct TrustKept::Kept {
    std::mutex lock;
    std::vector<KeptTrust> kept;  // most recently used last; under the lock
};

TrustKept::TrustKept() : kept_(new Kept) {}
TrustKept::~TrustKept() = default;
void TrustKept::BeforeFork() { kept_->lock.lock(); }
void TrustKept::AfterFork() { kept_->lock.unlock(); }

Failure LoadTrust(const char* trust, TrustKept* keptFor, std::int64_t deadline, X509_STORE*& store,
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
    TrustKept::Kept once;
    TrustKept::Kept& cache = keptFor != nullptr ? keptFor->Held() : once;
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
    // A path kept is looked at first (its fingerprint alone), and read whole only where it
    // changed; a path not kept is read whole at once.
    std::vector<FileId> now;
    const bool known = kept != cache.kept.end();
    TrustRead result = known ? read(now, nullptr) : TrustRead::kOk;
    if (result == TrustRead::kOk && (!known || !(kept->fingerprint == now))) {
        std::unique_ptr<X509_STORE, X509StoreFree> made(X509_STORE_new());
        if (!made) {
            LibraryWords(error, "the TLS library could not start");
            return Failure::kHandshake;
        }
        result = read(now, made.get());
        if (result == TrustRead::kOk) {
            if (kept != cache.kept.end()) cache.kept.erase(kept);
            if (cache.kept.size() >= kTrustPathsKept) cache.kept.erase(cache.kept.begin());
            cache.kept.push_back({system, path, now, std::move(made)});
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
    store = cache.kept.back().store.get();
    X509_STORE_up_ref(store);
    return Failure::kNone;
}

}  // namespace platform::tls
