// The extended query's one call path: the servers as the caller named them become sources (each
// server, or each of its addresses), the sources become plans (plain or authenticated, a source
// whose addresses an earlier one has asked again by none), the plans run side by side, and the
// selection judges what came back. The blocking call, the query of several servers and the
// background query all come here; the library above writes what this returns into the caller's
// structures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/extended/net.h"
#include "sntp/extended/query.h"
#include "sntp/extended/selection.h"

namespace sntp {

// One server text, read: its host (a name or address text), port and kind.
struct ServerName {
    std::string host;
    std::uint16_t port = 0;
    bool authenticated = false;
};

// Reads "host", "host:port", "[v6]" or "[v6]:port"; where the text names no port, `port`
// (0: 123, or 4460 for the key establishment of authenticated time). False with what is wrong,
// the text quoted.
bool ReadServerName(const char* text, std::uint16_t port, bool authenticated, ServerName& read,
                    std::string& wrong);

// How one call asks, each default in place.
struct CallSettings {
    int timeoutMs = 4000;
    std::uint32_t samples = 1;  // exchanges asked of each source
    int intervalMs = 2000;
    int family = 0;            // 0, 4 or 6
    bool eachAddress = false;  // each address of a name is a source of its own
    const char* trust = nullptr;  // authenticated time: a PEM file or folder; null the system's
};

// How one source ended.
struct SourceEnding {
    std::uint32_t server = 0;  // the server text it came from
    int first = -1;            // the earlier source with the same addresses (a repeat), else -1
    Reason reason = kReasonTimeout;
    ExchangeResult exchange;   // the exchange reported (empty where the source was not asked)
    std::uint16_t usable = 0;  // exchanges that gave a usable answer
    std::uint32_t ignored = 0;
    std::string kissAfterUsable;       // a kiss that ended its series after usable answers
    platform::net::SystemError error;  // where it failed, what the system said
};

struct CallEnding {
    std::vector<SourceEnding> sources;  // a repeat holds its first source's ending, `first` set
    Selection selection;
    // The selection's reason; where no source gave a usable answer, the last source's own.
    Reason reason = kReasonTimeout;
};

// Runs one call: at most `room` sources (of every server, or of each address).
CallEnding RunCall(const std::vector<ServerName>& servers, const CallSettings& settings,
                   std::size_t room);

}  // namespace sntp
