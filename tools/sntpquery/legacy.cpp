// sntpquery --legacy: each host through QueryServer, one after another.
#include <algorithm>
#include <cstdio>
#include <string>

#include "sntp/outcomes.h"
#include "tools/sntpquery/formats.h"

namespace sntpquery {

// Asks each host in turn and returns the largest code. With several hosts, each line begins with
// "host: ". An offset of 0.0001 days prints as 8.640 s.
int QueryLegacy(const Settings& s) {
    int status = 0;
    for (const std::string& host : s.hosts) {
        double offset = 0.0;
        const unsigned code = QueryServer(host.c_str(), &offset);
        if (!s.quiet) {
            std::printf("%soutcome: %u (%s)\n", s.hosts.size() > 1 ? (host + ": ").c_str() : "",
                        code, outcome::Meaning(static_cast<std::uint16_t>(code)));
            std::printf("%soffset: %.12f days (%.3f s)\n",
                        s.hosts.size() > 1 ? (host + ": ").c_str() : "", offset, offset * 86400.0);
        }
        // Keeping the maximum makes the status independent of host order.
        status = std::max(status, static_cast<int>(code));
    }
    // Called once, after every host has been asked.
    SNTPCleanUp();
    return status;
}

}  // namespace sntpquery
