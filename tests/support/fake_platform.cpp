// Fakes for the platform's replaceable services.
#include "tests/support/fake_platform.h"

#include <chrono>
#include <cstdio>

#include "platform/legacy/services.h"

namespace testing_support {

platform::IPv4 Address(const std::string& dotted) {
    unsigned b[4] = {0, 0, 0, 0};
    std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
    return platform::IPv4FromBytes(static_cast<std::uint8_t>(b[0]), static_cast<std::uint8_t>(b[1]),
                                   static_cast<std::uint8_t>(b[2]),
                                   static_cast<std::uint8_t>(b[3]));
}

double UtcDayValueNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // For example, 43200000 ms after the epoch gives 25569.5.
    return 25569.0 + ms / 86400000.0;  // 1970-01-01 is day 25569
}

// Every fake captures this, so a FakePlatform must outlive any use of the services it installs. By
// default the host name resolves to 127.0.0.5.
FakePlatform::FakePlatform() {
    platform::Services& s = override_.services();
    // This machine's own addresses are those of its host name, as on Windows.
    s.ownAddresses = [this](std::vector<platform::IPv4>& addresses) {
        // The list is cleared first, so a failure leaves it empty. With localResolvable_ false,
        // the call succeeds with no addresses.
        addresses.clear();
        if (hostNameFails_) return false;
        if (localResolvable_) addresses = localAddresses_;
        return true;
    };
    s.resolveName = [this](const std::string& name, std::vector<platform::IPv4>& addresses) {
        // Every lookup is recorded, failed ones included. An unknown name fails with an empty
        // list.
        lookups_.push_back(name);
        addresses.clear();
        auto found = hosts_.find(name);
        if (found == hosts_.end()) return false;
        addresses = found->second;
        return true;
    };
    s.socketsStartup = [this] {
        // A set error is returned without counting a startup and without the real start-up.
        if (startupError_ != 0) return startupError_;
        ++startups_;
        // The real start-up too, so that real sockets work where the system needs it.
        return platform::system::SocketsStartup();
    };
    s.socketsCleanup = [this] {
        // Every cleanup is counted, and the real cleanup runs too.
        ++cleanups_;
        platform::system::SocketsCleanup();
    };
    SetLocalAddresses({"127.0.0.5"});
}

void FakePlatform::SetLocalAddresses(const std::vector<std::string>& addresses) {
    localAddresses_.clear();
    for (const std::string& a : addresses) localAddresses_.push_back(Address(a));
    // Replaces the whole list and makes the host name resolvable again.
    localResolvable_ = true;
}

void FakePlatform::AddHost(const std::string& name, const std::vector<std::string>& addresses) {
    auto& list = hosts_[name];
    // Adding a name again replaces its addresses.
    list.clear();
    for (const std::string& a : addresses) list.push_back(Address(a));
}

void FakePlatform::SetTickStart(std::uint32_t start) {
    const std::uint32_t realStart = platform::system::Tick();
    override_.services().tick = [start, realStart] {
        // Unsigned arithmetic wraps modulo 2^32. For example, a start of 0xFFFFFFF0 reads 0x10
        // after 32 ticks.
        return start + (platform::system::Tick() - realStart);
    };
}

void FakePlatform::FreezeTick(std::uint32_t value) {
    override_.services().tick = [value] { return value; };
}

void FakePlatform::FollowTick(const std::atomic<std::uint32_t>& source) {
    // Reads the atomic on each call; the referenced source must outlive this fake.
    override_.services().tick = [&source] { return source.load(); };
}

void FakePlatform::SetLocalDateTime(std::function<double()> clock) {
    // The given clock replaces the local date and time from this call on.
    override_.services().localDateTime = std::move(clock);
}

}  // namespace testing_support
