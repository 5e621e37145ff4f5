// The extended query's system interface over platform::net: a socket per request, or sockets
// shared by every request of the loop.
#include "sntp/extended/system.h"
#include "platform/lasting.h"

#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "sntp/message.h"

namespace sntp {

namespace {

using platform::net::DatagramSocket;
using platform::net::SocketAddress;
using platform::net::SystemError;

// The clocks and the random source are the system's, whichever sockets are used.
std::int64_t SystemUtcNow() { return platform::net::UtcNowNs(); }
int SystemClockPrecision() {
    static const int exponent = platform::net::ClockPrecision();
    return exponent;
}

class SocketEndpoint : public Endpoint {
public:
    DatagramSocket socket;

    bool Send(const SocketAddress& to, const void* data, std::size_t length,
              SystemError& error) override {
        return socket.Send(to, data, length, error);
    }
    DatagramSocket::Take Take(void* buffer, std::size_t size, std::size_t& length,
                              SocketAddress& from, Arrival& arrival, SystemError& error) override {
        arrival.seenMonotonicNs = 0;
        return socket.TakeDatagram(buffer, size, length, from, arrival.kernelUtcNs, error);
    }
};

class Real : public ExchangeSystem {
public:
    std::int64_t UtcNowNs() override { return SystemUtcNow(); }
    std::int64_t MonotonicNs() override { return platform::net::MonotonicNs(); }
    int ClockPrecision() override { return SystemClockPrecision(); }
    bool RandomBytes(void* buffer, std::size_t size) override {
        return platform::net::RandomBytes(buffer, size);
    }
    std::unique_ptr<Endpoint> Open(int family, SystemError& error) override {
        auto endpoint = std::make_unique<SocketEndpoint>();
        if (!endpoint->socket.Open(family, error)) return nullptr;
        return endpoint;
    }
    std::size_t MostOpen() const override { return platform::net::kMostSocketsWaitedOn; }
    int Wait(Endpoint* const* endpoints, std::size_t count, platform::net::Wakeup* wake,
             int milliseconds, std::int64_t& seenMonotonicNs, bool* ready,
             SystemError& error) override {
        std::vector<DatagramSocket*> sockets(count);
        // Every endpoint of this system is one of its sockets.
        for (std::size_t i = 0; i < count; ++i)
            sockets[i] = &static_cast<SocketEndpoint*>(endpoints[i])->socket;
        return platform::net::WaitOrWake(sockets.data(), count, nullptr, 0, wake, milliseconds,
                                         seenMonotonicNs, ready, nullptr, error);
    }
};

// The most datagrams kept for one request before it takes them: an answer and a few copies.
constexpr std::size_t kMostQueued = 8;
// The longest datagram there is.
constexpr std::size_t kLongestDatagram = 65536;
// The receive buffer asked for a socket shared by many requests (the system may give less: the
// least it gives holds some hundred answers).
constexpr int kSharedReceiveRoom = 8 << 20;
// The requests sent in a row before the answers waiting are read.
constexpr std::size_t kSendsBetweenReads = 32;

// Where a datagram came from or went to, as a key: family, address and port (no zone: an
// answer from a link-local server carries its interface's).
std::string KeyOf(const SocketAddress& a) {
    std::string key(1, static_cast<char>(a.family));
    key.append(reinterpret_cast<const char*>(a.address), a.family == 4 ? 4 : 16);
    key += static_cast<char>(a.port >> 8);
    key += static_cast<char>(a.port & 0xFF);
    return key;
}

std::uint64_t RawBytes(const std::uint8_t* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

ExchangeSystem& SystemExchange() { return platform::Lasting<Real>(); }

// The sockets of every request, and which request each answer belongs to.
struct SharedExchange::Sockets {
    struct Family {
        std::unique_ptr<DatagramSocket> socket;
        std::size_t users = 0;
    };
    Family families[2];  // IPv4, IPv6
    std::unordered_map<std::uint64_t, Registration*> byOrigin;
    // The requests in flight to each address, a list through the registrations themselves.
    std::unordered_map<std::string, Registration*> byAddress;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kLongestDatagram);

    void Dispatch(std::size_t length, const SocketAddress& from, const Arrival& arrival);
    void Drain(DatagramSocket& socket, std::int64_t found);
    std::size_t sentSinceRead = 0;
    // Takes what waits on every socket, without waiting.
    void DrainAll() {
        sentSinceRead = 0;
        for (Family& f : families)
            if (f.socket) Drain(*f.socket, 0);
    }
};

// One request on the shared sockets: what it sent, and the datagrams that answer it (by their
// origin timestamp), kept until its exchange takes them.
class SharedExchange::Registration : public Endpoint {
public:
    Registration(Sockets& sockets, int family) : sockets_(sockets), family_(family == 6 ? 1 : 0) {
        ++sockets_.families[family_].users;
    }
    ~Registration() override {
        Forget();
        Sockets::Family& f = sockets_.families[family_];
        // The last request of its family closes the socket: an idle process holds none.
        if (--f.users == 0) f.socket.reset();
    }

    bool Send(const SocketAddress& to, const void* data, std::size_t length,
              SystemError& error) override {
        Forget();
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        if (length < kMessageSize) {
            error = {0, "a request shorter than an NTP header"};
            return false;
        }
        // The request's transmit timestamp, which its answer's origin timestamp echoes.
        origin_ = RawBytes(bytes + kTransmitTimestamp);
        if (!sockets_.byOrigin.emplace(origin_, this).second) {
            error = {0, "another request in flight has the same random value"};
            return false;
        }
        address_ = KeyOf(to);
        Registration*& first = sockets_.byAddress[address_];
        next_ = first;
        if (next_ != nullptr) next_->previous_ = this;
        first = this;
        registered_ = true;
        const bool sent = sockets_.families[family_].socket->Send(to, data, length, error);
        // Answers to the requests sent before are taken as they come, also while many more go
        // out in one turn: the socket's buffer would drop what it cannot hold. (After the send,
        // so that nothing comes between the reading of T1 and the request's leaving; every so
        // many sends, since a read that finds nothing costs as much as one that finds something.)
        if (++sockets_.sentSinceRead >= kSendsBetweenReads) sockets_.DrainAll();
        return sent;
    }

    DatagramSocket::Take Take(void* buffer, std::size_t size, std::size_t& length,
                              SocketAddress& from, Arrival& arrival, SystemError&) override {
        if (queue_.empty()) return DatagramSocket::Take::Nothing;
        Queued& q = queue_.front();
        std::memcpy(buffer, q.bytes.data(), std::min(size, q.bytes.size()));
        length = q.bytes.size();
        from = q.from;
        arrival = q.arrival;
        queue_.pop_front();
        return DatagramSocket::Take::Datagram;
    }

    std::uint32_t Strays() const override { return strays_; }

    bool Waiting() const { return !queue_.empty(); }
    void Answer(const std::uint8_t* bytes, std::size_t length, const SocketAddress& from,
                const Arrival& arrival) {
        if (queue_.size() >= kMostQueued) {
            ++strays_;
            return;
        }
        queue_.push_back({std::vector<std::uint8_t>(bytes, bytes + length), from, arrival});
    }
    void Stray() { ++strays_; }

private:
    struct Queued {
        std::vector<std::uint8_t> bytes;
        SocketAddress from;
        Arrival arrival;
    };

    void Forget() {
        if (!registered_) return;
        sockets_.byOrigin.erase(origin_);
        if (next_ != nullptr) next_->previous_ = previous_;
        if (previous_ != nullptr) {
            previous_->next_ = next_;
        } else if (next_ != nullptr) {
            sockets_.byAddress[address_] = next_;
        } else {
            sockets_.byAddress.erase(address_);
        }
        previous_ = next_ = nullptr;
        registered_ = false;
    }

    Sockets& sockets_;
    int family_;
    bool registered_ = false;
    std::uint64_t origin_ = 0;
    std::string address_;
    Registration* previous_ = nullptr;
    Registration* next_ = nullptr;
    std::deque<Queued> queue_;
    std::uint32_t strays_ = 0;
};

void SharedExchange::Sockets::Dispatch(std::size_t length, const SocketAddress& from,
                                       const Arrival& arrival) {
    // The answer to a request in flight, by the random value it echoes (where it came from is
    // its exchange's to judge); else a stray of a request to the address it came from.
    if (length >= kMessageSize) {
        const auto found = byOrigin.find(RawBytes(buffer.data() + kOriginateTimestamp));
        if (found != byOrigin.end()) return found->second->Answer(buffer.data(), length, from, arrival);
    }
    const auto stray = byAddress.find(KeyOf(from));
    if (stray != byAddress.end()) stray->second->Stray();
}

void SharedExchange::Sockets::Drain(DatagramSocket& socket, std::int64_t found) {
    // Every datagram waiting is read. Where the system gives no receive time of its own, the
    // moment a datagram was there is its arrival at the latest: for the first, the moment the
    // wait found the socket readable (`found`, where a wait did); for every other, the moment its
    // read returned (one may arrive while the read before it, or its own, is under way: the
    // moment before its read would be too early).
    for (bool first = true;; first = false) {
        std::size_t length = 0;
        SocketAddress from;
        Arrival arrival;
        SystemError ignored;
        if (socket.TakeDatagram(buffer.data(), buffer.size(), length, from, arrival.kernelUtcNs,
                                ignored) != DatagramSocket::Take::Datagram)
            return;
        arrival.seenMonotonicNs = first && found != 0 ? found : platform::net::MonotonicNs();
        Dispatch(std::min(length, buffer.size()), from, arrival);
    }
}

SharedExchange::SharedExchange() : sockets_(std::make_unique<Sockets>()) {}
SharedExchange::~SharedExchange() = default;

std::int64_t SharedExchange::UtcNowNs() { return SystemUtcNow(); }
std::int64_t SharedExchange::MonotonicNs() { return platform::net::MonotonicNs(); }
int SharedExchange::ClockPrecision() { return SystemClockPrecision(); }
bool SharedExchange::RandomBytes(void* buffer, std::size_t size) {
    return platform::net::RandomBytes(buffer, size);
}

std::unique_ptr<Endpoint> SharedExchange::Open(int family, SystemError& error) {
    Sockets::Family& f = sockets_->families[family == 6 ? 1 : 0];
    if (!f.socket) {
        auto socket = std::make_unique<DatagramSocket>();
        if (!socket->Open(family, error)) return nullptr;
        // Room for the answers of many requests at once, as far as the system allows.
        socket->SetReceiveRoom(kSharedReceiveRoom);
        f.socket = std::move(socket);
    }
    return std::make_unique<Registration>(*sockets_, family);
}

std::size_t SharedExchange::MostOpen() const { return std::numeric_limits<std::size_t>::max(); }

int SharedExchange::Wait(Endpoint* const* endpoints, std::size_t count,
                         platform::net::Wakeup* wake, int milliseconds,
                         std::int64_t& seenMonotonicNs, bool* ready, SystemError& error) {
    // Every endpoint of this system is one of its registrations.
    const auto found = [&]() {
        int first = -1;
        for (std::size_t i = 0; i < count; ++i) {
            const bool waiting = static_cast<Registration*>(endpoints[i])->Waiting();
            if (ready != nullptr) ready[i] = waiting;
            if (waiting && first < 0) first = static_cast<int>(i);
        }
        return first;
    };
    // Answers taken from the sockets before and not yet handed over: at once.
    int first = found();
    if (first >= 0) {
        seenMonotonicNs = MonotonicNs();
        return first;
    }
    DatagramSocket* sockets[2];
    std::size_t n = 0;
    for (Sockets::Family& f : sockets_->families)
        if (f.socket) sockets[n++] = f.socket.get();
    bool readable[2] = {false, false};
    std::int64_t seen = 0;
    const int waited = platform::net::WaitOrWake(sockets, n, nullptr, 0, wake, milliseconds, seen,
                                                 readable, nullptr, error);
    if (waited == -2) return -2;
    if (waited < 0) return -1;
    for (std::size_t i = 0; i < n; ++i)
        if (readable[i]) sockets_->Drain(*sockets[i], seen);
    first = found();
    if (first >= 0) seenMonotonicNs = seen;
    return first;
}

}  // namespace sntp
