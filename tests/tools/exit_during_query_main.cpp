// sntpexitrace: a host whose main returns while other threads are inside the library, as a host
// that polls the time from a worker does when it ends. Two threads call QueryServer and
// isConnected over and over (each call fails at once: empty text, no network needed) and main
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
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::puts("main returns");
    return 0;
}
