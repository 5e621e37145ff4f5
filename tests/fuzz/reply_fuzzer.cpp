// Fuzzes the four-function client's reading of a reply and the library's judgement of it: any
// bytes decode to finite fields, and only a reply that passes the sanity test and is a server's
// answer can give outcome 0; every other gives 3 with -1000.0.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "library/legacy/tsntp.h"
#include "sntp/legacy/day_values.h"
#include "sntp/legacy/verdict.h"
#include "sntp/message.h"
#include "sntp/outcomes.h"
#include "sntp/reply.h"
#include "tests/support/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < static_cast<std::size_t>(sntp::kMessageSize)) {
        return 0;  // the client drops every datagram of another length before reading it
    }
    // Past the 48 bytes: two more decide the round trip the client would have measured.
    const std::int32_t roundTrip = size >= 50 ? (data[48] << 8 | data[49]) : 0;
    static TSNTP* client = [] {
        auto* c = new TSNTP(nullptr);
        c->BindOutcomeHandlers();
        return c;
    }();
    std::memcpy(client->RawReply.data(), data, sntp::kMessageSize);
    client->DecodeReply(data);
    for (double v :
         {client->RootDelay, client->RootDispersion, client->ReferenceTimestamp,
          client->OriginateTimestamp, client->ReceiveTimestamp, client->TransmitTimestamp})
        REQUIRE(std::isfinite(v));
    const sntp::Header& h = client->ReplyHeader;  // decoded once, by the client
    // The day values lie between 1900 and 2104 (two eras), each with its era read from its
    // seconds' top bit.
    for (double v : {client->ReferenceTimestamp, client->OriginateTimestamp,
                     client->ReceiveTimestamp, client->TransmitTimestamp})
        REQUIRE(v >= 2.0 && v < 2.0 + 2 * 4294967296.0 / 86400.0);
    REQUIRE(std::fabs(client->RootDelay) < 32768.0 && std::fabs(client->RootDispersion) < 32768.0);
    client->ServerTime =
        sntp::EstimateServerTime(client->TransmitTimestamp, client->ReceiveTimestamp, roundTrip);
    // The estimate is the transmit time plus half of the round trip less the time held (days).
    const double halfNetwork =
        (roundTrip / 86400000.0 - (client->TransmitTimestamp - client->ReceiveTimestamp)) / 2;
    REQUIRE(std::isfinite(client->ServerTime));
    REQUIRE(std::fabs(client->ServerTime - (client->TransmitTimestamp + halfNetwork)) < 1e-9);
    client->ReplyInvalid = sntp::IsInvalidReply(h);
    client->Outcome = QueryOutcome{99, 0.0};
    client->RecordReply(client, 0);
    const bool usable = sntp::UsableByQueryServer(h);
    if (client->Outcome.code == outcome::kReplyAccepted) {
        REQUIRE(usable);
        REQUIRE(h.stratum >= 1 && h.stratum <= 15 && h.leap() != 3 && h.mode() == 4);
        REQUIRE(h.version() >= 1 && h.version() <= 4);
        REQUIRE(h.transmitTime != 0 && h.receiveTime != 0);
        REQUIRE(std::isfinite(client->Outcome.offset));
    } else {
        REQUIRE(!usable);
        REQUIRE(client->Outcome.code == outcome::kNotUsable);
        REQUIRE(client->Outcome.offset == outcome::kFailureOffset);
    }
    return 0;
}
