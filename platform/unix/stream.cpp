// The key establishment's TCP connection over BSD sockets: non-blocking, every wait a poll() that
// also watches a query in the background's stop; sends with MSG_NOSIGNAL, so that a server that
// closes early does not raise SIGPIPE in the caller's process.
#include "platform/stream.h"
#include "platform/background.h"
#include "platform/socket_address.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::net {

namespace {

// Polls `watched`, and a query in the background's stop beside them, up to `milliseconds`;
// poll's count. Throws Stopped where the query was closed.
int PollWatching(std::vector<pollfd>& watched, int milliseconds) {
    ThrowIfStopped();
    const Signal* stop = WatchedStop();
    if (stop != nullptr) watched.push_back({static_cast<int>(stop->Native()), POLLIN, 0});
    const int n = poll(watched.data(), watched.size(), milliseconds < 0 ? 0 : milliseconds);
    if (stop != nullptr) watched.pop_back();
    ThrowIfStopped();
    return n;
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }
bool PeerGone(int code) { return code == ECONNRESET || code == EPIPE; }

}  // namespace

StreamSocket::~StreamSocket() {
    if (handle_ != -1) close(static_cast<int>(handle_));
}

StreamSocket::Begun StreamSocket::BeginConnect(const SocketAddress& address, SystemError& error) {
    const int fd = socket(address.family == 6 ? AF_INET6 : AF_INET,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        DescribeLastSocketError(error);
        return Begun::kFailed;
    }
    handle_ = fd;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage to;
    const socklen_t size = ToSystem(address, to);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), size) == 0) return Begun::kConnected;
    if (errno == EINPROGRESS) return Begun::kPending;
    DescribeLastSocketError(error);
    return Begun::kFailed;
}

int StreamSocket::WaitConnecting(StreamSocket* const* sockets, std::size_t count,
                                 int milliseconds, bool* ended) {
    std::vector<pollfd> watched;
    for (std::size_t i = 0; i < count; ++i)
        watched.push_back({static_cast<int>(sockets[i]->handle_), POLLOUT, 0});
    if (PollWatching(watched, milliseconds) <= 0) return 0;
    int n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        ended[i] = watched[i].revents != 0;
        n += ended[i] ? 1 : 0;
    }
    return n;
}

bool StreamSocket::Connected(SystemError& error) {
    int code = 0;
    socklen_t length = sizeof code;
    if (getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_ERROR, &code, &length) != 0)
        code = errno;
    if (code == 0) return true;
    errno = code;
    DescribeLastSocketError(error);
    return false;
}

StreamSocket::Io StreamSocket::Send(const void* data, std::size_t size, std::size_t& moved,
                                    SystemError& error) {
    const ssize_t sent = send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
        moved = static_cast<std::size_t>(sent);
        return Io::kDone;
    }
    if (WouldBlock(errno)) return Io::kWouldBlock;
    DescribeLastSocketError(error);
    return PeerGone(error.code) ? Io::kClosed : Io::kFailed;
}

StreamSocket::Io StreamSocket::Receive(void* data, std::size_t size, std::size_t& moved,
                                       SystemError& error) {
    const ssize_t got = recv(static_cast<int>(handle_), data, size, 0);
    if (got > 0) {
        moved = static_cast<std::size_t>(got);
        return Io::kDone;
    }
    if (got == 0) return Io::kClosed;
    if (WouldBlock(errno)) return Io::kWouldBlock;
    DescribeLastSocketError(error);
    return PeerGone(error.code) ? Io::kClosed : Io::kFailed;
}

bool StreamSocket::Wait(bool forWriting, int milliseconds) {
    std::vector<pollfd> watched{
        {static_cast<int>(handle_), static_cast<short>(forWriting ? POLLOUT : POLLIN), 0}};
    const int n = PollWatching(watched, milliseconds);
    // A failed poll (other than a signal) is told by the next call on the socket.
    return n > 0 || (n < 0 && errno != EINTR);
}

}  // namespace platform::net
