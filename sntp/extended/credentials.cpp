// The span of a chain, and dates in the proleptic Gregorian calendar from days since 1970 (the
// civil-from-days arithmetic of Howard Hinnant's date algorithms).
#include "sntp/extended/credentials.h"

#include <cstdio>

namespace sntp {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, so the second before 1970 falls on
// 1969-12-31.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Days are counted from March 1 of year 0, so a leap day ends its year; an era is 400 years of
    // 146097 days.
    days += 719468;
    const std::int64_t era = FloorDiv(days, 146097);
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    // Months are counted from March, so shifted 10 and 11 are January and February, which belong
    // to the following civil year.
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// Rounds down, so -1 ns is second -1, not 0.
std::int64_t SecondsOfNs(std::int64_t utcNs) { return FloorDiv(utcNs, 1000000000); }

bool Credentials::ValidAt(std::int64_t utcNs) const {
    const std::int64_t s = SecondsOfNs(utcNs);
    // Both ends of the span are included.
    return validFromS <= s && s <= validUntilS;
}

std::string Credentials::Span() const {
    return "valid " + UtcDate(validFromS) + " to " + UtcDate(validUntilS);
}

std::string UtcDate(std::int64_t seconds) {
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(FloorDiv(seconds, kSecondsPerDay), year, month, day);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    return text;
}

std::string UtcDateTime(std::int64_t seconds) {
    // The time of day stays within 0 to 86399 even before 1970: -1 gives 86399, shown as 23:59:59.
    const std::int64_t inDay = seconds - FloorDiv(seconds, kSecondsPerDay) * kSecondsPerDay;
    char text[32];
    std::snprintf(text, sizeof text, " %02d:%02d:%02d UTC", static_cast<int>(inDay / 3600),
                  static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
    return UtcDate(seconds) + text;
}

}  // namespace sntp
