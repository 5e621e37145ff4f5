// What the extended query needs of the system, with no window and no message queue: name
// resolution for IPv4 and IPv6, a datagram socket that waits for one datagram with a time limit,
// the UTC clock at its best resolution, a monotonic clock, and the cryptographic random source.
// Every call may come from any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform::net {

// An IPv4 or IPv6 socket address.
struct SocketAddress {
    int family = 0;                 // 4 or 6
    std::uint8_t address[16] = {};  // network byte order; IPv4 in the first four bytes
    std::uint16_t port = 0;
    std::uint32_t scope = 0;  // the IPv6 zone (interface index), 0 for none

    bool operator==(const SocketAddress& other) const {
        return family == other.family && port == other.port &&
               std::memcmp(address, other.address, family == 4 ? 4 : 16) == 0 &&
               (family == 4 || scope == other.scope);
    }
    // Whether a datagram from `source` comes from this address, asked as it was: the same family,
    // address and port, and the same zone where this one names a zone. (A link-local server asked
    // without a zone answers with the zone of the interface its answer came in on.)
    bool Answers(const SocketAddress& source) const;
    // The numeric text of the address, without port or brackets ("192.0.2.1", "2001:db8::1").
    std::string Text() const;
};

// What the system said when one of its calls failed: its own code (errno, a resolver's code, or
// the Windows Sockets code) and its own words ("Name or service not known").
struct SystemError {
    int code = 0;
    std::string text;
};

// Starts the system's sockets for the length of a scope (Windows Sockets 2 on Windows; nothing
// elsewhere). Failed() tells whether they could not be started.
class SocketsInUse {
public:
    SocketsInUse();
    ~SocketsInUse();
    SocketsInUse(const SocketsInUse&) = delete;
    SocketsInUse& operator=(const SocketsInUse&) = delete;
    bool Failed() const { return failed_; }

private:
    bool failed_ = false;
};

// The addresses of `host` (a name, dotted IPv4 text or IPv6 text) for UDP, of family 0 (any), 4 or
// 6, in the resolver's order, each with `port`. Address text is read as address text only (the
// resolver is told so), never looked up as a name. False when the name does not resolve, or has
// no address of that family; `error` then says what the resolver said.
bool Resolve(const std::string& host, std::uint16_t port, int family,
             std::vector<SocketAddress>& addresses, SystemError& error);

// The most sockets that one wait watches.
constexpr std::size_t kMostSocketsWaitedOn = 64;

// The most sockets and streams that one WaitOrWake watches in all.
constexpr std::size_t kMostSocketsOfAWait = 1024;

// What wakes a thread from WaitOrWake, set from any thread (an eventfd; on Windows an event, and
// one more that the sockets signal while the wait lasts). Made once, it lasts as long
// as its owner; where it could not be made, the waits end at their limit as if never woken.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool Made() const { return native_ != -1; }
    void Set();
    std::intptr_t Native() const { return native_; }
    std::intptr_t Arrived() const { return arrived_; }

private:
    std::intptr_t native_ = -1;
    std::intptr_t arrived_ = -1;
};

// A datagram socket bound to any local address of its family, on a port the system chooses.
class DatagramSocket {
public:
    DatagramSocket() = default;
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    bool Open(int family, SystemError& error);
    // Asks for a receive buffer of `bytes` (the system may give less: its own limit holds).
    void SetReceiveRoom(int bytes);
    bool Send(const SocketAddress& to, const void* data, std::size_t length, SystemError& error);

    enum class Take { Datagram, Nothing, Failed };
    // Takes a waiting datagram, without waiting: `length` is its whole length, even where that is
    // more than `size` (then only `size` bytes are kept). `kernelUtcNs` is the UTC time at which
    // the system received it, where the system tells (0 where it does not). Nothing when no
    // datagram waits (or one that the system refused to deliver, such as a port-unreachable).
    Take TakeDatagram(void* buffer, std::size_t size, std::size_t& length, SocketAddress& from,
                      std::int64_t& kernelUtcNs, SystemError& error);

    std::intptr_t Native() const { return handle_; }

private:
    std::intptr_t handle_ = -1;
};

class StreamSocket;  // platform/stream.h

// A stream socket that a wait watches: until it can be read, or (`forWriting`) until it can be
// written or its pending connection has ended, one way or the other.
struct StreamWatch {
    const StreamSocket* socket;
    bool forWriting;
};

// The one wait of the extended query: up to `milliseconds` until a datagram waits on one of
// `sockets`, one of `streams` is ready, or `wake` (null for none) is set, which the wait then
// clears; over up to kMostSocketsOfAWait sockets and streams in all. It returns the index of the
// first socket found with a datagram; -1 when none was (the time passed, only a stream was ready,
// or it was woken); -2 when the wait itself failed (`error` says why). `ready` (count flags, or
// null) tells every socket found with a datagram, `streamsReady` (streamCount flags, or null)
// every stream found ready. `seenMonotonicNs` is the time of MonotonicNs at which the wait found
// a datagram, read before it is taken: taking it is another call into the system (under Wine a
// round trip to its server, a hundred microseconds and more), which would otherwise count as the
// way back.
int WaitOrWake(DatagramSocket* const* sockets, std::size_t count, const StreamWatch* streams,
               std::size_t streamCount, Wakeup* wake, int milliseconds,
               std::int64_t& seenMonotonicNs, bool* ready, bool* streamsReady, SystemError& error);

// Nanoseconds since 1970-01-01 00:00 UTC, from the system's clock at its best resolution.
std::int64_t UtcNowNs();
// The precision of UtcNowNs as a power of two: the exponent of the smallest power of two seconds
// that is not finer than the clock's resolution (-30 for a nanosecond clock).
int ClockPrecision();
// Nanoseconds of a clock that never steps, from an arbitrary start.
std::int64_t MonotonicNs();
// Fills `buffer` from the system's cryptographic random generator; false when it cannot.
bool RandomBytes(void* buffer, std::size_t size);

}  // namespace platform::net
