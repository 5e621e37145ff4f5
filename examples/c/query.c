/* Asks a server through the library's extended query, linked at build time.
 * Usage: query HOST[:PORT] */
#include <stdio.h>

#include <sntpclient.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: query HOST[:PORT]\n");
        return 64;
    }
    /* The extended query: UTC, seconds, a reason for every failure. */
    SNTPOptions options = SNTP_OPTIONS_INIT;
    options.samples = 2;
    options.interval_ms = 100;
    SNTPResult result = SNTP_RESULT_INIT;
    if (QueryServerEx(argv[1], &options, &result) == 0) {
        printf("%s: offset %+.6f s, delay %.6f s, stratum %u, %u samples\n", result.address,
               result.offset, result.delay, result.stratum, result.samples);
        return 0;
    }
    printf("no time: %s%s%s\n", SNTPReasonText(result.reason), result.detail[0] ? ": " : "",
           result.detail);
    return result.outcome;
}
