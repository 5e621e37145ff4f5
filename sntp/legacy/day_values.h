// The old contract's arithmetic: NTP timestamps as day values (days since 1899-12-30, the
// fraction the time of day), NTP short values as seconds, differences of the millisecond tick, and
// the estimate of the server's clock and the offset, each rounded as QueryServer's callers know it.
#pragma once

#include <cstdint>

namespace sntp {

// An NTP timestamp (seconds since 1900-01-01 and a fraction) as a day value. Seconds fields with
// their top bit 0 lie in the era that began 2036-02-07 06:28:16. The last byte of the fraction is
// finer than a day value can show and is not read.
double NtpTimestampToDayValue(const std::uint8_t* timestamp);

// An NTP short value (16.16 fixed point), read with bit 31 as a sign and the rest as magnitude.
double NtpShortToSeconds(const std::uint8_t* value);

// Milliseconds from `earlier` to `later` modulo 2^30: right across the wrap of the 32-bit tick as
// long as less than about 12.4 days passed, and never negative.
std::int32_t TickDifference(std::uint32_t later, std::uint32_t earlier);

// The server's clock at the moment its reply arrived: the transmit time plus half of the part of
// the round trip that the network took (the round trip less the time the server held the request).
double EstimateServerTime(double transmit, double receive, std::int32_t roundTripMs);

// `later` minus `earlier`, two day values, rounded once: the offset of the server's clock from the
// local one.
double DayValueDifference(double later, double earlier);

}  // namespace sntp
