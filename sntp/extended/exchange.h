// One SNTP exchange of the extended query, in pure arithmetic: the server text, the pace of its
// addresses, the test that a
// datagram answers the request with its random transmit value, the reason of an answer that
// cannot be used, the era of each timestamp, and offset and delay computed on 64-bit fixed-point
// differences. No operating-system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sntp/message.h"
#include "sntp/outcomes.h"
#include "sntp/reply.h"

namespace sntp {

// Splits "host", "host:port", "[v6]" or "[v6]:port" (and bare IPv6 text, which has several
// colons). `port` is -1 when the text names none. False for text that is neither.
bool SplitServerText(const std::string& text, std::string& host, int& port);

// How long an exchange waits for an answer from one address before it asks the next as well:
// 250 ms, or less where the limit leaves no time for every address at that pace.
int StaggerMs(int timeoutMs, std::size_t addresses);

// Whether a datagram answers that request: at least 48 bytes, mode 4, and an origin timestamp
// equal to the request's transmit value; `header` is the datagram's, decoded once, where it has
// 48 bytes. (Where it came from is the caller's to test.)
bool AnswersRequest(const std::uint8_t* datagram, std::size_t length, NtpTime transmitValue,
                    Header& header);

// The reason an answer cannot be used, or kReasonOk: the judgement of the reply in the extended
// query's words.
Reason JudgeAnswer(const Header& header);

// UTC nanoseconds since 1970 as an NTP timestamp (its era dropped), and back: the time in the era
// that puts it nearest `nearUnixNs` (right within 68 years of it).
NtpTime NtpFromUnixNs(std::int64_t unixNs);
std::int64_t UnixNsFromNtp(NtpTime time, std::int64_t nearUnixNs);

// Offset and delay of one exchange, in 2^-32 s: offset = ((T2 - T1) + (T3 - T4)) / 2,
// delay = (T4 - T1) - (T3 - T2), each difference taken on the era-free 64-bit values as a signed
// number, so that no era and no rounding enters below a nanosecond.
struct OffsetAndDelay {
    std::int64_t offset;
    std::int64_t delay;
};
OffsetAndDelay ComputeOffsetAndDelay(NtpTime t1, NtpTime t2, NtpTime t3, NtpTime t4);

// The most a clock may run off between two readings, in seconds per second (NTP's tolerance).
constexpr double kFrequencyTolerance = 15e-6;

// The most the offset of a usable answer can be wrong by, in seconds, if the server's own figures
// hold: half of the server's root delay and of the exchange's delay (2^-32 s), the server's root
// dispersion, the precision of both clocks (powers of two), and what both clocks may drift
// while the exchange lasted (`elapsed`, T4 - T1 in 2^-32 s).
double RootDistance(const Header& header, std::int64_t delay, std::int64_t elapsed,
                    int localPrecision);

// 2^-32 s units as seconds.
double FixedToSeconds(std::int64_t fixed);
// An NTP short value (16.16 fixed point, unsigned) as seconds.
double ShortToSeconds(std::uint32_t value);

}  // namespace sntp
