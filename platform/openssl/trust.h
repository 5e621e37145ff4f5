// The certificate authorities that the TLS sessions trust, read by the library itself
// (platform/files.h) within a session's limit and kept where the session is given a TrustKept: a
// named file or folder while its fingerprint stays the same, the system's as OpenSSL finds them
// (files), or Windows' store.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "platform/net.h"
#include "platform/tls.h"

namespace platform::tls {

// The authorities of `trust` as a store (the system's where it is null), with a reference of its
// own for the caller in `store`; read again only where `kept` (where not null) holds them with
// another fingerprint. kTimeout where the limit (`deadline`, monotonic ns) passed first,
// kCertificate where the path cannot be read or holds no certificate, with the words in `error`.
Failure LoadTrust(const char* trust, TrustKept* kept, std::int64_t deadline, X509_STORE*& store,
                  net::SystemError& error);

// The TLS library's words for its last failure, or `otherwise`.
void LibraryWords(net::SystemError& error, const char* otherwise);

}  // namespace platform::tls
