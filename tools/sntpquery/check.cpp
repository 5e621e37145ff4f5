// sntpquery --check: the monitoring plugins' status line.
#include <cmath>
#include <cstdio>
#include <string>

#include "tools/sntpquery/formats.h"

namespace sntpquery {

namespace {

// The monitoring plugins' status words and exit codes.
enum CheckState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = kCheckUnknown };
const char* const kCheckWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

}  // namespace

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
        std::printf("SNTP %s: %s%s%s\n", kCheckWords[state], text.c_str(), data.empty() ? "" : "|",
                    data.c_str());
        return static_cast<int>(state);
    };
    if (!a.badArgument.empty()) return say(kUnknown, a.badArgument, "");
    // A host that does not resolve is a mistake in the check's set-up, not a clock's fault:
    // UNKNOWN, as check_ntp_time says it (unless the clock is CRITICAL anyway).
    std::string unresolved;
    for (std::size_t i = 0; i < selection.sources; ++i)
        if (results[i].reason == SNTP_REASON_RESOLVE) {
            unresolved = a.Name(i) + " does not resolve";
            if (results[i].detail[0] != '\0')
                unresolved += std::string(" (") + results[i].detail + ")";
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
                  distance, chosen.stratum, selection.truechimers, distinct, authenticated.c_str(),
                  state == kOk ? "" : "; ", state == kOk ? "" : why.c_str());
    const auto threshold = [](double value) {
        if (value < 0) return std::string();
        char t[32];
        std::snprintf(t, sizeof t, "%g", value);
        return std::string(t);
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
