// sntpquery: asks time servers through the library, in the manner of the time tools people know.
// By default through the extended query (UTC, seconds, one line per host); with --legacy through
// QueryServer (the old outcome and the offset in days against local time); with --stripchart a
// query every interval with a bar that shows the offset, and a summary at the end. Its command
// line, its asking, and one formatter per output live each in a file of its own.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sntpclient.h>
#include "tools/sntpquery/asking.h"
#include "tools/sntpquery/command_line.h"
#include "tools/sntpquery/formats.h"
#include "tools/sntpquery/output_file.h"
#include "tools/sntpquery/settings.h"

#ifndef _WIN32
#include <openssl/crypto.h>
#endif

#ifndef SNTP_VERSION
#define SNTP_VERSION "unknown"
#endif

namespace sntpquery {

namespace {

// Hosts at once through QueryServersEx (up to 32 in one call); the lines in the order of the
// hosts.
int QueryBatch(const Settings& s, const std::vector<std::string>& hosts) {
    const Asked a = Ask(s, hosts);
    if (!a.badArgument.empty()) return BadHost(a);
    if (!s.quiet) {
        if (s.json)
            PrintJson(s, a);
        else
            PrintPlain(s, a);
    }
    int status = 0;
    for (std::size_t i = 0; i < a.selection.sources; ++i)
        status = std::max(status, static_cast<int>(a.results[i].outcome));
    return s.select ? a.selection.outcome : status;
}

// Every host: at once, 32 at a time (more only without -S and --each-address).
int QueryHosts(const Settings& s) {
    int status = 0;
    for (std::size_t first = 0; first < s.hosts.size(); first += kMostHosts) {
        const std::size_t last = std::min(s.hosts.size(), first + kMostHosts);
        const std::vector<std::string> batch(s.hosts.begin() + static_cast<std::ptrdiff_t>(first),
                                             s.hosts.begin() + static_cast<std::ptrdiff_t>(last));
        const int code = QueryBatch(s, batch);
        if (code == kBadUsage) return code;
        status = std::max(status, code);
    }
    return status;
}

// The status, unless the output could not be written (a full disk, a closed pipe): then
// kCannotWrite, or under --check the monitoring plugins' UNKNOWN.
int Written(int status, bool check = false) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "sntpquery: cannot write the output\n");
    return check ? kCheckUnknown : kCannotWrite;
}

// The mode's work, its output on standard output.
int Run(const Settings& settings) {
    if (settings.stripchart) return Stripchart(settings);
    if (settings.check) return Check(settings);
    if (settings.prometheus) return Prometheus(settings);
    return settings.legacy ? QueryLegacy(settings) : QueryHosts(settings);
}

}  // namespace

}  // namespace sntpquery

int main(int argc, char** argv) {
    using namespace sntpquery;
    Settings settings;
    bool help = false, version = false;
    if (!Parse(argc, argv, settings, help, version)) {
        // Said once: under --check on the status line, as the monitoring plugins' UNKNOWN; else
        // on standard error.
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--check") == 0) {
                std::printf("SNTP UNKNOWN: bad usage: %s (see sntpquery --help)\n",
                            usageProblem.c_str());
                return Written(kCheckUnknown, true);
            }
        std::fprintf(stderr, "sntpquery: %s\n", usageProblem.c_str());
        return kBadUsage;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return Written(0);
    }
    if (version) {
        std::printf("sntpquery %s\n", SNTP_VERSION);
        // Authenticated time's TLS and AES-SIV are OpenSSL's.
#ifdef SNTP_OPENSSL_BUILT
        std::printf("%s\n", SNTP_OPENSSL_BUILT);
#else
        std::printf("%s, the system's\n", OpenSSL_version(OPENSSL_VERSION));
#endif
        return Written(0);
    }
    if (settings.output.empty()) return Written(Run(settings), settings.check);
    OutputFile output;
    // Under --check the monitoring plugins' statuses alone: a file that cannot be written is
    // UNKNOWN, said on the status line.
    const auto cannotWrite = [&] {
        if (!settings.check) {
            std::fprintf(stderr, "sntpquery: cannot write %s: %s\n", settings.output.c_str(),
                         output.Why().c_str());
            return kCannotWrite;
        }
        std::printf("SNTP UNKNOWN: cannot write %s: %s\n", settings.output.c_str(),
                    output.Why().c_str());
        return Written(kCheckUnknown, true);
    };
    if (!output.Begin(settings.output)) return cannotWrite();
    const int status = Run(settings);
    return output.Finish() ? status : cannotWrite();
}
