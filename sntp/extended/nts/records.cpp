// The records of NTS key establishment.
#include "sntp/extended/nts/records.h"

namespace sntp::nts {

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void PutRecord(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint16_t body) {
    Put16(out, type);
    Put16(out, 2);
    Put16(out, body);
}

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

std::vector<std::uint8_t> KeyExchangeRequest() {
    std::vector<std::uint8_t> request;
    PutRecord(request, kCritical | kNextProtocol, kProtocolNtpV4);
    PutRecord(request, kCritical | kAeadAlgorithm, kAeadAesSivCmac256);
    Put16(request, kCritical | kEndOfMessage);
    Put16(request, 0);
    return request;
}

bool ResponseComplete(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        const std::uint16_t type = Get16(&bytes[at]) & ~kCritical;
        const std::size_t length = Get16(&bytes[at + 2]);
        if (bytes.size() - at - 4 < length) return false;
        at += 4 + length;
        if (type == kEndOfMessage) return true;
    }
    return false;
}

bool ParseResponse(const std::uint8_t* data, std::size_t size, KeyExchangeResponse& response,
                   std::string& wrong) {
    response = KeyExchangeResponse();
    if (size > kMostResponseBytes) {
        wrong = "the response is longer than " + std::to_string(kMostResponseBytes) + " bytes";
        return false;
    }
    bool protocolSeen = false, aeadSeen = false, ended = false;
    std::size_t at = 0;
    while (at < size) {
        if (ended) {
            wrong = "the response goes on after its End of Message";
            return false;
        }
        if (size - at < 4) {
            wrong = "the response ends inside a record's header";
            return false;
        }
        const std::uint16_t raw = Get16(data + at);
        const bool critical = (raw & kCritical) != 0;
        const std::uint16_t type = raw & ~kCritical;
        const std::size_t length = Get16(data + at + 2);
        const std::uint8_t* body = data + at + 4;
        if (size - at - 4 < length) {
            wrong = "the response ends inside a record of type " + std::to_string(type);
            return false;
        }
        at += 4 + length;
        const auto badLength = [&](const char* what) {
            wrong = std::string("a ") + what + " record of " + std::to_string(length) + " bytes";
            return false;
        };
        switch (type) {
            case kEndOfMessage:
                if (length != 0) return badLength("End of Message");
                ended = true;
                break;
            case kNextProtocol:
                // The server names the one protocol it agrees to, which must be one offered.
                if (protocolSeen) {
                    wrong = "two Next Protocol records";
                    return false;
                }
                protocolSeen = true;
                if (length != 2) return badLength("Next Protocol");
                if (Get16(body) != kProtocolNtpV4) {
                    wrong = "the server chose protocol " + std::to_string(Get16(body)) +
                            ", which was not offered";
                    return false;
                }
                break;
            case kError:
                if (length != 2) return badLength("Error");
                wrong = "the server reported error " + std::to_string(Get16(body)) + " (" +
                        ErrorName(Get16(body)) + ")";
                return false;
            case kWarning:
                // No warning code is registered, so every one is unknown here; a response with
                // a warning the client cannot weigh is not one to act on.
                if (length != 2) return badLength("Warning");
                wrong = "the server sent warning " + std::to_string(Get16(body)) +
                        ", which this client does not know";
                return false;
            case kAeadAlgorithm:
                if (aeadSeen) {
                    wrong = "two AEAD Algorithm records";
                    return false;
                }
                aeadSeen = true;
                if (length != 2) return badLength("AEAD Algorithm");
                if (Get16(body) != kAeadAesSivCmac256) {
                    wrong = "the server chose AEAD algorithm " + std::to_string(Get16(body)) +
                            ", which was not offered";
                    return false;
                }
                break;
            case kNewCookie:
                if (length == 0 || length > kMostCookieSize) return badLength("New Cookie");
                if (response.cookies.size() < kMostCookies)
                    response.cookies.emplace_back(body, body + length);
                break;
            case kServer:
                if (length == 0 || length > kMostServerNameSize) return badLength("Server");
                for (std::size_t i = 0; i < length; ++i)
                    if (body[i] <= ' ' || body[i] >= 0x7F) {
                        wrong = "a Server record that is no host name or address";
                        return false;
                    }
                response.server.assign(body, body + length);
                break;
            case kPort:
                if (length != 2) return badLength("Port");
                if (Get16(body) == 0) {
                    wrong = "a Port record of port 0";
                    return false;
                }
                response.port = Get16(body);
                break;
            default:
                // A record the client does not know may be passed over unless it is critical.
                if (critical) {
                    wrong = "an unrecognised critical record of type " + std::to_string(type);
                    return false;
                }
                break;
        }
    }
    if (!ended) {
        wrong = "the response ended before its End of Message";
        return false;
    }
    if (!protocolSeen) {
        wrong = "the server agreed to no protocol (no Next Protocol record)";
        return false;
    }
    if (!aeadSeen) {
        wrong = "the server agreed to no AEAD algorithm";
        return false;
    }
    if (response.cookies.empty()) {
        wrong = "the server sent no cookie";
        return false;
    }
    return true;
}

}  // namespace sntp::nts
