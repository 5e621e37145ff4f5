// What one source of an authenticated query holds for the length of a call: the NTP server's
// addresses, the cookies taken for this call (each sent once), and the new cookies that
// authenticated replies brought.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sntp/extended/nts/store.h"
#include "sntp/extended/query.h"

namespace sntp::nts {

struct SourceState {
    NtpAddresses addresses;
    std::vector<Cookie> cookies;   // taken for this call; used from the back
    std::vector<Cookie> received;  // brought by authenticated replies
    std::size_t stock = 0;         // cookies of this server left in the store besides these

    // Placeholders to send with the next request, so that the cookies in hand (taken, received
    // and in the store) come back to kCookiesKept once its reply brings them.
    unsigned Placeholders() const {
        const std::size_t held = cookies.size() + received.size() + stock;
        return held + 1 >= kCookiesKept ? 0 : static_cast<unsigned>(kCookiesKept - 1 - held);
    }
};

// The authenticator of one source's exchanges: each request carries a cookie of the source's
// (each sent once), a new identifier and placeholders for the cookies to come, sealed under the
// cookie's client-to-server key; a reply counts where it echoes the identifier and verifies under
// the server-to-client key, and its new cookies join the source's.
class SourceAuthenticator : public Authenticator {
public:
    explicit SourceAuthenticator(SourceState& state) : state_(state) {}
    bool Seal(ExchangeSystem& system, std::vector<std::uint8_t>& request,
              std::unique_ptr<Sealed>& sealed, Detail& why) override;
    Judgement Judge(const std::uint8_t* datagram, std::size_t length,
                    const Sealed& sealed) override;
    std::size_t MostReply() const override;

private:
    SourceState& state_;
};

}  // namespace sntp::nts
