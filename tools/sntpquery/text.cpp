// Texts of sntpquery's outputs.
#include "tools/sntpquery/text.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace sntpquery {

namespace {

// The length of the UTF-8 character that begins at `p` (at most `left` bytes), or 0 where the
// bytes are no UTF-8.
std::size_t Utf8Length(const unsigned char* p, std::size_t left) {
    // Lead bytes 0xC2–0xDF begin a two-byte character, 0xE0–0xEF three and 0xF0–0xF4 four; any
    // other byte, ASCII included, leaves n at 0 and gives 0.
    std::size_t n = 0;
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        n = 2;
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
        n = 3;
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
        n = 4;
    // A character cut short by the end of the text counts as no UTF-8: a lone 0xE2 with one byte
    // left gives 0, so that byte alone is replaced.
    if (n == 0 || n > left) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

// Marks indexed by verdict number, seven in all; VerdictMark takes one from sizeof for the closing
// NUL.
const char kVerdictMarks[] = "*+xd?-=";

}  // namespace

std::string Utf8For(const std::string& text, bool (*escape)(unsigned char, std::string&),
                    const char* replacement) {
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        // Escape is asked first; a NUL it declines fails the next test and Utf8Length, so it goes
        // out as the replacement.
        if (c < 0x80 && escape(c, out)) {
            ++i;
        } else if (c != 0 && c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = Utf8Length(bytes + i, text.size() - i)) {
            out.append(text, i, n);
            i += n;
        } else {
            out += replacement;
            ++i;
        }
    }
    return out;
}

std::string HostText(const std::string& text) {
#ifdef _WIN32
    // Each conversion is sized by a first call without a buffer; where either fails the bytes go
    // back unchanged.
    const int wide =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wide <= 0) return text;
    std::wstring w(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &w[0], wide);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return text;
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, &utf8[0], bytes, nullptr, nullptr);
    return utf8;
#else
    return text;
#endif
}

std::string ReferenceText(const SNTPResult& r) {
    const unsigned char b[4] = {static_cast<unsigned char>(r.reference_id >> 24),
                                static_cast<unsigned char>(r.reference_id >> 16),
                                static_cast<unsigned char>(r.reference_id >> 8),
                                static_cast<unsigned char>(r.reference_id)};
    // Bytes taken most significant first, so a reference_id of 0xC0000201 shows as 192.0.2.1.
    if (r.stratum >= 2) {
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return text;
    }
    // Only NULs at the end are dropped: "GPS\0" becomes "GPS".
    std::string code(b, b + 4);
    while (!code.empty() && code.back() == '\0') code.pop_back();
    return code;
}

char VerdictMark(std::uint8_t verdict) {
    // A verdict past the table shows '?', the same mark as verdict 4.
    return verdict < sizeof kVerdictMarks - 1 ? kVerdictMarks[verdict] : '?';
}

}  // namespace sntpquery
