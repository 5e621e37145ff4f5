// The extended query: its arguments, the series of exchanges, and the result record. It shares
// nothing with the four functions of the old contract, so calls from several threads run at once.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <sntpclient.h>
#include "platform/address.h"
#include "platform/cancel.h"
#include "platform/extended/net.h"
#include "sntp/extended/query.h"
#include "sntp/outcomes.h"

namespace {

constexpr std::uint32_t kDefaultTimeoutMs = 4000;
constexpr std::uint32_t kDefaultIntervalMs = 2000;
constexpr std::uint32_t kMostSamples = 8;
constexpr std::uint16_t kDefaultPort = 123;
constexpr std::size_t kResultSizeV1 = SNTP_RESULT_SIZE_V1;
static_assert(offsetof(SNTPResult, root_distance) == kResultSizeV1,
              "version 2 of the result begins where version 1 ended");
constexpr std::size_t kOptionsSizeV1 = sizeof(SNTPOptions);

// The public numbers are the tables'.
#define SNTP_SAME_OUTCOME(id, name, number, text) \
    static_assert(SNTP_OUTCOME_##name == outcome::id, "SNTP_OUTCOME_" #name);
SNTP_OUTCOME_TABLE(SNTP_SAME_OUTCOME)
#undef SNTP_SAME_OUTCOME
#define SNTP_SAME_REASON(id, name, number, outcome, text) \
    static_assert(SNTP_REASON_##name == sntp::id, "SNTP_REASON_" #name);
SNTP_REASON_TABLE(SNTP_SAME_REASON)
#undef SNTP_SAME_REASON

using sntp::OutcomeOf;

void CopyText(char* to, std::size_t size, const std::string& text) {
    std::size_t n = std::min(size - 1, text.size());
    // A text cut to fit ends on a whole UTF-8 character.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// What a call ended in, before it is written into the caller's structure.
struct Ending {
    std::uint16_t reason = sntp::kReasonOk;
    const sntp::ExchangeResult* exchange = nullptr;  // the exchange reported, if any
    std::uint16_t usable = 0;
    std::uint32_t ignored = 0;
    std::string kissCode;  // a kiss that ended a series after usable replies
    platform::net::SystemError error;
    std::string detail;  // what was wrong with an argument
};

// Writes the record of the version the caller knows, and nothing past it.
std::uint16_t Finish(SNTPResult* result, const Ending& e) {
    SNTPResult r;
    std::memset(&r, 0, sizeof r);
    r.size = result->size;
    r.reason = e.reason;
    r.outcome = OutcomeOf(e.reason);
    r.samples = e.usable;
    r.ignored = static_cast<std::uint16_t>(std::min<std::uint32_t>(e.ignored, 0xFFFF));
    r.system_error = e.error.code;
    CopyText(r.detail, sizeof r.detail, !e.detail.empty() ? e.detail : e.error.text);
    if (const sntp::ExchangeResult* exchange = e.exchange) {
        CopyText(r.address, sizeof r.address, exchange->address);
        if (exchange->answered) {
            // What the server said, also when it cannot be used.
            const sntp::Header& h = exchange->header;
            r.reference_id = h.referenceId;
            r.stratum = h.stratum;
            r.leap = static_cast<std::uint8_t>(h.leap());
            r.version = static_cast<std::uint8_t>(h.version());
            r.poll = h.poll;
            r.precision = h.precision;
            CopyText(r.kiss_code, sizeof r.kiss_code, sntp::KissCode(h));
        }
        if (e.reason == sntp::kReasonOk) {
            r.offset = sntp::FixedToSeconds(exchange->sample.offset);
            r.delay = sntp::FixedToSeconds(exchange->sample.delay);
            r.root_delay = sntp::ShortToSeconds(exchange->header.rootDelay);
            r.root_dispersion = sntp::ShortToSeconds(exchange->header.rootDispersion);
            r.server_time_ns = exchange->serverTimeNs;
            r.root_distance = exchange->rootDistance;
        }
    }
    if (!e.kissCode.empty()) CopyText(r.kiss_code, sizeof r.kiss_code, e.kissCode);
    std::memcpy(result, &r, result->size >= sizeof r ? sizeof r : kResultSizeV1);
    return r.outcome;
}

std::uint16_t BadArgument(SNTPResult* result, std::string detail) {
    Ending e;
    e.reason = sntp::kReasonBadArgument;
    e.detail = std::move(detail);
    return Finish(result, e);
}

// The server text as the caller gave it, quoted and cut for a message.
std::string Quoted(const char* text) {
    std::string quoted(text, strnlen(text, 60));
    if (text[quoted.size()] != '\0') quoted += "...";
    return "\"" + quoted + "\"";
}

SNTP_CATCHES_THREAD_CANCELLATION std::uint16_t Query(const char* server, const SNTPOptions* options,
                                                     SNTPResult* result) {
    if (result->size < kResultSizeV1) return OutcomeOf(sntp::kReasonBadArgument);
    SNTPOptions o;
    std::memset(&o, 0, sizeof o);
    if (options != nullptr) {
        if (options->size < kOptionsSizeV1)
            return BadArgument(result, "options->size is smaller than SNTPOptions");
        std::memcpy(&o, options, sizeof o);
    }
    const std::uint32_t timeoutMs = o.timeout_ms != 0 ? o.timeout_ms : kDefaultTimeoutMs;
    const std::uint32_t samples = o.samples != 0 ? o.samples : 1;
    const std::uint32_t intervalMs = o.interval_ms != 0 ? o.interval_ms : kDefaultIntervalMs;
    if (server == nullptr) return BadArgument(result, "no server given (a null pointer)");
    if (*server == '\0') return BadArgument(result, "no server given (empty text)");
    if (samples > kMostSamples) return BadArgument(result, "samples above 8");
    if (o.family != 0 && o.family != 4 && o.family != 6)
        return BadArgument(result, "family is none of 0, 4 and 6");
    if (timeoutMs > 0x7FFFFFFF) return BadArgument(result, "timeout_ms above 2147483647");
    std::string host;
    int textPort = -1;
    if (!sntp::SplitServerText(server, host, textPort))
        return BadArgument(result, Quoted(server) + " is not a host, host:port or [IPv6]:port");
    if (platform::IsOtherNumericText(host))
        return BadArgument(result, Quoted(server) +
                                       " is no address: IPv4 text is four decimal numbers "
                                       "0-255 joined by dots");
    const auto port =
        static_cast<std::uint16_t>(textPort > 0 ? textPort : (o.port != 0 ? o.port : kDefaultPort));

    Ending ending;
    platform::net::SocketsInUse sockets;
    if (sockets.Failed()) {
        ending.reason = sntp::kReasonNetwork;
        return Finish(result, ending);
    }
    std::vector<platform::net::SocketAddress> addresses;
    if (!platform::net::Resolve(host, port, o.family, addresses, ending.error)) {
        ending.reason = sntp::kReasonResolve;
        return Finish(result, ending);
    }

    const sntp::SeriesResult series = sntp::RunSeries(addresses, static_cast<int>(timeoutMs),
                                                      samples, static_cast<int>(intervalMs));
    ending.reason = series.reason;
    ending.exchange = &series.exchange;
    ending.usable = series.usable;
    ending.ignored = series.ignored;
    ending.kissCode = series.kissAfterUsable;
    // A usable answer is no failure: nothing the system said along the way is its detail.
    if (series.reason != sntp::kReasonOk) ending.error = series.exchange.error;
    return Finish(result, ending);
}

}  // namespace

extern "C" SNTP_CATCHES_THREAD_CANCELLATION SNTP_API std::uint16_t SNTP_CALL
QueryServerEx(const char* server, const SNTPOptions* options, SNTPResult* result) {
    if (result == nullptr) return OutcomeOf(sntp::kReasonBadArgument);
    try {
        return Query(server, options, result);
    } catch (const platform::ThreadCancellation&) {
        throw;
    } catch (...) {
        // Memory ran out, or the like: no exception crosses the library's edge.
        if (result->size < kResultSizeV1) return OutcomeOf(sntp::kReasonNetwork);
        Ending e;
        e.reason = sntp::kReasonNetwork;
        e.detail = "the library ran out of memory";
        return Finish(result, e);
    }
}

extern "C" SNTP_API const char* SNTP_CALL SNTPReasonText(std::uint16_t reason) {
    return sntp::ReasonText(reason);
}
