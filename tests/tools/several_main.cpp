// sntpseveral: QueryServersEx through the built library, for the scripts: a line per source
// ("source INDEX VERDICT OUTCOME REASON OFFSET ADDRESS KISS AUTHENTICATED") and one for the
// selection ("selection OUTCOME REASON SOURCES USABLE TRUECHIMERS CHOSEN OFFSET LOW HIGH
// AUTHENTICATED"). A SERVER written nts:SERVER is asked with NTS.
// Usage: sntpseveral [--each-address] [--timeout MS] [--nts-trust FILE] SERVER...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sntpclient.h>

int main(int argc, char** argv) {
    SNTPOptions options = SNTP_OPTIONS_INIT;
    std::vector<const char*> servers;
    std::vector<uint8_t> flags;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each-address") == 0) {
            options.flags |= SNTP_FLAG_EACH_ADDRESS;
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            options.timeout_ms = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--nts-trust") == 0 && i + 1 < argc) {
            options.nts_trust = argv[++i];
        } else {
            const bool nts = std::strncmp(argv[i], "nts:", 4) == 0;
            servers.push_back(argv[i] + (nts ? 4 : 0));
            flags.push_back(nts ? SNTP_FLAG_NTS : 0);
        }
    }
    if (servers.empty()) {
        std::fprintf(stderr,
                     "usage: sntpseveral [--each-address] [--timeout MS] [--nts-trust FILE] "
                     "SERVER...\n");
        return 64;
    }
    options.source_flags = flags.data();
    const std::size_t room = 32;
    std::vector<SNTPResult> results(room);
    for (SNTPResult& r : results) r = SNTP_RESULT_INIT;
    std::vector<uint8_t> verdicts(room, 0xFF);
    SNTPSelection selection = SNTP_SELECTION_INIT;
    const uint16_t outcome =
        QueryServersEx(servers.data(), static_cast<uint32_t>(servers.size()), &options,
                       results.data(), verdicts.data(), static_cast<uint32_t>(room), &selection);
    for (unsigned i = 0; i < selection.sources; ++i) {
        const SNTPResult& r = results[i];
        std::printf("source %u %c %u %u %.6f %s %s %u\n", i,
                    verdicts[i] < 7 ? "*+xd?-="[verdicts[i]] : '!', r.outcome, r.reason,
                    r.offset, r.address[0] ? r.address : "-", r.kiss_code[0] ? r.kiss_code : "-",
                    r.authenticated);
    }
    std::printf("selection %u %u %u %u %u %d %.6f %.6f %.6f %u\n", outcome, selection.reason,
                selection.sources, selection.usable, selection.truechimers, selection.chosen,
                selection.offset, selection.low, selection.high, selection.authenticated);
    return outcome;
}
