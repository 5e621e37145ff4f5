// The extended query's services on POSIX systems: getaddrinfo, a datagram socket that waits with
// poll() and takes the kernel's receive time (SO_TIMESTAMPNS), clock_gettime, and getrandom.
#include "platform/net.h"
#include "platform/socket_address.h"
#include "platform/stream.h"
#include "platform/unix/eventfd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::net {

SocketsInUse::SocketsInUse() {}
SocketsInUse::~SocketsInUse() {}

DatagramSocket::~DatagramSocket() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool DatagramSocket::Open(int family, SystemError& error) {
    const int fd = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        DescribeLastSocketError(error);
        return false;
    }
    handle_ = fd;
    // The kernel's receive time of each datagram, taken before any scheduling delay.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Bound now, so that the first send does not take the time of binding between the reading
    // of T1 and the request's leaving.
    sockaddr_storage any;
    const SocketAddressLength length = AnyAddress(family, any);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), length) != 0) {
        DescribeLastSocketError(error);
        return false;
    }
    return true;
}

void DatagramSocket::SetReceiveRoom(int bytes) {
    setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

bool DatagramSocket::Send(const SocketAddress& to, const void* data, std::size_t length,
                          SystemError& error) {
    sockaddr_storage storage;
    const socklen_t size = ToSystem(to, storage);
    // Sending a datagram is all or nothing: there is no part of one left to send.
    if (sendto(static_cast<int>(handle_), data, length, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&storage), size) == static_cast<ssize_t>(length))
        return true;
    DescribeLastSocketError(error);
    return false;
}

namespace {

// Polls `count` sockets and `extra` descriptors after them: the first socket found with a
// datagram, -1 when none was (the time passed, or only another descriptor was ready), -2 when
// poll() failed; `ready` and the moment as WaitOrWake gives them.
int Poll(pollfd* fds, std::size_t count, std::size_t extra, int milliseconds,
         std::int64_t& seenMonotonicNs, bool* ready, SystemError& error) {
    const int waiting = poll(fds, count + extra, milliseconds < 0 ? 0 : milliseconds);
    if (waiting == 0) return -1;
    if (waiting < 0) {
        if (errno == EINTR) return -1;
        DescribeLastSocketError(error);
        return -2;
    }
    seenMonotonicNs = MonotonicNs();
    int first = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const bool found = fds[i].revents != 0;
        if (ready != nullptr) ready[i] = found;
        if (found && first < 0) first = static_cast<int>(i);
    }
    return first;
}

}  // namespace

Wakeup::Wakeup() { native_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Wakeup::~Wakeup() {
    if (native_ != -1) close(static_cast<int>(native_));
}

void Wakeup::Set() {
    if (native_ != -1) RaiseEventCount(static_cast<int>(native_));
}

int WaitOrWake(DatagramSocket* const* sockets, std::size_t count, const StreamWatch* streams,
               std::size_t streamCount, Wakeup* wake, int milliseconds,
               std::int64_t& seenMonotonicNs, bool* ready, bool* streamsReady, SystemError& error) {
    if (count > kMostSocketsOfAWait) count = kMostSocketsOfAWait;
    if (streamCount > kMostSocketsOfAWait - count) streamCount = kMostSocketsOfAWait - count;
    const bool woken = wake != nullptr && wake->Made();
    std::vector<pollfd> fds;
    fds.reserve(count + streamCount + 1);
    for (std::size_t i = 0; i < count; ++i)
        fds.push_back(pollfd{static_cast<int>(sockets[i]->Native()), POLLIN, 0});
    for (std::size_t i = 0; i < streamCount; ++i)
        fds.push_back(pollfd{static_cast<int>(streams[i].socket->Native()),
                             static_cast<short>(streams[i].forWriting ? POLLOUT : POLLIN), 0});
    if (woken) fds.push_back(pollfd{static_cast<int>(wake->Native()), POLLIN, 0});
    const int first =
        Poll(fds.data(), count, fds.size() - count, milliseconds, seenMonotonicNs, ready, error);
    if (first == -2) return first;
    if (streamsReady != nullptr)
        for (std::size_t i = 0; i < streamCount; ++i) streamsReady[i] = fds[count + i].revents != 0;
    if (woken && fds.back().revents != 0) {
        // Woken: the count is read to zero.
        std::uint64_t wakes;
        while (read(static_cast<int>(wake->Native()), &wakes, sizeof wakes) > 0) {}
    }
    return first;
}

DatagramSocket::Take DatagramSocket::TakeDatagram(void* buffer, std::size_t size,
                                                  std::size_t& length, SocketAddress& from,
                                                  std::int64_t& kernelUtcNs, SystemError& error) {
    sockaddr_storage source;
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC gives the datagram's whole length, so that a longer one is not taken for a fit.
    const ssize_t received = recvmsg(static_cast<int>(handle_), &message, MSG_TRUNC | MSG_DONTWAIT);
    if (received < 0) {
        // A refused earlier datagram (ECONNREFUSED, from an ICMP port-unreachable) is none.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED)
            return Take::Nothing;
        DescribeLastSocketError(error);
        return Take::Failed;
    }
    length = static_cast<std::size_t>(received);
    if (!FromSystem(reinterpret_cast<const sockaddr*>(&source), from)) from = SocketAddress{};
    kernelUtcNs = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec when;
            std::memcpy(&when, CMSG_DATA(c), sizeof when);
            kernelUtcNs = static_cast<std::int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec;
        }
    }
    return Take::Datagram;
}

// This function is an egress point of errno: the code and the system's words for it.
void DescribeLastSocketError(SystemError& error) {
    const int code = errno;
    char text[256];
    error.code = code;
    // The GNU strerror_r may return its own static text instead of filling the buffer.
    error.text = strerror_r(code, text, sizeof text);
}

void DescribeResolverError(int code, SystemError& error) {
    if (code == EAI_SYSTEM) return DescribeLastSocketError(error);
    error.code = code;
    error.text = gai_strerror(code);
}

std::int64_t UtcNowNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int ClockPrecision() {
    timespec resolution;
    if (clock_getres(CLOCK_REALTIME, &resolution) != 0) return PrecisionOfResolution(1e-6);
    return PrecisionOfResolution(static_cast<double>(resolution.tv_sec) +
                                 static_cast<double>(resolution.tv_nsec) * 1e-9);
}

std::int64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool RandomBytes(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace platform::net
