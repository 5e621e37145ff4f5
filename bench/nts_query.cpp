// nts_query: authenticated and plain queries of one server from one process, for bench/nts.py:
// the first authenticated query (key establishment and one exchange), then ROUNDS rounds of one
// authenticated query with cookies in hand and one plain query, in turn, so that both meet the
// same link and server. A JSON line per query: {"kind": "first"|"nts"|"plain", "wall_us",
// "cpu_us", "outcome", "authenticated", "offset", "delay"}, and a last one with the process's peak
// memory before the first authenticated query and after all ({"peak_kib_plain", "peak_kib"}).
// TRUST "-" is the system's (on Windows its "ROOT" store). Built for both forms.
// Usage: nts_query SERVER TRUST ROUNDS
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sntpclient.h>

namespace {

double Now() {
    return std::chrono::duration<double, std::micro>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#ifdef _WIN32
double Cpu() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto us = [](const FILETIME& t) {
        return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10.0;
    };
    return us(kernel) + us(user);
}

long PeakKib() {
    PROCESS_MEMORY_COUNTERS counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}
#else
double Cpu() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

long PeakKib() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}
#endif

void Ask(const char* kind, const char* server, const char* trust, bool nts) {
    SNTPOptions o = SNTP_OPTIONS_INIT;
    o.timeout_ms = 2000;
    if (nts) {
        o.flags = SNTP_FLAG_NTS;
        o.nts_trust = trust;
    }
    SNTPResult r = SNTP_RESULT_INIT;
    const double wall0 = Now(), cpu0 = Cpu();
    QueryServerEx(server, &o, &r);
    const double wall = Now() - wall0, cpu = Cpu() - cpu0;
    std::printf("{\"kind\": \"%s\", \"wall_us\": %.1f, \"cpu_us\": %.0f, \"outcome\": %u, "
                "\"authenticated\": %u, \"offset\": %.9f, \"delay\": %.9f, \"detail\": \"%s\"}\n",
                kind, wall, cpu, r.outcome, r.authenticated, r.offset, r.delay, r.detail);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: nts_query SERVER TRUST ROUNDS\n");
        return 64;
    }
    const int rounds = std::atoi(argv[3]);
    if (std::string(argv[2]) == "-") argv[2] = nullptr;
    Ask("plain", argv[1], argv[2], false);
    const long plainPeak = PeakKib();
    Ask("first", argv[1], argv[2], true);
    // NTS_QUERY_ONLY=nts or plain leaves the other kind out of the rounds (for a profiler).
    // NTS_QUERY_PAUSE_MS: the pause before each query (default 20).
    const char* only = std::getenv("NTS_QUERY_ONLY");
    const char* pauseText = std::getenv("NTS_QUERY_PAUSE_MS");
    const long pauseMs = pauseText != nullptr ? std::atol(pauseText) : 20;
    for (int i = 0; i < rounds; ++i) {
        const std::chrono::milliseconds pause(pauseMs);
        if (only == nullptr || std::strcmp(only, "plain") != 0) {
            std::this_thread::sleep_for(pause);
            Ask("nts", argv[1], argv[2], true);
        }
        if (only == nullptr || std::strcmp(only, "nts") != 0) {
            std::this_thread::sleep_for(pause);
            Ask("plain", argv[1], argv[2], false);
        }
    }
    std::printf("{\"peak_kib_plain\": %ld, \"peak_kib\": %ld}\n", plainPeak, PeakKib());
    return 0;
}
