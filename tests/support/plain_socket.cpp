/*
 * Wraps one bound UDP datagram socket in the system's own calls, with Winsock start-up and
 * clean-up paired to each socket's life on Windows and doing nothing elsewhere. The constructor
 * starts Winsock, creates and binds the socket, then enlarges its receive buffer. When binding
 * fails it undoes each step it took before throwing. The destructor closes the socket, then stops
 * Winsock. Addresses are dotted IPv4 text, converted on every call, and the handle is kept as an
 * integer wide enough for either platform's type.
 */
#include "tests/support/plain_socket.h"

#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace testing_support {

namespace {

#ifdef _WIN32
using Native = SOCKET;
int LastError() { return WSAGetLastError(); }
void CloseNative(Native s) { closesocket(s); }
// Winsock 2 is counted: each socket keeps one start-up of its own.
bool Start() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
void Stop() { WSACleanup(); }
#else
using Native = int;
int LastError() { return errno; }
void CloseNative(Native s) { close(s); }
// Nothing to start on POSIX, so the constructor's start-up check always passes there.
bool Start() { return true; }
void Stop() {}
#endif

// The handle is stored as std::intptr_t and turned back into the native type for each system call.
Native AsNative(std::intptr_t s) { return static_cast<Native>(s); }

sockaddr_in SocketAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // inet_pton accepts only dotted IPv4 text, so a host name such as "localhost" throws here
    // rather than being resolved.
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return a;
}

}  // namespace

PlainSocket::PlainSocket(const std::string& address, std::uint16_t port) {
    if (!Start()) throw std::runtime_error("Winsock 2 does not start");
    const Native s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in a = SocketAddress(address, port);
    // -1 cast to the native type is the failure value of socket() on both systems.
    if (s == static_cast<Native>(-1) ||
        bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // The error is read before closing and stopping, so those calls cannot overwrite it.
        const int error = LastError();
        if (s != static_cast<Native>(-1)) CloseNative(s);
        // Balances the Start above, so a failed constructor leaves the Winsock start-up count as
        // it found it.
        Stop();
        throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port) +
                                 " (error " + std::to_string(error) + ")");
    }
    // Room for a burst: the library's loop sends the requests of hundreds of queries at once.
    const int room = 4 << 20;
    // The results are ignored: the system may cap the size, and SO_RCVBUFFORCE, where defined,
    // asks past that cap; a smaller buffer only leaves the socket as it is.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&room), sizeof room);
#ifdef SO_RCVBUFFORCE
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, reinterpret_cast<const char*>(&room), sizeof room);
#endif
    socket_ = static_cast<std::intptr_t>(s);
}

PlainSocket::~PlainSocket() {
    CloseNative(AsNative(socket_));
    Stop();
}

// The probe is destroyed before returning, so the port is free again; any runtime_error from
// start-up, the address or the bind gives false.
bool PlainSocket::CanBind(const std::string& address, std::uint16_t port) {
    try {
        PlainSocket probe(address, port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Asks the socket itself, so a socket bound to port 0 reports the port the system chose; 0 when
// that query fails.
std::uint16_t PlainSocket::port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(AsNative(socket_), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

bool PlainSocket::SendTo(const void* data, std::size_t length, const std::string& address,
                         std::uint16_t port) const {
    const sockaddr_in a = SocketAddress(address, port);
    // True only when the whole datagram was accepted in one call.
    return sendto(AsNative(socket_), static_cast<const char*>(data), static_cast<int>(length), 0,
                  reinterpret_cast<const sockaddr*>(&a), sizeof a) == static_cast<int>(length);
}

bool PlainSocket::WaitReadable(int ms) const {
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(AsNative(socket_), &readable);
    // The limit is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    // The first argument is ignored by Winsock; an error and a time-out both give false.
    return select(0, &readable, nullptr, nullptr, &limit) > 0;
#else
    pollfd fd{AsNative(socket_), POLLIN, 0};
    return poll(&fd, 1, ms) > 0;
#endif
}

int PlainSocket::ReceiveFrom(void* buffer, std::size_t size, std::string& address,
                             std::uint16_t& port) const {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int n = static_cast<int>(recvfrom(AsNative(socket_), static_cast<char*>(buffer),
                                            static_cast<int>(size), 0,
                                            reinterpret_cast<sockaddr*>(&from), &length));
    if (n < 0) return -1;
    // Starts empty, so a failed conversion leaves `address` empty rather than holding stale text.
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    address = text;
    port = ntohs(from.sin_port);
    return n;
}

}  // namespace testing_support
