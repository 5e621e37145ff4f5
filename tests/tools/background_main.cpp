// sntpbackground NAME: closes a query in the background while its name look-up is still in the
// resolver (a name server of the test's that answers late, with 127.0.0.1) and checks that the close
// returns at once, that the query never sends (nothing arrives on 127.0.0.1:123, which this
// program holds), and that its thread ends once the resolver returns. First, as a control, a query
// that is not closed does send there. Prints what it saw; exit status 0 when all held.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <sntpclient.h>
#include "tests/support/resources.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
#endif

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The datagrams that arrived on the socket so far, without waiting.
int Arrived(Socket s) {
    int count = 0;
    char buffer[512];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval none{0, 0};
        if (select(static_cast<int>(s) + 1, &readable, nullptr, nullptr, &none) <= 0) return count;
        recv(s, buffer, sizeof buffer, 0);
        ++count;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sntpbackground NAME\n");
        return 64;
    }
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    Socket s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(123);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        std::printf("FAIL: cannot bind 127.0.0.1:123\n");
        return 1;
    }
    const char* servers[] = {argv[1]};
    SNTPOptions options = SNTP_OPTIONS_INIT;
    options.timeout_ms = 500;
    int failures = 0;
    const auto check = [&](bool good, const std::string& what) {
        std::printf("%s: %s\n", good ? "ok" : "FAIL", what.c_str());
        if (!good) ++failures;
    };

    // The control: left alone, the query resolves late and sends.
    SNTPQuery q = 0;
    Clock::time_point start = Clock::now();
    check(SNTPStartQuery(servers, 1, &options, 1, &q, nullptr) == SNTP_REASON_OK, "started");
    SNTPResult r = SNTP_RESULT_INIT;
    SNTPSelection sel = SNTP_SELECTION_INIT;
    const std::uint16_t outcome = SNTPWaitQuery(q, 10000, &r, nullptr, 1, &sel);
    check(outcome == SNTP_OUTCOME_NO_REPLY,
          "left alone it resolved and waited for a reply: outcome " + std::to_string(outcome) +
              ", reason " + std::to_string(r.reason) + " " + r.detail + ", after " +
              std::to_string(MsSince(start)) + " ms");
    check(Arrived(s) == 1, "its request arrived at 127.0.0.1:123");
    SNTPCloseQuery(q);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Closed while the resolver waits for the name server.
    const int threads = testing_support::Threads();
    start = Clock::now();
    check(SNTPStartQuery(servers, 1, &options, 1, &q, nullptr) == SNTP_REASON_OK, "started again");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    check(SNTPPollQuery(q, &r, nullptr, 1, &sel) == SNTP_QUERY_RUNNING,
          "still resolving after 300 ms");
    const Clock::time_point closing = Clock::now();
    const std::uint16_t closed = SNTPCloseQuery(q);
    const long long closeUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - closing).count();
    check(closed == SNTP_REASON_OK && closeUs < 50000,
          "the close returned at once: " + std::to_string(closeUs) + " us");
    check(SNTPPollQuery(q, &r, nullptr, 1, &sel) == SNTP_QUERY_UNKNOWN, "the handle is refused");
    long long gone = -1;
    while (MsSince(start) < 10000) {
        if (testing_support::Threads() <= threads) {
            gone = MsSince(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    check(gone >= 0, "its thread ended when the resolver returned, " + std::to_string(gone) +
                         " ms after the start");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    check(Arrived(s) == 0, "nothing was sent after the close");
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
