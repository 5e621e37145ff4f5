// An IPv4 address from its bytes, its dotted text, and the reading of address text.
#include "platform/address.h"

#include <cstring>

namespace platform {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

// The bytes are copied into the integer in the order given, so the memory order is b0..b3 whatever
// the host's byte order; (127, 0, 0, 1) lies as 7F 00 00 01.
IPv4 IPv4FromBytes(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    const std::uint8_t bytes[4] = {b0, b1, b2, b3};
    IPv4 address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

std::string DottedText(IPv4 address) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(bytes[i]);
    }
    return text;
}

// `address` is written only on success. Each part stops after three digits, so a fourth digit is
// then met where a dot or the end is required: "1.2.3.1000" reads 100 as the last part and fails
// because text remains.
bool ParseDottedText(const std::string& text, IPv4& address) {
    std::uint8_t bytes[4];
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        while (at < text.size() && IsDigit(text[at]) && at - start < 3)
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        if (at == start || value > 255) return false;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) return false;
    address = IPv4FromBytes(bytes[0], bytes[1], bytes[2], bytes[3]);
    return true;
}

bool ParseIPv6Text(const std::string& text, std::uint8_t (&address)[16]) {
    std::uint8_t bytes[16] = {};
    std::size_t filled = 0;       // bytes written
    int gap = -1;                 // where "::" stands, in bytes written before it
    std::size_t at = 0;
    // A leading "::" is taken here because the loop expects a group at `at`; "::" alone is all
    // zeros.
    if (text.compare(0, 2, "::") == 0) {
        gap = 0;
        at = 2;
        if (at == text.size()) {
            std::memset(address, 0, sizeof address);
            return true;
        }
    } else if (text.empty() || text[0] == ':') {
        return false;
    }
    for (;;) {
        // A group, or the dotted IPv4 text of the last 32 bits.
        const std::size_t end = text.find(':', at);
        const std::string group = text.substr(at, end == std::string::npos ? end : end - at);
        // Dotted text is accepted only as the last piece, with no colon after it, and needs room
        // for four bytes.
        if (end == std::string::npos && group.find('.') != std::string::npos) {
            IPv4 tail;
            if (filled + 4 > 16 || !ParseDottedText(group, tail)) return false;
            std::memcpy(bytes + filled, &tail, 4);
            filled += 4;
            break;
        }
        if (group.empty() || group.size() > 4 || filled + 2 > 16) return false;
        unsigned value = 0;
        for (char c : group) {
            if (!IsHexDigit(c)) return false;
            value = value * 16 + static_cast<unsigned>(IsDigit(c)   ? c - '0'
                                                       : c >= 'a' ? c - 'a' + 10
                                                                  : c - 'A' + 10);
        }
        bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
        bytes[filled++] = static_cast<std::uint8_t>(value & 0xFF);
        if (end == std::string::npos) break;
        at = end + 1;
        // A colon right after the separator marks the gap; when it ends the text, the loop ends
        // with nothing after the gap.
        if (at < text.size() && text[at] == ':') {
            if (gap >= 0) return false;  // "::" once at most
            gap = static_cast<int>(filled);
            ++at;
            if (at == text.size()) break;
        } else if (at == text.size()) {
            return false;  // a single colon at the end
        }
    }
    // Without a gap, eight groups are required. With one, at most seven groups are allowed, so the
    // gap stands for at least one zero group.
    if (gap < 0 && filled != 16) return false;
    if (gap >= 0 && filled > 14) return false;  // "::" stands for one group at least
    std::memset(address, 0, sizeof address);
    const std::size_t before = gap < 0 ? filled : static_cast<std::size_t>(gap);
    std::memcpy(address, bytes, before);
    std::memcpy(address + 16 - (filled - before), bytes + before, filled - before);
    return true;
}

// Compares only the first twelve bytes: ten zeros, then FF FF.
bool IsMappedIPv4(const std::uint8_t (&address)[16]) {
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address, prefix, sizeof prefix) == 0;
}

bool IsAddressText(const std::string& text) {
    IPv4 dotted;
    if (ParseDottedText(text, dotted)) return true;
    const std::size_t zone = text.find('%');
    // A '%' with nothing after it is refused. Otherwise the zone's text is not checked, and with
    // no '%' the substring is the whole text.
    if (zone != std::string::npos && zone + 1 == text.size()) return false;
    std::uint8_t bytes[16];
    return ParseIPv6Text(text.substr(0, zone), bytes);
}

bool IsOtherNumericText(const std::string& text) {
    if (text.empty() || text.find(':') != std::string::npos) return false;
    IPv4 ignored;
    if (ParseDottedText(text, ignored)) return false;
    if (text.find_first_not_of("0123456789.") == std::string::npos) return true;
    // A host name's last label is never a number: one that is belongs to numeric text.
    const std::size_t dot = text.rfind('.');
    const std::string last = dot == std::string::npos ? text : text.substr(dot + 1);
    if (last.empty()) return false;
    if (last.find_first_not_of("0123456789") == std::string::npos) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (std::size_t i = 2; i < last.size(); ++i)
            if (!IsHexDigit(last[i])) return false;
        return true;
    }
    return false;
}

}  // namespace platform
