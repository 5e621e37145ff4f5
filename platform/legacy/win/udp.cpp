// Datagram sockets over Windows Sockets 1.1 (wsock32): notifications through WSAAsyncSelect to the
// socket's hidden window.
#include "platform/legacy/udp.h"

#include <winsock.h>
#include <windows.h>

#include <cstring>

namespace platform::udp {

namespace {

// Each thread keeps the code of its own last failed call in this file, so a failure on one thread
// cannot overwrite the code another thread is about to read.
thread_local int lastError = 0;

// Records the Windows Sockets error and yields false, so a caller can write `return Failed();` or
// use the comma form `Failed(), kInvalid` to record the error and return its own failure value.
bool Failed() {
    lastError = WSAGetLastError();
    return false;
}

// The port is turned into network byte order, but the address's four bytes are copied unchanged,
// so the IPv4 value must already be in network order.
sockaddr_in Address(IPv4 address, std::uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, &address, 4);
    return sa;
}

SOCKET AsSocket(Handle socket) { return static_cast<SOCKET>(socket); }

}  // namespace

int LastError() { return lastError; }

Handle Open() {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return Failed(), kInvalid;
    return static_cast<Handle>(s);
}

bool Bind(Handle socket, IPv4 address, std::uint16_t port) {
    const sockaddr_in sa = Address(address, port);
    if (::bind(AsSocket(socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return Failed();
    return true;
}

bool EnableBroadcast(Handle socket) {
    const BOOL on = TRUE;
    if (::setsockopt(AsSocket(socket), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0)
        return Failed();
    return true;
}

// WSAAsyncSelect also puts the socket into non-blocking mode. From then on the window gets
// kSocketMessage with the socket in wParam and the event and error packed into lParam, which is
// why a send can fail with WSAEWOULDBLOCK.
bool SelectNotifications(Handle socket, MessageWindow& window) {
    if (::WSAAsyncSelect(AsSocket(socket), reinterpret_cast<HWND>(window.Handle()), kSocketMessage,
                         FD_READ | FD_WRITE) != 0)
        return Failed();
    return true;
}

void WantWrite(Handle, MessageWindow&, bool) {}  // FD_WRITE is always selected

int SendTo(Handle socket, const void* data, int length, IPv4 address, std::uint16_t port) {
    const sockaddr_in sa = Address(address, port);
    const int sent = ::sendto(AsSocket(socket), static_cast<const char*>(data), length, 0,
                              reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (sent == SOCKET_ERROR) return Failed(), -1;
    return sent;
}

// fromLength is reset to the full size of from on every call. Without that, a length shortened by
// an earlier call would make recvfrom reject the buffer.
int ReceiveFrom(Handle socket, MessageWindow&, void* buffer, int size, TSockAddrIn& from,
                int& fromLength) {
    fromLength = static_cast<int>(sizeof from);
    std::memset(&from, 0, sizeof from);
    const int received = ::recvfrom(AsSocket(socket), static_cast<char*>(buffer), size, 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received == SOCKET_ERROR) return Failed(), -1;
    return received;
}

bool Close(Handle socket, MessageWindow& window) {
    // Short-circuit: a successful closesocket gives true; otherwise Failed records the code and
    // gives false. The queue is drained either way.
    const bool closed = ::closesocket(AsSocket(socket)) == 0 || Failed();
    // Notices that the socket posted before it closed would otherwise reach a later socket that
    // happens to get the same handle.
    MSG stale;
    // The filter takes only this window's socket messages, so other messages waiting in the
    // thread's queue stay there.
    while (PeekMessageA(&stale, reinterpret_cast<HWND>(window.Handle()), kSocketMessage,
                        kSocketMessage, PM_REMOVE)) {}
    return closed;
}

std::uint16_t LocalPort(Handle socket) {
    sockaddr_in sa;
    int length = sizeof sa;
    // Gives 0 when the name cannot be read, and records no error code.
    if (::getsockname(AsSocket(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool LookupService(const std::string& name, std::uint16_t& port) {
    const servent* entry = ::getservbyname(name.c_str(), "udp");
    if (entry == nullptr) return Failed();
    // s_port is stored in network order; ntohs turns it into the host-order number that Bind and
    // SendTo expect.
    port = ntohs(static_cast<u_short>(entry->s_port));
    return true;
}

}  // namespace platform::udp
