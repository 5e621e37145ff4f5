// The extended query: its arguments, and the caller's records written from how the one call path
// ended. It shares nothing with the four functions of the old contract, so calls from several
// threads run at once.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sntpclient.h>
#include "library/extended.h"
#include "library/records.h"
#include "library/runtime.h"
#include "sntp/extended/loop.h"
#include "sntp/extended/process.h"
#include "sntp/outcomes.h"

namespace {

using library::kMostServers;
using library::kResultSizeV1;
constexpr std::uint32_t kMostSamples = 8;

using sntp::OutcomeOf;

// The options as the call uses them: the settings, and what concerns the server texts.
struct CallOptions {
    sntp::CallSettings call;
    std::uint16_t port = 0;  // 0: the text's, else the default of its kind
    std::uint8_t flags = 0;
    const std::uint8_t* sourceFlags = nullptr;  // one byte per server text, or null
    // Whether server text `i` is asked with authenticated time.
    bool Authenticated(std::uint32_t i) const {
        return ((flags | (sourceFlags != nullptr ? sourceFlags[i] : 0)) & SNTP_FLAG_NTS) != 0;
    }
};

// Reads the caller's options of the version it knows; false with what is wrong.
bool ReadOptions(const SNTPOptions* options, CallOptions& settings, std::string& wrong) {
    SNTPOptions o;
    std::memset(&o, 0, sizeof o);
    if (options != nullptr && !library::CurrentOptions(*options, o)) {
        wrong = "options->size is smaller than SNTPOptions";
        return false;
    }
    sntp::CallSettings& call = settings.call;
    if (o.samples != 0) call.exchanges = o.samples;
    if (o.interval_ms != 0) call.intervalMs = static_cast<int>(o.interval_ms);
    settings.port = o.port;
    call.family = o.family;
    call.eachAddress = (o.flags & SNTP_FLAG_EACH_ADDRESS) != 0;
    call.trust = o.nts_trust;
    settings.flags = o.flags;
    settings.sourceFlags = o.source_flags;
    if (call.exchanges > kMostSamples)
        wrong = "samples above 8";
    else if (o.family != 0 && o.family != 4 && o.family != 6)
        wrong = "family is none of 0, 4 and 6";
    else if (o.timeout_ms > 0x7FFFFFFF)
        wrong = "timeout_ms above 2147483647";
    else if ((o.flags & ~(SNTP_FLAG_EACH_ADDRESS | SNTP_FLAG_NTS | SNTP_FLAG_NTS_BOOTSTRAP)) != 0)
        wrong = "options->flags has unknown bits";
    call.bootstrap = (o.flags & SNTP_FLAG_NTS_BOOTSTRAP) != 0;
    if (o.timeout_ms != 0 && wrong.empty()) call.timeoutMs = static_cast<int>(o.timeout_ms);
    return wrong.empty();
}

// Reads the server texts with the options that concern them; false with what is wrong, which
// names the text by its index where `numbered`.
bool ReadServers(const char* const* servers, std::uint32_t count, const CallOptions& settings,
                 bool numbered, std::vector<sntp::ServerName>& read, std::string& wrong) {
    read.assign(count, sntp::ServerName());
    for (std::uint32_t i = 0; i < count; ++i) {
        if (settings.sourceFlags != nullptr && (settings.sourceFlags[i] & ~SNTP_FLAG_NTS) != 0) {
            wrong = "options->source_flags[" + std::to_string(i) +
                    "] has bits other than SNTP_FLAG_NTS";
            return false;
        }
        const bool authenticated = settings.Authenticated(i);
        if (authenticated && settings.call.trust != nullptr && *settings.call.trust == '\0') {
            wrong = "options->nts_trust is empty text (null means the system's store)";
            return false;
        }
        if (!sntp::ReadServerName(servers[i], settings.port, authenticated, read[i], wrong)) {
            if (numbered) wrong = "server " + std::to_string(i) + ": " + wrong;
            return false;
        }
    }
    return true;
}

}  // namespace

namespace library {

bool PlanCall(const char* const* servers, std::uint32_t count, const SNTPOptions* options, bool one,
              std::vector<sntp::ServerName>& names, sntp::CallSettings& settings,
              std::string& wrong) {
    CallOptions read;
    if (!ReadOptions(options, read, wrong) ||
        !ReadServers(servers, count, read, !one, names, wrong))
        return false;
    settings = read.call;
    const bool anyAuthenticated =
        std::any_of(names.begin(), names.end(),
                    [](const sntp::ServerName& name) { return name.authenticated; });
    // A bootstrap takes two authenticated servers at least.
    if (settings.bootstrap && one) {
        wrong = "SNTP_FLAG_NTS_BOOTSTRAP needs two servers at least (QueryServersEx)";
        return false;
    }
    if (settings.bootstrap && !anyAuthenticated) {
        wrong = "SNTP_FLAG_NTS_BOOTSTRAP without a server asked with SNTP_FLAG_NTS";
        return false;
    }
    // The trust is a pointer the caller may leave as it was without NTS: read only where a
    // server is asked with it.
    if (!anyAuthenticated) settings.trust = nullptr;
    // The one server of QueryServerEx is one source, whose addresses are asked in turn.
    if (one) settings.eachAddress = false;
    return true;
}

bool PlanBackgroundCall(const char* const* servers, std::uint32_t count, const SNTPOptions* options,
                        std::uint32_t capacity, std::vector<sntp::ServerName>& names,
                        sntp::CallSettings& settings, std::string& wrong) {
    if (capacity == 0)
        wrong = "capacity is 0: no room for a result";
    else if (servers == nullptr)
        wrong = "no servers given (a null pointer)";
    else if (count == 0 || count > kMostServers)
        wrong = "count is not 1 to 32";
    else
        return PlanCall(servers, count, options, false, names, settings, wrong);
    return false;
}

std::uint16_t WriteCall(const sntp::CallEnding& call, SNTPResult* results, std::uint8_t* verdicts,
                        std::uint8_t* verdictsV1, SNTPSelection* selection) {
    std::uint16_t outcome = 0;
    for (std::size_t i = 0; i < call.sources.size(); ++i)
        outcome = WriteResult(library::ResultAt(results, i), call.sources[i]);
    return selection == nullptr ? outcome
                                : WriteCallSelection(selection, call, verdicts, verdictsV1);
}

std::uint16_t Query(const char* const* servers, std::uint32_t count, const SNTPOptions* options,
                    SNTPResult* results, std::uint8_t* verdicts, std::uint8_t* verdictsV1,
                    std::uint32_t capacity, SNTPSelection* selection) {
    const bool one = selection == nullptr;
    const auto give = [&](std::uint16_t reason) {
        return one ? OutcomeOf(reason) : WriteFailedSelection(selection, reason);
    };
    if (results == nullptr || capacity == 0) return give(sntp::kReasonBadArgument);
    if (servers == nullptr || count == 0 || count > kMostServers)
        return give(sntp::kReasonBadArgument);
    const std::uint32_t room = std::min(capacity, kMostServers);
    for (std::uint32_t i = 0; i < room; ++i)
        if (ResultAt(results, i)->size < kResultSizeV1) return give(sntp::kReasonBadArgument);
    std::string wrong;
    std::vector<sntp::ServerName> names;
    sntp::CallSettings settings;
    if (!PlanCall(servers, count, options, one, names, settings, wrong)) {
        const std::uint16_t outcome = WriteFailure(&results[0], sntp::kReasonBadArgument, wrong);
        return one ? outcome : give(sntp::kReasonBadArgument);
    }
    Runtime& runtime = TheRuntime();
    return WriteCall(
        sntp::RunCall(names, settings, room, runtime.Services(), runtime.background->workers()),
        results, verdicts, verdictsV1, selection);
}

}  // namespace library

extern "C" SNTP_CATCHES_THREAD_CANCELLATION SNTP_API std::uint16_t SNTP_CALL
QueryServerEx(const char* server, const SNTPOptions* options, SNTPResult* result) {
    if (result == nullptr || result->size < kResultSizeV1)
        return OutcomeOf(sntp::kReasonBadArgument);
    try {
        return library::Query(&server, 1, options, result, nullptr, nullptr, 1, nullptr);
    } catch (const sntp::ThreadCancellation&) {
        throw;
    } catch (...) {
        // Memory ran out, or the like: no exception crosses the library's edge.
        return library::WriteFailure(result, sntp::kReasonNoResources,
                                     "the library ran out of memory");
    }
}

extern "C" SNTP_CATCHES_THREAD_CANCELLATION SNTP_API std::uint16_t SNTP_CALL QueryServersEx(
    const char* const* servers, std::uint32_t count, const SNTPOptions* options,
    SNTPResult* results, std::uint8_t* verdicts, std::uint32_t capacity, SNTPSelection* selection) {
    if (selection == nullptr || selection->size < SNTP_SELECTION_SIZE_V1)
        return OutcomeOf(sntp::kReasonBadArgument);
    try {
        const bool firstVersion = selection->size < SNTP_SELECTION_SIZE_V2;
        return library::Query(servers, count, options, results, firstVersion ? nullptr : verdicts,
                              firstVersion ? verdicts : nullptr, capacity, selection);
    } catch (const sntp::ThreadCancellation&) {
        throw;
    } catch (...) {
        // Memory ran out, or the like: no exception crosses the library's edge.
        return library::WriteFailedSelection(selection, sntp::kReasonNoResources);
    }
}

extern "C" SNTP_API const char* SNTP_CALL SNTPReasonText(std::uint16_t reason) {
    return sntp::ReasonText(reason);
}
