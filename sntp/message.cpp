// The request.
#include "sntp/message.h"

namespace sntp {

Message BuildRequest(int version, NtpTime transmitValue) {
    Message request{};
    // The version is masked to three bits in bits 5-3, mode 3 goes in bits 2-0, and the leap bits
    // stay 0.
    request[kLeapVersionMode] =
        static_cast<std::uint8_t>((version & 7) << 3 | 3);  // leap 0, mode 3
    WriteBigEndian64(&request[kTransmitTimestamp], transmitValue);
    return request;
}

}  // namespace sntp
