// sntpquery --prometheus: the Prometheus text exposition format.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "sntp/outcomes.h"
#include "tools/sntpquery/formats.h"
#include "tools/sntpquery/text.h"

namespace sntpquery {

namespace {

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

// The verdicts' names, as labels.
const char* VerdictName(std::uint8_t verdict) {
    static const char* const names[] = {"chosen",    "combined",   "falseticker", "too_distant",
                                        "no_answer", "not_combined", "duplicate"};
    return verdict < sizeof names / sizeof names[0] ? names[verdict] : "unknown";
}

// Whether a result holds what a reply said: a usable one, or one that could not be used.
bool Answered(const SNTPResult& r) {
    return r.outcome == 0 || r.reason == SNTP_REASON_KISS ||
           r.reason == SNTP_REASON_UNSYNCHRONISED || r.reason == SNTP_REASON_BAD_REPLY ||
           r.reason == SNTP_REASON_NTS_NAK;
}

}  // namespace

// --prometheus: every host at once, as the Prometheus text exposition format. Every series that a
// reply has is written for every reply, usable or not (the server's stratum, leap indicator,
// precision and reference time from an unsynchronised one too); the offset and what belongs to
// it only for a usable reply: a number there is none of is left out, as Prometheus does with what
// it does not know. sntp_up says whether there was a usable reply, sntp_reason why not (with the
// kiss code), sntp_verdict what the selection made of each server.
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
    enum class For { kUsable, kAnswered, kEvery };
    struct Metric {
        const char* name;
        const char* help;
        For written;
        double (*value)(const SNTPResult&);
        const char* format = "%.9g";  // a time of day needs its every digit
    };
    const Metric metrics[] = {
        {"sntp_offset_seconds", "Offset of the server's clock from this machine's UTC clock.",
         For::kUsable, [](const SNTPResult& r) { return r.offset; }},
        {"sntp_delay_seconds", "Round-trip delay of the exchange less the server's hold.",
         For::kUsable, [](const SNTPResult& r) { return r.delay; }},
        {"sntp_root_distance_seconds", "The most the offset can be wrong by.", For::kUsable,
         [](const SNTPResult& r) { return r.root_distance; }},
        {"sntp_root_delay_seconds", "The server's round trip to its reference clock.",
         For::kUsable, [](const SNTPResult& r) { return r.root_delay; }},
        {"sntp_root_dispersion_seconds", "The server's error bound against its reference clock.",
         For::kUsable, [](const SNTPResult& r) { return r.root_dispersion; }},
        {"sntp_stratum", "The server's stratum (0: a kiss-o'-death or no clock).", For::kAnswered,
         [](const SNTPResult& r) { return static_cast<double>(r.stratum); }},
        {"sntp_leap", "The server's leap indicator (3: not synchronised).", For::kAnswered,
         [](const SNTPResult& r) { return static_cast<double>(r.leap); }},
        {"sntp_precision_seconds", "The precision of the server's clock.", For::kAnswered,
         [](const SNTPResult& r) { return std::ldexp(1.0, r.precision); }},
        {"sntp_reference_timestamp_seconds",
         "When the server's clock was last set, seconds since 1970 (0: never).", For::kAnswered,
         [](const SNTPResult& r) { return static_cast<double>(r.reference_time_ns) / 1e9; },
         "%.6f"},
        {"sntp_authenticated", "1 when the reply was authenticated (NTS).", For::kEvery,
         [](const SNTPResult& r) { return static_cast<double>(r.authenticated); }},
        {"sntp_up", "1 when the server gave a usable reply.", For::kEvery,
         [](const SNTPResult& r) { return r.outcome == 0 ? 1.0 : 0.0; }},
    };
    for (const Metric& m : metrics) {
        std::printf("# HELP %s %s\n# TYPE %s gauge\n", m.name, m.help, m.name);
        for (std::size_t k = 0; k < shown.size(); ++k) {
            const SNTPResult& r = results[shown[k]];
            if ((m.written == For::kUsable && r.outcome != 0) ||
                (m.written == For::kAnswered && !Answered(r)))
                continue;
            std::printf("%s{%s} ", m.name, labels[k].c_str());
            std::printf(m.format, m.value(r));
            std::printf("\n");
        }
    }
    std::printf(
        "# HELP sntp_nts_asked 1 when the server was asked with authenticated time (NTS).\n"
        "# TYPE sntp_nts_asked gauge\n");
    for (std::size_t k = 0; k < shown.size(); ++k) {
        std::string bare;
        const bool nts = s.nts || NtsHost(a.hosts[results[shown[k]].server], bare);
        std::printf("sntp_nts_asked{%s} %d\n", labels[k].c_str(), nts ? 1 : 0);
    }
    std::printf(
        "# HELP sntp_reason Why the query ended, as the reason's name (OK for a usable reply), "
        "and the kiss code a server sent.\n"
        "# TYPE sntp_reason gauge\n");
    for (std::size_t k = 0; k < shown.size(); ++k) {
        const SNTPResult& r = results[shown[k]];
        // (A label without a value is none, to Prometheus.)
        const std::string kiss =
            r.kiss_code[0] != '\0' ? ",kiss_code=\"" + LabelValue(r.kiss_code) + "\"" : "";
        std::printf("sntp_reason{%s,reason=\"%s\"%s} 1\n", labels[k].c_str(),
                    sntp::ReasonName(r.reason), kiss.c_str());
    }
    std::printf(
        "# HELP sntp_verdict What the selection made of the server: chosen, combined, "
        "falseticker (not believed), too_distant, no_answer, not_combined.\n"
        "# TYPE sntp_verdict gauge\n");
    for (std::size_t k = 0; k < shown.size(); ++k)
        std::printf("sntp_verdict{%s,verdict=\"%s\"} 1\n", labels[k].c_str(),
                    VerdictName(a.verdicts[shown[k]]));
    const bool agreed = selection.outcome == 0;
    std::printf(
        "# HELP sntp_selection_up 1 when a majority of the servers agreed.\n"
        "# TYPE sntp_selection_up gauge\nsntp_selection_up %d\n",
        agreed ? 1 : 0);
    std::printf(
        "# HELP sntp_selection_sources Servers asked.\n"
        "# TYPE sntp_selection_sources gauge\nsntp_selection_sources %u\n",
        static_cast<unsigned>(shown.size()));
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
    std::printf(
        "# HELP sntp_selection_nts_asked Servers asked with authenticated time (NTS).\n"
        "# TYPE sntp_selection_nts_asked gauge\nsntp_selection_nts_asked %u\n",
        selection.nts_asked);
    std::printf(
        "# HELP sntp_selection_nts_authenticated Of the servers asked with NTS, those that gave "
        "an authenticated usable reply.\n"
        "# TYPE sntp_selection_nts_authenticated gauge\nsntp_selection_nts_authenticated %u\n",
        selection.nts_authenticated);
    std::printf(
        "# HELP sntp_selection_bootstrapped 1 when a bootstrap's rules judged the answer: the "
        "certificates at the servers' agreed time, not this machine's clock.\n"
        "# TYPE sntp_selection_bootstrapped gauge\nsntp_selection_bootstrapped %d\n",
        (selection.flags & SNTP_SELECTION_BOOTSTRAPPED) != 0 ? 1 : 0);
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

}  // namespace sntpquery
