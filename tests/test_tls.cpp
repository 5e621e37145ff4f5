// The key establishment's TLS session against a TLS 1.3 server of the test's own on loopback, with
// certificate authorities and certificates the test makes (ECDSA, RSA and Ed25519), judged at a
// clock the plan sets: a right clock, one years behind, one years ahead, and a bootstrap's judgement
// in full but for the time. Whatever else is wrong with a chain is refused all the same.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/tls.h"
#include "tests/support/tcp_listener.h"

namespace {

namespace tls = platform::tls;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNow = 1797120000;  // 2026-12-13 00:00:00 UTC: the right clock here
constexpr std::int64_t kYear = 365 * kDay;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertificateFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

Key MakeKey(const std::string& kind) {
    if (kind == "RSA") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (kind == "Ed25519") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate of `key` valid from `from` to `until`, for `name` (a DNS name; empty: a CA),
// signed by `issuer` (null: by itself).
Certificate MakeCertificate(EVP_PKEY* key, const std::string& name, std::int64_t from,
                            std::int64_t until, X509* issuer, EVP_PKEY* issuerKey) {
    static long serial = 1;
    Certificate c(X509_new());
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial);
    ASN1_TIME_set(X509_getm_notBefore(c.get()), static_cast<time_t>(from));
    ASN1_TIME_set(X509_getm_notAfter(c.get()), static_cast<time_t>(until));
    X509_set_pubkey(c.get(), key);
    const std::string cn = name.empty() ? "test authority " + std::to_string(serial) : name;
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    if (name.empty()) {
        AddExtension(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(c.get(), signer, NID_subject_alt_name, ("DNS:" + name).c_str());
        AddExtension(c.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    EVP_PKEY* signingKey = issuerKey != nullptr ? issuerKey : key;
    const bool digestless = EVP_PKEY_get_id(signingKey) == EVP_PKEY_ED25519;
    X509_sign(c.get(), signingKey, digestless ? nullptr : EVP_sha256());
    return c;
}

// One TLS 1.3 server on 127.0.0.1 that takes one connection, agrees to "ntske/1", reads the
// request and answers "ok".
class Server {
public:
    Server(X509* certificate, EVP_PKEY* key) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        SSL_CTX_use_certificate(context_, certificate);
        SSL_CTX_use_PrivateKey(context_, key);
        SSL_CTX_set_alpn_select_cb(
            context_,
            [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char*,
               unsigned int, void*) {
                static const unsigned char kProtocol[] = "ntske/1";
                *out = kProtocol;
                *outLength = 7;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        listening_ = testing_support::ListenOnLoopback(port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Server() {
        shutdown(listening_, 2);  // wakes an accept that waits (SHUT_RDWR, SD_BOTH)
        BIO_closesocket(listening_);
        thread_.join();
        SSL_CTX_free(context_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Serve() {
        const int connection = BIO_accept_ex(listening_, nullptr, 0);
        if (connection < 0) return;
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            char request[64];
            if (SSL_read(ssl, request, sizeof request) > 0) SSL_write(ssl, "ok", 2);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        BIO_closesocket(connection);
    }
    SSL_CTX* context_ = nullptr;
    int listening_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A PEM file of the test's own, removed with it.
class PemFile {
public:
    explicit PemFile(X509* certificate) {
        static int made = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 ("sntp-tls-test-" + std::to_string(++made) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                  ".pem"))
                    .string();
        BIO* out = BIO_new_file(path_.c_str(), "w");
        PEM_write_bio_X509(out, certificate);
        BIO_free(out);
    }
    ~PemFile() { std::remove(path_.c_str()); }
    const char* Path() const { return path_.c_str(); }

private:
    std::string path_;
};

// A session to the server, driven to its end.
tls::SessionResult Connect(std::uint16_t port, const char* trust, const std::string& name,
                           std::int64_t clock, bool anyTime) {
    tls::SessionPlan plan;
    platform::net::SocketAddress address;
    address.family = 4;
    address.address[0] = 127;
    address.address[3] = 1;
    address.port = port;
    plan.addresses = {address};
    plan.name = name;
    plan.trust = trust;
    plan.protocol = "ntske/1";
    plan.request = {1, 2, 3};
    plan.complete = [](const std::vector<std::uint8_t>& got) { return got.size() >= 2; };
    plan.exporterLabel = "EXPORTER-network-time-security";
    plan.exporterContexts = {{0, 0, 0, 15, 0}};
    plan.deadlineMonotonicNs = platform::net::MonotonicNs() + 10000000000LL;
    plan.clockUtcS = clock;
    plan.anyTime = anyTime;
    std::unique_ptr<tls::Session> session = tls::StartSession(plan);
    while (!session->Advance()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return session->Result();
}

struct Chain {
    Key authorityKey, key;
    Certificate authority, server;
};

// An authority valid for years, and a server certificate of 30 days (2026-12-12 to 2027-01-11)
// that it signed, each of keys of `kind`.
Chain MakeChain(const std::string& kind, const std::string& name = "nts.test") {
    Chain c;
    c.authorityKey = MakeKey(kind);
    c.key = MakeKey(kind);
    c.authority = MakeCertificate(c.authorityKey.get(), "", kNow - 2 * kYear, kNow + 8 * kYear,
                                  nullptr, nullptr);
    c.server = MakeCertificate(c.key.get(), name, kNow - kDay, kNow + 29 * kDay,
                               c.authority.get(), c.authorityKey.get());
    return c;
}

class TlsSession : public ::testing::TestWithParam<const char*> {};

// Of each kind of key: the right clock and a bootstrap verify and keep the span and the key; a
// clock years off is refused, with the time as its only fault.
TEST_P(TlsSession, TheClockAndTheSpan) {
    const Chain chain = MakeChain(GetParam());
    const PemFile trust(chain.authority.get());
    struct Case {
        const char* name;
        std::int64_t clock;
        bool anyTime;
        tls::Failure failure;
        const char* words;
    } cases[] = {
        {"the right clock", kNow, false, tls::Failure::kNone, ""},
        {"a clock 3 years behind", kNow - 3 * kYear, false, tls::Failure::kCertificate,
         "certificate is not yet valid"},
        {"a clock 5 years ahead", kNow + 5 * kYear, false, tls::Failure::kCertificate,
         "certificate has expired"},
        {"a bootstrap, 3 years behind", kNow - 3 * kYear, true, tls::Failure::kNone, ""},
        {"a bootstrap, 5 years ahead", kNow + 5 * kYear, true, tls::Failure::kNone, ""},
    };
    std::string keyId;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Server server(chain.server.get(), chain.key.get());
        const tls::SessionResult r = Connect(server.Port(), trust.Path(), "nts.test", c.clock,
                                             c.anyTime);
        ASSERT_EQ(r.failure, c.failure) << r.error.text;
        EXPECT_EQ(r.error.text, c.words);
        EXPECT_EQ(r.onlyTime, c.failure != tls::Failure::kNone) << "the time is its only fault";
        ASSERT_TRUE(r.certificate.known);
        EXPECT_EQ(r.certificate.validFromS, kNow - kDay);
        EXPECT_EQ(r.certificate.validUntilS, kNow + 29 * kDay);
        EXPECT_EQ(r.certificate.keyId.size(), 64u) << "SHA-256 in hex";
        if (keyId.empty()) keyId = r.certificate.keyId;
        EXPECT_EQ(r.certificate.keyId, keyId) << "the one key of the server";
        if (c.failure == tls::Failure::kNone) {
            EXPECT_EQ(std::string(r.response.begin(), r.response.end()), "ok");
            EXPECT_EQ(r.keys.size(), 1u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, TlsSession, ::testing::Values("ECDSA", "RSA", "Ed25519"));

// A bootstrap skips the time and nothing else: an authority not trusted, a certificate for
// another name, a signature that does not verify are refused, and where the time is wrong too
// it is not called the only fault. The span is the chain's: an authority that ends first ends it.
TEST(TlsSessionChain, OnlyTheTimeIsSkipped) {
    const Chain chain = MakeChain("ECDSA");
    const Chain stranger = MakeChain("ECDSA");
    const PemFile trust(chain.authority.get());
    // The server's key with a certificate whose signature is another key's.
    Certificate forged = MakeCertificate(chain.key.get(), "nts.test", kNow - kDay,
                                         kNow + 29 * kDay, chain.authority.get(),
                                         stranger.authorityKey.get());
    struct Case {
        const char* name;
        X509* certificate;
        EVP_PKEY* key;
        const char* asked;
        std::int64_t clock;
        bool anyTime;
    } cases[] = {
        {"an authority not trusted", stranger.server.get(), stranger.key.get(), "nts.test",
         kNow - 3 * kYear, true},
        {"another name", chain.server.get(), chain.key.get(), "other.test", kNow - 3 * kYear, true},
        {"a signature of another key", forged.get(), chain.key.get(), "nts.test", kNow, true},
        {"another name and a clock years behind", chain.server.get(), chain.key.get(),
         "other.test", kNow - 3 * kYear, false},
        {"an authority not trusted and a clock years ahead", stranger.server.get(),
         stranger.key.get(), "nts.test", kNow + 5 * kYear, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Server server(c.certificate, c.key);
        const tls::SessionResult r = Connect(server.Port(), trust.Path(), c.asked, c.clock,
                                             c.anyTime);
        EXPECT_EQ(r.failure, tls::Failure::kCertificate) << r.error.text;
        EXPECT_FALSE(r.onlyTime);
        EXPECT_FALSE(r.error.text.empty());
    }

    // An authority that expires before the server's certificate does.
    Key shortKey = MakeKey("ECDSA");
    Certificate shortAuthority =
        MakeCertificate(shortKey.get(), "", kNow - kYear, kNow + 10 * kDay, nullptr, nullptr);
    Certificate server30 = MakeCertificate(chain.key.get(), "nts.test", kNow - kDay,
                                           kNow + 29 * kDay, shortAuthority.get(), shortKey.get());
    const PemFile shortTrust(shortAuthority.get());
    const Server server(server30.get(), chain.key.get());
    const tls::SessionResult r = Connect(server.Port(), shortTrust.Path(), "nts.test",
                                         kNow + 20 * kDay, false);
    EXPECT_EQ(r.failure, tls::Failure::kCertificate);
    EXPECT_EQ(r.error.text, "certificate has expired");
    EXPECT_TRUE(r.onlyTime);
    EXPECT_EQ(r.certificate.validFromS, kNow - kDay);
    EXPECT_EQ(r.certificate.validUntilS, kNow + 10 * kDay) << "where the authority ends";
}

}  // namespace
