// A host program's view: the built library loaded at run time, its four functions found by name
// (and on Windows by ordinal), called through the published calling convention, and unloaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sntpclient.h>
#include "tests/support/resources.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>

namespace {

#ifdef _WIN32
const char kLibrary[] = "sntpclient.dll";
using Module = HMODULE;
Module Load() { return LoadLibraryA(kLibrary); }
void* Find(Module m, const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); }
void* FindOrdinal(Module m, int ordinal) {
    return reinterpret_cast<void*>(GetProcAddress(m, MAKEINTRESOURCEA(ordinal)));
}
void Unload(Module m) { FreeLibrary(m); }
#else
const char kLibrary[] = "./libsntpclient.so.1";
using Module = void*;
Module Load() { return dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL); }
void* Find(Module m, const char* name) { return dlsym(m, name); }
void Unload(Module m) { dlclose(m); }
#endif

using QueryServerFn = std::uint16_t(SNTP_CALL*)(const char*, double*);
using CleanUpFn = void(SNTP_CALL*)(void);
using IsConnectedFn = std::uint8_t(SNTP_CALL*)(void);
using SetLoopFn = void(SNTP_CALL*)(SNTPLoopFunction);

struct Library {
    Module module = Load();
    QueryServerFn query = reinterpret_cast<QueryServerFn>(Find(module, "QueryServer"));
    CleanUpFn cleanUp = reinterpret_cast<CleanUpFn>(Find(module, "SNTPCleanUp"));
    IsConnectedFn isConnected = reinterpret_cast<IsConnectedFn>(Find(module, "isConnected"));
    SetLoopFn setLoop = reinterpret_cast<SetLoopFn>(Find(module, "setLoopFunction"));
};

TEST(Host, LoadsAndFindsTheFourFunctions) {
    Library lib;
    ASSERT_NE(lib.module, nullptr) << "cannot load " << kLibrary;
    ASSERT_NE(lib.query, nullptr);
    ASSERT_NE(lib.cleanUp, nullptr);
    ASSERT_NE(lib.isConnected, nullptr);
    ASSERT_NE(lib.setLoop, nullptr);
#ifdef _WIN32
    EXPECT_EQ(FindOrdinal(lib.module, 1), reinterpret_cast<void*>(lib.query));
    EXPECT_EQ(FindOrdinal(lib.module, 2), reinterpret_cast<void*>(lib.cleanUp));
    EXPECT_EQ(FindOrdinal(lib.module, 3), reinterpret_cast<void*>(lib.isConnected));
    EXPECT_EQ(FindOrdinal(lib.module, 4), reinterpret_cast<void*>(lib.setLoop));
#endif
    Unload(lib.module);
}

TEST(Host, CallsThroughTheBinaryInterface) {
    Library lib;
    ASSERT_NE(lib.module, nullptr);
    lib.cleanUp();  // before any query
    lib.setLoop(nullptr);
    double offset = 0;
    EXPECT_EQ(lib.query("", &offset), 3);
    EXPECT_EQ(offset, -1000.0);
    EXPECT_EQ(lib.query(nullptr, nullptr), 3);
    const std::uint8_t connected = lib.isConnected();
    EXPECT_TRUE(connected == 0 || connected == 1);
    lib.cleanUp();
    lib.cleanUp();
    Unload(lib.module);
}

// Unloading with a live client and its sockets frees them; a new load starts afresh.
TEST(Host, UnloadWithoutCleanUpThenLoadAgain) {
    for (int round = 0; round < 2; ++round) {
        Library lib;
        ASSERT_NE(lib.module, nullptr);
        double offset = 0;
        EXPECT_EQ(lib.query("", &offset), 3);
        Unload(lib.module);
    }
}

// The first calls of a freshly loaded library may come from two threads at once: what the library
// makes on first use is made once, without a data race (ThreadSanitizer watches this in its run).
TEST(Host, FirstCallsOnTwoThreadsAtOnce) {
    Library lib;
    ASSERT_NE(lib.module, nullptr);
    std::uint8_t connected = 9;
    std::uint16_t code = 9;
    std::thread presence([&] { connected = lib.isConnected(); });
    std::thread query([&] {
        double offset = 0;
        code = lib.query("", &offset);
    });
    presence.join();
    query.join();
    EXPECT_TRUE(connected == 0 || connected == 1);
    EXPECT_EQ(code, 3);
    lib.cleanUp();
    Unload(lib.module);
}

#ifdef _WIN32
// A host whose GUI thread queried while another thread cleans up or unloads the library: that
// thread's hidden windows must never run code of the unloaded DLL, and must not be left behind.
TEST(Host, CleanUpOrUnloadFromAnotherThread) {
    for (const bool cleanUpFirst : {false, true}) {
        SCOPED_TRACE(cleanUpFirst ? "SNTPCleanUp, then FreeLibrary" : "FreeLibrary alone");
        Library lib;
        ASSERT_NE(lib.module, nullptr);
        const int windowsBefore = testing_support::HiddenWindows();
        HANDLE queried = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE unloaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::thread gui([&] {
            double offset = 0;
            lib.query("", &offset);  // makes the client's sockets and their windows here
            SetEvent(queried);
            // A GUI thread takes its messages, those of the library's windows included.
            for (;;) {
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
                if (WaitForSingleObject(unloaded, 0) == WAIT_OBJECT_0) break;
                MsgWaitForMultipleObjects(1, &unloaded, FALSE, 50, QS_ALLINPUT);
            }
            // After the unload: a message to every window the library left must not reach it.
            HWND window = nullptr;
            while (
                (window = FindWindowExA(HWND_MESSAGE, window, "SntpClientHiddenWindow", nullptr)))
                PostMessageA(window, WM_USER + 1, 0, 0);
            for (int i = 0; i < 10; ++i) {
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        WaitForSingleObject(queried, INFINITE);
        EXPECT_GT(testing_support::HiddenWindows(), windowsBefore) << "the GUI thread has windows";
        if (cleanUpFirst) lib.cleanUp();
        Unload(lib.module);
        SetEvent(unloaded);
        gui.join();  // a window that ran the unloaded code would have crashed the process here
        EXPECT_EQ(testing_support::HiddenWindows(), windowsBefore) << "no window left behind";
        CloseHandle(queried);
        CloseHandle(unloaded);
    }
}
#endif

}  // namespace

namespace {

using StartFn = std::uint16_t(SNTP_CALL*)(const char* const*, std::uint32_t, const SNTPOptions*,
                                          std::uint32_t, SNTPQuery*, SNTPResult*);
using PollFn = std::uint16_t(SNTP_CALL*)(SNTPQuery, SNTPResult*, std::uint8_t*, std::uint32_t,
                                         SNTPSelection*);
using CloseFn = std::uint16_t(SNTP_CALL*)(SNTPQuery);

bool StillLoaded() {
#ifdef _WIN32
    return GetModuleHandleA(kLibrary) != nullptr;
#else
    void* again = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (again != nullptr) dlclose(again);
    return again != nullptr;
#endif
}

}  // namespace

// The host unloads the library (Windows: FreeLibrary from another thread) while queries run in
// the background, some closed, some not, after a legacy clean-up: nothing crashes or hangs, and
// the library's threads end. On Windows they hold the DLL until they have left it; on Linux the
// library stays loaded once it has run a background thread.
TEST(Host, UnloadWithQueriesRunning) {
    // A sanitizer starts a thread of its own at the process's first thread: that one stays.
    std::thread([] {}).join();
    const int threadsBefore = testing_support::Threads();
    Library lib;
    ASSERT_NE(lib.module, nullptr);
    const auto start = reinterpret_cast<StartFn>(Find(lib.module, "SNTPStartQuery"));
    const auto poll = reinterpret_cast<PollFn>(Find(lib.module, "SNTPPollQuery"));
    const auto close = reinterpret_cast<CloseFn>(Find(lib.module, "SNTPCloseQuery"));
    ASSERT_NE(start, nullptr);
    ASSERT_NE(poll, nullptr);
    ASSERT_NE(close, nullptr);
#ifdef _WIN32
    const char* names[] = {"SNTPStartQuery", "SNTPPollQuery",    "SNTPWaitQuery",
                           "SNTPQueryEvent", "SNTPNotifyWindow", "SNTPCloseQuery"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(FindOrdinal(lib.module, 8 + i), Find(lib.module, names[i])) << names[i];
#endif
    // Nothing listens on port 9 here: the queries wait out their limit.
    const char* servers[] = {"127.0.0.1:9"};
    SNTPOptions options = SNTP_OPTIONS_INIT;
    options.timeout_ms = 1500;
    SNTPQuery queries[8] = {};
    for (SNTPQuery& q : queries) ASSERT_EQ(start(servers, 1, &options, 1, &q, nullptr), 0);
    SNTPResult result = SNTP_RESULT_INIT;
    SNTPSelection selection = SNTP_SELECTION_INIT;
    EXPECT_EQ(poll(queries[0], &result, nullptr, 1, &selection), SNTP_QUERY_RUNNING);
    lib.cleanUp();
    for (int i = 0; i < 8; i += 2) EXPECT_EQ(close(queries[i]), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
#ifdef _WIN32
    std::thread([&] { EXPECT_TRUE(FreeLibrary(lib.module)); }).join();
    EXPECT_TRUE(StillLoaded()) << "the running queries' threads hold the DLL";
#else
    EXPECT_EQ(dlclose(lib.module), 0);
#endif
    // The queries end at their limit, and their threads with them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testing_support::Threads() > threadsBefore &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(testing_support::Threads(), threadsBefore);
#ifdef _WIN32
    EXPECT_FALSE(StillLoaded()) << "unloaded when the last thread left it";
#else
    EXPECT_TRUE(StillLoaded()) << "kept for the process's life";
#endif
}

// A key-establishment server that accepts each connection and closes it at once: every
// authenticated query against it reads its trust, starts a TLS session, sends its hello and
// fails in the handshake, through all of the TLS library's use but the keys.
class ClosingServer {
public:
    ClosingServer() {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(fd_, 64) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) == 0)
            port_ = ntohs(at.sin_port);
        accepting_ = std::thread([this] {
            for (;;) {
                const auto accepted = accept(fd_, nullptr, nullptr);
                if (stop_.load()) break;
#ifdef _WIN32
                if (accepted != INVALID_SOCKET) closesocket(accepted);
#else
                if (accepted >= 0) close(accepted);
#endif
            }
        });
    }
    ~ClosingServer() {
        stop_.store(true);
        // A connection of our own wakes the accepting thread, which then sees the stop.
        const auto wake = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port_);
        connect(wake, reinterpret_cast<sockaddr*>(&at), sizeof at);
        accepting_.join();
#ifdef _WIN32
        closesocket(wake);
        closesocket(fd_);
        WSACleanup();
#else
        close(wake);
        close(fd_);
#endif
    }
    std::uint16_t port() const { return port_; }

private:
#ifdef _WIN32
    using socklen_t = int;
    SOCKET fd_;
#else
    int fd_;
#endif
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepting_;
};

// A certificate authority of no one's, as a trust file: read and kept at each load.
const char kTestAuthority[] = R"(-----BEGIN CERTIFICATE-----
MIIBkTCCATegAwIBAgIUNVtj5QFwhMUE4Po2PZysg0iYGIswCgYIKoZIzj0EAwIw
HTEbMBkGA1UEAwwSc250cGNsaWVudCB0ZXN0IENBMCAXDTI2MTIxMzE0MjMzNVoY
DzIxMjYxMTE5MTQyMzM1WjAdMRswGQYDVQQDDBJzbnRwY2xpZW50IHRlc3QgQ0Ew
WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARf8UDm1JMIp5FBEgFUiG6OiR9uHDi9
Pl9JSVDqcHaF71unShts0ZQ3XGUeHZTLlgzB8sthuQckYonfNHW4tghYo1MwUTAd
BgNVHQ4EFgQUJ7VZKhm+JfMH95uPf8U/+BZ5G+gwHwYDVR0jBBgwFoAUJ7VZKhm+
JfMH95uPf8U/+BZ5G+gwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBF
AiEAuJBXh9SyOPSM++FsaxfO1V+hqSleO4vDsOU6xX9TT84CIHzUIBwnrvw8ahdx
+zWpLR0eWeQQPTS5HUP4VCwNl6BB
-----END CERTIFICATE-----
)";

// A host that loads the library, makes an extended query and an authenticated one and unloads
// it, again and again: the library gives back the thread-local slot it takes at each load (the
// system has about a thousand: 1,024 keys on Linux, 1,088 slots on Windows), and the DLL the
// TLS library it carries (its state, its slots, its clean-up, which must not be left registered
// with the process's exit), so that a query in the background started after many such rounds
// still ends at once when it is closed, and the process ends cleanly. Under Wine 1,000 rounds:
// Wine itself keeps a slot of every DLL with thread-local data that it unloads.
TEST(Host, LoadAndUnloadManyTimes) {
    using QueryExFn = std::uint16_t(SNTP_CALL*)(const char*, const SNTPOptions*, SNTPResult*);
    SNTPOptions quick = SNTP_OPTIONS_INIT;
    quick.timeout_ms = 1;
    const ClosingServer server;
    ASSERT_NE(server.port(), 0);
    const std::string trustFile = testing::TempDir() + "sntp-host-trust.pem";
    {
        std::FILE* f = std::fopen(trustFile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(kTestAuthority, f);
        std::fclose(f);
    }
    SNTPOptions authenticated = SNTP_OPTIONS_INIT;
    authenticated.timeout_ms = 2000;
    authenticated.flags = SNTP_FLAG_NTS;
    authenticated.nts_trust = trustFile.c_str();
    const std::string closing = "127.0.0.1:" + std::to_string(server.port());
#ifdef _WIN32
    const int rounds = 1000;
#else
    const int rounds = 1100;
#endif
    for (int round = 0; round < rounds; ++round) {
        Library lib;
        ASSERT_NE(lib.module, nullptr) << "round " << round;
        const auto queryEx = reinterpret_cast<QueryExFn>(Find(lib.module, "QueryServerEx"));
        SNTPResult r = SNTP_RESULT_INIT;
        queryEx("127.0.0.1:9", &quick, &r);
        ASSERT_EQ(r.reason, SNTP_REASON_TIMEOUT) << "round " << round << ": " << r.detail;
        SNTPResult a = SNTP_RESULT_INIT;
        // On a thread of its own, which ends before the unload, as a host's worker would.
        std::thread([&] { queryEx(closing.c_str(), &authenticated, &a); }).join();
        ASSERT_EQ(a.reason, SNTP_REASON_NTS_KEY_EXCHANGE) << "round " << round << ": " << a.detail;
        Unload(lib.module);
    }
    std::remove(trustFile.c_str());
    std::thread([] {}).join();
    const int threadsBefore = testing_support::Threads();
    Library lib;
    const auto start = reinterpret_cast<StartFn>(Find(lib.module, "SNTPStartQuery"));
    const auto close = reinterpret_cast<CloseFn>(Find(lib.module, "SNTPCloseQuery"));
    const char* servers[] = {"127.0.0.1:9"};
    SNTPOptions options = SNTP_OPTIONS_INIT;
    options.timeout_ms = 4000;
    SNTPQuery q = 0;
    ASSERT_EQ(start(servers, 1, &options, 1, &q, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(close(q), 0);
    while (testing_support::Threads() > threadsBefore &&
           std::chrono::steady_clock::now() - closed < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A query that could not be stopped would run to its 4000 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(500))
        << "the closed query's thread ended at once";
}
