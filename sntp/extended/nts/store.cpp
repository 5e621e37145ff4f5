// The process's store of keys and cookies.
#include "sntp/extended/nts/store.h"

#include <algorithm>
#include <deque>

#include "platform/background.h"
#include "platform/lasting.h"
#include "platform/threads.h"

namespace sntp::nts {

namespace {

struct Entry {
    std::string server;
    NtpAddresses addresses;
    std::deque<Cookie> cookies;  // oldest first
};

void LockStore();
void UnlockStore();
void ForgetInChild();

platform::Mutex& Gate() {
    static platform::Mutex& gate = []() -> platform::Mutex& {
        platform::AtFork(LockStore, UnlockStore, ForgetInChild);
        return platform::Lasting<platform::Mutex>();
    }();
    return gate;
}

// The entries, most recently used last.
std::vector<Entry>& Entries() { return platform::Lasting<std::vector<Entry>>(); }

std::vector<Entry>::iterator Find(const std::string& server) {
    auto& entries = Entries();
    return std::find_if(entries.begin(), entries.end(),
                        [&](const Entry& e) { return e.server == server; });
}

// Around fork(): the store is locked, so that the child's copy is whole and its lock free, and the
// child forgets the keys and cookies it inherited: a cookie is sent once, and the parent may send
// any of these.
void LockStore() { Gate().lock(); }
void UnlockStore() { Gate().unlock(); }
void ForgetInChild() {
    Gate().unlock();
    Entries().clear();
}

}  // namespace

bool CookieStore::Take(const std::string& server, std::size_t count, NtpAddresses& addresses,
                       std::vector<Cookie>& cookies) {
    platform::Locked lock(Gate());
    auto it = Find(server);
    if (it == Entries().end() || it->cookies.size() < count) return false;
    addresses = it->addresses;
    // The newest cookies first: the oldest are the likeliest to have gone stale.
    for (std::size_t i = 0; i < count; ++i) {
        cookies.push_back(std::move(it->cookies.back()));
        it->cookies.pop_back();
    }
    Entry used = std::move(*it);
    Entries().erase(it);
    Entries().push_back(std::move(used));
    return true;
}

void CookieStore::Put(const std::string& server, const NtpAddresses& addresses,
                      std::vector<Cookie> cookies) {
    platform::Locked lock(Gate());
    auto it = Find(server);
    Entry entry;
    if (it != Entries().end()) {
        entry = std::move(*it);
        Entries().erase(it);
    }
    entry.server = server;
    entry.addresses = addresses;
    for (Cookie& c : cookies) entry.cookies.push_back(std::move(c));
    while (entry.cookies.size() > kCookiesKept) entry.cookies.pop_front();
    if (Entries().size() >= kMostServersKept) Entries().erase(Entries().begin());
    Entries().push_back(std::move(entry));
}

void CookieStore::Drop(const std::string& server) {
    platform::Locked lock(Gate());
    auto it = Find(server);
    if (it != Entries().end()) Entries().erase(it);
}

std::size_t CookieStore::Count(const std::string& server) {
    platform::Locked lock(Gate());
    auto it = Find(server);
    return it == Entries().end() ? 0 : it->cookies.size();
}

void CookieStore::Clear() {
    platform::Locked lock(Gate());
    Entries().clear();
}

CookieStore& Cookies() { return platform::Lasting<CookieStore>(); }

}  // namespace sntp::nts
