// Queries in the background beside the blocking query, in one process, by MODE:
//  silent-blocking, silent-background: the processor time of three queries, one after another,
//     that wait out their limit (a silent server: a socket of this program's that never answers),
//     as a share of their wall time, after one query that makes what the first one makes;
//  cancel: the time a close takes to return, and the time from the close until the query's
//     sockets and objects are freed (the process holds the descriptors or handles it held before
//     the start), for ROUNDS / 4 queries closed while they wait, beside one that waits throughout
//     (so that the loop's thread stays);
//  many: 1,000 queries of the silent server started at once and waited for, and the most threads
//     the process had meanwhile (and before, and after);
//  overhead: the wall time of one query of SERVER (an answering server), blocking and in the
//     background (start, wait on its event object, poll, close), alternated, and their medians.
// Usage: background MODE SERVER [ROUNDS [LIMIT-MS]]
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
    if (argc < 3) {
        std::fprintf(stderr, "usage: background MODE SERVER [ROUNDS [LIMIT-MS]]\n");
        return 64;
    }
    const std::string mode = argv[1];
    const std::string server = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    const std::uint32_t limitMs = argc > 4 ? static_cast<std::uint32_t>(std::atoi(argv[4])) : 4000;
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

    if (mode == "silent-blocking" || mode == "silent-background") {
        const bool blocking = mode == "silent-blocking";
        const auto one = [&] {
            if (blocking) {
                QueryServerEx(silentServers[0], &options, &r);
            } else {
                SNTPStartQuery(silentServers, 1, &options, 1, &q, nullptr);
                WaitForEvent(q);
                SNTPPollQuery(q, &r, nullptr, 1, &s);
                SNTPCloseQuery(q);
            }
        };
        options.timeout_ms = 100;
        one();
        options.timeout_ms = limitMs;
        const double cpu = ProcessorMs();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < 3; ++i) one();
        const double wallMs = Us(Clock::now() - start) / 1000;
        const double cpuMs = ProcessorMs() - cpu;
        std::printf(
            "%s: 3 queries of a silent server (limit %u ms): %.0f ms wall, %.1f ms "
            "processor in this process, %.3f %% (reason %u)\n",
            mode.c_str(), limitMs, wallMs, cpuMs, 100 * cpuMs / wallMs, r.reason);
        return 0;
    }

    if (mode == "cancel") {
        options.timeout_ms = 4000;
        std::vector<double> closeUs, goneUs;
        // A query that waits beside them all keeps the loop's thread (which ends a tenth of a
        // second after its last query) and its wake: what a close frees is the query's own.
        SNTPQuery keeper = 0;
        options.timeout_ms = 3600000;  // longer than the run, however slow
        SNTPStartQuery(silentServers, 1, &options, 1, &keeper, nullptr);
        options.timeout_ms = 4000;
        // And a few closed first, which make what the system makes once (under Wine an object of
        // its own for the shared socket, some queries in).
        for (int i = 0; i < 8; ++i) {
            SNTPStartQuery(silentServers, 1, &options, 1, &q, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            SNTPCloseQuery(q);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < rounds / 4 + 1; ++i) {
            const int held = testing_support::OpenDescriptors() + testing_support::OpenHandles();
            SNTPStartQuery(silentServers, 1, &options, 1, &q, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const Clock::time_point start = Clock::now();
            SNTPCloseQuery(q);
            const Clock::time_point closed = Clock::now();
            // Looked at every 50 us, so as not to hold a processor that the loop needs.
            while (testing_support::OpenDescriptors() + testing_support::OpenHandles() > held)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            closeUs.push_back(Us(closed - start));
            goneUs.push_back(Us(Clock::now() - start));
        }
        std::printf(
            "close while waiting (%zu): returns in %.1f us median (%.1f us 99th), its socket and "
            "objects freed after %.0f us median (%.0f us 99th, %.0f us most)\n",
            closeUs.size(), Median(closeUs), Percentile(closeUs, 0.99), Median(goneUs),
            Percentile(goneUs, 0.99), Percentile(goneUs, 1.0));
        SNTPCloseQuery(keeper);
        return 0;
    }

    if (mode == "many") {
        const int count = 1000;
        options.timeout_ms = limitMs;
        const int before = testing_support::Threads();
        std::vector<SNTPQuery> queries(count);
        std::vector<double> startUs;
        int refused = 0;
        for (SNTPQuery& one : queries) {
            const Clock::time_point start = Clock::now();
            refused += SNTPStartQuery(silentServers, 1, &options, 1, &one, nullptr) != 0;
            startUs.push_back(Us(Clock::now() - start));
        }
        int most = testing_support::Threads();
        int ended = 0, timedOut = 0;
        for (SNTPQuery one : queries) {
            while (SNTPPollQuery(one, &r, nullptr, 1, &s) == SNTP_QUERY_RUNNING) {
                most = std::max(most, testing_support::Threads());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ++ended;
            timedOut += r.reason == SNTP_REASON_TIMEOUT;
            SNTPCloseQuery(one);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::printf(
            "%d queries at once (limit %u ms; %d refused, %d ended, %d at their limit): threads "
            "%d before, %d at most, %d after; the start call %.1f us median (%.1f us 99th)\n",
            count, limitMs, refused, ended, timedOut, before, most, testing_support::Threads(),
            Median(startUs), Percentile(startUs, 0.99));
        return 0;
    }

    // overhead: one query of an answering server, both ways, alternated.
    options.timeout_ms = 2000;
    std::vector<double> blockingUs, backgroundUs, startUs;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point start = Clock::now();
        failed += QueryServerEx(servers[0], &options, &r) != 0;
        blockingUs.push_back(Us(Clock::now() - start));
        start = Clock::now();
        SNTPStartQuery(servers, 1, &options, 1, &q, nullptr);
        startUs.push_back(Us(Clock::now() - start));
        WaitForEvent(q);
        failed += SNTPPollQuery(q, &r, nullptr, 1, &s) != 0;
        SNTPCloseQuery(q);
        backgroundUs.push_back(Us(Clock::now() - start));
    }
    const double b = Median(blockingUs), g = Median(backgroundUs);
    std::printf(
        "one query of %s (%d each, %d failed): blocking %.0f us median, background %.0f us "
        "median (of which the start call %.0f us): %+.0f us, %.2f times\n",
        server.c_str(), rounds, failed, b, g, Median(startUs), g - b, g / b);
    return 0;
}
