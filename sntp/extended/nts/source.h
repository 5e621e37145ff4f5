// What one source of an authenticated query holds for the length of a call: the NTP server's
// addresses, the cookies taken for this call (each sent once), and the new cookies that
// authenticated replies brought.
#pragma once

#include <cstddef>
#include <vector>

#include "sntp/extended/nts/store.h"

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

}  // namespace sntp::nts
