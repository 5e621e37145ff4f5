// Asks a server a number of times, in one process, and prints one line a query: the offset and
// the delay in seconds, the wall time of the call in ms, and (for the extended query) the
// server's transmit time and the moment the call returned, both in ns since 1970 UTC, from which
// the time from the reply to the return can be told. Through QueryServerEx (with a number of
// samples each) or, with --legacy, through QueryServer (whose offset against local time is UTC's
// where TZ is UTC; no delay). A query that fails prints "failed OUTCOME" and its wall time. On
// standard error: how many failed, the mean time of a call, the processor time of a call, and the
// peak resident memory of the process.
// Usage: extended_query [--legacy] SERVER COUNT [SAMPLES [INTERVAL-MS [TIMEOUT-MS]]]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sntpclient.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <time.h>
#endif

namespace {

std::int64_t UtcNowNs() {
#ifdef _WIN32
    using Precise = VOID(WINAPI*)(LPFILETIME);
    static const Precise precise = reinterpret_cast<Precise>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME now;
    if (precise != nullptr)
        precise(&now);
    else
        GetSystemTimeAsFileTime(&now);
    const std::int64_t ticks =
        (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;
#else
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
#endif
}

double ProcessorMs() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& f) {
        return static_cast<double>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) |
                                   f.dwLowDateTime) /
               1e4;
    };
    return ms(kernel) + ms(user);
#else
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 +
           u.ru_stime.tv_usec / 1e3;
#endif
}

long PeakKiB() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS c;
    return GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)
               ? static_cast<long>(c.PeakWorkingSetSize / 1024)
               : -1;
#else
    // The high-water mark of this program's own memory (getrusage's would include that of the
    // process that started it, from before the exec).
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    const bool legacy = argc > 1 && std::strcmp(argv[1], "--legacy") == 0;
    if (legacy) ++at;
    if (argc - at < 2) {
        std::fprintf(
            stderr,
            "usage: extended_query [--legacy] SERVER COUNT [SAMPLES [INTERVAL-MS [TIMEOUT-MS]]]\n");
        return 64;
    }
    const char* server = argv[at];
    const int count = std::atoi(argv[at + 1]);
    SNTPOptions options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.samples = argc - at > 2 ? static_cast<std::uint32_t>(std::atoi(argv[at + 2])) : 1;
    options.interval_ms = argc - at > 3 ? static_cast<std::uint32_t>(std::atoi(argv[at + 3])) : 0;
    options.timeout_ms = argc - at > 4 ? static_cast<std::uint32_t>(std::atoi(argv[at + 4])) : 0;
    int failures = 0;
    double totalMs = 0;
    const double processorBefore = ProcessorMs();
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        double offset = 0, delay = 0;
        std::int64_t serverNs = 0;
        unsigned code;
        if (legacy) {
            code = QueryServer(server, &offset);
            offset *= 86400.0;
        } else {
            SNTPResult result;
            std::memset(&result, 0, sizeof result);
            result.size = sizeof result;
            code = QueryServerEx(server, &options, &result);
            offset = result.offset;
            delay = result.delay;
            serverNs = result.server_time_ns;
        }
        const std::int64_t returnedNs = UtcNowNs();
        const double callMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        totalMs += callMs;
        if (code == 0) {
            std::printf("%.9f %.9f %.3f %lld %lld\n", offset, delay, callMs,
                        static_cast<long long>(serverNs), static_cast<long long>(returnedNs));
        } else {
            std::printf("failed %u %.3f\n", code, callMs);
            ++failures;
        }
    }
    const double processorMs = ProcessorMs() - processorBefore;
    if (legacy) SNTPCleanUp();
    std::fprintf(stderr,
                 "%d queries, %d failed, %.3f ms a call, %.3f ms processor a call, %ld KiB peak\n",
                 count, failures, count > 0 ? totalMs / count : 0.0,
                 count > 0 ? processorMs / count : 0.0, PeakKiB());
    return failures == 0 ? 0 : 1;
}
