// The store of keys and cookies, a store of the test's own: empty, cookies taken newest first and
// never twice, the newest eight kept, the least recently used server making room, a NAK's drop
// and the fresh key establishment after it, and threads that take at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sntp/extended/nts/store.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace nts = sntp::nts;

// Cookies whose single byte tells them apart, all with the keys `keys` (a stand-in: the store
// never reads them).
std::vector<nts::Cookie> Cookies(int first, int count, std::shared_ptr<const nts::Keys> keys = {}) {
    std::vector<nts::Cookie> made;
    for (int i = first; i < first + count; ++i)
        made.push_back({keys, {static_cast<std::uint8_t>(i)}});
    return made;
}

nts::NtpAddresses At(std::uint8_t last) {
    platform::net::SocketAddress a;
    a.family = 4;
    a.address[0] = 192;
    a.address[1] = 0;
    a.address[2] = 2;
    a.address[3] = last;
    a.port = 123;
    return {a};
}

std::vector<int> Bytes(const std::vector<nts::Cookie>& cookies) {
    std::vector<int> out;
    for (const nts::Cookie& c : cookies) out.push_back(c.bytes.at(0));
    return out;
}

TEST(CookieStore, EmptyGivesNothing) {
    nts::CookieStore store;
    nts::NtpAddresses addresses = At(9);
    std::vector<nts::Cookie> taken;
    EXPECT_FALSE(store.Take("a:4460", 1, addresses, taken));
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(addresses, At(9)) << "untouched";
    EXPECT_EQ(store.Count("a:4460"), 0u);
    EXPECT_TRUE(store.Servers().empty());
}

TEST(CookieStore, TakesTheNewestFirstAndNeverTwice) {
    nts::CookieStore store;
    store.Put("a:4460", At(1), Cookies(1, 3));
    nts::NtpAddresses addresses;
    std::vector<nts::Cookie> taken;
    ASSERT_TRUE(store.Take("a:4460", 2, addresses, taken));
    EXPECT_EQ(Bytes(taken), (std::vector<int>{3, 2}));
    EXPECT_EQ(addresses, At(1));
    EXPECT_EQ(store.Count("a:4460"), 1u);
    // Too few for the call: nothing is taken.
    taken.clear();
    EXPECT_FALSE(store.Take("a:4460", 2, addresses, taken));
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(store.Count("a:4460"), 1u);
    ASSERT_TRUE(store.Take("a:4460", 1, addresses, taken));
    EXPECT_EQ(Bytes(taken), (std::vector<int>{1}));
    EXPECT_EQ(store.Count("a:4460"), 0u);
}

TEST(CookieStore, KeepsTheNewestEight) {
    nts::CookieStore store;
    store.Put("a:4460", At(1), Cookies(1, 5));
    store.Put("a:4460", At(2), Cookies(6, 5));  // the replies' new cookies, and its address now
    EXPECT_EQ(store.Count("a:4460"), nts::kCookiesKept);
    nts::NtpAddresses addresses;
    std::vector<nts::Cookie> taken;
    ASSERT_TRUE(store.Take("a:4460", nts::kCookiesKept, addresses, taken));
    EXPECT_EQ(Bytes(taken), (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3}));
    EXPECT_EQ(addresses, At(2));
}

TEST(CookieStore, TheLeastRecentlyUsedServerMakesRoom) {
    nts::CookieStore store;
    for (std::size_t i = 0; i < nts::kMostServersKept; ++i)
        store.Put("s" + std::to_string(i), At(1), Cookies(1, 2));
    // s0 used now: s1 is the least recently used when one more comes.
    nts::NtpAddresses addresses;
    std::vector<nts::Cookie> taken;
    ASSERT_TRUE(store.Take("s0", 1, addresses, taken));
    store.Put("new", At(2), Cookies(1, 8));
    const std::vector<std::string> servers = store.Servers();
    EXPECT_EQ(servers.size(), nts::kMostServersKept);
    EXPECT_EQ(store.Count("s1"), 0u) << "made room";
    EXPECT_EQ(store.Count("s0"), 1u);
    EXPECT_EQ(store.Count("new"), 8u);
    EXPECT_EQ(servers.back(), "new");
    EXPECT_EQ(servers[servers.size() - 2], "s0");
}

// An NTS NAK drops the server's keys and cookies; the fresh key establishment that follows puts
// its own, and only those are given out. Other servers are left as they were.
TEST(CookieStore, ANakThenAFreshKeyEstablishment) {
    nts::CookieStore store;
    const nts::Key old{}, fresh{{1}};
    auto oldKeys = std::make_shared<const nts::Keys>(old, old);
    auto freshKeys = std::make_shared<const nts::Keys>(fresh, fresh);
    store.Put("a:4460", At(1), Cookies(1, 8, oldKeys));
    store.Put("b:4460", At(5), Cookies(1, 8));
    nts::NtpAddresses addresses;
    std::vector<nts::Cookie> taken;
    ASSERT_TRUE(store.Take("a:4460", 1, addresses, taken));
    store.Drop("a:4460");  // the server answered that cookie with a NAK
    EXPECT_EQ(store.Count("a:4460"), 0u);
    taken.clear();
    EXPECT_FALSE(store.Take("a:4460", 1, addresses, taken)) << "no old cookie comes back";
    store.Put("a:4460", At(2), Cookies(20, 8, freshKeys));
    ASSERT_TRUE(store.Take("a:4460", 8, addresses, taken));
    for (const nts::Cookie& c : taken) {
        EXPECT_EQ(c.keys, freshKeys);
        EXPECT_GE(c.bytes.at(0), 20);
    }
    EXPECT_EQ(addresses, At(2));
    EXPECT_EQ(store.Count("b:4460"), 8u);
}

TEST(CookieStore, ThreadsTakingAtOnceNeverShareACookie) {
    nts::CookieStore store;
    std::mutex lock;
    std::vector<int> all;
    for (int round = 0; round < 50; ++round) {
        store.Put("a:4460", At(1), Cookies(round * 8, 8));
        std::vector<std::thread> threads;
        for (int t = 0; t < 10; ++t)
            threads.emplace_back([&] {
                nts::NtpAddresses addresses;
                std::vector<nts::Cookie> taken;
                if (!store.Take("a:4460", 1, addresses, taken)) return;
                std::lock_guard<std::mutex> held(lock);
                all.push_back(taken.at(0).bytes.at(0) + 256 * round);
            });
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(all.size(), 50u * 8) << "eight of the ten threads got one each round";
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no cookie given twice";
}

}  // namespace

#ifndef _WIN32
// Around fork(): the child's store is whole, its lock free, and empty of what the parent holds (a
// cookie is sent once, and the parent may send any of these); the parent's keeps them all.
TEST(CookieStore, AChildOfForkForgetsTheParentsCookies) {
    nts::CookieStore store;
    store.Put("a:4460", At(1), Cookies(1, 3));
    store.BeforeFork();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        store.AfterForkInChild();
        int wrong = store.Count("a:4460") != 0 ? 1 : 0;
        store.Put("a:4460", At(2), Cookies(7, 1));
        nts::NtpAddresses addresses;
        std::vector<nts::Cookie> taken;
        if (!store.Take("a:4460", 1, addresses, taken) || Bytes(taken) != std::vector<int>{7})
            wrong |= 2;
        _exit(wrong);
    }
    store.AfterForkInParent();
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the parent's cookies kept, 2: its own not taken";
    EXPECT_EQ(store.Count("a:4460"), 3u);
}
#endif
