// Google Benchmark of the pure code a reply goes through, so that a change that makes it slower
// shows: the old client's timestamp conversions and estimate, the reply's decoding and judging,
// and the extended query's matching, judging and offset arithmetic (ns per datagram).
// Usage: build/linux/bench/micro [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "platform/siv.h"
#include "sntp/extended/exchange.h"
#include "sntp/extended/nts/fields.h"
#include "sntp/legacy/day_values.h"
#include "sntp/legacy/verdict.h"
#include "sntp/message.h"
#include "sntp/reply.h"

namespace {

// A sound reply of a stratum 2 server to the request whose transmit value is kValue.
constexpr sntp::NtpTime kValue = 0x0123456789ABCDEFu;

sntp::Message SoundReply() {
    sntp::Message m{};
    m[0] = 0x24;  // leap 0, version 4, mode 4
    m[1] = 2;
    m[2] = 6;
    m[3] = 0xEC;
    const std::uint8_t origin[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::memcpy(&m[sntp::kOriginateTimestamp], origin, 8);
    const std::uint8_t receive[8] = {0xEE, 0xC6, 0xAB, 0x49, 0x40, 0x65, 0x58, 0x2D};
    const std::uint8_t transmit[8] = {0xEE, 0xC6, 0xAB, 0x49, 0x40, 0x69, 0x99, 0xBC};
    std::memcpy(&m[sntp::kReceiveTimestamp], receive, 8);
    std::memcpy(&m[sntp::kTransmitTimestamp], transmit, 8);
    return m;
}

void TimestampToDayValue(benchmark::State& state) {
    const sntp::Message m = SoundReply();
    for (auto _ : state)
        benchmark::DoNotOptimize(sntp::NtpTimestampToDayValue(&m[sntp::kTransmitTimestamp]));
}
BENCHMARK(TimestampToDayValue);

void EstimateServerTime(benchmark::State& state) {
    double transmit = 46367.75, receive = 46367.7499;
    for (auto _ : state) {
        benchmark::DoNotOptimize(transmit);
        benchmark::DoNotOptimize(sntp::EstimateServerTime(transmit, receive, 12));
    }
}
BENCHMARK(EstimateServerTime);

// What the old client does with one 48-byte datagram from the server: decode every field,
// judge it, and estimate the server's time.
void OldClientReply(benchmark::State& state) {
    const sntp::Message m = SoundReply();
    for (auto _ : state) {
        const sntp::Header h = sntp::DecodeHeader(m.data());
        benchmark::DoNotOptimize(h);
        const bool usable = sntp::UsableByQueryServer(h);
        const double estimate =
            sntp::EstimateServerTime(sntp::NtpTimestampToDayValue(&m[sntp::kTransmitTimestamp]),
                                     sntp::NtpTimestampToDayValue(&m[sntp::kReceiveTimestamp]), 3);
        benchmark::DoNotOptimize(usable);
        benchmark::DoNotOptimize(estimate);
    }
}
BENCHMARK(OldClientReply);

// The extended query: a datagram matched against the request, judged, and its offset and delay
// computed; and one that does not match (a forged or stray datagram), which costs the match alone.
void ExtendedAnswer(benchmark::State& state) {
    const sntp::Message m = SoundReply();
    const sntp::NtpTime t1 = 0xEEC6AB4940000000u, t4 = 0xEEC6AB4940800000u;
    for (auto _ : state) {
        sntp::Header h{};
        if (sntp::AnswersRequest(m.data(), m.size(), kValue, h)) {
            if (sntp::JudgeAnswer(h) == sntp::kReasonOk)
                benchmark::DoNotOptimize(
                    sntp::ComputeOffsetAndDelay(t1, h.receiveTime, h.transmitTime, t4));
        }
    }
}
BENCHMARK(ExtendedAnswer);

void ExtendedStrayDatagram(benchmark::State& state) {
    const sntp::Message m = SoundReply();
    sntp::Header h{};
    for (auto _ : state)
        benchmark::DoNotOptimize(sntp::AnswersRequest(m.data(), m.size(), kValue + 1, h));
}
BENCHMARK(ExtendedStrayDatagram);

void UnixNanosecondsAndBack(benchmark::State& state) {
    std::int64_t now = 1797014131933888912;
    for (auto _ : state) {
        benchmark::DoNotOptimize(now);
        benchmark::DoNotOptimize(sntp::UnixNsFromNtp(sntp::NtpFromUnixNs(now), now));
    }
}
BENCHMARK(UnixNanosecondsAndBack);

}  // namespace

// An authenticated request: identifier, a 100-byte cookie, the authenticator sealed over it.
void NtsRequest(benchmark::State& state) {
    std::uint8_t header[48] = {0x23};
    sntp::nts::UniqueId id{};
    sntp::nts::Key raw{};
    const platform::siv::Key key(raw.data());
    sntp::nts::Nonce nonce{};
    const std::vector<std::uint8_t> cookie(100, 0xC0);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        sntp::nts::BuildRequest(header, id, cookie, 0, key, nonce, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(NtsRequest);

// The test of an authenticated reply that carries one new cookie.
void NtsReply(benchmark::State& state) {
    sntp::nts::UniqueId id{};
    sntp::nts::Key raw{};
    const platform::siv::Key key(raw.data());
    std::vector<std::uint8_t> packet(48, 0);
    packet[0] = 0x24;
    const std::uint8_t idField[4] = {0x01, 0x04, 0, 36};
    packet.insert(packet.end(), idField, idField + 4);
    packet.insert(packet.end(), id.begin(), id.end());
    std::vector<std::uint8_t> plain = {0x02, 0x04, 0, 104};
    plain.resize(104, 0xC1);
    const std::uint8_t nonce[16] = {};
    std::vector<std::uint8_t> sealed;
    platform::siv::Seal(raw.data(), {{packet.data(), packet.size()}, {nonce, 16}},
                        {plain.data(), plain.size()}, sealed);
    std::vector<std::uint8_t> body = {0, 16, 0, static_cast<std::uint8_t>(sealed.size())};
    body.insert(body.end(), nonce, nonce + 16);
    body.insert(body.end(), sealed.begin(), sealed.end());
    const std::uint8_t authField[4] = {0x04, 0x04, 0, static_cast<std::uint8_t>(body.size() + 4)};
    packet.insert(packet.end(), authField, authField + 4);
    packet.insert(packet.end(), body.begin(), body.end());
    std::vector<std::vector<std::uint8_t>> cookies;
    for (auto _ : state) {
        const auto kind = sntp::nts::CheckReply(packet.data(), packet.size(), id, key, cookies);
        if (kind != sntp::nts::ReplyKind::kAuthentic) state.SkipWithError("not authentic");
    }
}
BENCHMARK(NtsReply);

BENCHMARK_MAIN();
