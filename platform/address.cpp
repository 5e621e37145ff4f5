// An IPv4 address from its bytes, its dotted text, and the reading of address text.
#include "platform/address.h"

#include <cstring>

namespace platform {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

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

bool IsOtherNumericText(const std::string& text) {
    if (text.empty()) return false;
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
