// sntpmany SILENT ANSWERING COUNT LIMIT-MS: COUNT queries in the background of a silent server
// (with twice the limit) and COUNT of an answering one, all started at once in this process; once
// the answering ones have ended, while the silent ones still wait, 100 more of the answering
// server. Prints how each group ended: answered, timed out (its request went), not sent (NETWORK,
// its detail says so), or otherwise; and how long the whole took. The caller compares what went
// with what the servers received. Exit status 0 when every query ended one of those ways and the
// 100 were all answered.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sntpclient.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    int answered = 0, timedOut = 0, notSent = 0, other = 0;
};

std::vector<SNTPQuery> StartMany(const char* server, int count, std::uint32_t limitMs) {
    const char* servers[] = {server};
    SNTPOptions options = SNTP_OPTIONS_INIT;
    options.timeout_ms = limitMs;
    std::vector<SNTPQuery> queries;
    for (int i = 0; i < count; ++i) {
        SNTPQuery q = 0;
        SNTPResult failure = SNTP_RESULT_INIT;
        if (SNTPStartQuery(servers, 1, &options, 1, &q, &failure) != SNTP_REASON_OK) {
            std::printf("FAIL: query %d of %s did not start: %s\n", i, server, failure.detail);
            std::exit(1);
        }
        queries.push_back(q);
    }
    return queries;
}

Tally Collect(const std::vector<SNTPQuery>& queries) {
    Tally t;
    for (SNTPQuery q : queries) {
        SNTPResult r = SNTP_RESULT_INIT;
        SNTPSelection s = SNTP_SELECTION_INIT;
        // Polled (a wait would make each query's event object, which costs more than the query
        // under Wine).
        while (SNTPPollQuery(q, &r, nullptr, 1, &s) == SNTP_QUERY_RUNNING)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SNTPCloseQuery(q);
        if (r.reason == SNTP_REASON_OK)
            ++t.answered;
        else if (r.reason == SNTP_REASON_TIMEOUT)
            ++t.timedOut;
        else if (r.reason == SNTP_REASON_NETWORK && std::strncmp(r.detail, "not sent: ", 10) == 0)
            ++t.notSent;
        else if (++t.other <= 3)
            std::printf("ended otherwise: %s (%s)\n", SNTPReasonText(r.reason), r.detail);
    }
    return t;
}

void Print(const char* what, const Tally& t) {
    std::printf("%s: %d answered, %d timed out, %d not sent, %d otherwise\n", what, t.answered,
                t.timedOut, t.notSent, t.other);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: sntpmany SILENT ANSWERING COUNT LIMIT-MS\n");
        return 64;
    }
    const int count = std::atoi(argv[3]);
    const auto limit = static_cast<std::uint32_t>(std::atoi(argv[4]));
    const Clock::time_point start = Clock::now();
    const std::vector<SNTPQuery> silent = StartMany(argv[1], count, 2 * limit);
    const std::vector<SNTPQuery> answering = StartMany(argv[2], count, limit);
    const auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    const long long started = since();
    const Tally t2 = Collect(answering);
    const long long answered = since();
    SNTPResult r = SNTP_RESULT_INIT;
    SNTPSelection s = SNTP_SELECTION_INIT;
    const bool waiting = SNTPPollQuery(silent.back(), &r, nullptr, 1, &s) == SNTP_QUERY_RUNNING;
    const std::vector<SNTPQuery> then = StartMany(argv[2], 100, limit);
    const Tally t3 = Collect(then), t1 = Collect(silent);
    const long long ms = since();
    std::printf("started in %lld ms, the answering server's collected at %lld ms\n", started,
                answered);
    Print("silent", t1);
    Print("answering", t2);
    Print("then", t3);
    std::printf("the 100 began while the silent server's queries %s\n",
                waiting ? "still waited" : "had ended already");
    std::printf("all ended within %lld ms\n", ms);
    const bool held = t1.other == 0 && t2.other == 0 && t3.answered == 100 && t1.answered == 0;
    std::printf("%s\n", held ? "ok" : "FAIL");
    return held ? 0 : 1;
}
