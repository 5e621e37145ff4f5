// sntpaddroot: adds a certificate authority (a PEM file) to the Windows store of trusted root
// authorities of the current user ("ROOT"), as an administrator would, for the test that trusts
// the system's store; prints whether the store then holds it. Under Wine it is the store of the
// test's own prefix.
// Usage: sntpaddroot CA.pem
#include <windows.h>
#include <wincrypt.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sntpaddroot CA.pem\n");
        return 64;
    }
    FILE* f = std::fopen(argv[1], "rb");
    if (!f) return 2;
    std::string pem; char b[4096]; size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) pem.append(b, n);
    std::fclose(f);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return 3;
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
    BOOL ok = CertAddEncodedCertificateToSystemStoreA("ROOT", der.data(), size);
    if (!ok) {
        std::printf("not added: error %lu\n", GetLastError());
        return 1;
    }
    HCERTSTORE s = CertOpenSystemStoreA(0, "ROOT");
    int count = 0, found = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c; c = CertEnumCertificatesInStore(s, c)) {
        ++count;
        if (c->cbCertEncoded == size && memcmp(c->pbCertEncoded, der.data(), size) == 0) found = 1;
    }
    CertCloseStore(s, 0);
    std::printf("the store holds %d certificates, %s\n", count, found ? "this one among them" : "not this one");
    return found ? 0 : 1;
}
