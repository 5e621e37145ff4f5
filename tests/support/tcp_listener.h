// A TCP socket listening on 127.0.0.1 on a port the system chooses, through OpenSSL's socket
// calls (the same on both builds), for the tests of the key establishment's stream and session.
#pragma once

#include <openssl/bio.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>

namespace testing_support {

// The listening socket (-1 where it could not be made), and its port in `port`.
inline int ListenOnLoopback(std::uint16_t& port) {
    const int listening = BIO_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
    BIO_ADDR* address = BIO_ADDR_new();
    const std::uint32_t loopback = htonl(0x7F000001);
    BIO_ADDR_rawmake(address, AF_INET, &loopback, sizeof loopback, 0);
    BIO_listen(listening, address, BIO_SOCK_REUSEADDR);
    BIO_ADDR_free(address);
    BIO_sock_info_u info;
    info.addr = BIO_ADDR_new();
    BIO_sock_info(listening, BIO_SOCK_INFO_ADDRESS, &info);
    port = ntohs(BIO_ADDR_rawport(info.addr));
    BIO_ADDR_free(info.addr);
    return listening;
}

}  // namespace testing_support
