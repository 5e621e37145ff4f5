// An IPv4 address as the socket layer holds it, its dotted text, and the one reading of address
// text that the whole library shares.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// An IPv4 address as it lies in memory in network byte order: 127.0.0.1 is the bytes 7F 00 00 01.
using IPv4 = std::uint32_t;
IPv4 IPv4FromBytes(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);

// Dotted decimal text of an address, its bytes in memory order (as inet_ntoa writes it).
std::string DottedText(IPv4 address);

// Dotted IPv4 text: four decimal numbers from 0 to 255 of one to three digits, joined by dots,
// nothing else. A leading zero is a decimal digit like any other ("010" is ten, never eight).
bool ParseDottedText(const std::string& text, IPv4& address);

// Text that a system's resolver would read as an IPv4 number of some other form, and that names
// no host either: all digits and dots but not dotted text ("127.1", "2130706433", "1.2.3.4."), or a
// last label that is a number ("0x7f.1", "0x7f000001"; "10.0.0.12a" is a name). Such text is
// taken as no address at all, so that no part is ever read as octal or hexadecimal.
bool IsOtherNumericText(const std::string& text);

}  // namespace platform
