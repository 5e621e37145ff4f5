// sntpquery's asking: the host texts and options as the library takes them, and one call of
// QueryServersEx over some hosts with what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sntpclient.h>
#include "tools/sntpquery/settings.h"

namespace sntpquery {

// Whether a host text asks for NTS by its prefix ("nts:time.example.org"), and the host without
// it. "nts:123" is the host "nts" on port 123, as it always was.
bool NtsHost(const std::string& text, std::string& host);

// The options of the settings (the NTS flag per host aside).
SNTPOptions OptionsOf(const Settings& s);

// One call of QueryServersEx over some hosts, and what it wrote.
struct Asked {
    std::vector<std::string> hosts;
    bool eachAddress = false;
    std::vector<SNTPResult> results;
    std::vector<std::uint8_t> verdicts;
    SNTPSelection selection{};
    std::string badArgument;  // where the library asked nothing: what is wrong

    // The host a source stands for. With --each-address every address of a name is a source
    // of its own, in the name's place; the results name the address, not the text it came from,
    // so with several names each source is told by its address.
    std::string Name(std::size_t i) const {
        if (!eachAddress) return hosts[i];
        return hosts.size() == 1 ? hosts[0] : std::string(results[i].address);
    }
};

// Asks the hosts (32 at most) at once.
Asked Ask(const Settings& s, const std::vector<std::string>& hosts);

// Bad usage, as the library found it in a HOST text: said on standard error; the exit status.
int BadHost(const Asked& a);

// How many of the sources `verdict` was given.
unsigned CountOf(const SNTPSelection& s, const std::vector<std::uint8_t>& verdicts,
                 std::uint8_t verdict);

// The sources that count: an address asked already is none.
unsigned Distinct(const SNTPSelection& s, const std::vector<std::uint8_t>& verdicts);

// Where servers were asked with NTS and none gave an authenticated reply, the words that say so
// ("asked 1 server with NTS, 0 authenticated"); else empty.
std::string NtsNotDone(const SNTPSelection& s);

}  // namespace sntpquery
