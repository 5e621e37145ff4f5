// The extended query's system interface over platform::net.
#include "sntp/extended/system.h"
#include "platform/lasting.h"

#include <chrono>
#include <thread>
#include <vector>

namespace sntp {

namespace {

class SocketEndpoint : public Endpoint {
public:
    platform::net::DatagramSocket socket;

    bool Send(const platform::net::SocketAddress& to, const void* data, std::size_t length,
              platform::net::SystemError& error) override {
        return socket.Send(to, data, length, error);
    }
    platform::net::DatagramSocket::Take Take(void* buffer, std::size_t size, std::size_t& length,
                                             platform::net::SocketAddress& from,
                                             std::int64_t& kernelUtcNs,
                                             platform::net::SystemError& error) override {
        return socket.TakeDatagram(buffer, size, length, from, kernelUtcNs, error);
    }
};

class Real : public ExchangeSystem {
public:
    std::int64_t UtcNowNs() override { return platform::net::UtcNowNs(); }
    std::int64_t MonotonicNs() override { return platform::net::MonotonicNs(); }
    int ClockPrecision() override {
        static const int exponent = platform::net::ClockPrecision();
        return exponent;
    }
    bool RandomBytes(void* buffer, std::size_t size) override {
        return platform::net::RandomBytes(buffer, size);
    }
    std::unique_ptr<Endpoint> Open(int family, platform::net::SystemError& error) override {
        auto endpoint = std::make_unique<SocketEndpoint>();
        if (!endpoint->socket.Open(family, error)) return nullptr;
        return endpoint;
    }
    int Wait(Endpoint* const* endpoints, std::size_t count, int milliseconds,
             std::int64_t& seenMonotonicNs, bool* ready,
             platform::net::SystemError& error) override {
        platform::net::DatagramSocket* sockets[platform::net::kMostSocketsWaitedOn];
        if (count > platform::net::kMostSocketsWaitedOn)
            count = platform::net::kMostSocketsWaitedOn;
        // Every endpoint of this system is one of its sockets.
        for (std::size_t i = 0; i < count; ++i)
            sockets[i] = &static_cast<SocketEndpoint*>(endpoints[i])->socket;
        return platform::net::WaitOrWake(sockets, count, nullptr, 0, nullptr, milliseconds,
                                         seenMonotonicNs, ready, nullptr, error);
    }
    int WaitOrWake(Endpoint* const* endpoints, std::size_t count,
                   const platform::net::StreamWatch* streams, std::size_t streamCount,
                   platform::net::Wakeup* wake, int milliseconds, std::int64_t& seenMonotonicNs,
                   bool* ready, platform::net::SystemError& error) override {
        std::vector<platform::net::DatagramSocket*> sockets(count);
        for (std::size_t i = 0; i < count; ++i)
            sockets[i] = &static_cast<SocketEndpoint*>(endpoints[i])->socket;
        return platform::net::WaitOrWake(sockets.data(), count, streams, streamCount, wake,
                                         milliseconds, seenMonotonicNs, ready, nullptr, error);
    }
    void Sleep(int milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

}  // namespace

ExchangeSystem& SystemExchange() { return platform::Lasting<Real>(); }

}  // namespace sntp
