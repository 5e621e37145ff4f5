// What the extended query needs of the system, as an interface: its two clocks, its random
// source, datagram endpoints and the one wait for them. Two are the system's own: a socket for
// every request (the blocking call, on its caller's thread), and one socket per address family
// for every request of the loop of the queries in the background, its answers told apart by the
// request they answer (so that no number of queries at once runs into the process's descriptor
// limit). Tests give their own, so that the clocks can step, the kernel's receive time disagree,
// and the random source or the wait fail, deterministically and without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/net.h"

namespace sntp {

// When a datagram came: the system's receive time (UTC ns, 0 where the system gives none), and
// the moment of the monotonic clock at which it was found waiting (0: the wait's own moment).
struct Arrival {
    std::int64_t kernelUtcNs = 0;
    std::int64_t seenMonotonicNs = 0;
};

// One datagram endpoint, bound to any local address of its family.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual bool Send(const platform::net::SocketAddress& to, const void* data, std::size_t length,
                      platform::net::SystemError& error) = 0;
    // Takes a waiting datagram without waiting, as platform::net::DatagramSocket::TakeDatagram.
    virtual platform::net::DatagramSocket::Take Take(void* buffer, std::size_t size,
                                                     std::size_t& length,
                                                     platform::net::SocketAddress& from,
                                                     Arrival& arrival,
                                                     platform::net::SystemError& error) = 0;
    // Datagrams from the address this endpoint sent to that answered no request at all, which
    // the endpoint did not hand over (a socket shared by many requests counts them instead).
    virtual std::uint32_t Strays() const { return 0; }
};

class ExchangeSystem {
public:
    virtual ~ExchangeSystem() = default;
    // UTC nanoseconds since 1970, and a clock that never steps.
    virtual std::int64_t UtcNowNs() = 0;
    virtual std::int64_t MonotonicNs() = 0;
    // The precision of UtcNowNs as a power of two (-30 for a nanosecond clock).
    virtual int ClockPrecision() = 0;
    // The cryptographic random source; false when it fails.
    virtual bool RandomBytes(void* buffer, std::size_t size) = 0;
    // A new endpoint of family 4 or 6, or null with the system's words.
    virtual std::unique_ptr<Endpoint> Open(int family, platform::net::SystemError& error) = 0;
    // The most endpoints open at once that its wait watches.
    virtual std::size_t MostOpen() const = 0;
    // The one wait: up to `milliseconds` until a datagram waits for one of `endpoints` or `wake`
    // (null for none) is set. The index of the first endpoint found with a datagram, -1 where none
    // was (the time passed, or it was woken), -2 where the wait failed (`error` says why);
    // `ready` (count flags, or null) tells every endpoint found, `seenMonotonicNs` the moment.
    virtual int Wait(Endpoint* const* endpoints, std::size_t count, platform::net::Wakeup* wake,
                     int milliseconds, std::int64_t& seenMonotonicNs, bool* ready,
                     platform::net::SystemError& error) = 0;
};

// The system's own with a socket of its own for every request.
ExchangeSystem& SystemExchange();

// The system's own with one socket per address family for every request, which its wait reads
// and tells apart by the origin timestamp (each request's random transmit value) and the source:
// the loop of the queries in the background, which drives any number at once. Its sockets are
// opened with the first request and closed with the last. One thread uses it.
class SharedExchange : public ExchangeSystem {
public:
    SharedExchange();
    ~SharedExchange() override;
    SharedExchange(const SharedExchange&) = delete;
    SharedExchange& operator=(const SharedExchange&) = delete;

    std::int64_t UtcNowNs() override;
    std::int64_t MonotonicNs() override;
    int ClockPrecision() override;
    bool RandomBytes(void* buffer, std::size_t size) override;
    std::unique_ptr<Endpoint> Open(int family, platform::net::SystemError& error) override;
    std::size_t MostOpen() const override;
    int Wait(Endpoint* const* endpoints, std::size_t count, platform::net::Wakeup* wake,
             int milliseconds, std::int64_t& seenMonotonicNs, bool* ready,
             platform::net::SystemError& error) override;

    class Registration;
    struct Sockets;

private:
    std::unique_ptr<Sockets> sockets_;
};

}  // namespace sntp
