// The store of keys and cookies.
#include "sntp/extended/nts/store.h"

#include <algorithm>

namespace sntp::nts {

// A linear search by exact key; each caller holds gate_ around it and the iterator it returns.
std::vector<CookieStore::Entry>::iterator CookieStore::Find(const std::string& server) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.server == server; });
}

bool CookieStore::Take(const std::string& server, std::size_t count, NtpAddresses& addresses,
                       std::vector<Cookie>& cookies) {
    platform::Locked lock(gate_);
    auto it = Find(server);
    // The count is checked before anything moves, so a short entry gives up no cookies at all.
    if (it == entries_.end() || it->cookies.size() < count) return false;
    addresses = it->addresses;
    // The newest cookies first: the oldest are the likeliest to have gone stale.
    for (std::size_t i = 0; i < count; ++i) {
        // The deque holds the oldest first, so back() is the newest.
        cookies.push_back(std::move(it->cookies.back()));
        it->cookies.pop_back();
    }
    // Moving the entry to the end marks it most recently used, even when it is left with no
    // cookies; it stays in the store until evicted or dropped.
    Entry used = std::move(*it);
    entries_.erase(it);
    entries_.push_back(std::move(used));
    return true;
}

void CookieStore::Put(const std::string& server, const NtpAddresses& addresses,
                      std::vector<Cookie> cookies) {
    platform::Locked lock(gate_);
    auto it = Find(server);
    Entry entry;
    // An existing entry is taken out and later appended again, so a Put also counts as a use.
    if (it != entries_.end()) {
        entry = std::move(*it);
        entries_.erase(it);
    }
    entry.server = server;
    entry.addresses = addresses;
    for (Cookie& c : cookies) entry.cookies.push_back(std::move(c));
    while (entry.cookies.size() > kCookiesKept) entry.cookies.pop_front();
    // The front entry is the least recently used; a server already present was erased above, so
    // updating it never evicts another.
    if (entries_.size() >= kMostServersKept) entries_.erase(entries_.begin());
    entries_.push_back(std::move(entry));
}

void CookieStore::Drop(const std::string& server) {
    platform::Locked lock(gate_);
    auto it = Find(server);
    if (it != entries_.end()) entries_.erase(it);
}

std::size_t CookieStore::Count(const std::string& server) {
    platform::Locked lock(gate_);
    auto it = Find(server);
    return it == entries_.end() ? 0 : it->cookies.size();
}

void CookieStore::Clear() {
    platform::Locked lock(gate_);
    entries_.clear();
}

std::vector<std::string> CookieStore::Servers() {
    platform::Locked lock(gate_);
    std::vector<std::string> servers;
    for (const Entry& e : entries_) servers.push_back(e.server);
    return servers;
}

void CookieStore::BeforeFork() { gate_.lock(); }
void CookieStore::AfterForkInParent() { gate_.unlock(); }
void CookieStore::AfterForkInChild() {
    gate_.unlock();
    entries_.clear();
}

// The fields are joined with newlines, and a null trust counts as empty.
std::string StoreKey(const std::string& name, std::uint16_t port, const char* trust,
                     const std::string& pinnedAddress) {
    return name + '\n' + std::to_string(port) + '\n' + (trust != nullptr ? trust : "") + '\n' +
           pinnedAddress;
}

}  // namespace sntp::nts
