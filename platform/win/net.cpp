// The extended query's services on Windows: Windows Sockets 2 (getaddrinfo, a datagram socket that
// waits with select), GetSystemTimePreciseAsFileTime where the system has it (found at run time,
// so that the DLL still loads where it does not), QueryPerformanceCounter, and RtlGenRandom.
#include "platform/net.h"
#include "platform/background.h"
#include "platform/sockets_lock.h"
#include "platform/socket_address.h"

#include <windows.h>

static_assert(platform::net::kMostSocketsWaitedOn <= FD_SETSIZE,
              "select watches that many sockets");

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
    // Taking a datagram never waits: the waits are WaitForDatagram's.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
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

int DatagramSocket::WaitForDatagram(DatagramSocket* const* sockets, std::size_t count,
                                    int milliseconds, std::int64_t& seenMonotonicNs, bool* ready,
                                    SystemError& error) {
    if (count > kMostSocketsWaitedOn) count = kMostSocketsWaitedOn;
    ThrowIfStopped();
    const Signal* stop = WatchedStop();
    if (stop != nullptr && stop->Native() != -1) {
        // A query in the background waits for its sockets and its stop at once: select() cannot
        // wait for an event, so the sockets signal one of their own while this wait lasts.
        // (WSAEventSelect leaves them non-blocking, as they are anyway.)
        WSAEVENT arrived = WSACreateEvent();
        if (arrived == WSA_INVALID_EVENT) {
            DescribeLastSocketError(error);
            return -2;
        }
        for (std::size_t i = 0; i < count; ++i)
            WSAEventSelect(AsSocket(sockets[i]->handle_), arrived, FD_READ);
        // A datagram that came before the sockets were tied to the event is found by the
        // select() below without waiting; one that comes later sets the event.
        fd_set already;
        FD_ZERO(&already);
        for (std::size_t i = 0; i < count; ++i) FD_SET(AsSocket(sockets[i]->handle_), &already);
        timeval none{0, 0};
        if (select(0, &already, nullptr, nullptr, &none) == 0) {
            HANDLE both[2] = {arrived, reinterpret_cast<HANDLE>(stop->Native())};
            WaitForMultipleObjects(2, both, FALSE,
                                   milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds));
        }
        for (std::size_t i = 0; i < count; ++i)
            WSAEventSelect(AsSocket(sockets[i]->handle_), nullptr, 0);
        WSACloseEvent(arrived);
        ThrowIfStopped();
        milliseconds = 0;  // what has come is found by the select() that follows
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (std::size_t i = 0; i < count; ++i) FD_SET(AsSocket(sockets[i]->handle_), &readable);
    timeval limit;
    limit.tv_sec = milliseconds < 0 ? 0 : milliseconds / 1000;
    limit.tv_usec = milliseconds < 0 ? 0 : (milliseconds % 1000) * 1000;
    const int waiting = select(0, &readable, nullptr, nullptr, &limit);
    if (waiting == 0) return -1;
    if (waiting == SOCKET_ERROR) {
        DescribeLastSocketError(error);
        return -2;
    }
    seenMonotonicNs = MonotonicNs();
    int first = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const bool found = FD_ISSET(AsSocket(sockets[i]->handle_), &readable);
        if (ready != nullptr) ready[i] = found;
        if (found && first < 0) first = static_cast<int>(i);
    }
    return first;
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
// Which of the sockets hold a datagram now, without waiting, in groups as select() takes them:
// the first one's index, or -1; -2 where select() failed.
int ReadyNow(std::size_t count, const std::vector<SOCKET>& all, bool* ready, SystemError& error) {
    int first = -1;
    for (std::size_t from = 0; from < count; from += FD_SETSIZE) {
        const std::size_t n = std::min<std::size_t>(FD_SETSIZE, count - from);
        fd_set readable;
        FD_ZERO(&readable);
        for (std::size_t i = 0; i < n; ++i) FD_SET(all[from + i], &readable);
        timeval none{0, 0};
        if (select(0, &readable, nullptr, nullptr, &none) == SOCKET_ERROR) {
            DescribeLastSocketError(error);
            return -2;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const bool found = FD_ISSET(all[from + i], &readable) != 0;
            if (ready != nullptr) ready[from + i] = found;
            if (found && first < 0) first = static_cast<int>(from + i);
        }
    }
    return first;
}
}  // namespace

int DatagramSocket::WaitForDatagramsOrWake(DatagramSocket* const* sockets, std::size_t count,
                                           Wakeup& wake, int milliseconds,
                                           std::int64_t& seenMonotonicNs, bool* ready,
                                           SystemError& error) {
    if (count > kMostSocketsOfTheLoop) count = kMostSocketsOfTheLoop;
    std::vector<SOCKET> all(count);
    for (std::size_t i = 0; i < count; ++i) all[i] = AsSocket(sockets[i]->handle_);
    // What has come already is found without waiting.
    int first = ReadyNow(count, all, ready, error);
    if (first != -1) {
        seenMonotonicNs = MonotonicNs();
        return first;
    }
    if (!wake.Made()) {
        Sleep(static_cast<DWORD>(milliseconds < 0 ? 0 : milliseconds));
        return -1;
    }
    // select() cannot wait for an event: the sockets signal one of their own while this wait
    // lasts, beside the wake's. A datagram that came before they were tied to it is found by the
    // look that follows the tying; one that comes later sets the event.
    HANDLE arrived = reinterpret_cast<HANDLE>(wake.Arrived());
    ResetEvent(arrived);
    for (SOCKET s : all) WSAEventSelect(s, arrived, FD_READ);
    first = ReadyNow(count, all, ready, error);
    if (first == -1) {
        HANDLE both[2] = {arrived, reinterpret_cast<HANDLE>(wake.Native())};
        WaitForMultipleObjects(2, both, FALSE,
                               milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds));
    }
    for (SOCKET s : all) WSAEventSelect(s, nullptr, 0);
    if (first == -1) first = ReadyNow(count, all, ready, error);
    if (first >= 0) seenMonotonicNs = MonotonicNs();
    return first;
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
