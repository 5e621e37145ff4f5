// sntpquery's JSON: an object per source, and one with the selection.
#include <cstdio>
#include <string>

#include "tools/sntpquery/formats.h"
#include "tools/sntpquery/text.h"

namespace sntpquery {

namespace {

// A JSON string of these bytes: UTF-8 passed through, control characters escaped, and every
// byte that is no UTF-8 written as U+FFFD.
std::string JsonText(const std::string& text) {
    // Returns true when it wrote an escaped form of c into out. False leaves the byte for Utf8For
    // to handle.
    const auto escape = [](unsigned char c, std::string& out) {
        // A quote or a backslash gets a backslash before it.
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

// A number that exists only with a usable reply: JSON's null without one, never 0.
std::string JsonNumber(bool exists, const char* format, double value) {
    // A missing value prints as null, so a failed reply is not read as an offset of 0.
    if (!exists) return "null";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Writes one JSON line for a source. The measured numbers are null unless outcome is 0, while the
// header fields (stratum, leap, version, poll, precision) are printed whatever the outcome.
// reference_time_ns is null when it is 0.
void PrintSource(const std::string& host, const SNTPResult& r, std::uint8_t verdict) {
    const bool usable = r.outcome == 0;
    // The verdict mark as a one-character C string, so JsonText can quote it.
    const char mark[2] = {VerdictMark(verdict), '\0'};
    std::printf(
        "{\"host\": %s, \"address\": %s, \"outcome\": %u, \"reason\": %u, \"reason_text\": %s, "
        "\"offset\": %s, \"delay\": %s, \"root_delay\": %s, \"root_dispersion\": %s, "
        "\"root_distance\": %s, \"server_time_ns\": %s, \"reference_id\": %s, \"stratum\": %u, "
        "\"leap\": %u, \"version\": %u, \"poll\": %d, \"precision\": %d, \"kiss_code\": %s, "
        "\"samples\": %u, \"ignored\": %u, \"authenticated\": %s, \"system_error\": %d, "
        "\"detail\": %s, \"reference_time_ns\": %s, \"verdict\": %s}\n",
        JsonText(HostText(host)).c_str(), JsonText(r.address).c_str(), r.outcome, r.reason,
        JsonText(SNTPReasonText(r.reason)).c_str(), JsonNumber(usable, "%.9f", r.offset).c_str(),
        JsonNumber(usable, "%.9f", r.delay).c_str(),
        JsonNumber(usable, "%.9f", r.root_delay).c_str(),
        JsonNumber(usable, "%.9f", r.root_dispersion).c_str(),
        JsonNumber(usable, "%.9f", r.root_distance).c_str(),
        usable ? std::to_string(static_cast<long long>(r.server_time_ns)).c_str() : "null",
        JsonText(ReferenceText(r)).c_str(), r.stratum, r.leap, r.version, r.poll, r.precision,
        JsonText(r.kiss_code).c_str(), r.samples, r.ignored, r.authenticated ? "true" : "false",
        r.system_error, JsonText(r.detail).c_str(),
        r.reference_time_ns != 0 ? std::to_string(static_cast<long long>(r.reference_time_ns)).c_str()
                                 : "null",
        JsonText(mark).c_str());
}

// Offset, root distance, low and high are null unless the selection's outcome is 0. A negative
// chosen prints as null, and bootstrapped comes from the SNTP_SELECTION_BOOTSTRAPPED bit.
void PrintSelection(const SNTPSelection& s) {
    const bool agreed = s.outcome == 0;
    std::printf(
        "{\"selection\": {\"outcome\": %u, \"reason\": %u, \"reason_text\": %s, \"offset\": %s, "
        "\"root_distance\": %s, \"low\": %s, \"high\": %s, \"sources\": %u, \"usable\": %u, "
        "\"truechimers\": %u, \"authenticated\": %u, \"chosen\": %s, \"nts_asked\": %u, "
        "\"nts_authenticated\": %u, \"bootstrapped\": %s, \"detail\": %s}}\n",
        s.outcome, s.reason, JsonText(SNTPReasonText(s.reason)).c_str(),
        JsonNumber(agreed, "%.9f", s.offset).c_str(),
        JsonNumber(agreed, "%.9f", s.root_distance).c_str(),
        JsonNumber(agreed, "%.9f", s.low).c_str(), JsonNumber(agreed, "%.9f", s.high).c_str(),
        s.sources, s.usable, s.truechimers, s.authenticated,
        s.chosen >= 0 ? std::to_string(s.chosen).c_str() : "null", s.nts_asked,
        s.nts_authenticated, (s.flags & SNTP_SELECTION_BOOTSTRAPPED) != 0 ? "true" : "false",
        JsonText(s.detail).c_str());
}

}  // namespace

// selection.sources sets how many entries of results and verdicts are printed.
void PrintJson(const Settings& s, const Asked& a) {
    for (std::size_t i = 0; i < a.selection.sources; ++i)
        PrintSource(a.Name(i), a.results[i], a.verdicts[i]);
    if (s.select) PrintSelection(a.selection);
}

}  // namespace sntpquery
