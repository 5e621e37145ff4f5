// sntpexitrace: a host whose main returns while other threads are inside the library, as a host
// that polls the time from a worker does when it ends. Two threads call QueryServer and
// isConnected over and over (each call fails at once: empty text, no network needed), a third
// starts queries in the background of 127.0.0.1:9 (nothing answers there) with limits of a few
// milliseconds, closing every second one at once and leaving the others running, and main
// returns after the given milliseconds, so that the process ends while they are inside. The
// process must end with main's status, whatever the library was doing.
// Usage: sntpexitrace [MILLISECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sntpclient.h>

int main(int argc, char** argv) {
    const int ms = argc > 1 ? std::atoi(argv[1]) : 20;
    std::thread([] {
        for (;;) {
            double offset = 0;
            QueryServer("", &offset);
        }
    }).detach();
    std::thread([] {
        for (;;) isConnected();
    }).detach();
    std::thread([] {
        const char* servers[] = {"127.0.0.1:9"};
        SNTPOptions options = SNTP_OPTIONS_INIT;
        for (unsigned i = 0;; ++i) {
            options.timeout_ms = 1 + i % 10;
            SNTPQuery query = 0;
            if (SNTPStartQuery(servers, 1, &options, 1, &query, nullptr) != SNTP_REASON_OK)
                continue;
            if (i % 2 == 0) SNTPCloseQuery(query);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::puts("main returns");
    return 0;
}
