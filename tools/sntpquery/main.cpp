// sntpquery: asks time servers through the library, in the manner of the time tools people know.
// By default through the extended query (UTC, seconds, one line per host); with --legacy through
// QueryServer (the old outcome and the offset in days against local time); with --stripchart a
// query every interval with a bar that shows the offset, and a summary at the end.
#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sntpclient.h>
#include "sntp/outcomes.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <openssl/crypto.h>
#include <unistd.h>
#endif

#ifndef SNTP_VERSION
#define SNTP_VERSION "unknown"
#endif

namespace {

constexpr int kBadUsage = 64;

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
    "      --check          one status line for monitoring systems, as the monitoring plugins\n"
    "                       write it (SNTP OK|WARNING|CRITICAL|UNKNOWN: ... | performance data),\n"
    "                       and their exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (bad\n"
    "                       usage included); with several hosts the selection's combined offset\n"
    "                       is judged, and a falseticker is a WARNING\n"
    "      --prometheus     the Prometheus text format, for node_exporter's textfile collector:\n"
    "                       sntp_offset_seconds, sntp_delay_seconds, sntp_root_distance_seconds,\n"
    "                       sntp_stratum, sntp_leap, sntp_up, sntp_authenticated, sntp_reason,\n"
    "                       labelled by server and address, and the selection's sntp_selection_*\n"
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
    "  sntpquery --legacy time.example.org\n";

constexpr int kCannotWrite = 74;
constexpr std::size_t kMostHosts = 32;

struct Settings {
    bool json = false, quiet = false, legacy = false, stripchart = false, select = false;
    bool eachAddress = false, check = false, prometheus = false;
    // --check's thresholds; a negative one is not set.
    double warnOffset = 60.0, critOffset = 120.0, warnDistance = -1, critDistance = -1;
    int warnStratum = -1, critStratum = -1;
    std::uint32_t timeoutMs = 0, samples = 0;
    std::uint16_t port = 0;
    std::uint8_t family = 0;
    double intervalSeconds = 1.0;
    bool intervalGiven = false;
    long count = -1;  // stripchart samples; -1: until interrupted
    std::vector<std::string> hosts;
    bool nts = false;
    std::string ntsTrust;
    std::string output;  // --output: the file written in place of standard output
};

// Whether a host text asks for NTS by its prefix ("nts:time.example.org"), and the host without
// it. "nts:123" is the host "nts" on port 123, as it always was.
bool NtsHost(const std::string& text, std::string& host) {
    const std::string prefix = "nts:";
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size() ||
        text.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
        host = text;
        return false;
    }
    host = text.substr(prefix.size());
    return true;
}

// The texts to ask and, where any host asks for NTS alone, a flag per host.
struct HostTexts {
    std::vector<std::string> texts;
    std::vector<std::uint8_t> flags;
    bool anyFlag = false;
};
HostTexts TextsOf(const std::vector<std::string>& hosts) {
    HostTexts h;
    for (const std::string& host : hosts) {
        std::string bare;
        const bool nts = NtsHost(host, bare);
        h.texts.push_back(bare);
        h.flags.push_back(nts ? SNTP_FLAG_NTS : 0);
        h.anyFlag = h.anyFlag || nts;
    }
    return h;
}

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

bool ParseNumber(const char* text, double low, double high, bool whole, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= low && value <= high &&
           (!whole || value == std::floor(value));
}

// What was wrong with the command line, said on standard error and kept for --check's status line.
std::string usageProblem;
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void Refuse(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    usageProblem = text;
    while (!usageProblem.empty() && usageProblem.back() == '\n') usageProblem.pop_back();
    std::fprintf(stderr, "sntpquery: %s\n", usageProblem.c_str());
}

// A duration as the monitoring plugins and ntpdig read one: seconds, a fraction allowed ("0.5"),
// or a number with its unit ("500ms", "2s"). A bare number above 60 is refused, so that a command
// line written in milliseconds ("-t 500") does not wait minutes: the message says what was meant.
bool ParseDuration(const char* name, const char* text, double low, double high, bool secondsLikely,
                   double& seconds) {
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    const std::string unit = end != nullptr ? end : "";
    const bool bare = unit.empty();
    if (end == text || !std::isfinite(number) || (!bare && unit != "s" && unit != "ms")) {
        Refuse(
                     "%s needs seconds (0.5) or a number with its unit (500ms, 2s), "
                     "not '%s'\n",
                     name, text);
        return false;
    }
    if (bare && number > 60) {
        if (secondsLikely)
            Refuse(
                         "%s %s: a bare number is seconds, at most 60; write %ss for "
                         "seconds (or %sms)\n",
                         name, text, text, text);
        else
            Refuse(
                         "%s %s: a bare number is seconds, at most 60; did you mean "
                         "%sms?\n",
                         name, text, text);
        return false;
    }
    seconds = unit == "ms" ? number / 1000 : number;
    if (seconds >= low && seconds <= high) return true;
    Refuse("%s needs %g s to %g s, not '%s'\n", name, low, high, text);
    return false;
}

// Parses the command line with getopt_long (both spellings, "--timeout=500", "-t500", "-4j",
// "--"); false (with a message on stderr) for bad usage.
bool Parse(int argc, char** argv, Settings& s, bool& help, bool& version) {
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
        kOutput
    };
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
        {"output", required_argument, nullptr, kOutput},
        {"host", required_argument, nullptr, 'H'},
        {"warning", required_argument, nullptr, 'w'},
        {"critical", required_argument, nullptr, 'c'},
        {"warn-stratum", required_argument, nullptr, kWarnStratum},
        {"crit-stratum", required_argument, nullptr, kCritStratum},
        {"warn-distance", required_argument, nullptr, kWarnDistance},
        {"crit-distance", required_argument, nullptr, kCritDistance},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, ":jqSt:n:p:46hVw:c:H:", longOptions, nullptr)) != -1) {
        // A count or a port is a whole number; a threshold may have a fraction.
        auto value = [&](const char* name, double low, double high, bool whole, double& out) {
            if (ParseNumber(optarg, low, high, whole, out)) return true;
            Refuse("%s needs a %snumber from %.10g to %.10g, not '%s'\n",
                         name, whole ? "whole " : "", low, high, optarg);
            return false;
        };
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
                s.ntsTrust = optarg;
                break;
            case kOutput:
                if (*optarg == '\0') {
                    Refuse("--output needs a file name\n");
                    return false;
                }
                s.output = optarg;
                break;
            case 'H':
                // check_ntp_time's way of naming the host; as many as wanted, in order.
                s.hosts.push_back(optarg);
                break;
            case 'w':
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
                if (!value(c == kWarnStratum ? "--warn-stratum" : "--crit-stratum", 1, 16, true, v))
                    return false;
                (c == kWarnStratum ? s.warnStratum : s.critStratum) = static_cast<int>(v);
                break;
            case 't':
                if (!ParseDuration("--timeout", optarg, 0.001, 3600, false, v)) return false;
                s.timeoutMs = static_cast<std::uint32_t>(std::max(1.0, std::round(v * 1000)));
                break;
            case 'n':
                if (!value("--samples", 1, 8, true, v)) return false;
                s.samples = static_cast<std::uint32_t>(v);
                break;
            case 'p':
                if (!value("--port", 1, 65535, true, v)) return false;
                s.port = static_cast<std::uint16_t>(v);
                break;
            case kInterval:
                if (!ParseDuration("--interval", optarg, 0.01, 86400, true, v)) return false;
                s.intervalSeconds = v;
                s.intervalGiven = true;
                break;
            case kCount:
                if (!value("--count", 1, 1e9, true, v)) return false;
                s.count = static_cast<long>(v);
                break;
            case ':':
                Refuse("%s needs a value (see --help)\n",
                             argv[optind - 1]);
                return false;
            default:
                if (optopt != 0)
                    Refuse("unknown option -%c (see --help)\n", optopt);
                else
                    Refuse("unknown option %s (see --help)\n",
                                 argv[optind - 1]);
                return false;
        }
    }
    for (int i = optind; i < argc; ++i) s.hosts.push_back(argv[i]);
    if (help || version) return true;
    if (s.hosts.empty()) {
        Refuse("no HOST given (see --help)\n");
        return false;
    }
    if (s.hosts.size() > kMostHosts && (s.select || s.eachAddress)) {
        Refuse("-S and --each-address take at most %zu hosts\n",
                     kMostHosts);
        return false;
    }
    if (s.stripchart && s.hosts.size() > 1) {
        Refuse("--stripchart charts one HOST\n");
        return false;
    }
    if (!s.output.empty() && s.stripchart) {
        Refuse("--output takes no --stripchart, which never ends\n");
        return false;
    }
    if (s.stripchart && (s.select || s.json || s.eachAddress)) {
        Refuse("--stripchart takes no -S, -j or --each-address\n");
        return false;
    }
    if (s.prometheus &&
        (s.json || s.stripchart || s.legacy || s.check || s.hosts.size() > kMostHosts)) {
        Refuse(
                     "--prometheus takes no -j, --stripchart, --legacy or "
                     "--check, and at most %zu hosts\n",
                     kMostHosts);
        return false;
    }
    if (s.check && (s.json || s.stripchart || s.legacy || s.hosts.size() > kMostHosts)) {
        Refuse(
                     "--check takes no -j, --stripchart or --legacy, and at "
                     "most %zu hosts\n",
                     kMostHosts);
        return false;
    }
    const bool anyNts =
        s.nts || std::any_of(s.hosts.begin(), s.hosts.end(), [](const std::string& host) {
            std::string bare;
            return NtsHost(host, bare);
        });
    if (!s.ntsTrust.empty() && !anyNts) {
        Refuse("--nts-trust goes with --nts or an nts:HOST\n");
        return false;
    }
    if (s.legacy && (s.json || s.stripchart || s.select || s.eachAddress || s.timeoutMs ||
                     s.samples || s.port || s.family || anyNts)) {
        Refuse("--legacy takes no other query options\n");
        return false;
    }
    return true;
}

SNTPOptions OptionsOf(const Settings& s) {
    SNTPOptions o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.timeout_ms = s.timeoutMs;
    o.samples = s.samples;
    // Between the exchanges of one query (a stripchart's samples are single exchanges).
    if (s.intervalGiven && !s.stripchart)
        o.interval_ms = static_cast<std::uint32_t>(std::lround(s.intervalSeconds * 1000));
    o.port = s.port;
    o.family = s.family;
    if (s.eachAddress) o.flags |= SNTP_FLAG_EACH_ADDRESS;
    if (s.nts) o.flags |= SNTP_FLAG_NTS;
    // The text lives as long as the settings, which outlive every query.
    if (!s.ntsTrust.empty()) o.nts_trust = s.ntsTrust.c_str();
    return o;
}

// The length of the UTF-8 character that begins at `p` (at most `left` bytes), or 0 where the
// bytes are no UTF-8.
std::size_t Utf8Length(const unsigned char* p, std::size_t left) {
    std::size_t n = 0;
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        n = 2;
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
        n = 3;
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
        n = 4;
    if (n == 0 || n > left) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

// `text` as UTF-8 for a format that must have it: `escape` writes the ASCII characters the format
// escapes (and says whether it did), UTF-8 goes as it is, and every byte that is no UTF-8 (a NUL
// among them, where `escape` takes none) goes as `replacement`, U+FFFD in the format's writing.
std::string Utf8For(const std::string& text, bool (*escape)(unsigned char, std::string&),
                    const char* replacement) {
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        if (c < 0x80 && escape(c, out)) {
            ++i;
        } else if (c != 0 && c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = Utf8Length(bytes + i, text.size() - i)) {
            out.append(text, i, n);
            i += n;
        } else {
            out += replacement;
            ++i;
        }
    }
    return out;
}

// A JSON string of these bytes: UTF-8 passed through, control characters escaped, and every
// byte that is no UTF-8 written as U+FFFD.
std::string JsonText(const std::string& text) {
    const auto escape = [](unsigned char c, std::string& out) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            return false;
        }
        return true;
    };
    return "\"" + Utf8For(text, escape, "\\ufffd") + "\"";
}

// A host text as the user typed it, in UTF-8: Windows hands a program its arguments in the ANSI
// code page, which is converted; elsewhere they are the bytes typed.
std::string HostText(const std::string& text) {
#ifdef _WIN32
    const int wide =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wide <= 0) return text;
    std::wstring w(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &w[0], wide);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return text;
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, &utf8[0], bytes, nullptr, nullptr);
    return utf8;
#else
    return text;
#endif
}

// The reference identifier as time tools show it: of a stratum 0 or 1 reply its four bytes as
// characters (a kiss code, or the kind of reference clock) less the NULs at the end, of a higher
// stratum the IPv4 address of the server's own source (for an IPv6 source a hash of its address,
// shown the same way).
std::string ReferenceText(const SNTPResult& r) {
    const unsigned char b[4] = {static_cast<unsigned char>(r.reference_id >> 24),
                                static_cast<unsigned char>(r.reference_id >> 16),
                                static_cast<unsigned char>(r.reference_id >> 8),
                                static_cast<unsigned char>(r.reference_id)};
    if (r.stratum >= 2) {
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return text;
    }
    std::string code(b, b + 4);
    while (!code.empty() && code.back() == '\0') code.pop_back();
    return code;
}

// A number that exists only with a usable reply: JSON's null without one, never 0.
std::string JsonNumber(bool exists, const char* format, double value) {
    if (!exists) return "null";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const char kVerdictMarks[] = "*+xd?-=";

char VerdictMark(std::uint8_t verdict) {
    return verdict < sizeof kVerdictMarks - 1 ? kVerdictMarks[verdict] : '?';
}

void PrintJson(const std::string& host, const SNTPResult& r, std::uint8_t verdict) {
    const bool usable = r.outcome == 0;
    const char mark[2] = {VerdictMark(verdict), '\0'};
    std::printf(
        "{\"host\": %s, \"address\": %s, \"outcome\": %u, \"reason\": %u, \"reason_text\": %s, "
        "\"offset\": %s, \"delay\": %s, \"root_delay\": %s, \"root_dispersion\": %s, "
        "\"root_distance\": %s, \"server_time_ns\": %s, \"reference_id\": %s, \"stratum\": %u, "
        "\"leap\": %u, \"version\": %u, \"poll\": %d, \"precision\": %d, \"kiss_code\": %s, "
        "\"samples\": %u, \"ignored\": %u, \"authenticated\": %s, \"system_error\": %d, "
        "\"detail\": %s, \"verdict\": %s}\n",
        JsonText(HostText(host)).c_str(), JsonText(r.address).c_str(), r.outcome, r.reason,
        JsonText(SNTPReasonText(r.reason)).c_str(), JsonNumber(usable, "%.9f", r.offset).c_str(),
        JsonNumber(usable, "%.9f", r.delay).c_str(),
        JsonNumber(usable, "%.9f", r.root_delay).c_str(),
        JsonNumber(usable, "%.9f", r.root_dispersion).c_str(),
        JsonNumber(usable, "%.9f", r.root_distance).c_str(),
        usable ? std::to_string(static_cast<long long>(r.server_time_ns)).c_str() : "null",
        JsonText(ReferenceText(r)).c_str(), r.stratum, r.leap, r.version, r.poll, r.precision,
        JsonText(r.kiss_code).c_str(), r.samples, r.ignored, r.authenticated ? "true" : "false",
        r.system_error, JsonText(r.detail).c_str(), JsonText(mark).c_str());
}

void PrintSelectionJson(const SNTPSelection& s) {
    const bool agreed = s.outcome == 0;
    std::printf(
        "{\"selection\": {\"outcome\": %u, \"reason\": %u, \"reason_text\": %s, \"offset\": %s, "
        "\"root_distance\": %s, \"low\": %s, \"high\": %s, \"sources\": %u, \"usable\": %u, "
        "\"truechimers\": %u, \"authenticated\": %u, \"chosen\": %s}}\n",
        s.outcome, s.reason, JsonText(SNTPReasonText(s.reason)).c_str(),
        JsonNumber(agreed, "%.9f", s.offset).c_str(),
        JsonNumber(agreed, "%.9f", s.root_distance).c_str(),
        JsonNumber(agreed, "%.9f", s.low).c_str(), JsonNumber(agreed, "%.9f", s.high).c_str(),
        s.sources, s.usable, s.truechimers, s.authenticated,
        s.chosen >= 0 ? std::to_string(s.chosen).c_str() : "null");
}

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

// How many of the sources `verdict` was given.
unsigned CountOf(const SNTPSelection& s, const std::vector<std::uint8_t>& verdicts,
                 std::uint8_t verdict) {
    return static_cast<unsigned>(
        std::count(verdicts.begin(), verdicts.begin() + s.sources, verdict));
}

// The sources that count: an address asked already is none.
unsigned Distinct(const SNTPSelection& s, const std::vector<std::uint8_t>& verdicts) {
    return s.sources - CountOf(s, verdicts, SNTP_VERDICT_DUPLICATE);
}

void PrintSelection(const SNTPSelection& s, const std::vector<std::uint8_t>& verdicts) {
    const std::string authenticated =
        s.authenticated > 0 ? ", " + std::to_string(s.authenticated) + " authenticated" : "";
    if (s.outcome == 0)
        std::printf(
            "selection: offset %+.6f s +/- %.6f s, the truth within [%+.6f, %+.6f] s; "
            "%u of %u agree%s\n",
            s.offset, s.root_distance, s.low, s.high, s.truechimers, Distinct(s, verdicts),
            authenticated.c_str());
    else
        std::printf("selection: %s; %u of %u gave a usable reply\n", SNTPReasonText(s.reason),
                    s.usable, Distinct(s, verdicts));
}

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
        status = std::max(status, static_cast<int>(code));
    }
    SNTPCleanUp();
    return status;
}

// One call of QueryServersEx over some hosts, and what it wrote.
struct Asked {
    std::vector<std::string> hosts;
    bool eachAddress = false;
    std::vector<SNTPResult> results;
    std::vector<std::uint8_t> verdicts;
    SNTPSelection selection{};
    std::string badArgument;  // where the library asked nothing: what is wrong

    // The host a source stands for. With --each-address every address of a name is a source
    // of its own, in the name's place; the results name the address, not the text it came from,
    // so with several names each source is told by its address.
    std::string Name(std::size_t i) const {
        if (!eachAddress) return hosts[i];
        return hosts.size() == 1 ? hosts[0] : std::string(results[i].address);
    }
};

// Asks the hosts (32 at most) at once.
Asked Ask(const Settings& s, const std::vector<std::string>& hosts) {
    Asked a;
    a.hosts = hosts;
    a.eachAddress = s.eachAddress;
    SNTPOptions options = OptionsOf(s);
    const HostTexts asked = TextsOf(hosts);
    if (asked.anyFlag) options.source_flags = asked.flags.data();
    std::vector<const char*> texts;
    for (const std::string& text : asked.texts) texts.push_back(text.c_str());
    a.results.assign(kMostHosts, SNTPResult());
    for (SNTPResult& r : a.results) r.size = sizeof r;
    a.verdicts.assign(kMostHosts, 4);
    a.selection.size = sizeof a.selection;
    QueryServersEx(texts.data(), static_cast<std::uint32_t>(texts.size()), &options,
                   a.results.data(), a.verdicts.data(), static_cast<std::uint32_t>(kMostHosts),
                   &a.selection);
    if (a.selection.reason == SNTP_REASON_BAD_ARGUMENT) {
        // A bad HOST text (or the like): the library asked nothing and says what is wrong.
        a.badArgument = "bad argument";
        for (const SNTPResult& r : a.results)
            if (r.reason == SNTP_REASON_BAD_ARGUMENT && r.detail[0] != '\0') {
                a.badArgument = r.detail;
                break;
            }
    }
    return a;
}

// Bad usage, as the library found it in a HOST text.
int BadHost(const Asked& a) {
    std::fprintf(stderr, "sntpquery: %s\n", a.badArgument.c_str());
    return kBadUsage;
}

// Hosts at once through QueryServersEx (up to 32 in one call); the lines in the order of the
// hosts.
int QueryBatch(const Settings& s, const std::vector<std::string>& hosts) {
    const Asked a = Ask(s, hosts);
    if (!a.badArgument.empty()) return BadHost(a);
    const SNTPSelection& selection = a.selection;
    int status = 0;
    for (std::size_t i = 0; i < selection.sources; ++i) {
        const SNTPResult& r = a.results[i];
        const char mark[3] = {VerdictMark(a.verdicts[i]), ' ', '\0'};
        if (!s.quiet) {
            if (s.json)
                PrintJson(a.Name(i), r, a.verdicts[i]);
            else
                PrintLine(a.Name(i), r, s.select ? mark : "");
        }
        status = std::max(status, static_cast<int>(r.outcome));
    }
    if (s.select && !s.quiet) {
        if (s.json)
            PrintSelectionJson(selection);
        else
            PrintSelection(selection, a.verdicts);
    }
    return s.select ? selection.outcome : status;
}

// A label value of the Prometheus text format, which must be UTF-8: backslash, double quote and
// line feed escaped, and every byte that is no UTF-8 written as U+FFFD (as JSON has it), so that
// one odd host text cannot make the collector refuse the whole file.
std::string LabelValue(const std::string& text) {
    const auto escape = [](unsigned char c, std::string& out) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else {
            return false;
        }
        return true;
    };
    return Utf8For(text, escape, "\xEF\xBF\xBD");
}

// --prometheus: every host at once, as the Prometheus text exposition format. A number there is
// none of (no usable reply) is left out, as Prometheus does with what it does not know;
// sntp_up says whether there was one, and sntp_reason why not.
int Prometheus(const Settings& s) {
    // A host given twice is one series (the same labels twice would make the file invalid).
    std::vector<std::string> hosts;
    for (const std::string& host : s.hosts)
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    const Asked a = Ask(s, hosts);
    if (!a.badArgument.empty()) return BadHost(a);
    const SNTPSelection& selection = a.selection;
    const std::vector<SNTPResult>& results = a.results;
    // An address asked already (a pool name that lists one twice) carries the first one's result
    // and would repeat its labels: it is left out.
    std::vector<std::string> labels;
    std::vector<std::size_t> shown;
    int status = 0;
    for (std::size_t i = 0; i < selection.sources; ++i) {
        if (a.verdicts[i] == SNTP_VERDICT_DUPLICATE) continue;
        shown.push_back(i);
        labels.push_back("server=\"" + LabelValue(HostText(a.Name(i))) + "\",address=\"" +
                         LabelValue(results[i].address) + "\"");
        status = std::max(status, static_cast<int>(results[i].outcome));
    }
    struct Metric {
        const char* name;
        const char* help;
        bool usableOnly;
        double (*value)(const SNTPResult&);
    };
    const Metric metrics[] = {
        {"sntp_offset_seconds", "Offset of the server's clock from this machine's UTC clock.", true,
         [](const SNTPResult& r) { return r.offset; }},
        {"sntp_delay_seconds", "Round-trip delay of the exchange less the server's hold.", true,
         [](const SNTPResult& r) { return r.delay; }},
        {"sntp_root_distance_seconds", "The most the offset can be wrong by.", true,
         [](const SNTPResult& r) { return r.root_distance; }},
        {"sntp_stratum", "The server's stratum.", true,
         [](const SNTPResult& r) { return static_cast<double>(r.stratum); }},
        {"sntp_leap", "The server's leap indicator (3: not synchronised).", true,
         [](const SNTPResult& r) { return static_cast<double>(r.leap); }},
        {"sntp_authenticated", "1 when the reply was authenticated.", true,
         [](const SNTPResult& r) { return static_cast<double>(r.authenticated); }},
        {"sntp_up", "1 when the server gave a usable reply.", false,
         [](const SNTPResult& r) { return r.outcome == 0 ? 1.0 : 0.0; }},
    };
    for (const Metric& m : metrics) {
        std::printf("# HELP %s %s\n# TYPE %s gauge\n", m.name, m.help, m.name);
        for (std::size_t k = 0; k < shown.size(); ++k)
            if (!m.usableOnly || results[shown[k]].outcome == 0)
                std::printf("%s{%s} %.9g\n", m.name, labels[k].c_str(), m.value(results[shown[k]]));
    }
    std::printf(
        "# HELP sntp_reason Why the query ended, as the reason's name (OK for a usable reply).\n"
        "# TYPE sntp_reason gauge\n");
    for (std::size_t k = 0; k < shown.size(); ++k)
        std::printf("sntp_reason{%s,reason=\"%s\"} 1\n", labels[k].c_str(),
                    sntp::ReasonName(results[shown[k]].reason));
    const bool agreed = selection.outcome == 0;
    std::printf(
        "# HELP sntp_selection_up 1 when a majority of the servers agreed.\n"
        "# TYPE sntp_selection_up gauge\nsntp_selection_up %d\n",
        agreed ? 1 : 0);
    std::printf(
        "# HELP sntp_selection_sources Servers asked.\n"
        "# TYPE sntp_selection_sources gauge\nsntp_selection_sources %zu\n",
        shown.size());
    std::printf(
        "# HELP sntp_selection_truechimers Servers whose intervals contain the majority's "
        "region or lie within it.\n"
        "# TYPE sntp_selection_truechimers gauge\nsntp_selection_truechimers %u\n",
        selection.truechimers);
    std::printf(
        "# HELP sntp_selection_authenticated Of the truechimers, those whose reply was "
        "authenticated.\n"
        "# TYPE sntp_selection_authenticated gauge\nsntp_selection_authenticated %u\n",
        selection.authenticated);
    if (agreed) {
        std::printf(
            "# HELP sntp_selection_offset_seconds The combined offset of the servers "
            "believed.\n# TYPE sntp_selection_offset_seconds gauge\n"
            "sntp_selection_offset_seconds %.9g\n",
            selection.offset);
        std::printf(
            "# HELP sntp_selection_root_distance_seconds The chosen server's root "
            "distance.\n# TYPE sntp_selection_root_distance_seconds gauge\n"
            "sntp_selection_root_distance_seconds %.9g\n",
            selection.root_distance);
    }
    return status;
}

// The monitoring plugins' status words and exit codes.
enum CheckState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
const char* const kCheckWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// --check: every host at once, judged as the monitoring plugins judge (the offset, and the
// optional stratum and root distance, against their thresholds; a falseticker is a warning), in
// one status line with performance data ('label'=value[unit];warn;crit;min;max).
int Check(const Settings& s) {
    const Asked a = Ask(s, s.hosts);
    const SNTPSelection& selection = a.selection;
    const std::vector<SNTPResult>& results = a.results;
    // The status line is always printed (a quiet option does not silence it: a monitoring system
    // shows it).
    const auto say = [&](CheckState state, const std::string& text, const std::string& data) {
        std::printf("SNTP %s: %s%s%s\n", kCheckWords[state], text.c_str(),
                    data.empty() ? "" : "|", data.c_str());
        return static_cast<int>(state);
    };
    if (!a.badArgument.empty()) return say(kUnknown, a.badArgument, "");
    // A host that does not resolve is a mistake in the check's set-up, not a clock's fault:
    // UNKNOWN, as check_ntp_time says it (unless the clock is CRITICAL anyway).
    std::string unresolved;
    for (std::size_t i = 0; i < selection.sources; ++i)
        if (results[i].reason == SNTP_REASON_RESOLVE) {
            unresolved = a.Name(i) + " does not resolve";
            if (results[i].detail[0] != '\0') unresolved += std::string(" (") + results[i].detail + ")";
            break;
        }
    if (selection.usable == 0 && !unresolved.empty()) return say(kUnknown, unresolved, "");
    if (selection.usable == 0) {
        const SNTPResult& r = results[0];
        std::string text = std::string("no usable reply: ") + SNTPReasonText(selection.reason);
        if (selection.sources == 1 && r.detail[0] != '\0')
            text += std::string(" (") + r.detail + ")";
        return say(kCritical, text, "");
    }
    const unsigned distinct = Distinct(selection, a.verdicts);
    if (selection.outcome != 0)
        return say(kCritical,
                   std::string(SNTPReasonText(selection.reason)) + " (" +
                       std::to_string(selection.usable) + " of " + std::to_string(distinct) +
                       " gave a usable reply)",
                   "");
    const SNTPResult& chosen = results[static_cast<std::size_t>(selection.chosen)];
    const double offset = selection.offset, distance = selection.root_distance;
    CheckState state = kOk;
    std::string why;
    // Each test names what it found; the worst state's words are told.
    const auto judge = [&](bool critical, bool warning, const std::string& what) {
        if (critical && state < kCritical)
            state = kCritical, why = what;
        else if (warning && !critical && state < kWarning)
            state = kWarning, why = what;
    };
    const auto number = [](const char* format, double value) {
        char t[64];
        std::snprintf(t, sizeof t, format, value);
        return std::string(t);
    };
    const double size = std::fabs(offset);
    judge(size >= s.critOffset, size >= s.warnOffset,
          number("offset of %g s or more", size >= s.critOffset ? s.critOffset : s.warnOffset));
    const bool critStratum = s.critStratum >= 0 && chosen.stratum >= s.critStratum;
    judge(critStratum, s.warnStratum >= 0 && chosen.stratum >= s.warnStratum,
          number("stratum %g or more", critStratum ? s.critStratum : s.warnStratum));
    const bool critDistance = s.critDistance >= 0 && distance >= s.critDistance;
    judge(critDistance, s.warnDistance >= 0 && distance >= s.warnDistance,
          number("root distance of %g s or more", critDistance ? s.critDistance : s.warnDistance));
    const int falsetickers = selection.usable - selection.truechimers;
    const int silent = static_cast<int>(distinct) - selection.usable;
    judge(false, falsetickers > 0, std::to_string(falsetickers) + " not believed");
    judge(false, silent > 0, std::to_string(silent) + " without a usable reply");
    const std::string authenticated =
        selection.authenticated > 0
            ? ", " + std::to_string(selection.authenticated) + " authenticated"
            : "";
    if (!unresolved.empty() && state < kCritical) state = kUnknown, why = unresolved;
    char text[512];
    std::snprintf(text, sizeof text,
                  "offset %+.6f s within %.6f s, stratum %u, %u of %u agree%s%s%s", offset,
                  distance, chosen.stratum, selection.truechimers, distinct,
                  authenticated.c_str(), state == kOk ? "" : "; ",
                  state == kOk ? "" : why.c_str());
    const auto threshold = [](double value) {
        if (value < 0) return std::string();
        char t[32];
        std::snprintf(t, sizeof t, "%g", value);
        return std::string(t);
    };
    char data[512];
    std::snprintf(data, sizeof data,
                  "offset=%.6fs;%s;%s;; delay=%.6fs;;;0; stratum=%u;%s;%s;0;16 "
                  "distance=%.6fs;%s;%s;0; truechimers=%u;;;0;%u falsetickers=%d;;;0;%u "
                  "authenticated=%u;;;0;%u",
                  offset, threshold(s.warnOffset).c_str(), threshold(s.critOffset).c_str(),
                  chosen.delay, chosen.stratum,
                  threshold(s.warnStratum < 0 ? -1.0 : s.warnStratum).c_str(),
                  threshold(s.critStratum < 0 ? -1.0 : s.critStratum).c_str(), distance,
                  threshold(s.warnDistance).c_str(), threshold(s.critDistance).c_str(),
                  selection.truechimers, distinct, falsetickers, distinct,
                  selection.authenticated, distinct);
    return say(state, text, data);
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

// One stripchart query, on a thread of its own so that an interrupt ends the chart at once.
struct Sample {
    std::atomic<bool> done{false};
    SNTPResult result{};
    std::uint16_t code = 0;
};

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
        auto sample = std::make_shared<Sample>();
        sample->result.size = sizeof sample->result;
        std::thread([sample, host, options] {
            sample->code = QueryServerEx(host.c_str(), &options, &sample->result);
            sample->done = true;
        }).detach();
        while (!sample->done && !interrupted)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!sample->done) {
            // Interrupted while the query runs: the summary now, and the process ends without
            // waiting for it (nothing is torn down under the running query).
            summary();
            std::fflush(stdout);
            std::_Exit(status);
        }
        ++asked;
        const SNTPResult& r = sample->result;
        const std::time_t now = std::time(nullptr);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", std::gmtime(&now));
        if (sample->code != 0) {
            ++lost;
            status = std::max(status, static_cast<int>(sample->code));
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

// --output FILE: standard output goes to a new file in FILE's folder, which takes FILE's place
// in one rename once everything is written, whatever the outcome; a reader (node_exporter's
// textfile collector) sees the old file or the new one, never a part, and never a stale one
// because a server failed. The new file's name ends in ".tmp", which the collector skips, and it
// is removed where the run is interrupted or cannot write.
class OutputFile {
public:
    // False, with a message, where the file cannot be made.
    bool Begin(const std::string& path) {
        path_ = path;
        const std::size_t slash = path.find_last_of(kSeparators);
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        temporary_ = folder + "." + name + "." + std::to_string(ProcessId()) + ".tmp";
        std::snprintf(toRemove, sizeof toRemove, "%s", temporary_.c_str());
        std::fflush(stdout);
        saved_ = Dup(1);
        const int fd = Open(temporary_.c_str());
        if (fd < 0 || saved_ < 0) {
            std::fprintf(stderr, "sntpquery: cannot write %s: %s\n", path_.c_str(),
                         std::strerror(errno));
            return false;
        }
        std::signal(SIGTERM, Interrupted);
        std::signal(SIGINT, Interrupted);
#ifdef SIGHUP
        std::signal(SIGHUP, Interrupted);
#endif
        Dup2(fd, 1);
        Close(fd);
        return true;
    }

    // Puts the file in place; the status, or kCannotWrite where it could not be.
    int Finish(int status) {
        const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout) && Sync(1);
        Dup2(saved_, 1);
        Close(saved_);
        if (written && Replace(temporary_.c_str(), path_.c_str())) {
            toRemove[0] = '\0';
            return status;
        }
        std::fprintf(stderr, "sntpquery: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
        std::remove(temporary_.c_str());
        toRemove[0] = '\0';
        return kCannotWrite;
    }

private:
    static void Interrupted(int signal) {
        if (toRemove[0] != '\0') Unlink(toRemove);
        std::_Exit(128 + signal);
    }
#ifdef _WIN32
    static constexpr const char* kSeparators = "/\\";
    static int ProcessId() { return _getpid(); }
    static int Dup(int fd) { return _dup(fd); }
    static void Dup2(int from, int to) { _dup2(from, to); }
    static void Close(int fd) { _close(fd); }
    static int Open(const char* path) {
        return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    }
    static bool Sync(int fd) { return _commit(fd) == 0; }
    static void Unlink(const char* path) { _unlink(path); }
    static bool Replace(const char* from, const char* to) {
        return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
#else
    static constexpr const char* kSeparators = "/";
    static int ProcessId() { return static_cast<int>(getpid()); }
    static int Dup(int fd) { return dup(fd); }
    static void Dup2(int from, int to) { dup2(from, to); }
    static void Close(int fd) { close(fd); }
    // Readable by everyone, as any file the tool's user would write (the umask applies): the
    // collector runs as a user of its own.
    static int Open(const char* path) {
        return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    static bool Sync(int fd) { return fsync(fd) == 0; }
    static void Unlink(const char* path) { unlink(path); }
    static bool Replace(const char* from, const char* to) { return std::rename(from, to) == 0; }
#endif
    static char toRemove[4096];
    std::string path_, temporary_;
    int saved_ = -1;
};
char OutputFile::toRemove[4096];

}  // namespace

// The status, unless the output could not be written (a full disk, a closed pipe).
int Written(int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "sntpquery: cannot write the output\n");
    return kCannotWrite;
}

// The mode's work, its output on standard output.
int Run(const Settings& settings) {
    if (settings.stripchart) return Stripchart(settings);
    if (settings.check) return Check(settings);
    if (settings.prometheus) return Prometheus(settings);
    return settings.legacy ? QueryLegacy(settings) : QueryHosts(settings);
}

int main(int argc, char** argv) {
    Settings settings;
    bool help = false, version = false;
    if (!Parse(argc, argv, settings, help, version)) {
        // Under --check bad usage is the monitoring plugins' UNKNOWN, and says what is wrong.
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--check") == 0) {
                std::printf("SNTP UNKNOWN: bad usage: %s (see sntpquery --help)\n",
                            usageProblem.c_str());
                return Written(kUnknown);
            }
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
    if (settings.output.empty()) return Written(Run(settings));
    OutputFile output;
    if (!output.Begin(settings.output)) return kCannotWrite;
    return output.Finish(Run(settings));
}
