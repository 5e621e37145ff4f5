// The outcomes of a query and the reasons of the extended query, with their names, numbers and
// texts, in one table each (header only, so that the command-line tool uses it too): the
// enumerations, the texts, the names and the outcome of each reason all come from these lists, for
// the library, the command-line tool and the documentation alike. The public header's
// SNTP_OUTCOME_* and SNTP_REASON_* are checked against them where both meet.
#pragma once

#include <cstdint>

// XX(identifier, public name, number, text)
#define SNTP_OUTCOME_TABLE(XX)                                                         \
    XX(kReplyAccepted, OK, 0, "reply accepted")                                        \
    XX(kNoReplyInTime, NO_REPLY, 1, "no reply in time")                                \
    XX(kSocketError, SOCKET_ERROR, 2, "socket error")                                  \
    /* the server did not resolve, its reply was not usable, or an argument was bad */ \
    XX(kNotUsable, NOT_USABLE, 3, "server not resolvable or reply not usable")

// XX(identifier, public name, number, outcome, text)
#define SNTP_REASON_TABLE(XX)                                                           \
    XX(kReasonOk, OK, 0, kReplyAccepted, "reply accepted")                              \
    XX(kReasonTimeout, TIMEOUT, 1, kNoReplyInTime, "no reply in time")                  \
    XX(kReasonNetwork, NETWORK, 2, kSocketError,                                        \
       "a socket could not be opened or the request not sent")                          \
    XX(kReasonResolve, RESOLVE, 3, kNotUsable,                                          \
       "the server name did not resolve to an address of the family asked")             \
    XX(kReasonKiss, KISS, 4, kNotUsable, "the server sent a kiss-o'-death (stratum 0)") \
    XX(kReasonUnsynchronised, UNSYNCHRONISED, 5, kNotUsable,                            \
       "the server's clock is not synchronised")                                        \
    XX(kReasonBadReply, BAD_REPLY, 6, kNotUsable, "the reply carries no usable time")   \
    XX(kReasonBadArgument, BAD_ARGUMENT, 7, kNotUsable, "bad argument")                 \
    XX(kReasonNoMajority, NO_MAJORITY, 8, kNotUsable, "no majority of the servers agrees")    \
    XX(kReasonNtsUnavailable, NTS_UNAVAILABLE, 9, kNotUsable,                           \
       "this build has no authenticated time (NTS)")                                    \
    XX(kReasonNtsCertificate, NTS_CERTIFICATE, 10, kNotUsable,                          \
       "the key-establishment server's certificate is not trusted, not valid now, "     \
       "or not for this name")                                                          \
    XX(kReasonNtsKeyExchange, NTS_KEY_EXCHANGE, 11, kNotUsable,                         \
       "the NTS key establishment failed")                                              \
    XX(kReasonNtsNak, NTS_NAK, 12, kNotUsable, "the server refused a fresh NTS cookie")

// What the functions of a query in the background return besides the outcomes:
// XX(identifier, public name, number, text)
#define SNTP_QUERY_STATUS_TABLE(XX)                                          \
    XX(kQueryRunning, RUNNING, 100, "the query has not ended yet")           \
    XX(kQueryUnknown, UNKNOWN, 101, "no such query: never started, or closed already")

namespace outcome {

enum Code : std::uint16_t {
#define SNTP_OUTCOME_ENUM(id, name, number, text) id = number,
    SNTP_OUTCOME_TABLE(SNTP_OUTCOME_ENUM)
#undef SNTP_OUTCOME_ENUM
};

// The offset that comes with every failure of QueryServer; its bit pattern is C08F4000 00000000.
constexpr double kFailureOffset = -1000.0;

// The text of an outcome ("unknown outcome" for a number outside the table).
inline const char* Meaning(std::uint16_t code) {
    switch (code) {
#define SNTP_OUTCOME_TEXT(id, name, number, text) \
    case id:                                      \
        return text;
        SNTP_OUTCOME_TABLE(SNTP_OUTCOME_TEXT)
#undef SNTP_OUTCOME_TEXT
        default:
            return "unknown outcome";
    }
}

// Its public name without the prefix ("NO_REPLY"), or "UNKNOWN".
inline const char* Name(std::uint16_t code) {
    switch (code) {
#define SNTP_OUTCOME_NAME(id, name, number, text) \
    case id:                                      \
        return #name;
        SNTP_OUTCOME_TABLE(SNTP_OUTCOME_NAME)
#undef SNTP_OUTCOME_NAME
        default:
            return "UNKNOWN";
    }
}

}  // namespace outcome

namespace sntp {

// Why an extended query ended as it did; the numbers are those of the public SNTP_REASON_*.
enum Reason : std::uint16_t {
#define SNTP_REASON_ENUM(id, name, number, outcome, text) id = number,
    SNTP_REASON_TABLE(SNTP_REASON_ENUM)
#undef SNTP_REASON_ENUM
};

// Two meanings that callers are told with reasons of the table, named here for what they mean.
// No source gave a usable answer: the selection's word, in whose place a call puts its sources'
// own reason (told as a timeout where there is none).
constexpr Reason kReasonNoUsableSource = kReasonTimeout;
// The library ran out of memory, or the system gave it no thread: told as a network failure, with
// words that say which.
constexpr Reason kReasonNoResources = kReasonNetwork;

// The statuses of a query in the background, beside the reasons.
enum QueryStatus : std::uint16_t {
#define SNTP_QUERY_STATUS_ENUM(id, name, number, text) id = number,
    SNTP_QUERY_STATUS_TABLE(SNTP_QUERY_STATUS_ENUM)
#undef SNTP_QUERY_STATUS_ENUM
};

// A fixed English text for a reason, or for a status of a query in the background (which the
// same functions return); unknown numbers have one too.
inline const char* ReasonText(std::uint16_t reason) {
    switch (reason) {
#define SNTP_REASON_TEXT(id, name, number, outcome, text) \
    case id:                                              \
        return text;
        SNTP_REASON_TABLE(SNTP_REASON_TEXT)
#undef SNTP_REASON_TEXT
#define SNTP_QUERY_STATUS_TEXT(id, name, number, text) \
    case id:                                           \
        return text;
        SNTP_QUERY_STATUS_TABLE(SNTP_QUERY_STATUS_TEXT)
#undef SNTP_QUERY_STATUS_TEXT
        default:
            return "unknown reason";
    }
}

// Its public name without the prefix ("TIMEOUT"), or "UNKNOWN".
inline const char* ReasonName(std::uint16_t reason) {
    switch (reason) {
#define SNTP_REASON_NAME(id, name, number, outcome, text) \
    case id:                                              \
        return #name;
        SNTP_REASON_TABLE(SNTP_REASON_NAME)
#undef SNTP_REASON_NAME
        default:
            return "UNKNOWN";
    }
}

// The outcome of a reason: OK 0, TIMEOUT 1, NETWORK 2, every other 3.
inline std::uint16_t OutcomeOf(std::uint16_t reason) {
    switch (reason) {
#define SNTP_REASON_OUTCOME(id, name, number, outcome_, text) \
    case id:                                                  \
        return outcome::outcome_;
        SNTP_REASON_TABLE(SNTP_REASON_OUTCOME)
#undef SNTP_REASON_OUTCOME
        default:
            return outcome::kNotUsable;
    }
}

}  // namespace sntp
