// A TCP connection that never blocks, as the key establishment's TLS session runs over it: begun
// without waiting, and waited for in net::WaitOrWake beside the datagram sockets. Implemented once
// for BSD sockets and once for Windows Sockets 2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

namespace platform::net {

class StreamSocket {
public:
    StreamSocket() = default;
    ~StreamSocket();
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    enum class Begun { kConnected, kPending, kFailed };
    // Begins a connection to `address` without waiting; `error` says why where it failed at once.
    // Records go out as they are written (no delay waiting for an acknowledgement).
    Begun BeginConnect(const SocketAddress& address, SystemError& error);

    // For a connection that ended (its wait for writing found it ready): whether it was made;
    // `error` says why not.
    bool Connected(SystemError& error);

    enum class Io { kDone, kWouldBlock, kClosed, kFailed };
    // One send or receive without waiting: kDone with `moved` bytes, kWouldBlock, kClosed (the
    // peer closed or reset: nothing more comes), or kFailed with the system's words.
    Io Send(const void* data, std::size_t size, std::size_t& moved, SystemError& error);
    Io Receive(void* data, std::size_t size, std::size_t& moved, SystemError& error);

    std::intptr_t Native() const { return handle_; }

#ifdef _WIN32
    // The network events that the system has told and that no receive, send or look at the
    // connection has used yet (Windows tells each once, and the next wait must still find the
    // stream ready); what it recorded since the last look is taken first. The event that the
    // socket signals, for its whole life, when it records one.
    long Events() const;
    std::intptr_t Event() const { return event_; }
#endif

private:
    std::intptr_t handle_ = -1;
#ifdef _WIN32
    std::intptr_t event_ = 0;  // a WSAEVENT, 0 for none
    mutable long told_ = 0;
#endif
};

}  // namespace platform::net
