// What the extended query needs of the system, as an interface: its two clocks, its random
// source, datagram endpoints and the wait for them, and a pause. The system's own is the default;
// tests give their own, so that the clocks can step, the kernel's receive time disagree, and the
// random source or the wait fail, deterministically and without a network.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/net.h"

namespace sntp {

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
                                                     std::int64_t& kernelUtcNs,
                                                     platform::net::SystemError& error) = 0;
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
    // As platform::net::WaitOrWake over these endpoints alone (no stream, no wake), up to
    // platform::net::kMostSocketsWaitedOn of them: the first ready endpoint's index, and `ready`
    // (null, or count flags) for every one found.
    virtual int Wait(Endpoint* const* endpoints, std::size_t count, int milliseconds,
                     std::int64_t& seenMonotonicNs, bool* ready,
                     platform::net::SystemError& error) = 0;
    // The pause between the exchanges of a series.
    virtual void Sleep(int milliseconds) = 0;
    // As Wait, over up to platform::net::kMostSocketsOfTheLoop endpoints and streams in all
    // (none, for a pause), ending also (with -1) as soon as `wake` (null for none) is set or a
    // stream is ready: the wait of a driver of whole calls (platform::net::WaitOrWake). A system
    // without it waits as Wait does, over the first endpoints it takes, and for no stream.
    virtual int WaitOrWake(Endpoint* const* endpoints, std::size_t count,
                           const platform::net::StreamWatch* streams, std::size_t streamCount,
                           platform::net::Wakeup* wake, int milliseconds,
                           std::int64_t& seenMonotonicNs, bool* ready,
                           platform::net::SystemError& error) {
        (void)streams;
        (void)streamCount;
        (void)wake;
        if (count == 0) {
            Sleep(milliseconds);
            return -1;
        }
        return Wait(endpoints, std::min(count, platform::net::kMostSocketsWaitedOn), milliseconds,
                    seenMonotonicNs, ready, error);
    }
};

// The system's own: platform::net's sockets and clocks.
ExchangeSystem& SystemExchange();

}  // namespace sntp
