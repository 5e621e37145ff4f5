// The caller's structures of the extended query, in every version a caller may know.
#include "library/records.h"

#include <algorithm>
#include <cstring>

#include "sntp/outcomes.h"

namespace library {

namespace {

static_assert(offsetof(SNTPResult, root_distance) == kResultSizeV1,
              "version 2 of the result begins where version 1 ended");
static_assert(offsetof(SNTPResult, reference_time_ns) == kResultSizeV2,
              "version 3 of the result begins where version 2 ended");

// The bytes of a result record that a caller of that size knows: whole versions.
std::size_t KnownBytes(std::uint32_t size) {
    // Always returns at least kResultSizeV1 bytes, even for a smaller size, so callers must refuse
    // records below version 1 first. A size between kResultSizeV2 and the full record gets exactly
    // kResultSizeV2 bytes, so no partial version is ever written.
    return size >= sizeof(SNTPResult) ? sizeof(SNTPResult)
           : size >= kResultSizeV2    ? kResultSizeV2
                                      : kResultSizeV1;
}
constexpr std::size_t kOptionsSizeV1 = SNTP_OPTIONS_SIZE_V1;
// Because the flags byte sits where version 1 had padding, CurrentOptions has to clear it for a
// version 1 caller rather than trust whatever was left there.
static_assert(offsetof(SNTPOptions, flags) == kOptionsSizeV1 - 1,
              "the flags of version 2 lie in what was the last byte of version 1's padding");
constexpr std::size_t kOptionsSizeV2 = SNTP_OPTIONS_SIZE_V2;
constexpr std::size_t kSelectionSizeV1 = SNTP_SELECTION_SIZE_V1;
static_assert(offsetof(SNTPSelection, authenticated) == kSelectionSizeV1,
              "version 2 of the selection begins where version 1 ended");
constexpr std::size_t kSelectionSizeV2 = SNTP_SELECTION_SIZE_V2;
// A version 2 caller's padding is where version 3 keeps its flags, which is why WriteSelection
// stops at flags for such a caller rather than at kSelectionSizeV2.
static_assert(offsetof(SNTPSelection, flags) == kSelectionSizeV1 + 2 &&
                  offsetof(SNTPSelection, detail) == kSelectionSizeV2,
              "version 3 of the selection fills version 2's padding, then begins where it ended");

// The public numbers are the tables'.
#define SNTP_SAME_OUTCOME(id, name, number, text) \
    static_assert(SNTP_OUTCOME_##name == outcome::id, "SNTP_OUTCOME_" #name);
// Each public outcome, reason and status number must equal the internal one, or the build fails;
// this lets the writers below store internal values directly.
SNTP_OUTCOME_TABLE(SNTP_SAME_OUTCOME)
#undef SNTP_SAME_OUTCOME
#define SNTP_SAME_REASON(id, name, number, outcome, text) \
    static_assert(SNTP_REASON_##name == sntp::id, "SNTP_REASON_" #name);
SNTP_REASON_TABLE(SNTP_SAME_REASON)
#undef SNTP_SAME_REASON
#define SNTP_SAME_STATUS(id, name, number, text) \
    static_assert(SNTP_QUERY_##name == sntp::id, "SNTP_QUERY_" #name);
SNTP_QUERY_STATUS_TABLE(SNTP_SAME_STATUS)
#undef SNTP_SAME_STATUS

using sntp::OutcomeOf;

void CopyText(char* to, std::size_t size, const std::string& text) {
    // The size must be at least 1. For example, a two-byte UTF-8 character with one byte of room
    // gives n = 1; text[1] is a continuation byte, so n drops to 0 and an empty string is written
    // rather than half a character.
    std::size_t n = std::min(size - 1, text.size());
    // A text cut to fit ends on a whole UTF-8 character.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// Writes the record of the version the caller knows, and nothing past it; `detail` in place of
// the system's words where it is not empty.
std::uint16_t Write(SNTPResult* result, const sntp::SourceEnding& e, const std::string& detail) {
    // The record is built in full and zeroed so that fields for which the exchange gave nothing
    // read zero. Only the caller's known versions are copied out, so bytes past them stay as the
    // caller left them.
    SNTPResult r;
    std::memset(&r, 0, sizeof r);
    r.size = result->size;
    r.reason = e.reason;
    r.outcome = OutcomeOf(e.reason);
    r.samples = e.usable;
    // Clamped rather than truncated, so 70000 ignored samples reads 65535, not 4464.
    r.ignored = static_cast<std::uint16_t>(std::min<std::uint32_t>(e.ignored, 0xFFFF));
    r.system_error = e.detail.systemCode;
    r.server = static_cast<std::uint16_t>(e.server);
    const sntp::ExchangeResult& exchange = e.exchange;
    r.authenticated = exchange.authenticated ? 1 : 0;
    CopyText(r.detail, sizeof r.detail, !detail.empty() ? detail : e.detail.text);
    CopyText(r.address, sizeof r.address, exchange.address);
    // The header fields are filled whenever the server answered, even with an unusable reply, so a
    // caller can see why it was refused.
    if (exchange.answered) {
        // What the server said, also when it cannot be used.
        const sntp::Header& h = exchange.header;
        r.reference_id = h.referenceId;
        r.stratum = h.stratum;
        r.leap = static_cast<std::uint8_t>(h.leap());
        r.version = static_cast<std::uint8_t>(h.version());
        r.poll = h.poll;
        r.precision = h.precision;
        r.reference_time_ns = exchange.referenceTimeNs;
        CopyText(r.kiss_code, sizeof r.kiss_code, sntp::KissCode(h));
    }
    // The timing figures are only filled for a usable sample; on any other reason they stay zero.
    if (e.reason == sntp::kReasonOk) {
        r.offset = sntp::FixedToSeconds(exchange.sample.offset);
        r.delay = sntp::FixedToSeconds(exchange.sample.delay);
        r.root_delay = sntp::ShortToSeconds(exchange.header.rootDelay);
        r.root_dispersion = sntp::ShortToSeconds(exchange.header.rootDispersion);
        r.server_time_ns = exchange.serverTimeNs;
        r.root_distance = exchange.rootDistance;
    }
    // Written after the header's kiss code so that it overrides it.
    if (!e.kissAfterUsable.empty()) CopyText(r.kiss_code, sizeof r.kiss_code, e.kissAfterUsable);
    // The size field copied out is the caller's own, set above, so the record's version never
    // changes.
    std::memcpy(result, &r, KnownBytes(result->size));
    return r.outcome;
}

}  // namespace

// On success, `current` is a full current-version record whose unknown fields are zero, so later
// code can read every field whatever the caller's version. It returns false, with `current` all
// zero, for sizes below version 1.
bool CurrentOptions(const SNTPOptions& options, SNTPOptions& current) {
    std::memset(&current, 0, sizeof current);
    if (options.size < kOptionsSizeV1) return false;
    // The byte of the flags was padding before version 2, which a caller of version 1 may have
    // left as it was.
    const std::size_t known = options.size >= sizeof current   ? sizeof current
                              : options.size >= kOptionsSizeV2 ? kOptionsSizeV2
                                                               : kOptionsSizeV1;
    std::memcpy(&current, &options, known);
    if (known < kOptionsSizeV2) current.flags = 0;
    current.size = sizeof current;
    return true;
}

std::uint16_t WriteResult(SNTPResult* result, const sntp::SourceEnding& ending) {
    return Write(result, ending, std::string());
}

std::uint16_t WriteFailure(SNTPResult* result, std::uint16_t reason, const std::string& detail,
                           int systemError) {
    // With no record, or one too small for version 1, nothing is written, but the reason's outcome
    // is still returned.
    if (result == nullptr || result->size < kResultSizeV1) return OutcomeOf(reason);
    sntp::SourceEnding failed;
    failed.reason = static_cast<sntp::Reason>(reason);
    failed.detail.systemCode = systemError;
    return Write(result, failed, detail);
}

SNTPResult* ResultAt(SNTPResult* results, std::size_t i) {
    // Every record in the array is assumed to have the first one's size. For example, records of
    // size 200 put record 3 at byte 600; a first size below kResultSizeV2 steps by kResultSizeV2.
    const std::size_t stride = results[0].size >= kResultSizeV2 ? results[0].size : kResultSizeV2;
    return reinterpret_cast<SNTPResult*>(reinterpret_cast<unsigned char*>(results) + i * stride);
}

// The destination keeps its own size field. `from` must be a full record, since up to the
// destination's known bytes are read from it.
void CopyResult(SNTPResult* to, const SNTPResult& from) {
    const std::size_t bytes = KnownBytes(to->size);
    constexpr std::size_t kSizeField = sizeof to->size;
    std::memcpy(reinterpret_cast<unsigned char*>(to) + kSizeField,
                reinterpret_cast<const unsigned char*>(&from) + kSizeField, bytes - kSizeField);
}

void WriteSelection(SNTPSelection* to, const SNTPSelection& from) {
    SNTPSelection s = from;
    s.size = to->size;
    // The caller's size replaces the source's, and only the versions it knows are written. A
    // version 2 caller gets bytes up to flags, so its padding is left untouched.
    std::memcpy(to, &s,
                to->size >= sizeof s           ? sizeof s
                : to->size >= kSelectionSizeV2 ? offsetof(SNTPSelection, flags)
                                               : kSelectionSizeV1);
}

std::uint16_t WriteFailedSelection(SNTPSelection* to, std::uint16_t reason) {
    SNTPSelection failed;
    std::memset(&failed, 0, sizeof failed);
    failed.size = to->size;
    failed.reason = reason;
    failed.outcome = OutcomeOf(reason);
    // Counts and figures stay zero, and chosen is -1.
    failed.chosen = -1;
    WriteSelection(to, failed);
    return failed.outcome;
}

// Each non-null verdict array needs room for one entry per source in call.sources.
std::uint16_t WriteCallSelection(SNTPSelection* to, const sntp::CallEnding& call,
                                 std::uint8_t* verdicts, std::uint8_t* verdictsV1) {
    const sntp::Selection& s = call.selection;
    const std::size_t n = call.sources.size();
    if (verdicts != nullptr)
        for (std::size_t i = 0; i < n; ++i) verdicts[i] = static_cast<std::uint8_t>(s.verdicts[i]);
    // A caller of the selection's first version knows the first five verdicts alone: a
    // truechimer not combined is still a truechimer, and a repeat has its first one's verdict.
    if (verdictsV1 != nullptr)
        for (std::size_t i = 0; i < n; ++i) {
            // For a repeat, this reads verdictsV1 at index `first`, which therefore has to be an
            // earlier source already written in this loop.
            const int first = call.sources[i].first;
            verdictsV1[i] = s.verdicts[i] == sntp::Verdict::kNotCombined ? SNTP_VERDICT_COMBINED
                            : first >= 0                                 ? verdictsV1[first]
                                         : static_cast<std::uint8_t>(s.verdicts[i]);
        }
    SNTPSelection chosen;
    std::memset(&chosen, 0, sizeof chosen);
    chosen.size = to->size;
    chosen.sources = static_cast<std::uint16_t>(n);
    chosen.usable = s.usable;
    chosen.truechimers = s.truechimers;
    chosen.authenticated = s.authenticated;
    chosen.chosen = static_cast<std::int16_t>(s.chosen);
    if (s.reason == sntp::kReasonOk) {
        chosen.offset = s.offset;
        chosen.root_distance = s.rootDistance;
        chosen.low = s.low;
        chosen.high = s.high;
    }
    // The reason and outcome are the call's, not the selection's own, while the figures above
    // depend on the selection's reason.
    chosen.reason = call.reason;
    chosen.outcome = OutcomeOf(chosen.reason);
    chosen.flags = call.bootstrapped ? SNTP_SELECTION_BOOTSTRAPPED : 0;
    chosen.nts_asked = call.ntsAsked;
    chosen.nts_authenticated = call.ntsAuthenticated;
    CopyText(chosen.detail, sizeof chosen.detail, call.detail);
    WriteSelection(to, chosen);
    return chosen.outcome;
}

}  // namespace library
