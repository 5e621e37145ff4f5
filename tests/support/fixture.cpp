// The shared fixture of the client tests.
#include "tests/support/fixture.h"

#include <sntpclient.h>
#include "library/legacy/tsntp.h"
#include "platform/legacy/services.h"
#include "platform/legacy/messages.h"
#include "tests/support/checks.h"
#include "tests/support/plain_socket.h"

#ifdef _WIN32
#include <windows.h>
#else
#endif

namespace testing_support {


// Binds a probe on every address and closes it at once, so true only says the port was free at
// that moment.
bool CanBindPort123() { return PlainSocket::CanBind("0.0.0.0", 123); }

void PointGlobalClientAt(std::uint16_t port, std::int32_t limit) {
    // Only creates the client when none exists, so repeated calls reuse one client and change just
    // its port and limit.
    if (GlobalClient == nullptr) CreateGlobalClient();
    GlobalClient->HostPort = std::to_string(port);
    // A limit of 0 or below leaves the client's current time limit as it was.
    if (limit > 0) GlobalClient->SetTimeout(limit);
}

::testing::AssertionResult QueryFailsWithin(const char* host, std::uint16_t outcome,
                                            long long mostMs) {
    // Starts at 0, not the failure value, so a call that never writes the offset cannot pass the
    // check.
    double offset = 0;
    const Stopwatch watch;
    const std::uint16_t code = QueryServer(host, &offset);
    // Only the call itself is timed, and it must finish strictly under `mostMs`.
    const long long elapsed = watch.ms();
    if (code == outcome && Bits(offset) == kFailureBits && elapsed < mostMs)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "QueryServer(" << (host == nullptr ? "null" : host) << ") gave " << code
           << " (expected " << outcome << ") and the offset " << offset << " after " << elapsed
           << " ms (expected -1000 within " << mostMs << " ms)";
}

bool PumpUntil(const std::function<bool()>& done, int ms) {
    Stopwatch watch;
    // `done` is checked before the clock, so a condition already true returns true even with `ms`
    // 0.
    while (!done()) {
        if (watch.ms() > ms) return false;
        platform::DispatchWaitingMessages();
        // Checked again after dispatching, so a condition met by a dispatched message costs no
        // extra 10 ms wait.
        if (done()) break;
        platform::WaitForMessage(10);
    }
    return true;
}

void ClientTest::SetUp() {
    // Each handler checks that the sender is the fixture's own client and appends one entry, so
    // `events` keeps the order the events were raised in.
    client.OnDataAvailable = [this](TObject* sender, std::uint16_t error) {
        EXPECT_EQ(sender, &client);
        events.push_back("DataAvailable " + std::to_string(error));
    };
    client.OnTimeout = [this](TObject* sender) {
        EXPECT_EQ(sender, &client);
        events.push_back("Timeout");
    };
    client.OnWinsockError = [this](TObject* sender, std::uint16_t error) {
        EXPECT_EQ(sender, &client);
        events.push_back("WinsockError " + std::to_string(error));
    };
    client.OnResolveError = [this](TObject* sender) {
        EXPECT_EQ(sender, &client);
        events.push_back("ResolveError");
    };
    client.OnReceiveError = [this](TObject* sender) {
        EXPECT_EQ(sender, &client);
        events.push_back("ReceiveError");
    };
}

}  // namespace testing_support
