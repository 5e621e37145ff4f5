// The extended query: its arguments, the series of exchanges, and the result record. It shares
// nothing with the four functions of the old contract, so calls from several threads run at once.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <sntpclient.h>
#include "library/extended.h"
#include "platform/address.h"
#include "platform/cancel.h"
#include "platform/extended/net.h"
#include "sntp/extended/nts/client.h"
#include "sntp/extended/query.h"
#include "sntp/extended/selection.h"
#include "sntp/outcomes.h"

namespace {

using library::kMostServers;
using library::kResultSizeV1;
constexpr std::uint32_t kDefaultTimeoutMs = 4000;
constexpr std::uint32_t kDefaultIntervalMs = 2000;
constexpr std::uint32_t kMostSamples = 8;
constexpr std::uint16_t kDefaultPort = 123;
constexpr std::uint16_t kDefaultKeyExchangePort = 4460;
static_assert(offsetof(SNTPResult, root_distance) == kResultSizeV1,
              "version 2 of the result begins where version 1 ended");
constexpr std::size_t kOptionsSizeV1 = SNTP_OPTIONS_SIZE_V1;
static_assert(offsetof(SNTPOptions, flags) == kOptionsSizeV1 - 1,
              "the flags of version 2 lie in what was the last byte of version 1's padding");
constexpr std::size_t kOptionsSizeV2 = SNTP_OPTIONS_SIZE_V2;
constexpr std::size_t kSelectionSizeV1 = SNTP_SELECTION_SIZE_V1;
static_assert(offsetof(SNTPSelection, authenticated) == kSelectionSizeV1,
              "version 2 of the selection begins where version 1 ended");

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
    r.authenticated = e.exchange != nullptr && e.exchange->authenticated ? 1 : 0;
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

// The options as the call uses them, each default in place.
struct Settings {
    std::uint32_t timeoutMs = kDefaultTimeoutMs;
    std::uint32_t samples = 1;
    std::uint32_t intervalMs = kDefaultIntervalMs;
    std::uint16_t port = 0;  // 0: the text's, else 123 (4460 for the key establishment)
    std::uint8_t family = 0;
    std::uint8_t flags = 0;
    const char* ntsTrust = nullptr;
    const std::uint8_t* sourceFlags = nullptr;  // one byte per server text, or null
    // Whether server text `i` is asked with authenticated time.
    bool Authenticated(std::uint32_t i) const {
        return ((flags | (sourceFlags != nullptr ? sourceFlags[i] : 0)) & SNTP_FLAG_NTS) != 0;
    }
};

// Reads the caller's options of the version it knows; false with what is wrong.
bool ReadOptions(const SNTPOptions* options, Settings& settings, std::string& wrong) {
    SNTPOptions o;
    std::memset(&o, 0, sizeof o);
    if (options != nullptr && !library::CurrentOptions(*options, o)) {
        wrong = "options->size is smaller than SNTPOptions";
        return false;
    }
    if (o.timeout_ms != 0) settings.timeoutMs = o.timeout_ms;
    if (o.samples != 0) settings.samples = o.samples;
    if (o.interval_ms != 0) settings.intervalMs = o.interval_ms;
    settings.port = o.port;
    settings.family = o.family;
    settings.flags = o.flags;
    settings.ntsTrust = o.nts_trust;
    settings.sourceFlags = o.source_flags;
    if (settings.samples > kMostSamples)
        wrong = "samples above 8";
    else if (o.family != 0 && o.family != 4 && o.family != 6)
        wrong = "family is none of 0, 4 and 6";
    else if (settings.timeoutMs > 0x7FFFFFFF)
        wrong = "timeout_ms above 2147483647";
    else if ((o.flags & ~(SNTP_FLAG_EACH_ADDRESS | SNTP_FLAG_NTS)) != 0)
        wrong = "options->flags has unknown bits";
    return wrong.empty();
}

// Reads the server texts with the options that concern them; false with what is wrong.
struct Server {
    std::string host;
    std::uint16_t port = 0;
    bool authenticated = false;
};
// A failure names the text by its index where `numbered`.
bool ReadServers(const char* const* servers, std::uint32_t count, const Settings& settings,
                 bool numbered, std::vector<Server>& read, std::string& wrong);

// A server text as host and port; false with what is wrong.
bool ReadServer(const char* server, const Settings& settings, bool authenticated, std::string& host,
                std::uint16_t& port, std::string& wrong) {
    if (server == nullptr) {
        wrong = "no server given (a null pointer)";
        return false;
    }
    if (*server == '\0') {
        wrong = "no server given (empty text)";
        return false;
    }
    int textPort = -1;
    if (!sntp::SplitServerText(server, host, textPort)) {
        wrong = Quoted(server) + " is not a host, host:port or [IPv6]:port";
        return false;
    }
    if (platform::IsOtherNumericText(host)) {
        wrong = Quoted(server) +
                " is no address: IPv4 text is four decimal numbers 0-255 joined by dots";
        return false;
    }
    if (textPort > 0)
        port = static_cast<std::uint16_t>(textPort);
    else if (settings.port != 0)
        port = settings.port;
    else
        port = authenticated ? kDefaultKeyExchangePort : kDefaultPort;
    return true;
}

bool ReadServers(const char* const* servers, std::uint32_t count, const Settings& settings,
                 bool numbered, std::vector<Server>& read, std::string& wrong) {
    read.assign(count, Server());
    for (std::uint32_t i = 0; i < count; ++i) {
        if (settings.sourceFlags != nullptr && (settings.sourceFlags[i] & ~SNTP_FLAG_NTS) != 0) {
            wrong = "options->source_flags[" + std::to_string(i) +
                    "] has bits other than SNTP_FLAG_NTS";
            return false;
        }
        read[i].authenticated = settings.Authenticated(i);
        if (read[i].authenticated && settings.ntsTrust != nullptr && *settings.ntsTrust == '\0') {
            wrong = "options->nts_trust is empty text (null means the system's store)";
            return false;
        }
        if (!ReadServer(servers[i], settings, read[i].authenticated, read[i].host, read[i].port,
                        wrong)) {
            if (numbered) wrong = "server " + std::to_string(i) + ": " + wrong;
            return false;
        }
    }
    return true;
}

// The ending of a source's series.
Ending EndingOf(const sntp::SeriesResult& series) {
    Ending ending;
    ending.reason = series.reason;
    ending.exchange = &series.exchange;
    ending.usable = series.usable;
    ending.ignored = series.ignored;
    ending.kissCode = series.kissAfterUsable;
    // A usable answer is no failure: nothing the system said along the way is its detail.
    if (series.reason != sntp::kReasonOk) ending.error = series.exchange.error;
    return ending;
}

// Whether two sources are the same server: the same addresses, with their ports, in any order.
bool SameAddresses(const std::vector<platform::net::SocketAddress>& a,
                   const std::vector<platform::net::SocketAddress>& b) {
    const auto texts = [](const std::vector<platform::net::SocketAddress>& addresses) {
        std::vector<std::string> all;
        for (const auto& x : addresses)
            all.push_back(x.Text() + '#' + std::to_string(x.port) + '%' + std::to_string(x.scope));
        std::sort(all.begin(), all.end());
        return all;
    };
    return a.size() == b.size() && texts(a) == texts(b);
}

// Authenticated time's plan of a source: the key-establishment server as the caller named it (its
// certificate must be for that name), its addresses, and the trust.
sntp::nts::Plan AuthenticatedPlan(const std::string& host, std::uint16_t port,
                                  const Settings& settings,
                                  std::vector<platform::net::SocketAddress> addresses,
                                  bool pinned) {
    sntp::nts::Plan plan;
    plan.server.name = host;
    plan.server.trust = settings.ntsTrust;
    plan.server.family = settings.family;
    plan.server.storeKey = sntp::nts::StoreKey(host, port, settings.ntsTrust,
                                               pinned ? addresses.front().Text() : std::string());
    plan.server.addresses = std::move(addresses);
    plan.timeoutMs = static_cast<int>(settings.timeoutMs);
    plan.samples = settings.samples;
    plan.intervalMs = static_cast<int>(settings.intervalMs);
    return plan;
}

SNTP_CATCHES_THREAD_CANCELLATION std::uint16_t Query(const char* server, const SNTPOptions* options,
                                                     SNTPResult* result) {
    if (result->size < kResultSizeV1) return OutcomeOf(sntp::kReasonBadArgument);
    Settings settings;
    std::string wrong;
    std::vector<Server> texts;
    if (!ReadOptions(options, settings, wrong) ||
        !ReadServers(&server, 1, settings, false, texts, wrong))
        return BadArgument(result, wrong);
    const Server& text = texts.front();

    Ending ending;
    platform::net::SocketsInUse sockets;
    if (sockets.Failed()) {
        ending.reason = sntp::kReasonNetwork;
        return Finish(result, ending);
    }
    std::vector<platform::net::SocketAddress> addresses;
    if (!platform::net::Resolve(text.host, text.port, settings.family, addresses, ending.error)) {
        ending.reason = sntp::kReasonResolve;
        return Finish(result, ending);
    }
    if (text.authenticated) {
        const std::vector<sntp::SeriesResult> series = sntp::nts::RunAuthenticated(
            {AuthenticatedPlan(text.host, text.port, settings, std::move(addresses), false)});
        return Finish(result, EndingOf(series.front()));
    }
    const sntp::SeriesResult series =
        sntp::RunSeries(addresses, static_cast<int>(settings.timeoutMs), settings.samples,
                        static_cast<int>(settings.intervalMs));
    return Finish(result, EndingOf(series));
}

// Several sources at once. Every argument is checked before anything is sent; each source's
// result is written as QueryServerEx writes its own, then the selection.
SNTP_CATCHES_THREAD_CANCELLATION std::uint16_t ManySources(
    const char* const* servers, std::uint32_t count, const SNTPOptions* options,
    SNTPResult* results, std::uint8_t* verdicts, std::uint8_t* verdictsV1, std::uint32_t capacity,
    SNTPSelection* selection) {
    const auto give = [&](std::uint16_t reason) {
        return library::WriteFailedSelection(selection, reason);
    };
    if (results == nullptr || capacity == 0) return give(sntp::kReasonBadArgument);
    if (servers == nullptr || count == 0 || count > kMostServers)
        return give(sntp::kReasonBadArgument);
    const std::uint32_t room = std::min(capacity, kMostServers);
    for (std::uint32_t i = 0; i < room; ++i)
        if (results[i].size < kResultSizeV1) return give(sntp::kReasonBadArgument);
    Settings settings;
    std::string wrong;
    std::vector<Server> texts;
    if (!ReadOptions(options, settings, wrong) ||
        !ReadServers(servers, count, settings, true, texts, wrong)) {
        BadArgument(&results[0], wrong);
        return give(sntp::kReasonBadArgument);
    }

    // The sources: each server, or with SNTP_FLAG_EACH_ADDRESS each of its addresses, up to the
    // room the caller gave.
    struct Source {
        std::vector<platform::net::SocketAddress> addresses;
        Ending ending;  // where it ended before it was asked (its name did not resolve)
        bool asked = false;
        std::uint32_t server = 0;  // the text it came from
        bool pinned = false;       // one address of a name
        int first = -1;            // the earlier source with the same addresses, else -1
    };
    std::vector<Source> sources;
    platform::net::SocketsInUse sockets;
    for (std::uint32_t i = 0; i < count && sources.size() < room; ++i) {
        Source source;
        source.server = i;
        if (sockets.Failed()) {
            source.ending.reason = sntp::kReasonNetwork;
        } else if (!platform::net::Resolve(texts[i].host, texts[i].port, settings.family,
                                           source.addresses, source.ending.error)) {
            source.ending.reason = sntp::kReasonResolve;
        } else {
            source.asked = true;
        }
        if (source.asked && (settings.flags & SNTP_FLAG_EACH_ADDRESS) != 0) {
            for (const auto& address : source.addresses) {
                if (sources.size() >= room) break;
                Source one;
                one.addresses = {address};
                one.asked = true;
                one.server = i;
                one.pinned = true;
                sources.push_back(std::move(one));
            }
        } else {
            sources.push_back(std::move(source));
        }
    }
    // One address is one source: a source whose addresses (with their port, asked the same way)
    // an earlier one has is not asked again, and takes that one's result.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!sources[i].asked) continue;
        for (std::size_t j = 0; j < i && sources[i].first < 0; ++j)
            if (sources[j].asked && sources[j].first < 0 &&
                texts[sources[j].server].authenticated == texts[sources[i].server].authenticated &&
                SameAddresses(sources[j].addresses, sources[i].addresses))
                sources[i].first = static_cast<int>(j);
    }

    std::vector<sntp::SourcePlan> plans;
    std::vector<sntp::nts::Plan> authenticated;
    std::vector<std::size_t> plain, sealed;  // the source of each plan
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!sources[i].asked || sources[i].first >= 0) continue;
        const Server& text = texts[sources[i].server];
        if (text.authenticated) {
            authenticated.push_back(AuthenticatedPlan(text.host, text.port, settings,
                                                      sources[i].addresses, sources[i].pinned));
            sealed.push_back(i);
        } else {
            plans.push_back({&sources[i].addresses, static_cast<int>(settings.timeoutMs),
                             settings.samples, static_cast<int>(settings.intervalMs)});
            plain.push_back(i);
        }
    }
    const sntp::nts::SideBySide series = sntp::nts::RunSideBySide(plans, authenticated);
    std::vector<Ending> endings(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) endings[i] = sources[i].ending;
    for (std::size_t p = 0; p < plain.size(); ++p) endings[plain[p]] = EndingOf(series.plain[p]);
    for (std::size_t p = 0; p < sealed.size(); ++p)
        endings[sealed[p]] = EndingOf(series.authenticated[p]);

    std::vector<sntp::SourceFigures> figures(sources.size());
    std::uint16_t lastReason = sntp::kReasonTimeout;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const bool repeat = sources[i].first >= 0;
        const Ending& ending = endings[repeat ? sources[i].first : i];
        Finish(&results[i], ending);
        figures[i].duplicate = repeat;
        if (repeat) continue;
        lastReason = ending.reason;
        if (ending.reason == sntp::kReasonOk) {
            figures[i].usable = true;
            figures[i].offset = sntp::FixedToSeconds(ending.exchange->sample.offset);
            figures[i].rootDistance = ending.exchange->rootDistance;
            figures[i].authenticated = ending.exchange->authenticated;
        }
    }
    const sntp::Selection s = sntp::Select(figures);
    if (verdicts != nullptr)
        for (std::size_t i = 0; i < sources.size(); ++i)
            verdicts[i] = static_cast<std::uint8_t>(s.verdicts[i]);
    // A caller of the selection's first version knows the first five verdicts alone: a
    // truechimer not combined is still a truechimer, and a repeat has its first one's verdict.
    if (verdictsV1 != nullptr)
        for (std::size_t i = 0; i < sources.size(); ++i)
            verdictsV1[i] = s.verdicts[i] == sntp::Verdict::kNotCombined
                                ? SNTP_VERDICT_COMBINED
                            : sources[i].first >= 0 ? verdictsV1[sources[i].first]
                                                    : static_cast<std::uint8_t>(s.verdicts[i]);
    SNTPSelection chosen;
    std::memset(&chosen, 0, sizeof chosen);
    chosen.size = selection->size;
    chosen.sources = static_cast<std::uint16_t>(sources.size());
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
    // Without a usable reply anywhere, the sources' own reason says why.
    chosen.reason = s.reason == sntp::kReasonTimeout ? lastReason : std::uint16_t{s.reason};
    chosen.outcome = OutcomeOf(chosen.reason);
    library::WriteSelection(selection, chosen);
    return chosen.outcome;
}

}  // namespace

namespace library {

bool CurrentOptions(const SNTPOptions& options, SNTPOptions& current) {
    std::memset(&current, 0, sizeof current);
    if (options.size < kOptionsSizeV1) return false;
    // The byte of the flags was padding before version 2, which a caller of version 1 may have
    // left as it was.
    const std::size_t known = options.size >= sizeof current ? sizeof current
                              : options.size >= kOptionsSizeV2 ? kOptionsSizeV2
                                                               : kOptionsSizeV1;
    std::memcpy(&current, &options, known);
    if (known < kOptionsSizeV2) current.flags = 0;
    current.size = sizeof current;
    return true;
}

std::uint16_t WriteFailedSelection(SNTPSelection* to, std::uint16_t reason) {
    SNTPSelection failed;
    std::memset(&failed, 0, sizeof failed);
    failed.size = to->size;
    failed.reason = reason;
    failed.outcome = OutcomeOf(reason);
    failed.chosen = -1;
    WriteSelection(to, failed);
    return failed.outcome;
}

void WriteSelection(SNTPSelection* to, const SNTPSelection& from) {
    SNTPSelection s = from;
    s.size = to->size;
    std::memcpy(to, &s, to->size >= sizeof s ? sizeof s : kSelectionSizeV1);
}

std::string WrongArguments(const char* const* servers, std::uint32_t count,
                           const SNTPOptions* options, std::uint32_t capacity) {
    if (capacity == 0) return "capacity is 0: no room for a result";
    if (servers == nullptr) return "no servers given (a null pointer)";
    if (count == 0 || count > kMostServers) return "count is not 1 to 32";
    Settings settings;
    std::string wrong;
    std::vector<Server> texts;
    if (!ReadOptions(options, settings, wrong) ||
        !ReadServers(servers, count, settings, true, texts, wrong))
        return wrong;
    return std::string();
}

void WriteFailure(SNTPResult* result, std::uint16_t reason, const std::string& detail,
                  int systemError) {
    if (result == nullptr || result->size < kResultSizeV1) return;
    Ending e;
    e.reason = reason;
    e.detail = detail;
    e.error.code = systemError;
    Finish(result, e);
}

std::uint16_t QueryMany(const char* const* servers, std::uint32_t count,
                        const SNTPOptions* options, SNTPResult* results, std::uint8_t* verdicts,
                        std::uint8_t* verdictsV1, std::uint32_t capacity,
                        SNTPSelection* selection) {
    return ManySources(servers, count, options, results, verdicts, verdictsV1, capacity,
                       selection);
}

}  // namespace library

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

extern "C" SNTP_CATCHES_THREAD_CANCELLATION SNTP_API std::uint16_t SNTP_CALL QueryServersEx(
    const char* const* servers, std::uint32_t count, const SNTPOptions* options,
    SNTPResult* results, std::uint8_t* verdicts, std::uint32_t capacity, SNTPSelection* selection) {
    if (selection == nullptr || selection->size < kSelectionSizeV1)
        return OutcomeOf(sntp::kReasonBadArgument);
    try {
        const bool firstVersion = selection->size < sizeof(SNTPSelection);
        return ManySources(servers, count, options, results, firstVersion ? nullptr : verdicts,
                           firstVersion ? verdicts : nullptr, capacity, selection);
    } catch (const platform::ThreadCancellation&) {
        throw;
    } catch (...) {
        // Memory ran out, or the like: no exception crosses the library's edge.
        return library::WriteFailedSelection(selection, sntp::kReasonNetwork);
    }
}

extern "C" SNTP_API const char* SNTP_CALL SNTPReasonText(std::uint16_t reason) {
    return sntp::ReasonText(reason);
}
