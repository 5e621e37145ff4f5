// The key establishment's TCP stream as the wait sees it, against a listener of the test's own on
// 127.0.0.1: a connection's end and data that came stay ready for every wait and look until the
// stream has used them (Windows tells each of its network events once), a stream that has read
// all there is waits again, and a refused connection ends with the system's words.
#include <gtest/gtest.h>

#include <openssl/bio.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/stream.h"
#include "tests/support/tcp_listener.h"

namespace {

namespace net = platform::net;
using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 on a port the system chooses.
class Listener {
public:
    Listener() : listening_(testing_support::ListenOnLoopback(port_)) {}
    ~Listener() {
        if (accepted_ >= 0) BIO_closesocket(accepted_);
        if (listening_ >= 0) BIO_closesocket(listening_);
    }
    std::uint16_t Port() const { return port_; }
    bool Accept() {
        accepted_ = BIO_accept_ex(listening_, nullptr, 0);
        return accepted_ >= 0;
    }
    void Send(const char* text, int size) { send(accepted_, text, size, 0); }
    void CloseAccepted() {
        BIO_closesocket(accepted_);
        accepted_ = -1;
    }
    void CloseListening() {
        BIO_closesocket(listening_);
        listening_ = -1;
    }

private:
    std::uint16_t port_ = 0;
    int listening_ = -1;
    int accepted_ = -1;
};

net::SocketAddress Loopback(std::uint16_t port) {
    std::vector<net::SocketAddress> found;
    net::SystemError error;
    EXPECT_TRUE(net::Resolve("127.0.0.1", port, 4, found, error)) << error.text;
    return found.empty() ? net::SocketAddress{} : found.front();
}

// One wait for `stream`, with a wake as the key establishment has: whether it was found ready.
bool Ready(const net::StreamSocket& stream, bool forWriting, int milliseconds,
           bool tellReady = true) {
    net::Wakeup wake;
    const net::StreamWatch watch{&stream, forWriting};
    bool ready = false;
    std::int64_t seen = 0;
    net::SystemError error;
    net::WaitOrWake(nullptr, 0, &watch, 1, &wake, milliseconds, seen, nullptr,
                    tellReady ? &ready : nullptr, error);
    return ready;
}

// Busy for a while, as a thread that reads its trust while its connection is being made.
void Busy(int milliseconds) {
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < until) {
    }
}

TEST(StreamWait, WhatCameStaysReadyUntilTheStreamUsesIt) {
    const net::SocketsInUse sockets;
    Listener listener;
    net::StreamSocket stream;
    net::SystemError error;
    const auto begun = stream.BeginConnect(Loopback(listener.Port()), error);
    ASSERT_NE(begun, net::StreamSocket::Begun::kFailed) << error.text;
    if (begun == net::StreamSocket::Begun::kPending) {
        Busy(20);  // the connection is made meanwhile
        // A wait that tells nobody which stream was ready, then a look: the end of the
        // connection is still there to be found.
        const auto before = Clock::now();
        Ready(stream, true, 2000, false);
        EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));
        EXPECT_TRUE(Ready(stream, true, 0)) << "the connection's end was told once and lost";
        EXPECT_TRUE(Ready(stream, true, 0)) << "the second look";
    }
    ASSERT_TRUE(stream.Connected(error)) << error.text;
    ASSERT_TRUE(listener.Accept());

    char buffer[16];
    std::size_t got = 0;
    EXPECT_EQ(stream.Receive(buffer, sizeof buffer, got, error), net::StreamSocket::Io::kWouldBlock);
    EXPECT_FALSE(Ready(stream, false, 50)) << "nothing came";
    listener.Send("ab", 2);
    Busy(20);
    Ready(stream, false, 2000, false);
    EXPECT_TRUE(Ready(stream, false, 0)) << "what came was told once and lost";
    ASSERT_EQ(stream.Receive(buffer, sizeof buffer, got, error), net::StreamSocket::Io::kDone);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(stream.Receive(buffer, sizeof buffer, got, error), net::StreamSocket::Io::kWouldBlock);
    EXPECT_FALSE(Ready(stream, false, 50)) << "all was read";

    // What comes while the stream waits ends the wait; a close, once read, stays ready.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        listener.Send("c", 1);
    });
    EXPECT_TRUE(Ready(stream, false, 5000));
    later.join();
    ASSERT_EQ(stream.Receive(buffer, sizeof buffer, got, error), net::StreamSocket::Io::kDone);
    listener.CloseAccepted();
    EXPECT_TRUE(Ready(stream, false, 5000));
    EXPECT_EQ(stream.Receive(buffer, sizeof buffer, got, error), net::StreamSocket::Io::kClosed);
    EXPECT_TRUE(Ready(stream, false, 0)) << "a closed stream reads at once";
}

TEST(StreamWait, ARefusedConnectionEndsWithTheSystemsWords) {
    const net::SocketsInUse sockets;
    std::uint16_t port = 0;
    {
        Listener closed;  // a port that nothing listens on once it is closed
        port = closed.Port();
        closed.CloseListening();
    }
    net::StreamSocket stream;
    net::SystemError error;
    const auto begun = stream.BeginConnect(Loopback(port), error);
    if (begun == net::StreamSocket::Begun::kFailed) {
        EXPECT_FALSE(error.text.empty());
        return;
    }
    ASSERT_EQ(begun, net::StreamSocket::Begun::kPending);
    EXPECT_TRUE(Ready(stream, true, 5000));
    EXPECT_FALSE(stream.Connected(error));
    EXPECT_FALSE(error.text.empty());
}

}  // namespace
