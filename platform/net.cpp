// The parts of the extended query's services that are the same on every system: the address
// text (getnameinfo) and the look-up (getaddrinfo), which POSIX and Windows Sockets 2 share.
#include "platform/net.h"

#include <cmath>
#include <cstring>

#include "platform/address.h"
#include "platform/socket_address.h"

namespace platform::net {

bool SocketAddress::Answers(const SocketAddress& source) const {
    if (family == 6 && scope == 0) {
        SocketAddress unzoned = source;
        unzoned.scope = 0;
        return *this == unzoned;
    }
    return *this == source;
}

std::string SocketAddress::Text() const {
    sockaddr_storage storage;
    const SocketAddressLength length = ToSystem(*this, storage);
    char text[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, text, sizeof text, nullptr,
                    0, NI_NUMERICHOST) != 0)
        return std::string();
    return text;
}

namespace {

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is that IPv4 address: it is asked over IPv4,
// and it is the same source as its dotted text.
void Unmap(SocketAddress& address) {
    if (address.family != 6 || !IsMappedIPv4(address.address)) return;
    SocketAddress v4;
    v4.family = 4;
    std::memcpy(v4.address, address.address + 12, 4);
    v4.port = address.port;
    address = v4;
}

}  // namespace

bool Resolve(const std::string& host, std::uint16_t port, int family,
             std::vector<SocketAddress>& addresses, SystemError& error) {
    addresses.clear();
    error = SystemError{};
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // Address text is read here as the library reads it, and handed to the resolver as numeric
    // text only: a resolver of its own would take "010" for eight. IPv6 text is read whatever the
    // family asked (an IPv4 address written as IPv6 is IPv4), and its family judged below.
    std::string text = host;
    IPv4 dotted;
    const bool numeric = IsAddressText(host);
    if (ParseDottedText(host, dotted)) {
        text = DottedText(dotted);
        hints.ai_flags = AI_NUMERICHOST;
    } else if (numeric) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = AI_NUMERICHOST;
    }
    addrinfo* list = nullptr;
    const int code = getaddrinfo(text.c_str(), nullptr, &hints, &list);
    if (code != 0) {
        DescribeResolverError(code, error);
        // A name that has addresses, only not of the family asked, is told apart from one that
        // has none: resolvers often give both the same code.
        if (hints.ai_family != AF_UNSPEC) {
            hints.ai_family = AF_UNSPEC;
            if (getaddrinfo(text.c_str(), nullptr, &hints, &list) == 0) {
                freeaddrinfo(list);
                error.text = family == 6 ? "it has no IPv6 address, only IPv4"
                                         : "it has no IPv4 address, only IPv6";
            }
        }
        return false;
    }
    bool otherFamily = false;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        SocketAddress address;
        if (!FromSystem(entry->ai_addr, address)) continue;
        address.port = port;
        Unmap(address);
        if (family != 0 && address.family != family) {
            otherFamily = true;
            continue;
        }
        addresses.push_back(address);
    }
    freeaddrinfo(list);
    if (addresses.empty())
        error.text = !otherFamily ? "no address of the family asked"
                     : family == 6 ? "it is an IPv4 address, written as IPv6"
                                   : "it is an IPv6 address";
    return !addresses.empty();
}

int PrecisionOfResolution(double seconds) {
    int exponent = -30;
    while (exponent < 0 && std::ldexp(1.0, exponent) < seconds) ++exponent;
    return exponent;
}

}  // namespace platform::net
