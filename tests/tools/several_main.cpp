// sntpseveral: QueryServersEx through the built library, for the scripts: a line per source
// ("source INDEX VERDICT OUTCOME REASON OFFSET ADDRESS KISS") and one for the selection
// ("selection OUTCOME REASON SOURCES USABLE TRUECHIMERS CHOSEN OFFSET LOW HIGH").
// Usage: sntpseveral [--each-address] [--timeout MS] SERVER...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sntpclient.h>

int main(int argc, char** argv) {
    SNTPOptions options = SNTP_OPTIONS_INIT;
    std::vector<const char*> servers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each-address") == 0) {
            options.flags |= SNTP_FLAG_EACH_ADDRESS;
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            options.timeout_ms = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else {
            servers.push_back(argv[i]);
        }
    }
    if (servers.empty()) {
        std::fprintf(stderr, "usage: sntpseveral [--each-address] [--timeout MS] SERVER...\n");
        return 64;
    }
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
        std::printf("source %u %c %u %u %.6f %s %s\n", i, "*+xd?"[verdicts[i] % 5], r.outcome,
                    r.reason, r.offset, r.address[0] ? r.address : "-",
                    r.kiss_code[0] ? r.kiss_code : "-");
    }
    std::printf("selection %u %u %u %u %u %d %.6f %.6f %.6f\n", outcome, selection.reason,
                selection.sources, selection.usable, selection.truechimers, selection.chosen,
                selection.offset, selection.low, selection.high);
    return outcome;
}
