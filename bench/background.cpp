// Queries in the background beside the blocking query, in one process:
//  1. the processor time of a query that waits out its limit (a silent server: a socket of this
//     program's that never answers), in the background and blocking, as a share of its wall time;
//  2. the time a close takes to return, and the time from the close until the query's thread has
//     ended (its sockets and objects freed), for queries closed while they wait;
//  3. the wall time of one query of SERVER (an answering server), blocking and in the background
//     (start, wait on its event object, poll, close), alternated, and their medians.
// Usage: background SERVER [ROUNDS [LIMIT-MS]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sntpclient.h>
#include "tests/support/resources.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double ProcessorMs() { return testing_support::ProcessorSeconds() * 1000; }

void WaitForEvent(SNTPQuery q) {
#ifdef _WIN32
    WaitForSingleObject(reinterpret_cast<HANDLE>(SNTPQueryEvent(q)), INFINITE);
#else
    pollfd p{static_cast<int>(SNTPQueryEvent(q)), POLLIN, 0};
    poll(&p, 1, -1);
#endif
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: background SERVER [ROUNDS [LIMIT-MS]]\n");
        return 64;
    }
    const std::string server = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::uint32_t limitMs = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 4000;
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    using Socket = SOCKET;
    int length = sizeof(sockaddr_in);
#else
    using Socket = int;
    socklen_t length = sizeof(sockaddr_in);
#endif
    Socket silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at);
    getsockname(silent, reinterpret_cast<sockaddr*>(&at), &length);
    const std::string silentText = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    const char* silentServers[] = {silentText.c_str()};
    const char* servers[] = {server.c_str()};
    SNTPOptions options = SNTP_OPTIONS_INIT;
    SNTPResult r = SNTP_RESULT_INIT;
    SNTPSelection s = SNTP_SELECTION_INIT;
    SNTPQuery q = 0;

    // 1. A query that waits out its limit.
    options.timeout_ms = limitMs;
    for (int blocking = 1; blocking >= 0; --blocking) {
        const double cpu = ProcessorMs();
        const Clock::time_point start = Clock::now();
        if (blocking) {
            QueryServerEx(silentServers[0], &options, &r);
        } else {
            SNTPStartQuery(silentServers, 1, &options, 1, &q, nullptr);
            WaitForEvent(q);
            SNTPPollQuery(q, &r, nullptr, 1, &s);
            SNTPCloseQuery(q);
        }
        const double wallMs = Us(Clock::now() - start) / 1000;
        const double cpuMs = ProcessorMs() - cpu;
        std::printf("%s query of a silent server (limit %u ms): %.0f ms wall, %.2f ms processor, "
                    "%.3f %% (reason %u)\n",
                    blocking ? "blocking" : "background", limitMs, wallMs, cpuMs,
                    100 * cpuMs / wallMs, r.reason);
    }

    // 2. Closes while the query waits.
    options.timeout_ms = 4000;
    std::vector<double> closeUs, goneUs;
    const int threads = testing_support::Threads();
    for (int i = 0; i < rounds / 4 + 1; ++i) {
        SNTPStartQuery(silentServers, 1, &options, 1, &q, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Clock::time_point start = Clock::now();
        SNTPCloseQuery(q);
        const Clock::time_point closed = Clock::now();
        while (testing_support::Threads() > threads) {
        }
        closeUs.push_back(Us(closed - start));
        goneUs.push_back(Us(Clock::now() - start));
    }
    std::printf("close while waiting (%zu): returns in %.1f us median (%.1f us 99th), thread gone "
                "after %.0f us median (%.0f us 99th, %.0f us most)\n",
                closeUs.size(), Median(closeUs), Percentile(closeUs, 0.99), Median(goneUs),
                Percentile(goneUs, 0.99), Percentile(goneUs, 1.0));

    // 3. One query of an answering server, both ways, alternated.
    options.timeout_ms = 2000;
    std::vector<double> blockingUs, backgroundUs;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point start = Clock::now();
        failed += QueryServerEx(servers[0], &options, &r) != 0;
        blockingUs.push_back(Us(Clock::now() - start));
        start = Clock::now();
        SNTPStartQuery(servers, 1, &options, 1, &q, nullptr);
        WaitForEvent(q);
        failed += SNTPPollQuery(q, &r, nullptr, 1, &s) != 0;
        SNTPCloseQuery(q);
        backgroundUs.push_back(Us(Clock::now() - start));
    }
    const double b = Median(blockingUs), g = Median(backgroundUs);
    std::printf("one query of %s (%d each, %d failed): blocking %.0f us median, background %.0f us "
                "median: %+.0f us, %.2f times\n",
                server.c_str(), rounds, failed, b, g, g - b, g / b);
    return 0;
}
