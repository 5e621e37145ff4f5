// QueryServer's verdicts on a reply: where it may come from, and whether its time is used (the
// one judgement of a reply, less one check).
#pragma once

#include "platform/address.h"
#include "sntp/reply.h"

namespace sntp {

// Whether a datagram from `source` may be the reply to a query of `server`: it comes from the
// server itself, or from the loopback address (this machine asked itself). The port is not looked
// at.
bool IsAcceptedSource(platform::IPv4 source, platform::IPv4 server);

// QueryServer's verdict, the judgement less its last check: the old contract never compared the
// server's two times, and a reply sent "before" it was received still gives its offset there.
bool UsableByQueryServer(const Header& header);

// The client component's sanity test (its ReplyInvalid): true when a reply cannot be trusted for
// the time (unsynchronised, a kiss-o'-death, or no time at all).
bool IsInvalidReply(const Header& header);

// The old contract's second test, the reference that UsableByQueryServer is checked against:
// mode 4 (server), an NTP version from 1 to 4, with the time the request reached it.
bool IsServerAnswer(const Header& header);

}  // namespace sntp
