// Reading a datagram as a reply, and judging where it came from and what it says.
#include "sntp/reply.h"

namespace sntp {

namespace {

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint64_t BigEndian64(const std::uint8_t* p) {
    return (std::uint64_t{BigEndian32(p)} << 32) | BigEndian32(p + 4);
}

}  // namespace

Header DecodeHeader(const std::uint8_t* datagram) {
    Header h;
    h.leapVersionMode = datagram[kLeapVersionMode];
    h.stratum = datagram[kStratum];
    h.poll = static_cast<std::int8_t>(SignedByte(datagram[kPoll]));
    h.precision = static_cast<std::int8_t>(SignedByte(datagram[kPrecision]));
    h.rootDelay = BigEndian32(datagram + kRootDelay);
    h.rootDispersion = BigEndian32(datagram + kRootDispersion);
    h.referenceId = BigEndian32(datagram + kReferenceId);
    h.referenceTime = BigEndian64(datagram + kReferenceTimestamp);
    h.originTime = BigEndian64(datagram + kOriginateTimestamp);
    h.receiveTime = BigEndian64(datagram + kReceiveTimestamp);
    h.transmitTime = BigEndian64(datagram + kTransmitTimestamp);
    return h;
}

bool IsAcceptedSource(platform::IPv4 source, platform::IPv4 server) {
    return source == server                                  // the server asked
           || source == platform::IPv4FromBytes(127, 0, 0, 1);  // this machine, asking itself
}

std::string KissCode(const Header& header) {
    std::string code;
    if (header.stratum != 0) return code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((header.referenceId >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) break;
        code += c;
    }
    while (!code.empty() && code.back() == ' ') code.pop_back();
    return code;
}

Judgement Judge(const Header& h) {
    // 1. Only a server answers a client; a broadcast, a request or a peer's message is no answer.
    if (h.mode() != 4) return Judgement::kNotAnAnswer;
    // 2. Versions 1 to 4 are the NTP there is.
    if (h.version() == 0 || h.version() > 4) return Judgement::kNoNtpVersion;
    // 3. A server that has not synchronised yet says so with a stratum-0 code: no refusal.
    if (h.stratum == 0 && (KissCode(h) == "INIT" || KissCode(h) == "STEP"))
        return Judgement::kNotYetSynchronised;
    // 4. Any other stratum 0 is a kiss-o'-death: do not use, or do not ask again.
    if (h.stratum == 0) return Judgement::kKissOfDeath;
    // 5. A clock that says it is not synchronised has no time to offer.
    if (h.leap() == 3 || h.stratum >= 16) return Judgement::kUnsynchronised;
    // 6. No time sent, or none of the request's arrival (a careless server).
    if (h.transmitTime == 0 || h.receiveTime == 0) return Judgement::kNoTime;
    // 7. Sent before it was received: no time to rely on (the era-free difference, read signed).
    if (static_cast<std::int64_t>(h.transmitTime - h.receiveTime) < 0)
        return Judgement::kSentBeforeReceived;
    return Judgement::kUsable;
}

bool UsableByQueryServer(const Header& header) {
    const Judgement j = Judge(header);
    return j == Judgement::kUsable || j == Judgement::kSentBeforeReceived;
}

bool IsInvalidReply(const Header& h) {
    return h.leap() == 3         // clock not synchronised
           || h.stratum == 0     // kiss-o'-death or unspecified
           || h.stratum > 15     // unsynchronised or reserved
           || h.transmitTime == 0;  // no time at all
}

bool IsServerAnswer(const Header& h) {
    return h.mode() == 4                              // a server's reply to a client
           && h.version() >= 1 && h.version() <= 4  // in a version of NTP there is
           && h.receiveTime != 0;                    // with the time the request reached it
}

}  // namespace sntp
