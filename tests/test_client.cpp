// The client component and its query sequence, over real sockets on loopback addresses and fake
// name services.
#include <gtest/gtest.h>

#include "platform/legacy/services.h"
#include "platform/legacy/udp.h"
#include "tests/support/fixture.h"

namespace {

using testing_support::ClientTest;
using testing_support::Responder;
using testing_support::ResponderScript;

// A component built with an owner is freed when the owner is deleted, while one deleted earlier
// leaves the owner's count and is not freed again; freed counts destructor runs.
TEST(Component, OwnerFreesWhatItOwns) {
    struct Probe : TComponent {
        Probe(TComponent* owner, int* freed) : TComponent(owner), freed_(freed) {}
        ~Probe() override { ++*freed_; }
        int* freed_;
    };
    int freed = 0;
    auto* owner = new TComponent(nullptr);
    // This probe is never held, so only deleting the owner can free it.
    new Probe(owner, &freed);
    auto* second = new Probe(owner, &freed);
    EXPECT_EQ(owner->ComponentCount(), 2u);
    delete second;  // freed early: the owner forgets it
    EXPECT_EQ(owner->ComponentCount(), 1u);
    delete owner;
    // 2 rather than 3: the probe deleted early is not destroyed a second time by the owner.
    EXPECT_EQ(freed, 2);
}

// A client built without an owner holds both ports as the text "123", a 500 ms timeout, empty
// address texts, a zero address and no handlers, and has no sockets before its first query.
TEST_F(ClientTest, NewClientDefaults) {
    TSNTPClient fresh(nullptr);
    EXPECT_EQ(fresh.HostPort, "123");
    EXPECT_EQ(fresh.ListenPort, "123");
    EXPECT_EQ(fresh.Timeout(), 500);
    EXPECT_EQ(fresh.HostAddr, "");
    EXPECT_EQ(fresh.ServerIP, "");
    EXPECT_EQ(fresh.LocalIP, "");
    EXPECT_EQ(fresh.ServerAddr, 0u);
    // All five handlers are empty callables, so the check fails if any one of them is set.
    EXPECT_FALSE(fresh.OnDataAvailable || fresh.OnTimeout || fresh.OnWinsockError ||
                 fresh.OnResolveError || fresh.OnReceiveError);
    EXPECT_FALSE(fresh.SocketsCreated);
}

// Zero and every negative value, down to INT32_MIN, are stored as 0, and positive values are kept
// unchanged; INT32_MAX is kept, so there is no upper clamp.
TEST_F(ClientTest, TimeoutKeepsPositiveValuesOnly) {
    const struct {
        std::int32_t given, stored;
    } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {4000, 4000}, {INT32_MIN, 0}, {INT32_MAX, INT32_MAX}};
    for (const auto& c : cases) {
        client.SetTimeout(c.given);
        EXPECT_EQ(client.Timeout(), c.stored) << c.given;
    }
}

// Releasing twice on a client that never queried, destroying it, and releasing the fixture's
// client all leave the startup count at 0 and fire no event, so Windows Sockets starts only with a
// query.
TEST_F(ClientTest, ReleaseWithoutSocketsAndDestroyingNeverStartsWindowsSockets) {
    {
        // Built in an inner scope so its destructor runs before the counts are read.
        TSNTPClient unused(nullptr);
        unused.ReleaseSockets();
        unused.ReleaseSockets();
    }
    client.ReleaseSockets();
    EXPECT_EQ(fake.startups(), 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(ClientTest, SocketsLiveFromFirstQueryUntilRelease) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    StartAgainst(server);
    ASSERT_TRUE(client.SocketsCreated);
    TWSocket* query = client.QuerySocket;
    TWSocket* listen = client.ListenSocket;
    // One query is enough to leave both the query socket and the listening socket connected.
    EXPECT_EQ(query->State(), wsConnected);
    EXPECT_EQ(listen->State(), wsConnected);
    // The second query reopens the same socket objects rather than making new ones.
    client.StartQuery();  // reused, reopened
    EXPECT_EQ(client.QuerySocket, query);
    EXPECT_EQ(client.ListenSocket, listen);
    // One request reaches the server for each of the two queries.
    EXPECT_TRUE(server.WaitForRequests(2, 2000));
    // Windows Sockets is ended with the last socket object.
    client.ReleaseSockets();
    EXPECT_FALSE(client.SocketsCreated);
    // One startup and one cleanup: the release ended Windows Sockets.
    EXPECT_EQ(fake.startups(), 1);
    EXPECT_EQ(fake.cleanups(), 1);
    client.StartQuery();
    EXPECT_TRUE(client.SocketsCreated);
    // The next query creates sockets again and starts Windows Sockets a second time.
    EXPECT_EQ(fake.startups(), 2);
    // gtest builds the failure message only when the check fails, so events.front() is read only
    // when the vector is not empty.
    EXPECT_TRUE(events.empty()) << events.front();
}

// Every query sends one 48-byte request that is zero except its first byte, from a newly opened
// port, and the unanswered request leaves ReplyReceived false.
TEST_F(ClientTest, RequestIsVersionOneClientSentOnceFromAFreshPort) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    client.HostAddr = "127.0.0.2";
    client.HostPort = std::to_string(server.port());
    client.RawReply.fill(0xEE);  // an earlier reply does not leak into the request
    client.StartQuery();
    // Taken before the second query reopens the socket on another port.
    const std::string firstPort = client.QuerySocket->LocalPort();
    client.StartQuery();
    ASSERT_TRUE(server.WaitForRequests(2, 2000));
    // The predicate never holds, so this pumps messages for the full 200 ms, giving any extra
    // request time to arrive and be counted.
    testing_support::PumpUntil([] { return false; }, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << "one request per query";
    std::vector<std::uint8_t> expected(48, 0);
    // 0x0B packs leap indicator 0, version 1 and mode 3 (client) into the first header byte,
    // following the NTP header layout.
    expected[0] = 0x0B;
    for (const auto& r : requests) {
        EXPECT_EQ(r.bytes, expected);
        EXPECT_EQ(r.fromAddress, "127.0.0.1");
    }
    EXPECT_EQ(std::to_string(requests[0].fromPort), firstPort);
    EXPECT_NE(requests[0].fromPort, requests[1].fromPort) << "each query opens a fresh port";
    EXPECT_TRUE(client.RequestSent);
    EXPECT_FALSE(client.ReplyReceived);
}

// What StartQuery does, by the local address list and the look-up of the server.
TEST_F(ClientTest, StartQueryByLocalAddressAndLookUp) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.1", 0, testing_support::SilentScript());
    Responder other("127.0.0.2", 0, testing_support::SilentScript());
    const struct Row {
        const char* name;
        std::vector<std::string> localList;
        const char* hostAddr;
        const char* localIP;
        const char* serverIP;
        const char* event;    // nullptr: none
        Responder* receiver;  // who gets the request, or nullptr
        // Whether the fake name service was asked for hostAddr during this row's query.
        bool hostLookedUp;
    } rows[] = {
        {"no network, loopback server",
         {"127.0.0.1"},
         "127.0.0.1",
         "127.0.0.1",
         "0.0.0.0",
         nullptr,
         &server,
         false},
        {"empty address list, loopback server",
         {},
         "127.0.0.1",
         "127.0.0.1",
         "0.0.0.0",
         nullptr,
         &server,
         false},
        {"no network, any other text",
         {"127.0.0.1"},
         "127.0.0.2",
         "127.0.0.1",
         "0.0.0.0",
         "ResolveError",
         nullptr,
         false},
        {"zero address, any other text",
         {"0.0.0.0"},
         "timeserver",
         "0.0.0.0",
         "0.0.0.0",
         "ResolveError",
         nullptr,
         false},
        {"zero address asking itself",
         {"0.0.0.0", "127.0.0.9"},
         "0.0.0.0",
         "0.0.0.0",
         "0.0.0.0",
         nullptr,
         nullptr,
         false},
        {"network, dotted server",
         {"127.0.0.5"},
         "127.0.0.2",
         "127.0.0.5",
         "127.0.0.2",
         nullptr,
         &other,
         false},
        {"network, named server",
         {"127.0.0.5"},
         "timeserver",
         "127.0.0.5",
         "127.0.0.2",
         nullptr,
         &other,
         true},
        {"network, name resolving to 0.0.0.0",
         {"127.0.0.5"},
         "zero.test",
         "127.0.0.5",
         "0.0.0.0",
         "ResolveError",
         nullptr,
         true},
        {"network, server 0.0.0.0",
         {"127.0.0.5"},
         "0.0.0.0",
         "127.0.0.5",
         "0.0.0.0",
         "ResolveError",
         nullptr,
         false},
        {"network, unknown name",
         {"127.0.0.5"},
         "unknown.test",
         "127.0.0.5",
         "0.0.0.0",
         "ResolveError",
         nullptr,
         true},
        {"network, name starting with a digit",
         {"127.0.0.5"},
         "1timeserver",
         "127.0.0.5",
         "0.0.0.0",
         "ResolveError",
         nullptr,
         false},
        {"first local address 127.0.0.1 means no network",
         {"127.0.0.1", "127.0.0.5"},
         "loopback.test",
         "127.0.0.1",
         "0.0.0.0",
         "ResolveError",
         nullptr,
         false},
    };
    // "1timeserver" is registered, so its ResolveError comes from it never being looked up, not
    // from an unknown name.
    fake.AddHost("timeserver", {"127.0.0.2"});
    fake.AddHost("1timeserver", {"127.0.0.2"});
    fake.AddHost("zero.test", {"0.0.0.0"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        events.clear();
        fake.SetLocalAddresses(row.localList);
        // Counts taken before each row, so the row checks only the look-ups and requests of its
        // own query.
        const std::size_t lookupsBefore = fake.lookups().size();
        const std::size_t serverBefore = server.requests().size();
        const std::size_t otherBefore = other.requests().size();
        client.HostAddr = row.hostAddr;
        // The port of the expected receiver: a request that goes elsewhere reaches nobody.
        client.HostPort =
            std::to_string((row.receiver != nullptr ? row.receiver : &server)->port());
        client.RequestSent = client.ReplyReceived = true;  // to see what the query resets
        client.StartQuery();
        EXPECT_EQ(client.LocalIP, row.localIP);
        EXPECT_EQ(client.ServerIP, row.serverIP);
        // A failing row fires exactly one event and leaves RequestSent as it was set above, so the
        // failure comes before the query resets the flags.
        if (row.event != nullptr) {
            EXPECT_EQ(events, std::vector<std::string>{row.event});
            EXPECT_TRUE(client.RequestSent) << "kept from before the query";
        } else {
            EXPECT_TRUE(events.empty()) << events.front();
            EXPECT_EQ(client.RequestSent, row.receiver != nullptr);
            EXPECT_FALSE(client.ReplyReceived);
        }
        bool hostLookedUp = false;
        for (std::size_t i = lookupsBefore; i < fake.lookups().size(); ++i)
            hostLookedUp |= fake.lookups()[i] == row.hostAddr;
        EXPECT_EQ(hostLookedUp, row.hostLookedUp);
        // Lets sent datagrams reach the responders before their counts are compared.
        testing_support::PumpUntil([] { return false; }, 100);
        EXPECT_EQ(server.requests().size() - serverBefore, row.receiver == &server ? 1u : 0u);
        EXPECT_EQ(other.requests().size() - otherBefore, row.receiver == &other ? 1u : 0u);
        // When no request went out, both sockets are left unconnected.
        if (row.receiver == nullptr) {
            EXPECT_NE(client.QuerySocket->State(), wsConnected);
            EXPECT_NE(client.ListenSocket->State(), wsConnected);
        }
    }
}

// The loopback address stands for this machine: it is asked under its own first address, and so
// is a name that resolves to 127.0.0.1, but not other loopback addresses.
TEST_F(ClientTest, LoopbackServerIsAskedUnderTheLocalAddress) {
    REQUIRE_PORT_123();
    fake.SetLocalAddresses({"127.0.0.5", "127.0.0.6"});
    fake.AddHost("localhost.test", {"127.0.0.1"});
    Responder self("127.0.0.5", 0, testing_support::SilentScript());
    client.HostPort = std::to_string(self.port());
    for (const char* host : {"127.0.0.1", "localhost.test"}) {
        client.HostAddr = host;
        client.StartQuery();
        EXPECT_EQ(client.ServerIP, "127.0.0.5") << host;
    }
    // Both redirected queries reached self.
    EXPECT_TRUE(self.WaitForRequests(2, 2000));
    client.HostAddr = "127.0.0.2";
    client.StartQuery();
    EXPECT_EQ(client.ServerIP, "127.0.0.2");
    // Blanks around the text are trimmed by the look-up.
    client.HostAddr = " 127.0.0.2 ";
    client.StartQuery();
    EXPECT_EQ(client.ServerIP, "127.0.0.2");
    EXPECT_TRUE(events.empty());
}

// Empty text, blanks only, 257 characters, a three-part dotted address and an octet of 256 each
// fire exactly one ResolveError and leave ServerIP at 0.0.0.0.
TEST_F(ClientTest, EmptyOrOverlongHostIsNotResolvable) {
    for (const std::string& host : {std::string(), std::string("   "), std::string(257, 'a'),
                                    std::string("1.2.3"), std::string("1.2.3.256")}) {
        events.clear();
        client.HostAddr = host;
        client.StartQuery();
        EXPECT_EQ(events, std::vector<std::string>{"ResolveError"}) << "'" << host << "'";
        EXPECT_EQ(client.ServerIP, "0.0.0.0");
    }
}

// An empty port gives two WinsockError events, the second with code 10057 (WSAENOTCONN), yet
// RequestSent is still set and the query socket ends closed.
TEST_F(ClientTest, EmptyPortFailsConnectAndSend) {
    REQUIRE_PORT_123();
    client.HostAddr = "127.0.0.2";
    client.HostPort = "";
    client.StartQuery();
    ASSERT_EQ(events.size(), 2u);
    // rfind at position 0 tests only the prefix, because the first error's code is not checked.
    EXPECT_EQ(events[0].rfind("WinsockError", 0), 0u);
    EXPECT_EQ(events[1], "WinsockError 10057");
    EXPECT_TRUE(client.RequestSent);
    EXPECT_EQ(client.QuerySocket->State(), wsClosed);
}

// With port 123 held on every address, only the listening socket fails, with 10048
// (WSAEADDRINUSE); it is recorded as LastErrorSocket and closed, while the query socket still
// sends.
TEST_F(ClientTest, PortHeldByAnotherProgramFailsOnlyTheListeningSocket) {
    REQUIRE_PORT_123();
    Responder holder("0.0.0.0", 123, testing_support::SilentScript());
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    StartAgainst(server);
    EXPECT_EQ(events, std::vector<std::string>{"WinsockError 10048"});
    EXPECT_EQ(client.LastErrorSocket, client.ListenSocket);
    EXPECT_EQ(client.ListenSocket->State(), wsClosed);
    EXPECT_EQ(client.QuerySocket->State(), wsConnected);
    EXPECT_TRUE(server.WaitForRequests(1, 2000)) << "the query socket still sends";
}

// Without an OnWinsockError handler, the same bind failure records no LastErrorSocket and fires
// nothing.
TEST_F(ClientTest, SocketFailureWithoutHandlerLeavesNoTrace) {
    REQUIRE_PORT_123();
    Responder holder("0.0.0.0", 123, testing_support::SilentScript());
    client.OnWinsockError = nullptr;
    client.HostAddr = "127.0.0.2";
    client.HostPort = "40999";
    client.StartQuery();
    EXPECT_EQ(client.LastErrorSocket, nullptr);
    EXPECT_TRUE(events.empty());
}

// With no reply, each QueryTimeout call fires Timeout, sets TimedOut and closes both sockets, so
// two calls give two events; once ReplyReceived is set, a call does nothing.
TEST_F(ClientTest, QueryTimeoutActsOnlyWithoutADatagram) {
    REQUIRE_PORT_123();
    Responder server("127.0.0.2", 0, testing_support::SilentScript());
    StartAgainst(server);
    client.QueryTimeout();
    client.QueryTimeout();
    EXPECT_EQ(events, (std::vector<std::string>{"Timeout", "Timeout"}));
    EXPECT_TRUE(client.TimedOut);
    EXPECT_EQ(client.QuerySocket->State(), wsClosed);
    EXPECT_EQ(client.ListenSocket->State(), wsClosed);

    events.clear();
    // Cleared by hand, so the later check shows that QueryTimeout did not set it.
    client.TimedOut = false;
    client.StartQuery();
    // Set directly, so the timeout path sees a reply as already taken.
    client.ReplyReceived = true;
    client.QueryTimeout();
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(client.TimedOut);
    EXPECT_EQ(client.QuerySocket->State(), wsConnected);
}

// When the fake's host-name call fails, StartQuery lets ESocketException out to the caller and
// fires no event.
TEST_F(ClientTest, LocalAddressListFailureLeavesStartQuery) {
    fake.SetHostNameFails();
    client.HostAddr = "127.0.0.2";
    EXPECT_THROW(client.StartQuery(), ESocketException);
    EXPECT_TRUE(events.empty());
}

TEST(AddrToText, BytesInMemoryOrder) {
    EXPECT_EQ(TSNTPClient::AddrToText(platform::IPv4FromBytes(0xC0, 0xA8, 0x01, 0x05)),
              "192.168.1.5");
    EXPECT_EQ(TSNTPClient::AddrToText(platform::IPv4FromBytes(0, 0, 0, 0)), "0.0.0.0");
    EXPECT_EQ(TSNTPClient::AddrToText(platform::IPv4FromBytes(255, 255, 255, 255)),
              "255.255.255.255");
}

}  // namespace
