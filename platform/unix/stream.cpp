// The key establishment's TCP connection over BSD sockets: non-blocking; sends with MSG_NOSIGNAL, so that a server that
// closes early does not raise SIGPIPE in the caller's process.
#include "platform/stream.h"
#include "platform/socket_address.h"

#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

namespace platform::net {

namespace {

// EINTR is grouped with EAGAIN: an interrupted send or recv moved nothing, so the caller retries
// it later as it would a full buffer, instead of reporting a failure.
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }
// Send and Receive report these two codes as kClosed, the same result as an orderly end of stream,
// rather than kFailed.
bool PeerGone(int code) { return code == ECONNRESET || code == EPIPE; }

}  // namespace

StreamSocket::~StreamSocket() {
    // handle_ stays -1 when the socket call in BeginConnect fails, so that case closes nothing.
    if (handle_ != -1) close(static_cast<int>(handle_));
}

StreamSocket::Begun StreamSocket::BeginConnect(const SocketAddress& address, SystemError& error) {
    // A family of 6 makes an IPv6 socket and any other value an IPv4 one; being non-blocking,
    // connect returns EINPROGRESS instead of waiting for the handshake.
    const int fd = socket(address.family == 6 ? AF_INET6 : AF_INET,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        DescribeLastSocketError(error);
        return Begun::kFailed;
    }
    // Stored before anything else can fail, so the destructor closes the descriptor even when
    // connect is refused.
    handle_ = fd;
    const int on = 1;
    // Small writes go out at once instead of being held back to join later ones; a failure of this
    // option is ignored and the connection goes ahead.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage to;
    const socklen_t size = ToSystem(address, to);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), size) == 0) return Begun::kConnected;
    // The caller waits for the socket to become writable, then calls Connected to learn whether
    // the connection was made.
    if (errno == EINPROGRESS) return Begun::kPending;
    DescribeLastSocketError(error);
    return Begun::kFailed;
}

bool StreamSocket::Connected(SystemError& error) {
    int code = 0;
    socklen_t length = sizeof code;
    if (getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_ERROR, &code, &length) != 0)
        code = errno;
    if (code == 0) return true;
    // The SO_ERROR code is put into errno so that DescribeLastSocketError reports the connect's
    // failure.
    errno = code;
    DescribeLastSocketError(error);
    return false;
}

StreamSocket::Io StreamSocket::Send(const void* data, std::size_t size, std::size_t& moved,
                                    SystemError& error) {
    const ssize_t sent = send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
        // A send can take fewer bytes than asked; moved tells how many, and the caller sends the
        // rest later.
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
    // A return of 0 is the peer's orderly close; moved is left as it was.
    if (got == 0) return Io::kClosed;
    if (WouldBlock(errno)) return Io::kWouldBlock;
    DescribeLastSocketError(error);
    return PeerGone(error.code) ? Io::kClosed : Io::kFailed;
}

}  // namespace platform::net
