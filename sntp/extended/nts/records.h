// The records of NTS key establishment (RFC 8915, section 4), in pure arithmetic: the client's
// request, and the reading of a server's response under every rule of the critical bit, with a
// bound on all that a server may send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sntp::nts {

// Record types; the critical bit is the top bit of the type.
enum RecordType : std::uint16_t {
    kEndOfMessage = 0,
    kNextProtocol = 1,
    kError = 2,
    kWarning = 3,
    kAeadAlgorithm = 4,
    kNewCookie = 5,
    kServer = 6,
    kPort = 7,
};
constexpr std::uint16_t kCritical = 0x8000;
constexpr std::uint16_t kProtocolNtpV4 = 0;
constexpr std::uint16_t kAeadAesSivCmac256 = 15;

// What is kept of a response: the first kMostCookies cookies (more are read and dropped), each of
// 1 to kMostCookieSize bytes; a response longer than kMostResponseBytes is refused whole.
constexpr std::size_t kMostCookies = 8;
constexpr std::size_t kMostCookieSize = 1024;
constexpr std::size_t kMostResponseBytes = 65536;
constexpr std::size_t kMostServerNameSize = 255;

// NTPv4 and AES-SIV-CMAC-256 offered, both records critical, and the End of Message.
std::vector<std::uint8_t> KeyExchangeRequest();

struct KeyExchangeResponse {
    std::vector<std::vector<std::uint8_t>> cookies;
    std::string server;  // the NTP server to ask instead of the key-establishment server
    int port = -1;       // the NTP port to ask instead of 123
};

// Where a response breaks the rules, one kind each (Words tells it with the values).
enum class ResponseFault {
    kNone,
    kTooLong,             // longer than kMostResponseBytes
    kAfterEnd,            // it goes on after its End of Message
    kCutInHeader,         // it ends inside a record's header
    kCutInRecord,         // it ends inside a record (of `type`)
    kBadLength,           // a record (of `type`) of a length its type does not allow
    kTwoProtocols,        // two Next Protocol records
    kProtocolNotOffered,  // the protocol chosen (`value`) was not offered
    kServerError,         // an Error record (its code in `value`)
    kUnknownWarning,      // a Warning record (its code in `value`): none is known
    kTwoAeads,            // two AEAD Algorithm records
    kAeadNotOffered,      // the AEAD algorithm chosen (`value`) was not offered
    kBadServerName,       // a Server record that is no host name or address
    kPortZero,            // a Port record of port 0
    kUnknownCritical,     // a critical record of a type (`type`) not known here
    kNoEnd,               // it ended before its End of Message
    kNoProtocol,          // no Next Protocol record
    kNoAead,              // no AEAD Algorithm record
    kNoCookie,            // no New Cookie record
};

// Reads a response as its bytes come in, from where it stopped: incomplete while it needs more,
// done once the records up to an End of Message are whole and keep every rule, or failed at the
// first record that breaks one (read no further).
class ResponseDecoder {
public:
    enum class Step { kIncomplete, kDone, kFailed };
    // `bytes`: the whole response so far (what was given before, and more after it).
    Step Read(const std::uint8_t* bytes, std::size_t size);
    // The response has ended at `size` bytes (the server closed): whatever is still incomplete
    // fails.
    Step End(const std::uint8_t* bytes, std::size_t size);

    ResponseFault fault() const { return fault_; }
    // What is wrong, in words for the caller's detail; empty while nothing is.
    std::string Words() const;
    // What was read (whole once done).
    KeyExchangeResponse& response() { return response_; }

private:
    Step Fail(ResponseFault fault);
    std::size_t at_ = 0;  // where the next record begins
    bool protocolSeen_ = false, aeadSeen_ = false, ended_ = false;
    Step step_ = Step::kIncomplete;
    ResponseFault fault_ = ResponseFault::kNone;
    std::uint16_t type_ = 0;    // of the record at fault
    std::size_t length_ = 0;    // of its body
    std::uint16_t value_ = 0;   // its value where the fault has one
    KeyExchangeResponse response_;
};

}  // namespace sntp::nts
