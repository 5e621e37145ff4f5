// Texts of sntpquery's outputs: UTF-8 for the formats that must have it, the host as typed, the
// reference identifier as time tools show it, and the verdicts' marks.
#pragma once

#include <cstdint>
#include <string>

#include <sntpclient.h>

namespace sntpquery {

// `text` as UTF-8 for a format that must have it: `escape` writes the ASCII characters the format
// escapes (and says whether it did), UTF-8 goes as it is, and every byte that is no UTF-8 (a NUL
// among them, where `escape` takes none) goes as `replacement`, U+FFFD in the format's writing.
std::string Utf8For(const std::string& text, bool (*escape)(unsigned char, std::string&),
                    const char* replacement);

// A host text as the user typed it, in UTF-8: Windows hands a program its arguments in the ANSI
// code page, which is converted; elsewhere they are the bytes typed.
std::string HostText(const std::string& text);

// The reference identifier as time tools show it: of a stratum 0 or 1 reply its four bytes as
// characters (a kiss code, or the kind of reference clock) less the NULs at the end, of a higher
// stratum the IPv4 address of the server's own source (for an IPv6 source a hash of its address,
// shown the same way).
std::string ReferenceText(const SNTPResult& r);

// The mark of a verdict, as -S shows it.
char VerdictMark(std::uint8_t verdict);

}  // namespace sntpquery
