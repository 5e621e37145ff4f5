// sntpquery's plain lines.
#include <cstdio>
#include <string>

#include "tools/sntpquery/asking.h"
#include "tools/sntpquery/formats.h"
#include "tools/sntpquery/text.h"

namespace sntpquery {

namespace {

// An answered host on standard output; a failure, with its reason and the system's words, on
// standard error. With -S each line begins with the verdict's mark.
void PrintLine(const std::string& host, const SNTPResult& r, const char* mark) {
    const std::string where =
        r.address[0] != '\0' && host != r.address ? host + " (" + r.address + ")" : host;
    if (r.outcome == 0) {
        std::printf("%s%s: offset %+.6f s +/- %.6f s, delay %.6f s, stratum %u%s%s\n", mark,
                    where.c_str(), r.offset, r.root_distance, r.delay, r.stratum,
                    r.authenticated ? ", authenticated" : "",
                    r.kiss_code[0] != '\0' ? (std::string(", then ") + r.kiss_code).c_str() : "");
        return;
    }
    std::string also;
    if (r.kiss_code[0] != '\0') also += std::string(": ") + r.kiss_code;
    if (r.detail[0] != '\0') also += std::string(" (") + r.detail + ")";
    // With -S the listing holds every host, on standard output; else failures go to standard
    // error, where they can be kept apart from the answers.
    if (*mark != '\0') {
        std::printf("%s%s: %s%s\n", mark, where.c_str(), SNTPReasonText(r.reason), also.c_str());
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s%s\n", where.c_str(), SNTPReasonText(r.reason), also.c_str());
}

void PrintSelection(const SNTPSelection& s, const std::vector<std::uint8_t>& verdicts) {
    std::string also =
        s.authenticated > 0 ? ", " + std::to_string(s.authenticated) + " authenticated" : "";
    if ((s.flags & SNTP_SELECTION_BOOTSTRAPPED) != 0)
        also += ", bootstrapped (the certificates judged at the servers' time)";
    const std::string notDone = NtsNotDone(s);
    if (!notDone.empty()) also += "; " + notDone;
    if (s.detail[0] != '\0') also += "; " + std::string(s.detail);
    if (s.outcome == 0)
        std::printf(
            "selection: offset %+.6f s +/- %.6f s, the truth within [%+.6f, %+.6f] s; "
            "%u of %u agree%s\n",
            s.offset, s.root_distance, s.low, s.high, s.truechimers, Distinct(s, verdicts),
            also.c_str());
    else
        std::printf("selection: %s; %u of %u gave a usable reply%s\n", SNTPReasonText(s.reason),
                    s.usable, Distinct(s, verdicts), also.c_str());
}

}  // namespace

void PrintPlain(const Settings& s, const Asked& a) {
    for (std::size_t i = 0; i < a.selection.sources; ++i) {
        const char mark[3] = {VerdictMark(a.verdicts[i]), ' ', '\0'};
        PrintLine(a.Name(i), a.results[i], s.select ? mark : "");
    }
    if (s.select) PrintSelection(a.selection, a.verdicts);
}

}  // namespace sntpquery
