// sntpdistortion PLAIN NTS TRUST-FOLDER COUNT [KEY-ESTABLISHMENTS]: plain queries in the background
// of PLAIN (a server whose clock is this machine's: the true offset is 0), one started every 2 ms,
// COUNT in all, beside key establishments of authenticated time with NTS (each with a trust file
// of its own, TRUST-FOLDER/ca-N.pem, read anew: KEY-ESTABLISHMENTS of them, 20 by default) and one
// whose trust is a large bundle (TRUST-FOLDER/big.pem), all started at once with the first plain
// query (with KEY-ESTABLISHMENTS 0, the plain queries alone). What one query does must move nothing of another's measurement: every plain query is
// answered (the server answers in microseconds), and each offset lies within half its own delay
// and the clocks' reading error, as physics gives. Prints the figures; exit status 0 when all held.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sntpclient.h>

namespace {

using Clock = std::chrono::steady_clock;

// What reading a clock can be off by, each side: the server's 2^-25 s and this machine's
// nanoseconds (Windows: 100 ns), generously.
constexpr double kReadingError = 50e-6;

SNTPQuery Start(const std::string& server, std::uint32_t timeoutMs, bool nts,
                const std::string& trust) {
    const char* servers[] = {server.c_str()};
    SNTPOptions options = SNTP_OPTIONS_INIT;
    options.timeout_ms = timeoutMs;
    if (nts) {
        options.flags = SNTP_FLAG_NTS;
        options.nts_trust = trust.c_str();
    }
    SNTPQuery q = 0;
    SNTPResult failure = SNTP_RESULT_INIT;
    if (SNTPStartQuery(servers, 1, &options, 1, &q, &failure) != SNTP_REASON_OK) {
        std::printf("FAIL: the query of %s did not start: %s\n", server.c_str(), failure.detail);
        std::exit(1);
    }
    return q;
}

SNTPResult Wait(SNTPQuery q) {
    SNTPResult r = SNTP_RESULT_INIT;
    SNTPSelection s = SNTP_SELECTION_INIT;
    SNTPWaitQuery(q, SNTP_WAIT_FOREVER, &r, nullptr, 1, &s);
    SNTPCloseQuery(q);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: sntpdistortion PLAIN NTS TRUST-FOLDER COUNT [KEY-ESTABLISHMENTS]\n");
        return 64;
    }
    const std::string plain = argv[1], nts = argv[2], folder = argv[3];
    const int count = std::atoi(argv[4]);
    const int establishments = argc == 6 ? std::atoi(argv[5]) : 20;
#ifdef _WIN32
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    std::vector<std::string> trusts;
    for (int i = 0; i < establishments; ++i)
        trusts.push_back(folder + separator + "ca-" + std::to_string(i) + ".pem");
    if (establishments > 0) trusts.push_back(folder + separator + "big.pem");

    std::vector<SNTPQuery> authenticated;
    for (const std::string& trust : trusts) authenticated.push_back(Start(nts, 10000, true, trust));
    std::vector<SNTPQuery> queries;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(2 * i));
        queries.push_back(Start(plain, 500, false, ""));
    }
    int answered = 0, timedOut = 0, other = 0, beyond = 0;
    std::vector<double> offsets, delays;
    double worst = 0, worstDelay = 0;
    for (SNTPQuery q : queries) {
        const SNTPResult r = Wait(q);
        if (r.reason == SNTP_REASON_TIMEOUT) {
            ++timedOut;
            continue;
        }
        if (r.outcome != SNTP_OUTCOME_OK) {
            ++other;
            std::printf("a plain query: %s (%s)\n", SNTPReasonText(r.reason), r.detail);
            continue;
        }
        ++answered;
        offsets.push_back(std::fabs(r.offset));
        delays.push_back(r.delay);
        if (std::fabs(r.offset) > worst) worst = std::fabs(r.offset), worstDelay = r.delay;
        if (std::fabs(r.offset) > r.delay / 2 + kReadingError) {
            ++beyond;
            std::printf("beyond half its delay: offset %+.6f s, delay %.6f s\n", r.offset, r.delay);
        }
    }
    int authenticatedOk = 0;
    for (SNTPQuery q : authenticated) authenticatedOk += Wait(q).authenticated;
    std::sort(offsets.begin(), offsets.end());
    std::sort(delays.begin(), delays.end());
    const auto at = [](const std::vector<double>& v, double p) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
    };
    int over5ms = 0;
    for (double o : offsets) over5ms += o > 0.005;
    std::printf(
        "plain queries beside %d key establishments (and a large trust bundle where any): %d of %d answered, "
        "%d timed out, %d failed otherwise; |offset| median %.1f us, 99th %.1f us, worst %.1f us "
        "(delay %.1f us); more than 5 ms off: %d; delay median %.1f us, worst %.1f us; beyond half "
        "the delay: %d; authenticated: %d of %zu\n",
        establishments, answered, count, timedOut, other, at(offsets, 0.5) * 1e6,
        at(offsets, 0.99) * 1e6, worst * 1e6, worstDelay * 1e6, over5ms, at(delays, 0.5) * 1e6,
        delays.empty() ? 0.0 : delays.back() * 1e6, beyond, authenticatedOk, trusts.size());
    const bool held = answered == count && beyond == 0;
    std::printf("%s\n", held ? "ok" : "FAIL");
    return held ? 0 : 1;
}
