// The extended query's services on Windows: Windows Sockets 2 (getaddrinfo, a datagram socket that
// waits with select), GetSystemTimePreciseAsFileTime where the system has it (found at run time,
// so that the DLL still loads where it does not), QueryPerformanceCounter, and RtlGenRandom.
#include "platform/net.h"
#include "platform/sockets_lock.h"
#include "platform/socket_address.h"
#include "platform/stream.h"

#include <windows.h>

static_assert(platform::net::kMostSocketsWaitedOn <= FD_SETSIZE,
              "select watches that many sockets");

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace platform::net {

namespace {

SOCKET AsSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

// Windows counts its start-ups: each one here is ended by its own clean-up, none of them
// overlapping another of the library's.
SocketsInUse::SocketsInUse() {
    const std::lock_guard<std::mutex> lock(SocketsStartupLock());
    WSADATA data;
    failed_ = WSAStartup(MAKEWORD(2, 2), &data) != 0;
}

SocketsInUse::~SocketsInUse() {
    if (failed_) return;
    const std::lock_guard<std::mutex> lock(SocketsStartupLock());
    WSACleanup();
}

DatagramSocket::~DatagramSocket() {
    if (handle_ != -1) closesocket(AsSocket(handle_));
}

bool DatagramSocket::Open(int family, SystemError& error) {
    const SOCKET s = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        DescribeLastSocketError(error);
        return false;
    }
    handle_ = static_cast<std::intptr_t>(s);
    // Taking a datagram never waits: the waits are WaitOrWake's.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    // An ICMP port-unreachable of an earlier send is not reported to a later read, which would
    // stop a read of every datagram waiting on a socket that many requests share.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    // Bound now, so that the first send does not take the time of binding between the reading
    // of T1 and the request's leaving.
    sockaddr_storage any;
    const SocketAddressLength length = AnyAddress(family, any);
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), length) != 0) {
        DescribeLastSocketError(error);
        return false;
    }
    return true;
}

void DatagramSocket::SetReceiveRoom(int bytes) {
    setsockopt(AsSocket(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

bool DatagramSocket::Send(const SocketAddress& to, const void* data, std::size_t length,
                          SystemError& error) {
    sockaddr_storage storage;
    const int size = ToSystem(to, storage);
    if (sendto(AsSocket(handle_), static_cast<const char*>(data), static_cast<int>(length), 0,
               reinterpret_cast<const sockaddr*>(&storage), size) == static_cast<int>(length))
        return true;
    DescribeLastSocketError(error);
    return false;
}

Wakeup::Wakeup() {
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake == nullptr || arrived == nullptr) {
        if (wake != nullptr) CloseHandle(wake);
        if (arrived != nullptr) CloseHandle(arrived);
        return;
    }
    native_ = reinterpret_cast<std::intptr_t>(wake);
    arrived_ = reinterpret_cast<std::intptr_t>(arrived);
}

Wakeup::~Wakeup() {
    if (native_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(native_));
    CloseHandle(reinterpret_cast<HANDLE>(arrived_));
}

void Wakeup::Set() {
    if (native_ != -1) SetEvent(reinterpret_cast<HANDLE>(native_));
}

namespace {

// Which of the datagram sockets are ready within `milliseconds` (0: now, without waiting), in
// groups as select() takes them (a wait of more than one group looks without waiting): flags in
// `found`; false where select() failed.
bool Select(const std::vector<SOCKET>& all, int milliseconds, std::vector<char>& found,
            SystemError& error) {
    for (std::size_t from = 0; from < all.size(); from += FD_SETSIZE) {
        const std::size_t n = std::min<std::size_t>(FD_SETSIZE, all.size() - from);
        fd_set readable;
        FD_ZERO(&readable);
        for (std::size_t i = from; i < from + n; ++i) FD_SET(all[i], &readable);
        timeval limit{0, 0};
        if (all.size() <= FD_SETSIZE && milliseconds > 0) {
            limit.tv_sec = milliseconds / 1000;
            limit.tv_usec = (milliseconds % 1000) * 1000;
        }
        if (select(0, &readable, nullptr, nullptr, &limit) == SOCKET_ERROR) {
            DescribeLastSocketError(error);
            return false;
        }
        for (std::size_t i = from; i < from + n; ++i) found[i] = FD_ISSET(all[i], &readable);
    }
    return true;
}

// The longest wait for streams of which one wait cannot take every event.
constexpr int kLongestBlindWaitMs = 10;

// The network events that end a stream's wait: for reading, data or a close; for writing, room
// to send, its pending connection's end (made or failed) or a close.
long StreamEvents(const StreamWatch& watch) {
    return watch.forWriting ? FD_WRITE | FD_CONNECT | FD_CLOSE : FD_READ | FD_CLOSE;
}

}  // namespace

// Streams are told by their network events, never by select(): under Wine a select() of a stream
// whose connection was made while the thread was busy takes milliseconds (measured 1-5 ms, where
// its event is seen in 50 us). Each stream signals an event of its own for its whole life
// (platform/win/stream.cpp), so that a look at it is one call and a wait for it one more.
int WaitOrWake(DatagramSocket* const* sockets, std::size_t count, const StreamWatch* streams,
               std::size_t streamCount, Wakeup* wake, int milliseconds,
               std::int64_t& seenMonotonicNs, bool* ready, bool* streamsReady, SystemError& error) {
    if (count > kMostSocketsOfAWait) count = kMostSocketsOfAWait;
    if (streamCount > kMostSocketsOfAWait - count) streamCount = kMostSocketsOfAWait - count;
    if (milliseconds < 0) milliseconds = 0;
    std::vector<SOCKET> datagrams(count);
    for (std::size_t i = 0; i < count; ++i) datagrams[i] = AsSocket(sockets[i]->Native());
    std::vector<char> found(count, 0);
    // Looks (the datagram sockets waited for up to `within`): the first socket found with a
    // datagram, -1 where only streams were, -3 where nothing was, -2 where select() failed.
    const auto look = [&](int within) -> int {
        if (count > 0 && !Select(datagrams, within, found, error)) return -2;
        const std::int64_t seen = MonotonicNs();
        int first = -1;
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (ready != nullptr) ready[i] = found[i] != 0;
            if (found[i] && first < 0) first = static_cast<int>(i);
            any = any || found[i] != 0;
        }
        for (std::size_t i = 0; i < streamCount; ++i) {
            const bool told = (streams[i].socket->Events() & StreamEvents(streams[i])) != 0;
            if (streamsReady != nullptr) streamsReady[i] = told;
            any = any || told;
        }
        if (first >= 0) seenMonotonicNs = seen;
        return any ? first : -3;
    };
    const bool woken = wake != nullptr && wake->Made();
    if (!woken && streamCount == 0 && count > 0 && count <= FD_SETSIZE) {
        // Nothing else to wake it: one select() waits, as a blocking query's exchange does.
        const int first = look(milliseconds);
        return first == -3 ? -1 : first;
    }
    int first = count + streamCount > 0 ? look(0) : -3;
    if (first != -3 || milliseconds == 0) return first == -3 ? -1 : first;
    // select() cannot wait for an event: the datagram sockets signal one of their own while this
    // wait lasts (the wake's, or one of the wait's own). What came before they were tied to it is
    // found by the look that follows the tying; what comes later sets the event.
    HANDLE arrived = nullptr;
    if (count > 0) {
        arrived = woken ? reinterpret_cast<HANDLE>(wake->Arrived()) : WSACreateEvent();
        if (arrived == WSA_INVALID_EVENT || arrived == nullptr) {
            DescribeLastSocketError(error);
            return -2;
        }
        ResetEvent(arrived);
        for (const SOCKET s : datagrams) WSAEventSelect(s, arrived, FD_READ | FD_CLOSE);
        first = look(0);
    }
    if (first == -3) {
        std::vector<HANDLE> events;
        if (arrived != nullptr) events.push_back(arrived);
        if (woken) events.push_back(reinterpret_cast<HANDLE>(wake->Native()));
        std::size_t waited = 0;
        for (; waited < streamCount && events.size() < MAXIMUM_WAIT_OBJECTS; ++waited)
            events.push_back(reinterpret_cast<HANDLE>(streams[waited].socket->Event()));
        // Streams beyond what one wait takes are looked at again after a short while.
        const DWORD within = static_cast<DWORD>(
            waited < streamCount ? std::min(milliseconds, kLongestBlindWaitMs) : milliseconds);
        if (events.empty())
            Sleep(within);
        else
            WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, within);
        // Looked at before the sockets are untied: the moment a datagram was found comes first.
        first = look(0);
    }
    // Untied, the sockets stay non-blocking.
    for (const SOCKET s : datagrams) WSAEventSelect(s, nullptr, 0);
    if (!woken && arrived != nullptr) WSACloseEvent(arrived);
    return first == -3 ? -1 : first;
}

DatagramSocket::Take DatagramSocket::TakeDatagram(void* buffer, std::size_t size,
                                                  std::size_t& length, SocketAddress& from,
                                                  std::int64_t& kernelUtcNs, SystemError& error) {
    kernelUtcNs = 0;  // Windows does not tell a datagram's receive time here
    sockaddr_storage source;
    int sourceLength = sizeof source;
    const int received =
        recvfrom(AsSocket(handle_), static_cast<char*>(buffer), static_cast<int>(size), 0,
                 reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        // A longer datagram is cut to the buffer; it is told by a length beyond it. A refused
        // datagram of an earlier send (an ICMP port-unreachable) is no datagram.
        if (code == WSAEMSGSIZE) {
            length = size + 1;
        } else if (code == WSAECONNRESET || code == WSAEWOULDBLOCK) {
            return Take::Nothing;
        } else {
            DescribeLastSocketError(error);
            error.code = code;
            return Take::Failed;
        }
    } else {
        length = static_cast<std::size_t>(received);
    }
    if (!FromSystem(reinterpret_cast<const sockaddr*>(&source), from)) from = SocketAddress{};
    return Take::Datagram;
}

namespace {
// The system's words for a Windows Sockets code, without the line end FormatMessage adds.
std::string WordsFor(int code) {
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 &&
           (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
        --n;
    if (n > 0) return std::string(text, n);
    // Where the system has no text for a code (Wine has none for most), the usual words.
    static const struct {
        int code;
        const char* words;
    } known[] = {
        {10013, "Permission denied"},
        {10040, "Message too long"},
        {10047, "Address family not supported"},
        {10049, "Cannot assign requested address"},
        {10050, "Network is down"},
        {10051, "Network is unreachable"},
        {10054, "Connection reset by peer"},
        {10055, "No buffer space available"},
        {10061, "Connection refused"},
        {10064, "Host is down"},
        {10065, "No route to host"},
        {10093, "Windows Sockets is not started"},
        {11001, "Host not found"},
        {11002, "Nonauthoritative host not found"},
        {11003, "Nonrecoverable name server error"},
        {11004, "The name has no address of the type asked"},
    };
    for (const auto& k : known)
        if (k.code == code) return k.words;
    return "Windows Sockets error " + std::to_string(code);
}
}  // namespace

// This function is an egress point of the Windows Sockets codes: the code and its words.
void DescribeLastSocketError(SystemError& error) {
    error.code = WSAGetLastError();
    error.text = WordsFor(error.code);
}

// getaddrinfo returns Windows Sockets codes (WSAHOST_NOT_FOUND, ...) itself.
void DescribeResolverError(int code, SystemError& error) {
    error.code = code;
    error.text = WordsFor(code);
}

namespace {
using PreciseClock = VOID(WINAPI*)(LPFILETIME);
std::atomic<PreciseClock> preciseClock{nullptr};
std::atomic<bool> preciseClockLooked{false};
}  // namespace

std::int64_t UtcNowNs() {
    if (!preciseClockLooked.load(std::memory_order_acquire)) {
        auto found = reinterpret_cast<PreciseClock>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
        preciseClock.store(found, std::memory_order_relaxed);
        preciseClockLooked.store(true, std::memory_order_release);
    }
    FILETIME now;
    if (PreciseClock precise = preciseClock.load(std::memory_order_relaxed))
        precise(&now);
    else
        GetSystemTimeAsFileTime(&now);
    const std::int64_t ticks =
        (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;  // 100 ns units since 1601-01-01
}

int ClockPrecision() {
    UtcNowNs();  // looks for the precise clock
    if (preciseClock.load(std::memory_order_relaxed) != nullptr) return PrecisionOfResolution(1e-7);
    // The coarse clock steps with the system's timer interrupt.
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled) || increment == 0)
        increment = 156250;  // 15.625 ms, the usual interval
    return PrecisionOfResolution(static_cast<double>(increment) * 1e-7);
}

std::int64_t MonotonicNs() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    const std::int64_t whole = count.QuadPart / frequency.QuadPart;
    const std::int64_t part = count.QuadPart % frequency.QuadPart;
    return whole * 1000000000 + part * 1000000000 / frequency.QuadPart;
}

bool RandomBytes(void* buffer, std::size_t size) {
    // RtlGenRandom, exported by advapi32 as SystemFunction036.
    using GenRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);
    static const GenRandom generate = [] {
        HMODULE advapi = LoadLibraryA("advapi32.dll");
        return advapi != nullptr ? reinterpret_cast<GenRandom>(reinterpret_cast<void*>(
                                       GetProcAddress(advapi, "SystemFunction036")))
                                 : nullptr;
    }();
    return generate != nullptr && generate(buffer, static_cast<ULONG>(size)) != FALSE;
}

}  // namespace platform::net
