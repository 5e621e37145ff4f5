// The key establishment's TCP connection over Windows Sockets 2: non-blocking, tied for its whole
// life to an event of its own (WSAEventSelect) that net::WaitOrWake waits for; a connection's end,
// made or failed, is FD_CONNECT, its failure then SO_ERROR. What the system told is kept until the
// call it announces is made.
#include "platform/stream.h"
#include "platform/socket_address.h"

#include <windows.h>


namespace platform::net {

namespace {

SOCKET AsSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }
bool PeerGone(int code) {
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN;
}

}  // namespace

StreamSocket::~StreamSocket() {
    if (handle_ != -1) closesocket(AsSocket(handle_));
    if (event_ != 0) WSACloseEvent(reinterpret_cast<WSAEVENT>(event_));
}

long StreamSocket::Events() const {
    WSANETWORKEVENTS events;
    if (WSAEnumNetworkEvents(AsSocket(handle_), reinterpret_cast<WSAEVENT>(event_), &events) == 0)
        told_ |= events.lNetworkEvents;
    return told_;
}

StreamSocket::Begun StreamSocket::BeginConnect(const SocketAddress& address, SystemError& error) {
    const SOCKET s = socket(address.family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        DescribeLastSocketError(error);
        return Begun::kFailed;
    }
    handle_ = static_cast<std::intptr_t>(s);
    // Tied to its event, the socket is non-blocking.
    const WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        DescribeLastSocketError(error);
        return Begun::kFailed;
    }
    event_ = reinterpret_cast<std::intptr_t>(event);
    if (WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
        DescribeLastSocketError(error);
        return Begun::kFailed;
    }
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_storage to;
    const int size = ToSystem(address, to);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), size) == 0) return Begun::kConnected;
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Begun::kPending;
    DescribeLastSocketError(error);
    return Begun::kFailed;
}

bool StreamSocket::Connected(SystemError& error) {
    told_ &= ~FD_CONNECT;
    int code = 0;
    int length = sizeof code;
    if (getsockopt(AsSocket(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code),
                   &length) != 0)
        code = WSAGetLastError();
    if (code == 0) return true;
    WSASetLastError(code);
    DescribeLastSocketError(error);
    return false;
}

StreamSocket::Io StreamSocket::Send(const void* data, std::size_t size, std::size_t& moved,
                                    SystemError& error) {
    told_ &= ~FD_WRITE;  // told again once a send that would block has room
    const int sent = send(AsSocket(handle_), static_cast<const char*>(data), static_cast<int>(size), 0);
    if (sent != SOCKET_ERROR) {
        moved = static_cast<std::size_t>(sent);
        return Io::kDone;
    }
    if (WouldBlock(WSAGetLastError())) return Io::kWouldBlock;
    DescribeLastSocketError(error);
    return PeerGone(error.code) ? Io::kClosed : Io::kFailed;
}

StreamSocket::Io StreamSocket::Receive(void* data, std::size_t size, std::size_t& moved,
                                       SystemError& error) {
    told_ &= ~FD_READ;  // told again once more comes after a receive
    const int got = recv(AsSocket(handle_), static_cast<char*>(data), static_cast<int>(size), 0);
    if (got > 0) {
        moved = static_cast<std::size_t>(got);
        return Io::kDone;
    }
    if (got == 0) return Io::kClosed;
    if (WouldBlock(WSAGetLastError())) return Io::kWouldBlock;
    DescribeLastSocketError(error);
    return PeerGone(error.code) ? Io::kClosed : Io::kFailed;
}

}  // namespace platform::net
