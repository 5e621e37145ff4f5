// sntpresponder: the tests' scriptable SNTP responder as a program of its own, for scripts that
// put a server into a network namespace. Answers every request until it is stopped.
// Usage: sntpresponder ADDRESS PORT [SKEW-SECONDS [answer|silent|unsynchronised|KISS-CODE
//        [ROOT-DISPERSION-SECONDS]]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "tests/support/responder.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr,
                     "usage: sntpresponder ADDRESS PORT [SKEW-SECONDS "
                     "[answer|silent|unsynchronised|KISS-CODE [ROOT-DISPERSION-SECONDS]]]\n");
        return 64;
    }
    testing_support::ResponderScript script;
    if (argc >= 4) script.skewSeconds = std::atof(argv[3]);
    const std::string mode = argc >= 5 ? argv[4] : "answer";
    script.keepRequests = false;
    if (mode == "silent") {
        script.silent = true;
    } else if (mode == "unsynchronised") {
        script.leap = 3;
    } else if (mode != "answer") {
        // A kiss-o'-death with this code.
        script.stratum = 0;
        std::string code = mode;
        code.resize(4, ' ');
        script.edit = [code](sntp::Message& m) {
            std::memcpy(&m[sntp::kReferenceId], code.data(), 4);
        };
    }
    if (argc == 6) {
        // The root dispersion it claims, in NTP's short format (16.16 seconds): with it the
        // source's interval is as wide as a test wants.
        const auto dispersion = static_cast<std::uint32_t>(std::atof(argv[5]) * 65536.0 + 0.5);
        const auto before = script.edit;
        script.edit = [before, dispersion](sntp::Message& m) {
            if (before) before(m);
            for (int i = 0; i < 4; ++i)
                m[sntp::kRootDispersion + i] = static_cast<std::uint8_t>(dispersion >> (24 - 8 * i));
        };
    }
    try {
        testing_support::Responder responder(
            argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), script);
        std::printf("sntpresponder: answering on %s:%u, skew %.6f s\n", argv[1], responder.port(),
                    script.skewSeconds);
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sntpresponder: %s\n", e.what());
        return 1;
    }
}
