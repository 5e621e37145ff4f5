// An IPv4 address as the socket layer holds it, its dotted text, and the one reading of address
// text (IPv4 and IPv6) that the whole library shares.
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

// IPv6 text in every form that RFC 4291 (section 2.2) writes: eight groups of one to four
// hexadecimal digits joined by colons, one run of zero groups written "::", and the last two groups
// written as dotted IPv4 text where wanted ("::ffff:192.0.2.1", "64:ff9b::192.0.2.1",
// "::192.0.2.1"). No brackets, no zone; `address` gets the sixteen bytes in network order.
bool ParseIPv6Text(const std::string& text, std::uint8_t (&address)[16]);

// Whether the bytes of an IPv6 address are an IPv4 address mapped into IPv6 (::ffff:a.b.c.d),
// which is that IPv4 address on the wire.
bool IsMappedIPv4(const std::uint8_t (&address)[16]);

// Address text, which no resolver needs to look up: dotted IPv4 text, or IPv6 text with an
// optional zone after a '%' ("fe80::1%eth0").
bool IsAddressText(const std::string& text);

// Text that a system's resolver would read as an IPv4 number of some other form, and that names
// no host either: all digits and dots but not dotted text ("127.1", "2130706433", "1.2.3.4."), or a
// last label that is a number ("0x7f.1", "0x7f000001"; "10.0.0.12a" is a name). Such text is
// taken as no address at all, so that no part is ever read as octal or hexadecimal. Text with a
// colon is IPv6 text or nothing, never this.
bool IsOtherNumericText(const std::string& text);

}  // namespace platform
