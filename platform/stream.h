// A TCP connection that never blocks, as the key establishment's TLS session runs over it: begun
// without waiting, each wait bounded by the caller's limit and watching a query in the
// background's stop (platform/background.h) beside the socket. Implemented once for BSD sockets
// and once for Windows Sockets 2.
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

    // Waits up to `milliseconds` until one or more of the pending connections has ended, one way
    // or the other: the count of them, each flagged in `ended` (count flags); 0 when the time
    // passed first. Throws Stopped where the calling thread's query was closed.
    static int WaitConnecting(StreamSocket* const* sockets, std::size_t count, int milliseconds,
                              bool* ended);
    // For a connection that ended: whether it was made; `error` says why not.
    bool Connected(SystemError& error);

    enum class Io { kDone, kWouldBlock, kClosed, kFailed };
    // One send or receive without waiting: kDone with `moved` bytes, kWouldBlock, kClosed (the
    // peer closed or reset: nothing more comes), or kFailed with the system's words.
    Io Send(const void* data, std::size_t size, std::size_t& moved, SystemError& error);
    Io Receive(void* data, std::size_t size, std::size_t& moved, SystemError& error);

    // Waits up to `milliseconds` until the socket can be read (or written); false when the time
    // passed first. Throws Stopped where the calling thread's query was closed.
    bool Wait(bool forWriting, int milliseconds);

private:
    std::intptr_t handle_ = -1;
};

}  // namespace platform::net
