// Reading a datagram as a reply, and judging what it says.
#include "sntp/reply.h"

namespace sntp {

Header DecodeHeader(const std::uint8_t* datagram) {
    Header h;
    h.leapVersionMode = datagram[kLeapVersionMode];
    h.stratum = datagram[kStratum];
    h.poll = static_cast<std::int8_t>(SignedByte(datagram[kPoll]));
    h.precision = static_cast<std::int8_t>(SignedByte(datagram[kPrecision]));
    h.rootDelay = ReadBigEndian32(datagram + kRootDelay);
    h.rootDispersion = ReadBigEndian32(datagram + kRootDispersion);
    h.referenceId = ReadBigEndian32(datagram + kReferenceId);
    h.referenceTime = ReadBigEndian64(datagram + kReferenceTimestamp);
    h.originTime = ReadBigEndian64(datagram + kOriginateTimestamp);
    h.receiveTime = ReadBigEndian64(datagram + kReceiveTimestamp);
    h.transmitTime = ReadBigEndian64(datagram + kTransmitTimestamp);
    return h;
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
    // 4. Any other stratum 0 is a kiss-o'-death (do not use, or do not ask again), unless it says
    //    no more than that its clock is not synchronised: leap 3 without a kiss code in its
    //    reference (chronyd with no source answers leap 3, stratum 0, reference 0).
    if (h.stratum == 0 && h.leap() == 3 && KissCode(h).empty()) return Judgement::kUnsynchronised;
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

}  // namespace sntp
