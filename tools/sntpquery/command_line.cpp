// sntpquery's command line.
#include "tools/sntpquery/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/sntpquery/asking.h"

namespace sntpquery {

// The text written for -h and --help. Each option it lists has to be matched by an entry in
// Parse's longOptions table or its short-option string. The TIME rule stated here, that a bare
// number is at most 60 seconds, is the one ParseDuration enforces.
const char kUsage[] =
    "usage: sntpquery [options] HOST...\n"
    "Asks the SNTP servers HOST (names, IPv4 or IPv6 text, optionally host:port or [v6]:port),\n"
    "all at the same time, for their time and prints a line per host: the address that\n"
    "answered, the offset of its clock from this machine's UTC clock in seconds with the most it\n"
    "can be wrong by (its root distance), the round-trip delay and the server's stratum. A host\n"
    "without a usable reply is told on standard error with the reason.\n"
    "\n"
    "  -j, --json           one JSON object per host with every field of the result (null for\n"
    "                       a number there is none of); with -S one more with the selection\n"
    "  -S, --select         say which hosts to believe, as NTP's selection does: a mark before\n"
    "                       each line (* chosen, + agrees, - agrees but too far from a reference\n"
    "                       clock to weigh in, x falseticker, d too distant, = an address asked\n"
    "                       already, ? no usable reply), then the combined offset and where the\n"
    "                       truth lies; authenticated hosts, where any answered, find it alone\n"
    "      --each-address   every address of a name is a host of its own (a pool name)\n"
    "      --nts            authenticated time (NTS) for every HOST: HOST is the\n"
    "                       key-establishment server (port 4460 unless given), whose certificate\n"
    "                       must be for that name; only replies that verify count; a HOST\n"
    "                       written nts:HOST is asked so alone\n"
    "      --nts-trust FILE the certificate authorities to trust for NTS: a PEM file or a\n"
    "                       folder of them (default: the system's; on Windows its \"ROOT\"\n"
    "                       store)\n"
    "      --nts-bootstrap  authenticated time on a machine whose clock may be years off:\n"
    "                       certificates checked in full but for the time, and the answer only\n"
    "                       where two independent NTS hosts (other names, other certificate\n"
    "                       keys) agree on a time within their certificates; plain hosts do not\n"
    "                       vote (implies -S)\n"
    "      --check          one status line for monitoring systems, as the monitoring plugins\n"
    "                       write it (SNTP OK|WARNING|CRITICAL|UNKNOWN: ... | performance data),\n"
    "                       and their exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (bad\n"
    "                       usage included); with several hosts the selection's combined offset\n"
    "                       is judged, and a host that fails among them is a WARNING, named\n"
    "      --prometheus     the Prometheus text format, for node_exporter's textfile collector:\n"
    "                       sntp_offset_seconds, sntp_delay_seconds, sntp_root_*_seconds,\n"
    "                       sntp_stratum, sntp_leap, sntp_precision_seconds,\n"
    "                       sntp_reference_timestamp_seconds, sntp_up, sntp_reason, sntp_verdict,\n"
    "                       sntp_authenticated, sntp_nts_asked, labelled by server and address,\n"
    "                       and the selection's sntp_selection_*\n"
    "  -w, --warning S      --check: WARNING at an offset of S seconds or more (default 60)\n"
    "  -c, --critical S     --check: CRITICAL at an offset of S seconds or more (default 120)\n"
    "      --warn-stratum N, --crit-stratum N\n"
    "                       --check: WARNING or CRITICAL at a stratum of N or more\n"
    "      --warn-distance S, --crit-distance S\n"
    "                       --check: WARNING or CRITICAL at a root distance of S seconds or more\n"
    "  -H, --host HOST      a HOST, as check_ntp_time names it (repeatable; beside HOST...)\n"
    "      --output FILE    write what would be printed to FILE instead, whatever the outcome:\n"
    "                       a new file in FILE's folder that takes FILE's place when complete\n"
    "                       (for node_exporter's textfile collector); the exit status is kept\n"
    "  -q, --quiet          print nothing; the exit status tells (--check still prints its\n"
    "                       status line)\n"
    "  -t, --timeout TIME   limit of each exchange (default 4s)\n"
    "  -n, --samples N      exchanges per host, 1 to 8; the least-delayed is reported (default 1)\n"
    "  -4, -6               IPv4 or IPv6 only\n"
    "  -p, --port PORT      server port (default 123; a port in HOST wins)\n"
    "      --legacy         ask through QueryServer, one host after another: the old outcome and\n"
    "                       the offset in days against local time, port 123, IPv4, 4000 ms\n"
    "      --stripchart     ask the one HOST every interval; each line shows the offset and a\n"
    "                       bar centred on zero offset, its scale at the end of the line (it\n"
    "                       widens to the largest offset, 1 ms at least); an interrupt ends it at\n"
    "                       once; at the end the samples, those lost, and the minimum, median,\n"
    "                       maximum and jitter (standard deviation) of the offset\n"
    "      --interval TIME  between stripchart samples (default 1s), or between the exchanges\n"
    "                       of -n (default 2s)\n"
    "      --count N        stop the stripchart after N samples (default: until interrupted)\n"
    "  -h, --help           this text\n"
    "  -V, --version        the version\n"
    "\n"
    "TIME is seconds, as check_ntp_time and ntpdig read them (0.5 is half a second), or a number\n"
    "with its unit: 500ms, 2s. A bare number above 60 is refused (-t 500: did you mean 500ms?).\n"
    "\n"
    "Exit status (without --check): 0 when every host gave a usable reply (with -S: when a "
    "majority agreed); else\n"
    "the highest outcome among the hosts, whatever their order (1 no reply in time, 2 socket\n"
    "error, 3 not resolvable or not usable; with -S the selection's: 3 without a majority);\n"
    "64 for bad usage, a bad HOST text included; 74 when the output cannot be written.\n"
    "\n"
    "Examples:\n"
    "  sntpquery -n 4 time.example.org\n"
    "  sntpquery -S time1.example.org time2.example.org time3.example.org\n"
    "  sntpquery -S --each-address pool.example.org\n"
    "  sntpquery --check -w 0.5 -c 1 time1.example.org time2.example.org time3.example.org\n"
    "  sntpquery --check -H time.example.org -w 0.5 -c 1 -t 10\n"
    "  sntpquery --prometheus --output /var/lib/prometheus/node-exporter/sntp.prom \\\n"
    "            time1.example.org time2.example.org\n"
    "  sntpquery -j [2001:db8::123]:123\n"
    "  sntpquery --stripchart --interval 2 --count 30 192.0.2.1\n"
    "  sntpquery --nts --nts-trust /etc/ssl/our-ca.pem nts.example.org\n"
    "  sntpquery -S nts:nts.example.org time1.example.org time2.example.org\n"
    "  sntpquery --nts --nts-bootstrap time.cloudflare.com nts.netnod.se\n"
    "  sntpquery --legacy time.example.org\n";

// Holds the message of the refusal that stopped Parse. Each Parse failure path calls Refuse just
// before returning false, so this is the reason for that return. It is only written on failure and
// is never cleared. main prints it on standard error, or on the SNTP UNKNOWN line when --check is
// among the arguments.
std::string usageProblem;

namespace {

// True only when the whole text is one number within [low, high], and a whole number when whole is
// set. For example, "2.5" with whole set gives floor 2, which is not 2.5, so it is refused. "5x"
// is refused because parsing stops at 'x'. value is written even when the result is false.
bool ParseNumber(const char* text, double low, double high, bool whole, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    // end != text rejects text with no number at all. *end == '\0' rejects anything left after the
    // number. A "nan" fails both range comparisons, and an "inf" fails the finite high bound.
    return end != text && *end == '\0' && value >= low && value <= high &&
           (!whole || value == std::floor(value));
}

#if defined(__GNUC__)
// Lets GCC and Clang check each Refuse call's arguments against its format string: argument 1 is
// the format and the variadic arguments start at 2.
__attribute__((format(printf, 1, 2)))
#endif
void Refuse(const char* format, ...) {
    // A message longer than 511 bytes, such as one quoting a very long optarg, is cut short by
    // vsnprintf, which still terminates it.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Replaces whatever an earlier refusal left there.
    usageProblem = text;
}

// A duration as the monitoring plugins and ntpdig read one: seconds, a fraction allowed ("0.5"),
// or a number with its unit ("500ms", "2s"). A bare number above 60 is refused, so that a command
// line written in milliseconds ("-t 500") does not wait minutes: the message says what was meant.
bool ParseDuration(const char* name, const char* text, double low, double high, bool secondsLikely,
                   double& seconds) {
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    // The unit is everything strtod left after the number, so "500ms" gives "ms" and "2" gives an
    // empty unit.
    const std::string unit = end != nullptr ? end : "";
    const bool bare = unit.empty();
    // Units are compared exactly, so "2 s" (unit " s") and "500MS" are refused here. isfinite
    // turns away "inf" and "nan", which strtod accepts.
    if (end == text || !std::isfinite(number) || (!bare && unit != "s" && unit != "ms")) {
        Refuse("%s needs seconds (0.5) or a number with its unit (500ms, 2s), not '%s'", name,
               text);
        return false;
    }
    // Only a bare number meets the 60 limit; "120s" passes here and is judged against high below.
    // For "-t 500" the message asks whether 500ms was meant. --interval passes secondsLikely,
    // where a large bare value is as likely seconds, so both spellings are offered.
    if (bare && number > 60) {
        if (secondsLikely)
            Refuse("%s %s: a bare number is seconds, at most 60; write %ss for seconds (or %sms)",
                   name, text, text, text);
        else
            Refuse("%s %s: a bare number is seconds, at most 60; did you mean %sms?", name, text,
                   text);
        return false;
    }
    // Converts to seconds: "500ms" gives 0.5, while "2s" and "2" both give 2.
    seconds = unit == "ms" ? number / 1000 : number;
    // The range is checked after the unit conversion, so "-t 0.5ms" becomes 0.0005 s, falls below
    // 0.001, and is refused.
    if (seconds >= low && seconds <= high) return true;
    Refuse("%s needs %g s to %g s, not '%s'", name, low, high, text);
    return false;
}

}  // namespace

// Options are applied in the order seen, so a later one overrides an earlier one (for example, "-4
// -6" leaves family 6), while -H and the positional HOSTs append. The cross-option checks after
// the loop run only when neither help nor version was asked. On any refusal it returns false with
// usageProblem set.
bool Parse(int argc, char** argv, Settings& s, bool& help, bool& version) {
    // The long-only codes start at 256 so they can never equal a character getopt_long returns for
    // a short option.
    enum {
        kLegacy = 256,
        kStripchart,
        kInterval,
        kCount,
        kEachAddress,
        kCheck,
        kWarnStratum,
        kCritStratum,
        kWarnDistance,
        kCritDistance,
        kPrometheus,
        kNts,
        kNtsTrust,
        kNtsBootstrap,
        kOutput
    };
    // A long option with a short spelling returns that same letter, so one case handles both
    // spellings. The table ends with the all-null entry getopt_long requires.
    static const option longOptions[] = {
        {"json", no_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},
        {"select", no_argument, nullptr, 'S'},
        {"timeout", required_argument, nullptr, 't'},
        {"samples", required_argument, nullptr, 'n'},
        {"port", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"legacy", no_argument, nullptr, kLegacy},
        {"stripchart", no_argument, nullptr, kStripchart},
        {"interval", required_argument, nullptr, kInterval},
        {"count", required_argument, nullptr, kCount},
        {"each-address", no_argument, nullptr, kEachAddress},
        {"check", no_argument, nullptr, kCheck},
        {"prometheus", no_argument, nullptr, kPrometheus},
        {"nts", no_argument, nullptr, kNts},
        {"nts-trust", required_argument, nullptr, kNtsTrust},
        {"nts-bootstrap", no_argument, nullptr, kNtsBootstrap},
        {"output", required_argument, nullptr, kOutput},
        {"host", required_argument, nullptr, 'H'},
        {"warning", required_argument, nullptr, 'w'},
        {"critical", required_argument, nullptr, 'c'},
        {"warn-stratum", required_argument, nullptr, kWarnStratum},
        {"crit-stratum", required_argument, nullptr, kCritStratum},
        {"warn-distance", required_argument, nullptr, kWarnDistance},
        {"crit-distance", required_argument, nullptr, kCritDistance},
        {nullptr, 0, nullptr, 0}};
    // opterr = 0 keeps getopt from printing its own messages; its errors come back as ':' or the
    // default case and are worded through Refuse. optind = 1 restarts the scan, so Parse may run
    // more than once in a process.
    opterr = 0;
    optind = 1;
    int c;
    // The leading ':' makes a missing value come back as ':' instead of '?'. The letters followed
    // by ':' (t, n, p, w, c, H) take a value.
    while ((c = getopt_long(argc, argv, ":jqSt:n:p:46hVw:c:H:", longOptions, nullptr)) != -1) {
        // A count or a port is a whole number; a threshold may have a fraction.
        auto value = [&](const char* name, double low, double high, bool whole, double& out) {
            // The message reads, for example, "--port needs a whole number from 1 to 65535, not
            // '0'". %.10g prints 1e9 in full as 1000000000.
            if (ParseNumber(optarg, low, high, whole, out)) return true;
            Refuse("%s needs a %snumber from %.10g to %.10g, not '%s'", name, whole ? "whole " : "",
                   low, high, optarg);
            return false;
        };
        // Scratch value for options converted afterwards to an integer field.
        double v = 0;
        switch (c) {
            case 'h':
                help = true;
                break;
            case 'V':
                version = true;
                break;
            case 'j':
                s.json = true;
                break;
            case 'q':
                s.quiet = true;
                break;
            case 'S':
                s.select = true;
                break;
            // -4 and -6 write the same field, so the last one given wins.
            case '4':
                s.family = 4;
                break;
            case '6':
                s.family = 6;
                break;
            case kLegacy:
                s.legacy = true;
                break;
            case kStripchart:
                s.stripchart = true;
                break;
            case kEachAddress:
                s.eachAddress = true;
                break;
            case kCheck:
                s.check = true;
                break;
            case kPrometheus:
                s.prometheus = true;
                break;
            case kNts:
                s.nts = true;
                break;
            case kNtsTrust:
                // Checked after the loop: it is refused unless some NTS host is asked.
                s.ntsTrust = optarg;
                break;
            case kNtsBootstrap:
                // The answer is the selection's: two servers at least.
                s.ntsBootstrap = true;
                s.select = true;
                break;
            case kOutput:
                // "--output=" yields an empty optarg. It is refused because main takes an empty
                // s.output to mean that no file was asked for.
                if (*optarg == '\0') {
                    Refuse("--output needs a file name");
                    return false;
                }
                s.output = optarg;
                break;
            case 'H':
                // check_ntp_time's way of naming the host; as many as wanted, in order.
                s.hosts.push_back(optarg);
                break;
            case 'w':
                // Offset and distance thresholds may have fractions (-w 0.5) and run from 0 to 1e9
                // seconds.
                if (!value("--warning", 0, 1e9, false, s.warnOffset)) return false;
                break;
            case 'c':
                if (!value("--critical", 0, 1e9, false, s.critOffset)) return false;
                break;
            case kWarnDistance:
                if (!value("--warn-distance", 0, 1e9, false, s.warnDistance)) return false;
                break;
            case kCritDistance:
                if (!value("--crit-distance", 0, 1e9, false, s.critDistance)) return false;
                break;
            case kWarnStratum:
            case kCritStratum:
                // Both stratum options share the 1 to 16 range. The conditional picks the name for
                // the message and then the field that is assigned.
                if (!value(c == kWarnStratum ? "--warn-stratum" : "--crit-stratum", 1, 16, true, v))
                    return false;
                (c == kWarnStratum ? s.warnStratum : s.critStratum) = static_cast<int>(v);
                break;
            case 't':
                // The timeout runs from 1 ms to an hour. secondsLikely is false, so "-t 500" is
                // answered with "did you mean 500ms?".
                if (!ParseDuration("--timeout", optarg, 0.001, 3600, false, v)) return false;
                // The timeout becomes whole milliseconds: "0.0016s" gives 1.6, which rounds to 2.
                // max keeps the result at 1 or more.
                s.timeoutMs = static_cast<std::uint32_t>(std::max(1.0, std::round(v * 1000)));
                break;
            case 'n':
                if (!value("--samples", 1, 8, true, v)) return false;
                // The range 1 to 8 was checked as whole, so the cast keeps the value exactly.
                s.samples = static_cast<std::uint32_t>(v);
                break;
            case 'p':
                // The range 1 to 65535 fits a uint16_t, so the cast cannot wrap.
                if (!value("--port", 1, 65535, true, v)) return false;
                s.port = static_cast<std::uint16_t>(v);
                break;
            case kInterval:
                // The interval runs from 10 ms to one day. intervalGiven lets the caller tell a
                // given interval from its default.
                if (!ParseDuration("--interval", optarg, 0.01, 86400, true, v)) return false;
                s.intervalSeconds = v;
                s.intervalGiven = true;
                break;
            case kCount:
                if (!value("--count", 1, 1e9, true, v)) return false;
                // The limit of 1e9 fits within a long's guaranteed range.
                s.count = static_cast<long>(v);
                break;
            case ':':
                // argv[optind - 1] is the argument that held the option lacking its value, for
                // example a trailing "--timeout".
                Refuse("%s needs a value (see --help)", argv[optind - 1]);
                return false;
            default:
                // An unknown short letter is left in optopt. When optopt is 0, as for an
                // unrecognized long option, the whole argument is named instead.
                if (optopt != 0)
                    Refuse("unknown option -%c (see --help)", optopt);
                else
                    Refuse("unknown option %s (see --help)", argv[optind - 1]);
                return false;
        }
    }
    // What getopt_long did not take as an option, including everything after "--", is a HOST.
    // These are appended after any -H hosts.
    for (int i = optind; i < argc; ++i) s.hosts.push_back(argv[i]);
    // Help and version skip the checks below, so "sntpquery -h" succeeds without a HOST.
    if (help || version) return true;
    if (s.hosts.empty()) {
        Refuse("no HOST given (see --help)");
        return false;
    }
    // -S and --each-address are refused beyond kMostHosts hosts. Without them, QueryHosts in main
    // asks larger lists in batches of kMostHosts.
    if (s.hosts.size() > kMostHosts && (s.select || s.eachAddress)) {
        Refuse("-S and --each-address take at most %u hosts", static_cast<unsigned>(kMostHosts));
        return false;
    }
    if (s.stripchart && s.hosts.size() > 1) {
        Refuse("--stripchart charts one HOST");
        return false;
    }
    // The stripchart does not finish by itself, and the output file takes FILE's place only when
    // complete.
    if (!s.output.empty() && s.stripchart) {
        Refuse("--output takes no --stripchart, which never ends");
        return false;
    }
    if (s.stripchart && (s.select || s.json || s.eachAddress)) {
        Refuse("--stripchart takes no -S, -j or --each-address");
        return false;
    }
    // --prometheus excludes the other output modes and any host beyond kMostHosts.
    if (s.prometheus &&
        (s.json || s.stripchart || s.legacy || s.check || s.hosts.size() > kMostHosts)) {
        Refuse("--prometheus takes no -j, --stripchart, --legacy or --check, and at most %u hosts",
               static_cast<unsigned>(kMostHosts));
        return false;
    }
    // --check excludes -j, the stripchart, legacy mode and any host beyond kMostHosts.
    if (s.check && (s.json || s.stripchart || s.legacy || s.hosts.size() > kMostHosts)) {
        Refuse("--check takes no -j, --stripchart or --legacy, and at most %u hosts",
               static_cast<unsigned>(kMostHosts));
        return false;
    }
    // NTS is asked when --nts is set or when NtsHost accepts any HOST. The bare name NtsHost fills
    // in is not needed here and is discarded.
    const bool anyNts =
        s.nts || std::any_of(s.hosts.begin(), s.hosts.end(), [](const std::string& host) {
            std::string bare;
            return NtsHost(host, bare);
        });
    // A trust file only serves NTS, so it is refused when no NTS host is asked.
    if (!s.ntsTrust.empty() && !anyNts) {
        Refuse("--nts-trust goes with --nts or an nts:HOST");
        return false;
    }
    // Bootstrapping needs NTS hosts to vote, and it is refused with the stripchart or legacy mode.
    if (s.ntsBootstrap && (!anyNts || s.stripchart || s.legacy)) {
        Refuse("--nts-bootstrap goes with --nts or nts:HOSTs, and takes no --stripchart or "
               "--legacy");
        return false;
    }
    // Each of these fields counts as given when it is true or nonzero, and any one of them refuses
    // --legacy, which passes QueryServer only the host.
    if (s.legacy && (s.json || s.stripchart || s.select || s.eachAddress || s.timeoutMs ||
                     s.samples || s.port || s.family || anyNts)) {
        Refuse("--legacy takes no other query options");
        return false;
    }
    return true;
}

}  // namespace sntpquery
