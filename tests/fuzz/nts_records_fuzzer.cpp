// Fuzzes the reading of an NTS key-establishment response: whatever a server sends, the reading
// ends, says whether the records are whole, and what it keeps is within its bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sntp/extended/nts/records.h"
#include "tests/support/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace nts = sntp::nts;
    const std::vector<std::uint8_t> bytes(data, data + size);
    const bool complete = nts::ResponseComplete(bytes);
    nts::KeyExchangeResponse response;
    std::string wrong;
    const bool good = nts::ParseResponse(data, size, response, wrong);
    REQUIRE(good == wrong.empty());
    if (good) {
        REQUIRE(complete);  // a response taken is whole
        REQUIRE(!response.cookies.empty() && response.cookies.size() <= nts::kMostCookies);
        for (const auto& cookie : response.cookies)
            REQUIRE(!cookie.empty() && cookie.size() <= nts::kMostCookieSize);
        REQUIRE(response.server.size() <= nts::kMostServerNameSize);
        REQUIRE(response.port == -1 || (response.port > 0 && response.port <= 65535));
    }
    return 0;
}
