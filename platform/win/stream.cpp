// The key establishment's TCP connection over Windows Sockets 2: non-blocking (FIONBIO), every
// wait a select() bounded by the caller's limit. A query in the background waits on an event that
// the socket signals (WSAEventSelect) beside its stop's event, as its datagrams do. A connection
// that fails is told by select() among the exceptions, not among the writable sockets.
#include "platform/stream.h"
#include "platform/background.h"
#include "platform/socket_address.h"

#include <windows.h>

#include <vector>

namespace platform::net {

namespace {

SOCKET AsSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }
bool PeerGone(int code) {
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN;
}

// Which of `sockets` select() finds ready (readable, or for `writing` writable or failed) within
// `milliseconds`, each flagged in `ready`; their count, 0 when the time passed first.
int Select(const std::vector<SOCKET>& sockets, bool writing, int milliseconds, bool* ready) {
    fd_set main, failed;
    FD_ZERO(&main);
    FD_ZERO(&failed);
    for (SOCKET s : sockets) {
        FD_SET(s, &main);
        FD_SET(s, &failed);
    }
    timeval limit;
    limit.tv_sec = milliseconds < 0 ? 0 : milliseconds / 1000;
    limit.tv_usec = milliseconds < 0 ? 0 : (milliseconds % 1000) * 1000;
    const int n = writing ? select(0, nullptr, &main, &failed, &limit)
                          : select(0, &main, nullptr, &failed, &limit);
    if (n == SOCKET_ERROR) {
        // Told by the next call on the sockets.
        for (std::size_t i = 0; i < sockets.size(); ++i) ready[i] = true;
        return static_cast<int>(sockets.size());
    }
    int count = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        ready[i] = FD_ISSET(sockets[i], &main) || FD_ISSET(sockets[i], &failed);
        count += ready[i] ? 1 : 0;
    }
    return count;
}

// As Select, watching the calling thread's stop beside the sockets. Throws Stopped.
int SelectWatching(const std::vector<SOCKET>& sockets, bool writing, int milliseconds,
                   bool* ready) {
    ThrowIfStopped();
    const Signal* stop = WatchedStop();
    if (stop == nullptr || stop->Native() == -1)
        return Select(sockets, writing, milliseconds, ready);
    // select() cannot wait for an event: the sockets signal one of their own while this wait
    // lasts. What was ready before they were tied to it is found by the select() without waiting.
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) return Select(sockets, writing, milliseconds, ready);
    const long events = writing ? FD_WRITE | FD_CONNECT | FD_CLOSE : FD_READ | FD_CLOSE;
    for (SOCKET s : sockets) WSAEventSelect(s, event, events);
    int n = Select(sockets, writing, 0, ready);
    if (n == 0) {
        HANDLE both[2] = {event, reinterpret_cast<HANDLE>(stop->Native())};
        WaitForMultipleObjects(2, both, FALSE,
                               milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds));
    }
    // Untied, the sockets stay non-blocking.
    for (SOCKET s : sockets) WSAEventSelect(s, nullptr, 0);
    WSACloseEvent(event);
    ThrowIfStopped();
    if (n == 0) n = Select(sockets, writing, 0, ready);
    return n;
}

}  // namespace

StreamSocket::~StreamSocket() {
    if (handle_ != -1) closesocket(AsSocket(handle_));
}

StreamSocket::Begun StreamSocket::BeginConnect(const SocketAddress& address, SystemError& error) {
    const SOCKET s = socket(address.family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        DescribeLastSocketError(error);
        return Begun::kFailed;
    }
    handle_ = static_cast<std::intptr_t>(s);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_storage to;
    const int size = ToSystem(address, to);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), size) == 0) return Begun::kConnected;
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Begun::kPending;
    DescribeLastSocketError(error);
    return Begun::kFailed;
}

int StreamSocket::WaitConnecting(StreamSocket* const* sockets, std::size_t count,
                                 int milliseconds, bool* ended) {
    std::vector<SOCKET> watched;
    for (std::size_t i = 0; i < count; ++i) watched.push_back(AsSocket(sockets[i]->handle_));
    return SelectWatching(watched, true, milliseconds, ended);
}

bool StreamSocket::Connected(SystemError& error) {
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

bool StreamSocket::Wait(bool forWriting, int milliseconds) {
    bool ready = false;
    return SelectWatching({AsSocket(handle_)}, forWriting, milliseconds, &ready) > 0;
}

}  // namespace platform::net
