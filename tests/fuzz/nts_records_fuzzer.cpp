// Fuzzes the reading of an NTS key-establishment response: whatever a server sends, the reading
// ends, the same whether the bytes come at once or in parts, and what it keeps is within its
// bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sntp/extended/nts/records.h"
#include "tests/support/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace nts = sntp::nts;
    using Step = nts::ResponseDecoder::Step;
    // Read whole, and read as it might come, in two parts: the same end.
    nts::ResponseDecoder decoder;
    const Step read = decoder.Read(data, size);
    const Step step = decoder.End(data, size);
    nts::ResponseDecoder inParts;
    inParts.Read(data, size / 2);
    REQUIRE(inParts.End(data, size) == step);
    REQUIRE(step != Step::kIncomplete);
    REQUIRE((step == Step::kDone) == decoder.Words().empty());
    if (step == Step::kDone) {
        REQUIRE(read == Step::kDone);  // a response taken needed no more than it had
        const nts::KeyExchangeResponse& response = decoder.response();
        REQUIRE(!response.cookies.empty() && response.cookies.size() <= nts::kMostCookies);
        for (const auto& cookie : response.cookies)
            REQUIRE(!cookie.empty() && cookie.size() <= nts::kMostCookieSize);
        REQUIRE(response.server.size() <= nts::kMostServerNameSize);
        REQUIRE(response.port == -1 || (response.port > 0 && response.port <= 65535));
    }
    return 0;
}
