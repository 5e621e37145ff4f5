// QueryServer's verdicts on a reply.
#include "sntp/legacy/verdict.h"

namespace sntp {

bool IsAcceptedSource(platform::IPv4 source, platform::IPv4 server) {
    return source == server                                     // the server asked
           || source == platform::IPv4FromBytes(127, 0, 0, 1);  // this machine, asking itself
}

bool UsableByQueryServer(const Header& header) {
    const Judgement j = Judge(header);
    return j == Judgement::kUsable || j == Judgement::kSentBeforeReceived;
}

bool IsInvalidReply(const Header& h) {
    return h.leap() == 3            // clock not synchronised
           || h.stratum == 0        // kiss-o'-death or unspecified
           || h.stratum > 15        // unsynchronised or reserved
           || h.transmitTime == 0;  // no time at all
}

bool IsServerAnswer(const Header& h) {
    return h.mode() == 4                            // a server's reply to a client
           && h.version() >= 1 && h.version() <= 4  // in a version of NTP there is
           && h.receiveTime != 0;                   // with the time the request reached it
}

}  // namespace sntp
