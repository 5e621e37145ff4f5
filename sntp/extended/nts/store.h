// The keys and unused cookies of authenticated time, kept in the process between calls (never
// written anywhere), per key-establishment server, port and trust; bounded in servers and in
// cookies; thread-safe. A cookie leaves the store when a call takes it, so that no two calls send
// the same one. A store is a value of its own (a test makes one); the queries use the process's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/threads.h"

#include "platform/net.h"
#include "sntp/extended/nts/fields.h"
#include "sntp/extended/query.h"

namespace sntp::nts {

// The keys of one key establishment, made ready for the library, and who vouched for them.
struct Keys {
    Keys(const Key& c2s, const Key& s2c, Credentials vouched = {})
        : clientToServer(c2s.data()), serverToClient(s2c.data()), credentials(std::move(vouched)) {}
    platform::siv::Key clientToServer;
    platform::siv::Key serverToClient;
    Credentials credentials;
};

// A cookie with the keys of the key establishment that gave it.
struct Cookie {
    std::shared_ptr<const Keys> keys;
    std::vector<std::uint8_t> bytes;
};

// The NTP server a key establishment named.
using NtpAddresses = std::vector<platform::net::SocketAddress>;

constexpr std::size_t kMostServersKept = 64;
constexpr std::size_t kCookiesKept = 8;

class CookieStore {
public:
    // Takes `count` cookies of the server, and its NTP addresses, where it has that many; false
    // (and nothing taken) otherwise.
    bool Take(const std::string& server, std::size_t count, NtpAddresses& addresses,
              std::vector<Cookie>& cookies);
    // Keeps cookies of the server (the newest kCookiesKept of all it has), with its NTP
    // addresses. The server least recently used makes room where there are too many.
    void Put(const std::string& server, const NtpAddresses& addresses, std::vector<Cookie> cookies);
    // Forgets the server, its keys and cookies.
    void Drop(const std::string& server);
    std::size_t Count(const std::string& server);
    void Clear();
    // The servers kept, least recently used first.
    std::vector<std::string> Servers();

    // Around fork(): locked before it, so that the child's copy is whole, and unlocked after it;
    // the child forgets the keys and cookies it inherited: a cookie is sent once, and the parent
    // may send any of these.
    void BeforeFork();
    void AfterForkInParent();
    void AfterForkInChild();

private:
    struct Entry {
        std::string server;
        NtpAddresses addresses;
        std::deque<Cookie> cookies;  // oldest first
    };
    std::vector<Entry>::iterator Find(const std::string& server);

    platform::Mutex gate_;
    std::vector<Entry> entries_;  // most recently used last
};

// The store's name of a server: name, port, trust, and the one address where it is pinned to one.
std::string StoreKey(const std::string& name, std::uint16_t port, const char* trust,
                     const std::string& pinnedAddress);

}  // namespace sntp::nts
