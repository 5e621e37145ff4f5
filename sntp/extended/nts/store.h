// The keys and unused cookies of authenticated time, kept in the process between calls (never
// written anywhere), per key-establishment server, port and trust; bounded in servers and in
// cookies; thread-safe. A cookie leaves the store when a call takes it, so that no two calls send
// the same one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/extended/net.h"
#include "sntp/extended/nts/fields.h"

namespace sntp::nts {

// The keys of one key establishment, made ready for the library.
struct Keys {
    Keys(const Key& c2s, const Key& s2c) : clientToServer(c2s.data()), serverToClient(s2c.data()) {}
    platform::siv::Key clientToServer;
    platform::siv::Key serverToClient;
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
};

// The process's one store.
CookieStore& Cookies();

}  // namespace sntp::nts
