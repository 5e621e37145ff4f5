// Fuzzes the extended query's matching and reading of a datagram. The first eight bytes are the
// request's transmit value, the rest the datagram: a datagram that does not answer the request
// (shorter than 48 bytes, not mode 4, another origin) is never taken, so it can neither end nor
// change a query; an answer taken as usable has sane figures; the arithmetic never overflows
// into nonsense; the error bound is a number; and server texts split and read safely.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/address.h"
#include "sntp/extended/exchange.h"
#include "sntp/legacy/verdict.h"
#include "sntp/reply.h"
#include "tests/support/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | data[i];
    const std::uint8_t* datagram = data + 8;
    const std::size_t length = size - 8;

    sntp::Header decoded{};
    const bool answers = sntp::AnswersRequest(datagram, length, value, decoded);
    if (length < static_cast<std::size_t>(sntp::kMessageSize)) {
        REQUIRE(!answers);
    } else {
        const sntp::Header h = sntp::DecodeHeader(datagram);
        REQUIRE(!answers ||
                (decoded.originTime == h.originTime && decoded.transmitTime == h.transmitTime &&
                 decoded.leapVersionMode == h.leapVersionMode));
        REQUIRE(answers == (h.mode() == 4 && h.originTime == value));
        // The old contract's verdict is the one judgement less its last check, and it is what
        // its two tests of old said.
        REQUIRE(sntp::UsableByQueryServer(h) ==
                (!sntp::IsInvalidReply(h) && sntp::IsServerAnswer(h)));
        if (answers && sntp::JudgeAnswer(h) == sntp::kReasonOk) {
            REQUIRE(h.stratum >= 1 && h.stratum <= 15 && h.leap() != 3);
            REQUIRE(h.version() >= 1 && h.version() <= 4);
            REQUIRE(h.transmitTime != 0);
            REQUIRE(static_cast<std::int64_t>(h.transmitTime - h.receiveTime) >= 0);
            // T1 and T4 from the value's bits: any local times.
            const std::uint64_t t1 = value;
            const std::uint64_t t4 = value + (h.rootDelay & 0xFFFF);
            const sntp::OffsetAndDelay s =
                sntp::ComputeOffsetAndDelay(t1, h.receiveTime, h.transmitTime, t4);
            // The delay is the time on this machine less the time the server held the request,
            // exactly; twice the offset is the sum of the two one-way differences, less at most
            // the one unit that halving rounds away (each difference read signed, era-free).
            const auto held = static_cast<std::int64_t>(h.transmitTime - h.receiveTime);
            REQUIRE(s.delay == static_cast<std::int64_t>(t4 - t1) - held);
            const __int128 sum =
                static_cast<__int128>(static_cast<std::int64_t>(h.receiveTime - t1)) +
                static_cast<std::int64_t>(h.transmitTime - t4);
            REQUIRE(2 * static_cast<__int128>(s.offset) == sum ||
                    2 * static_cast<__int128>(s.offset) == sum - 1);
            // The error bound of a usable answer is a number, never below zero, and covers half
            // the round trip and the server's own dispersion.
            const double distance =
                sntp::RootDistance(h, s.delay, static_cast<std::int64_t>(t4 - t1), -30);
            REQUIRE(std::isfinite(distance) && distance >= 0);
            REQUIRE(distance >= sntp::ShortToSeconds(h.rootDispersion));
            REQUIRE(s.delay <= 0 || distance >= sntp::FixedToSeconds(s.delay) / 2);
            const std::int64_t near = static_cast<std::int64_t>(value >> 2);
            const std::int64_t when = sntp::UnixNsFromNtp(h.transmitTime, near);
            const std::int64_t apart = when > near ? when - near : near - when;
            REQUIRE(apart <= (std::int64_t{1} << 31) * 1000000000 + 1000000000);
        }
        const std::string kiss = sntp::KissCode(h);
        REQUIRE(kiss.size() <= 4);
        REQUIRE(h.stratum == 0 || kiss.empty());
    }
    const std::string text(reinterpret_cast<const char*>(datagram), length < 300 ? length : 300);
    std::string host;
    int port = 0;
    if (sntp::SplitServerText(text, host, port)) {
        REQUIRE(!host.empty());
        REQUIRE(port == -1 || (port >= 1 && port <= 65535));
    }
    // One reading of address text: dotted text reads back to itself in its shortest form, and is
    // never also "other numeric text".
    platform::IPv4 address = 0;
    if (platform::ParseDottedText(text, address)) {
        platform::IPv4 again = 1;
        REQUIRE(platform::ParseDottedText(platform::DottedText(address), again) &&
                again == address);
        REQUIRE(!platform::IsOtherNumericText(text));
    }
    return 0;
}
