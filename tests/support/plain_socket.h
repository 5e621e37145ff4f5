// A UDP socket on the system's own calls (Berkeley sockets, Winsock 2), with no part of the
// library's socket layer, for the test programs' own servers and probes: a fault in the layer
// under test cannot hide in the tools that test it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

class PlainSocket {
public:
    // Bound to address:port (port 0: one the system chooses); throws std::runtime_error with the
    // system's error when it cannot be.
    PlainSocket(const std::string& address, std::uint16_t port);
    ~PlainSocket();
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    // Whether a socket can be bound there now (the socket closed again).
    static bool CanBind(const std::string& address, std::uint16_t port);

    std::uint16_t port() const;
    bool SendTo(const void* data, std::size_t length, const std::string& address,
                std::uint16_t port) const;
    // Waits up to `ms` for a datagram; false when none came.
    bool WaitReadable(int ms) const;
    // Takes one datagram: its length (-1 on an error), where it came from.
    int ReceiveFrom(void* buffer, std::size_t size, std::string& address,
                    std::uint16_t& port) const;
    // The system's handle, for calls this class does not make.
    std::intptr_t handle() const { return socket_; }

private:
    std::intptr_t socket_;
};

}  // namespace testing_support
