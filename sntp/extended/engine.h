// The extended query's one call path: the servers as the caller named them become sources (each
// server, or each of its addresses), the sources become plans (plain or authenticated, a source
// whose addresses an earlier one has asked again by none), the plans run side by side, and the
// selection judges what came back. The blocking call, the query of several servers and the
// background query all come here, driven by a loop (sntp/extended/loop.h); the library above
// writes what this returns into the caller's structures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "sntp/extended/nts/authenticated_set.h"
#include "sntp/extended/query.h"
#include "sntp/extended/selection.h"

namespace sntp {

// One server text, read: its host (a name or address text), port and kind. Where `addresses` is
// given, they are the server's, asked as they are (with their ports) and never looked up.
struct ServerName {
    std::string host;
    std::uint16_t port = 0;
    bool authenticated = false;
    std::vector<platform::net::SocketAddress> addresses;
};

// Reads "host", "host:port", "[v6]" or "[v6]:port"; where the text names no port, `port`
// (0: 123, or 4460 for the key establishment of authenticated time). False with what is wrong,
// the text quoted.
bool ReadServerName(const char* text, std::uint16_t port, bool authenticated, ServerName& read,
                    std::string& wrong);

// How one call asks, each default in place.
struct CallSettings {
    int timeoutMs = 4000;
    std::uint32_t exchanges = 1;  // asked of each source (the options' "samples")
    int intervalMs = 2000;
    int family = 0;               // 0, 4 or 6
    bool eachAddress = false;     // each address of a name is a source of its own
    const char* trust = nullptr;  // authenticated time: a PEM file or folder; null the system's
    // Authenticated time on a machine whose clock may be wrong: certificates judged in full but
    // for the time, and the answer only where independent authenticated servers agree on one
    // within their certificates' spans (sntp/extended/bootstrap.h).
    bool bootstrap = false;
};

// How one source ended.
struct SourceEnding {
    std::uint32_t server = 0;  // the server text it came from
    int first = -1;            // the earlier source with the same addresses (a repeat), else -1
    Reason reason = kReasonTimeout;
    ExchangeResult exchange;   // the exchange reported (empty where the source was not asked)
    std::uint16_t usable = 0;  // exchanges that gave a usable answer
    std::uint32_t ignored = 0;
    std::string kissAfterUsable;  // a kiss that ended its series after usable answers
    Detail detail;                // where it failed, what was said
    Credentials credentials;      // of an authenticated source's keys
};

struct CallEnding {
    std::vector<SourceEnding> sources;  // a repeat holds its first source's ending, `first` set
    Selection selection;
    // The selection's reason; where no source gave a usable answer, the last source's own.
    Reason reason = kReasonTimeout;
    std::string detail;          // what the selection missed, where it says
    bool bootstrapped = false;   // a bootstrap's rules judged the answer, and it stands
    std::uint16_t ntsAsked = 0;  // sources asked with authenticated time, repeats not counted
    std::uint16_t ntsAuthenticated = 0;  // of them, those that gave an authenticated usable reply
};

// What a call needs of the system: its exchanges, its key establishments, and the store of
// their keys and cookies.
struct CallServices {
    ExchangeSystem& system;
    nts::KeyExchangeSystem& keys;
    nts::CookieStore& store;
};

// One call as a machine that a driver advances from its own thread (sntp/extended/loop.h): its
// servers resolved (on a worker where a name is looked up), then its sources' series, plain and
// authenticated side by side (each key establishment on a worker), then Conclude. Each turn the
// driver advances the call, runs the work it hands out on workers, and waits for its endpoints
// until the earliest time it wants to act or the news that a worker has ended.
class Call {
public:
    // Where an endpoint belongs: the plain or the authenticated sources, and there the series.
    struct Token {
        bool authenticated;
        SeriesSet::Token series;
    };

    // At most `room` sources (of every server, or of each address).
    Call(std::vector<ServerName> servers, const CallSettings& settings, std::size_t room,
         const CallServices& services);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool Done() const;
    std::size_t Open() const;  // its requests in flight
    // Resolves address text at once; sends what is due, each request taken from `room`.
    void Advance(std::size_t& room);
    // The work due, each job handed once, to run where it may take its time: the look-up of its
    // names, its key establishments. Each returns when it has ended; the call goes on with what
    // it found once it has. The call must outlive them.
    std::vector<std::function<void()>> TakeWork();
    // Whether a job handed out still runs.
    bool Working() const;
    std::int64_t WakeAt() const;
    void Endpoints(std::vector<Endpoint*>& endpoints, std::vector<Token>& tokens, std::size_t most);
    void Readable(const Token& token, const Endpoint* endpoint, std::int64_t t4Monotonic);
    // The wait itself failed: every exchange in flight ends with the system's words.
    void Failed(const platform::net::SystemError& error);
    // Closes its sockets and cancels its key establishments: the call is no longer wanted (a
    // look-up that runs ends on its own; called again, it closes what that made). Afterwards only
    // Close and Working are called.
    void Close();

    // Once Done: how the call ended.
    CallEnding Conclude();

private:
    enum class Stage { kNew, kResolving, kRunning, kClosed };
    struct Source;
    // Whether the call is of one server by name with authenticated time, which looks nothing up
    // itself: with cookies in hand it asks the NTP server they name, and otherwise (or after a
    // NAK) its key establishment looks the name up, on the same worker as its session.
    bool KeysLookUp() const;
    bool ResolvingBlocks() const;
    void Resolve();
    std::vector<ServerName> servers_;
    std::string trust_;  // the settings' trust, copied: the caller's text may go before the call
    CallSettings settings_;
    std::size_t room_;
    CallServices services_;
    Stage stage_ = Stage::kNew;
    bool resolveHanded_ = false;
    std::atomic<bool> resolved_{false};
    std::vector<Source> sources_;
    CallEnding call_;
    std::vector<SourcePlan> plans_;
    std::vector<std::size_t> plain_, sealed_;  // the source of each plan
    std::unique_ptr<SeriesSet> plainSet_;
    std::unique_ptr<nts::AuthenticatedSet> sealedSet_;
    std::vector<SeriesSet::Token> tokens_;  // a turn's, before they are told apart
};

}  // namespace sntp
