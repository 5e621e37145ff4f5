// The records of NTS key establishment.
#include "sntp/extended/nts/records.h"

#include <algorithm>

namespace sntp::nts {

namespace {

// Reads a big-endian 16-bit value; the caller must already have checked that two bytes are there.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Writes a record with a two-byte body: the type, a length of 2, then the value, six bytes in all.
void PutRecord(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint16_t body) {
    Put16(out, type);
    Put16(out, 2);
    Put16(out, body);
}

// The name of a record type whose length is ruled.
const char* RecordName(std::uint16_t type) {
    // Only types whose length is ruled reach kBadLength, and each of those has a name here.
    switch (type) {
        case kEndOfMessage:
            return "End of Message";
        case kNextProtocol:
            return "Next Protocol";
        case kError:
            return "Error";
        case kWarning:
            return "Warning";
        case kAeadAlgorithm:
            return "AEAD Algorithm";
        case kNewCookie:
            return "New Cookie";
        case kServer:
            return "Server";
        case kPort:
            return "Port";
        default:
            return "record";
    }
}

// Codes 0 to 2 have names; any other code is reported as unknown.
const char* ErrorName(std::uint16_t code) {
    switch (code) {
        case 0:
            return "unrecognized critical record";
        case 1:
            return "bad request";
        case 2:
            return "internal server error";
        default:
            return "an unknown error";
    }
}

}  // namespace

// Sixteen bytes in all: two critical six-byte records (0x8001 with body 0, and 0x8004 with body
// 15), then the critical End of Message header with length 0 and no body.
std::vector<std::uint8_t> KeyExchangeRequest() {
    std::vector<std::uint8_t> request;
    PutRecord(request, kCritical | kNextProtocol, kProtocolNtpV4);
    PutRecord(request, kCritical | kAeadAlgorithm, kAeadAesSivCmac256);
    Put16(request, kCritical | kEndOfMessage);
    Put16(request, 0);
    return request;
}

// Fails with `fault`; kNone: not yet, the response is incomplete.
ResponseDecoder::Step ResponseDecoder::Fail(ResponseFault fault) {
    // kNone keeps the current step. This is how `more` reports that more bytes are needed while
    // the response is still under the bound.
    if (fault == ResponseFault::kNone) return step_;
    fault_ = fault;
    step_ = Step::kFailed;
    return step_;
}

ResponseDecoder::Step ResponseDecoder::Read(const std::uint8_t* data, std::size_t size) {
    // Whatever the parts the bytes come in, the same bytes end the same way: what follows a whole
    // response is read as part of it (and breaks it), and a response longer than the bound is
    // judged on its records up to the bound before it is refused for its length.
    if (step_ == Step::kDone && size > at_) return Fail(ResponseFault::kAfterEnd);
    // A done or failed decoder returns the same step on every later call.
    if (step_ != Step::kIncomplete) return step_;
    const std::size_t whole = size;
    // Only the first kMostResponseBytes are parsed. more() then tells a record cut at the bound of
    // a longer response (kTooLong) apart from one whose bytes are still to come (incomplete).
    size = std::min(size, kMostResponseBytes);
    const auto more = [&] {
        return Fail(whole > kMostResponseBytes ? ResponseFault::kTooLong : ResponseFault::kNone);
    };
    // at_ persists across calls, so each call resumes at the first record not yet read and never
    // parses earlier bytes twice.
    while (at_ < size) {
        if (ended_) return Fail(ResponseFault::kAfterEnd);
        if (size - at_ < 4) return more();  // the rest of the header is still to come
        const std::uint16_t raw = Get16(data + at_);
        const bool critical = (raw & kCritical) != 0;
        // The critical bit is cleared from type_, so the switch and Words see the bare type; for
        // example 0x8004 reads as a critical AEAD Algorithm record.
        type_ = raw & ~kCritical;
        length_ = Get16(data + at_ + 2);
        const std::uint8_t* body = data + at_ + 4;
        // size - at_ is at least 4 here, so this subtraction cannot wrap. A record declaring 10
        // body bytes with only 6 present waits for more.
        if (size - at_ - 4 < length_) return more();  // the rest of the body is still to come
        // at_ moves past the record before it is judged, and a fault found here is reported with
        // this record's type_ and length_.
        at_ += 4 + length_;
        const auto badLength = [&] { return Fail(ResponseFault::kBadLength); };
        switch (type_) {
            case kEndOfMessage:
                if (length_ != 0) return badLength();
                ended_ = true;
                break;
            case kNextProtocol:
                // The server names the one protocol it agrees to, which must be one offered.
                if (protocolSeen_) return Fail(ResponseFault::kTwoProtocols);
                protocolSeen_ = true;
                if (length_ != 2) return badLength();
                value_ = Get16(body);
                if (value_ != kProtocolNtpV4) return Fail(ResponseFault::kProtocolNotOffered);
                break;
            case kError:
                if (length_ != 2) return badLength();
                value_ = Get16(body);
                return Fail(ResponseFault::kServerError);
            case kWarning:
                // No warning code is registered, so every one is unknown here; a response with
                // a warning the client cannot weigh is not one to act on.
                if (length_ != 2) return badLength();
                value_ = Get16(body);
                return Fail(ResponseFault::kUnknownWarning);
            case kAeadAlgorithm:
                if (aeadSeen_) return Fail(ResponseFault::kTwoAeads);
                aeadSeen_ = true;
                if (length_ != 2) return badLength();
                value_ = Get16(body);
                if (value_ != kAeadAesSivCmac256) return Fail(ResponseFault::kAeadNotOffered);
                break;
            case kNewCookie:
                if (length_ == 0 || length_ > kMostCookieSize) return badLength();
                // Cookies past the eighth are still read and checked for length, then dropped.
                if (response_.cookies.size() < kMostCookies)
                    response_.cookies.emplace_back(body, body + length_);
                break;
            case kServer:
                if (length_ == 0 || length_ > kMostServerNameSize) return badLength();
                // Every byte must be printable ASCII from '!' to '~'; a space, a control byte or
                // any byte above 0x7E fails the record.
                for (std::size_t i = 0; i < length_; ++i)
                    if (body[i] <= ' ' || body[i] >= 0x7F)
                        return Fail(ResponseFault::kBadServerName);
                response_.server.assign(body, body + length_);
                break;
            case kPort:
                if (length_ != 2) return badLength();
                if (Get16(body) == 0) return Fail(ResponseFault::kPortZero);
                // The port stays -1 unless a Port record sets it, which is how the caller knows
                // none was sent.
                response_.port = Get16(body);
                break;
            default:
                // A record the client does not know may be passed over unless it is critical.
                if (critical) return Fail(ResponseFault::kUnknownCritical);
                break;
        }
    }
    // This is reached when an End of Message falls within the bound but the bytes go past it. For
    // example, a 65600-byte response whose End of Message ends at byte 100 fails as kAfterEnd, not
    // kTooLong.
    if (ended_ && whole > at_) return Fail(ResponseFault::kAfterEnd);
    if (!ended_) return more();
    // These checks run only once the End of Message has been read, and in this order, so a
    // response missing both protocol and AEAD reports the protocol.
    if (!protocolSeen_) return Fail(ResponseFault::kNoProtocol);
    if (!aeadSeen_) return Fail(ResponseFault::kNoAead);
    if (response_.cookies.empty()) return Fail(ResponseFault::kNoCookie);
    step_ = Step::kDone;
    return step_;
}

// Called once the server has stopped. The same bytes are read again, and a result that is still
// incomplete becomes a fault naming where the bytes stop.
ResponseDecoder::Step ResponseDecoder::End(const std::uint8_t* data, std::size_t size) {
    if (Read(data, size) != Step::kIncomplete) return step_;
    // An incomplete result means size is within the bound and at_ <= size. Four or more bytes left
    // is a whole header with a cut body, for example 7 bytes left of a record declaring 8.
    if (size - at_ >= 4) {
        type_ = Get16(data + at_) & ~kCritical;
        return Fail(ResponseFault::kCutInRecord);
    }
    // One to three bytes left is a cut header. None left means every record was whole but no End
    // of Message came.
    return Fail(size > at_ ? ResponseFault::kCutInHeader : ResponseFault::kNoEnd);
}

std::string ResponseDecoder::Words() const {
    // value_ holds the last two-byte value read; only the faults that name a value print it.
    const std::string value = std::to_string(value_);
    switch (fault_) {
        case ResponseFault::kNone:
            return "";
        case ResponseFault::kTooLong:
            return "the response is longer than " + std::to_string(kMostResponseBytes) + " bytes";
        case ResponseFault::kAfterEnd:
            return "the response goes on after its End of Message";
        case ResponseFault::kCutInHeader:
            return "the response ends inside a record's header";
        case ResponseFault::kCutInRecord:
            return "the response ends inside a record of type " + std::to_string(type_);
        case ResponseFault::kBadLength:
            return std::string("a ") + RecordName(type_) + " record of " +
                   std::to_string(length_) + " bytes";
        case ResponseFault::kTwoProtocols:
            return "two Next Protocol records";
        case ResponseFault::kProtocolNotOffered:
            return "the server chose protocol " + value + ", which was not offered";
        case ResponseFault::kServerError:
            return "the server reported error " + value + " (" + ErrorName(value_) + ")";
        case ResponseFault::kUnknownWarning:
            return "the server sent warning " + value + ", which this client does not know";
        case ResponseFault::kTwoAeads:
            return "two AEAD Algorithm records";
        case ResponseFault::kAeadNotOffered:
            return "the server chose AEAD algorithm " + value + ", which was not offered";
        case ResponseFault::kBadServerName:
            return "a Server record that is no host name or address";
        case ResponseFault::kPortZero:
            return "a Port record of port 0";
        case ResponseFault::kUnknownCritical:
            return "an unrecognised critical record of type " + std::to_string(type_);
        case ResponseFault::kNoEnd:
            return "the response ended before its End of Message";
        case ResponseFault::kNoProtocol:
            return "the server agreed to no protocol (no Next Protocol record)";
        case ResponseFault::kNoAead:
            return "the server agreed to no AEAD algorithm";
        case ResponseFault::kNoCookie:
            return "the server sent no cookie";
    }
    return "";
}

}  // namespace sntp::nts
