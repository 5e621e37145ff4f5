// sntpquery --check: the monitoring plugins' status line.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/sntpquery/formats.h"

namespace sntpquery {

namespace {

// The monitoring plugins' status words and exit codes.
enum CheckState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = kCheckUnknown };
const char* const kCheckWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

std::string Number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// What is wrong with a source, in an administrator's words, the kiss code and the system's words
// with it; empty where nothing is (it answered, and was believed).
std::string Trouble(const SNTPResult& r, std::uint8_t verdict) {
    const std::string detail = r.detail[0] != '\0' ? std::string(" (") + r.detail + ")" : "";
    switch (r.reason) {
        case SNTP_REASON_OK:
            break;
        case SNTP_REASON_TIMEOUT:
            return "no reply";
        case SNTP_REASON_RESOLVE:
            return "does not resolve" + detail;
        case SNTP_REASON_KISS:
            return std::string("kiss-o'-death ") + (r.kiss_code[0] != '\0' ? r.kiss_code : "");
        case SNTP_REASON_UNSYNCHRONISED:
            return std::string("not synchronised") +
                   (r.kiss_code[0] != '\0' ? std::string(" (") + r.kiss_code + ")" : "");
        default:
            return SNTPReasonText(r.reason) + detail;
    }
    if (verdict == SNTP_VERDICT_FALSETICKER)
        return Number("not believed (offset %+.6f s)", r.offset);
    if (verdict == SNTP_VERDICT_TOO_DISTANT)
        return Number("root distance %.6g s, beyond the 1.5 s limit", r.root_distance);
    // A usable reply that ended its series with a kiss still stands, but the server refuses more.
    if (r.kiss_code[0] != '\0') return std::string("then kiss-o'-death ") + r.kiss_code;
    return std::string();
}

}  // namespace

// --check: every host at once, judged as the monitoring plugins judge (the offset, and the
// optional stratum and root distance, against their thresholds), in one status line with
// performance data ('label'=value[unit];warn;crit;min;max). A host that fails among several is a
// WARNING whatever the failure (no reply, no such name, not believed), named with what is wrong;
// UNKNOWN is for bad usage and for hosts none of which resolves.
int Check(const Settings& s) {
    const Asked a = Ask(s, s.hosts);
    const SNTPSelection& selection = a.selection;
    const std::vector<SNTPResult>& results = a.results;
    // The status line is always printed (a quiet option does not silence it: a monitoring system
    // shows it).
    const auto say = [&](CheckState state, const std::string& text, const std::string& data) {
        std::printf("SNTP %s: %s%s%s\n", kCheckWords[state], text.c_str(), data.empty() ? "" : "|",
                    data.c_str());
        return static_cast<int>(state);
    };
    if (!a.badArgument.empty()) return say(kUnknown, a.badArgument, "");
    // Each host's trouble, named ("dead.example: no reply"), a repeated address once.
    std::string troubles;
    unsigned troubled = 0, unresolved = 0;
    const unsigned distinct = Distinct(selection, a.verdicts);
    for (std::size_t i = 0; i < selection.sources; ++i) {
        if (a.verdicts[i] == SNTP_VERDICT_DUPLICATE) continue;
        const std::string trouble = Trouble(results[i], a.verdicts[i]);
        if (trouble.empty()) continue;
        if (results[i].reason == SNTP_REASON_RESOLVE) ++unresolved;
        ++troubled;
        troubles += (troubles.empty() ? "" : "; ") + a.Name(i) + ": " + trouble;
    }
    // None resolves: the check's set-up is wrong, not a clock (as check_ntp_time says it).
    if (unresolved == distinct) return say(kUnknown, troubles, "");
    if (selection.usable == 0) return say(kCritical, "no usable reply: " + troubles, "");
    if (selection.outcome != 0) {
        // A single server that answered but is too far to believe says so; several that do not
        // agree are no majority.
        if (distinct == 1) return say(kCritical, troubles, "");
        const std::string missed =
            selection.detail[0] != '\0' ? "; " + std::string(selection.detail) : "";
        return say(kCritical,
                   std::string(SNTPReasonText(selection.reason)) + " (" +
                       std::to_string(selection.usable) + " of " + std::to_string(distinct) +
                       " gave a usable reply)" + missed +
                       (troubles.empty() ? "" : "; " + troubles),
                   "");
    }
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
    const double size = std::fabs(offset);
    judge(size >= s.critOffset, size >= s.warnOffset,
          Number("offset of %g s or more", size >= s.critOffset ? s.critOffset : s.warnOffset));
    const bool critStratum = s.critStratum >= 0 && chosen.stratum >= s.critStratum;
    judge(critStratum, s.warnStratum >= 0 && chosen.stratum >= s.warnStratum,
          Number("stratum %g or more", critStratum ? s.critStratum : s.warnStratum));
    const bool critDistance = s.critDistance >= 0 && distance >= s.critDistance;
    judge(critDistance, s.warnDistance >= 0 && distance >= s.warnDistance,
          Number("root distance of %g s or more", critDistance ? s.critDistance : s.warnDistance));
    // A host that fails among several is a warning, whatever its failure; so is authenticated
    // time asked for that did not happen.
    const std::string notDone = NtsNotDone(selection);
    if ((troubled > 0 || !notDone.empty()) && state < kWarning) state = kWarning;
    std::string authenticated =
        selection.authenticated > 0
            ? ", " + std::to_string(selection.authenticated) + " authenticated"
            : "";
    if ((selection.flags & SNTP_SELECTION_BOOTSTRAPPED) != 0) authenticated += ", bootstrapped";
    if (!notDone.empty()) authenticated += "; " + notDone;
    std::string text = Number("offset %+.6f s", offset) + Number(" within %.6f s", distance) +
                       ", stratum " + std::to_string(chosen.stratum) + ", " +
                       std::to_string(selection.truechimers) + " of " + std::to_string(distinct) +
                       " agree" + authenticated;
    if (!why.empty()) text += "; " + why;
    if (!troubles.empty()) text += "; " + troubles;
    const int falsetickers = selection.usable - selection.truechimers;
    const auto threshold = [](double value) {
        return value < 0 ? std::string() : Number("%g", value);
    };
    char data[512];
    std::snprintf(
        data, sizeof data,
        "offset=%.6fs;%s;%s;; delay=%.6fs;;;0; stratum=%u;%s;%s;0;16 "
        "distance=%.6fs;%s;%s;0; truechimers=%u;;;0;%u falsetickers=%d;;;0;%u "
        "authenticated=%u;;;0;%u",
        offset, threshold(s.warnOffset).c_str(), threshold(s.critOffset).c_str(), chosen.delay,
        chosen.stratum, threshold(s.warnStratum < 0 ? -1.0 : s.warnStratum).c_str(),
        threshold(s.critStratum < 0 ? -1.0 : s.critStratum).c_str(), distance,
        threshold(s.warnDistance).c_str(), threshold(s.critDistance).c_str(), selection.truechimers,
        distinct, falsetickers, distinct, selection.authenticated, distinct);
    return say(state, text, data);
}

}  // namespace sntpquery
