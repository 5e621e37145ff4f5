// sntpntscalls: authenticated queries through the built library, for the NTS scripts: one query
// first, then THREADS queries at once from as many threads, all to the same server in the same
// process (so that they share its keys and cookies), then ROUNDS - 1 further rounds after a pause
// of PAUSE seconds each. A line per call: "call ROUND THREAD OUTCOME REASON AUTHENTICATED SAMPLES
// IGNORED KISS DETAIL".
// With --background, every call is a query in the background, started and waited for.
// TRUST "-" is the system's trust.
// Usage: sntpntscalls [--background] SERVER TRUST THREADS [SAMPLES [ROUNDS [PAUSE]]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sntpclient.h>

namespace {
std::mutex output;
bool background = false;

void Call(const char* server, const char* trust, unsigned samples, int round, int thread) {
    SNTPOptions options = SNTP_OPTIONS_INIT;
    options.flags = SNTP_FLAG_NTS;
    options.nts_trust = trust;
    options.samples = samples;
    options.interval_ms = 200;
    options.timeout_ms = 2000;
    SNTPResult r = SNTP_RESULT_INIT;
    if (background) {
        SNTPQuery query = 0;
        SNTPSelection selection = SNTP_SELECTION_INIT;
        if (SNTPStartQuery(&server, 1, &options, 1, &query, &r) == SNTP_REASON_OK) {
            SNTPWaitQuery(query, SNTP_WAIT_FOREVER, &r, nullptr, 1, &selection);
            SNTPCloseQuery(query);
        }
    } else {
        QueryServerEx(server, &options, &r);
    }
    std::lock_guard<std::mutex> lock(output);
    std::printf("call %d %d %u %u %u %u %u %s %s\n", round, thread, r.outcome, r.reason,
                r.authenticated, r.samples, r.ignored, r.kiss_code[0] ? r.kiss_code : "-",
                r.detail[0] ? r.detail : "-");
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--background") {
        background = true;
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: sntpntscalls SERVER TRUST THREADS [SAMPLES [ROUNDS [PAUSE]]]\n");
        return 64;
    }
    const int threads = std::atoi(argv[3]);
    const unsigned samples = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 1;
    const double pause = argc > 6 ? std::atof(argv[6]) : 0;
    const char* trust = std::string(argv[2]) == "-" ? nullptr : argv[2];
    Call(argv[1], trust, samples, 0, 0);
    for (int round = 1; round <= rounds; ++round) {
        if (round > 1) {
            std::printf("pause\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        }
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back(Call, argv[1], trust, samples, round, t);
        for (auto& t : running) t.join();
    }
    return 0;
}
