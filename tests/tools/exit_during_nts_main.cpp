// sntpexitnts: a host whose main returns while authenticated queries run in the background, as
// a host that keeps the time from a worker does when it ends. The host listens on two loopback TCP
// ports of its own: one that never accepts (each key establishment sends its hello and waits) and
// one that accepts and closes at once (each handshake fails and is torn down). THREADS threads
// start background NTS queries of the two in turn with limits of a few milliseconds, closing every
// second one at once; main returns MILLISECONDS after the first query started. With --host-init the
// host initialises the TLS library itself before the library does, as a host that uses it for its
// own connections would (not on Windows, where the DLL's OpenSSL is its own). The process must end
// with main's status, whatever the library was doing.
// With --parked, THREADS background queries of the silent port alone are started once, with a limit
// of 10 s, and main returns MILLISECONDS later, while each waits in its TLS handshake.
// Usage: sntpexitnts [--host-init] [--parked] THREADS MILLISECONDS
#ifdef _WIN32
#include <winsock2.h>
using Socket = SOCKET;
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
using Socket = int;
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sntpclient.h>

namespace {

// A listening socket on 127.0.0.1, on a port the system chooses; its "127.0.0.1:PORT" text.
std::string Listen(Socket& fd) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd, 4096) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::atomic<bool> begun{false};

}  // namespace

int main(int argc, char** argv) {
    bool hostInit = false, parked = false;
    for (; argc > 1 && argv[1][0] == '-' && argv[1][1] == '-'; --argc, ++argv) {
        if (std::string(argv[1]) == "--host-init") hostInit = true;
        if (std::string(argv[1]) == "--parked") parked = true;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: sntpexitnts [--host-init] [--parked] THREADS MILLISECONDS\n");
        return 64;
    }
    const int threads = std::atoi(argv[1]);
    const int ms = std::atoi(argv[2]);
#ifdef _WIN32
    if (hostInit) {
        std::fprintf(stderr, "--host-init: the DLL's OpenSSL is its own\n");
        return 64;
    }
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#else
    if (hostInit && OPENSSL_init_ssl(0, nullptr) != 1) {
        std::fprintf(stderr, "the host could not initialise OpenSSL\n");
        return 2;
    }
#endif
    Socket silent, closing;
    static std::string servers[2];
    servers[0] = Listen(silent);
    servers[1] = Listen(closing);
    if (parked) {
        SNTPOptions options = SNTP_OPTIONS_INIT;
        options.flags = SNTP_FLAG_NTS;
        options.timeout_ms = 10000;
        const char* server = servers[0].c_str();
        for (int t = 0; t < threads; ++t) {
            SNTPQuery query = 0;
            if (SNTPStartQuery(&server, 1, &options, 1, &query, nullptr) != SNTP_REASON_OK) return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::puts("main returns");
        return 0;
    }
    std::thread([closing] {
        for (;;) {
            const Socket accepted = accept(closing, nullptr, nullptr);
#ifdef _WIN32
            if (accepted != INVALID_SOCKET) closesocket(accepted);
#else
            if (accepted >= 0) close(accepted);
#endif
        }
    }).detach();
    for (int t = 0; t < threads; ++t)
        std::thread([t] {
            SNTPOptions options = SNTP_OPTIONS_INIT;
            options.flags = SNTP_FLAG_NTS;
            for (unsigned i = 0;; ++i) {
                const char* server = servers[(i + t) % 2].c_str();
                options.timeout_ms = 1 + (i * 7 + t) % 40;
                SNTPQuery query = 0;
                if (SNTPStartQuery(&server, 1, &options, 1, &query, nullptr) != SNTP_REASON_OK)
                    continue;
                begun.store(true);
                if (i % 2 == 0) SNTPCloseQuery(query);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }).detach();
    while (!begun.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::puts("main returns");
    return 0;
}
