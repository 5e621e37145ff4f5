// sntpquery --stripchart: the one host asked every interval, a line with a bar each time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <sntpclient.h>
#include "tools/sntpquery/formats.h"

namespace sntpquery {

namespace {

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t k = values.size();
    return k % 2 ? values[k / 2] : (values[k / 2 - 1] + values[k / 2]) / 2;
}

// A bar of 41 characters: the middle is zero offset, the ends +-scale.
std::string Bar(double offset, double scale) {
    const int width = 41, middle = 20;
    std::string bar(width, ' ');
    bar[middle] = '|';
    int at = middle + static_cast<int>(std::lround(offset / scale * middle));
    char mark = '*';
    if (at < 0) at = 0, mark = '<';
    if (at >= width) at = width - 1, mark = '>';
    bar[at] = mark;
    return "[" + bar + "]";
}

// The smallest of 1, 2 and 5 times a power of ten, 1 ms at least, that holds `value`.
double ScaleFor(double value) {
    double scale = 0.001;
    for (int step = 0; scale < value; ++step) scale *= step % 3 == 1 ? 2.5 : 2.0;
    return scale;
}

// One stripchart query, in the background, waited for in short steps so that an interrupt ends
// the chart at once: its result record and outcome, or false where it was interrupted (the query
// is closed then).
bool AskOnce(const std::string& host, const SNTPOptions& options, SNTPResult& result,
             std::uint16_t& code) {
    const char* servers[] = {host.c_str()};
    SNTPQuery query = 0;
    result.size = sizeof result;
    if (SNTPStartQuery(servers, 1, &options, 1, &query, &result) != 0) {
        code = result.outcome;
        return true;
    }
    SNTPSelection selection{};
    selection.size = sizeof selection;
    std::uint16_t waited = SNTP_QUERY_RUNNING;
    while (waited == SNTP_QUERY_RUNNING && !interrupted)
        waited = SNTPWaitQuery(query, 20, &result, nullptr, 1, &selection);
    SNTPCloseQuery(query);
    if (waited == SNTP_QUERY_RUNNING) return false;
    // The host's own outcome: one host is one source, whatever the selection makes of it.
    code = result.outcome;
    return true;
}

}  // namespace

int Stripchart(const Settings& s) {
    std::signal(SIGINT, OnInterrupt);
    SNTPOptions options = OptionsOf(s);
    std::string host;
    if (NtsHost(s.hosts.front(), host)) options.flags |= SNTP_FLAG_NTS;
    std::vector<double> offsets;
    double largest = 0.0;  // the largest offset so far: the bar's scale holds it
    long lost = 0, asked = 0;
    int status = 0;
    const auto summary = [&] {
        if (s.quiet) return;
        std::printf("%ld samples, %ld lost", asked, lost);
        if (!offsets.empty()) {
            std::vector<double> sorted = offsets;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t k = sorted.size();
            double mean = 0, spread = 0;
            for (double o : offsets) mean += o;
            mean /= static_cast<double>(k);
            for (double o : offsets) spread += (o - mean) * (o - mean);
            std::printf(": minimum %+.6f s, median %+.6f s, maximum %+.6f s, jitter %.6f s",
                        sorted.front(), Median(offsets), sorted.back(),
                        std::sqrt(spread / static_cast<double>(k)));
        }
        std::printf("\n");
    };
    for (long n = 0; !interrupted && (s.count < 0 || n < s.count); ++n) {
        if (n > 0) {
            // Sleep in short steps, so that an interruption ends the chart at once.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::duration<double>(s.intervalSeconds);
            while (!interrupted && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (interrupted) break;
        }
        SNTPResult r{};
        std::uint16_t code = 0;
        if (!AskOnce(host, options, r, code)) break;  // interrupted while the query ran
        ++asked;
        const std::time_t now = std::time(nullptr);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", std::gmtime(&now));
        if (code != 0) {
            ++lost;
            status = std::max(status, static_cast<int>(code));
            if (!s.quiet) {
                std::fflush(stdout);
                std::fprintf(stderr, "%s  %s: %s\n", clock, host.c_str(), SNTPReasonText(r.reason));
            }
            continue;
        }
        offsets.push_back(r.offset);
        largest = std::max(largest, std::fabs(r.offset));
        const double scale = ScaleFor(largest);
        if (!s.quiet)
            std::printf("%s  %+.6f s  delay %.6f s  %s +/-%g s\n", clock, r.offset, r.delay,
                        Bar(r.offset, scale).c_str(), scale);
        std::fflush(stdout);
    }
    summary();
    return status;
}

}  // namespace sntpquery
