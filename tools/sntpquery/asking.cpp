// sntpquery's asking.
#include "tools/sntpquery/asking.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sntpquery {

namespace {

// The texts to ask and, where any host asks for NTS alone, a flag per host.
struct HostTexts {
    // The bare host texts, in the order of the hosts given; `Ask` points the library at their
    // character data, so they must outlive the query call.
    std::vector<std::string> texts;
    std::vector<std::uint8_t> flags;
    // Set once any host carries the prefix; without it no per-host flags are passed at all.
    bool anyFlag = false;
};
// Strips the NTS prefix from each host and records, at the same index, `SNTP_FLAG_NTS` or 0.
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

}  // namespace

// Keeps the text whole and returns false when it lacks the prefix, is the prefix alone, or is
// followed by digits only; so "nts:time.example.org" gives "time.example.org" and true, while
// "nts:123" stays "nts:123" and false.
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

SNTPOptions OptionsOf(const Settings& s) {
    SNTPOptions o;
    // Zeroing first leaves every option these settings do not name at zero, including
    // `source_flags`.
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
    if (s.ntsBootstrap) o.flags |= SNTP_FLAG_NTS_BOOTSTRAP;
    // The text lives as long as the settings, which outlive every query.
    if (!s.ntsTrust.empty()) o.nts_trust = s.ntsTrust.c_str();
    return o;
}

Asked Ask(const Settings& s, const std::vector<std::string>& hosts) {
    Asked a;
    a.hosts = hosts;
    a.eachAddress = s.eachAddress;
    SNTPOptions options = OptionsOf(s);
    const HostTexts asked = TextsOf(hosts);
    // The flags vector lives in `asked` until this function returns, so the pointer holds for the
    // whole call.
    if (asked.anyFlag) options.source_flags = asked.flags.data();
    std::vector<const char*> texts;
    for (const std::string& text : asked.texts) texts.push_back(text.c_str());
    // Every result and verdict slot is prepared for the most hosts the library may write, whatever
    // the number of hosts given.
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
        // The first result with the same reason and a detail text supplies the message; otherwise
        // the generic words stand.
        for (const SNTPResult& r : a.results)
            if (r.reason == SNTP_REASON_BAD_ARGUMENT && r.detail[0] != '\0') {
                a.badArgument = r.detail;
                break;
            }
    }
    return a;
}

int BadHost(const Asked& a) {
    std::fprintf(stderr, "sntpquery: %s\n", a.badArgument.c_str());
    return kBadUsage;
}

unsigned CountOf(const SNTPSelection& s, const std::vector<std::uint8_t>& verdicts,
                 std::uint8_t verdict) {
    // Only the first `s.sources` verdicts count, so `verdicts` must hold at least that many.
    return static_cast<unsigned>(
        std::count(verdicts.begin(), verdicts.begin() + s.sources, verdict));
}

unsigned Distinct(const SNTPSelection& s, const std::vector<std::uint8_t>& verdicts) {
    return s.sources - CountOf(s, verdicts, SNTP_VERDICT_DUPLICATE);
}

std::string NtsNotDone(const SNTPSelection& s) {
    // Empty when no server was asked with NTS or at least one authenticated; two asked and none
    // authenticated gives "asked 2 servers with NTS, 0 authenticated".
    if (s.nts_asked == 0 || s.nts_authenticated > 0) return std::string();
    return "asked " + std::to_string(s.nts_asked) +
           (s.nts_asked == 1 ? " server" : " servers") + " with NTS, 0 authenticated";
}

}  // namespace sntpquery
