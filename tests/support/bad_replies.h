// The replies that carry no usable time, written once: each an edit of a sound answer, with what
// the one judgement says of it and the reason the extended query gives. The pure tests apply the
// edits to a message; the end-to-end tests hand them to the responder, which applies them to the
// answers it sends.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sntp/message.h"
#include "sntp/outcomes.h"
#include "sntp/reply.h"

namespace testing_support {

struct BadReply {
    const char* name;
    void (*edit)(sntp::Message& reply);
    sntp::Judgement judgement;
    // The extended query's reason: an answer's own; for a datagram that answers no client
    // (another mode) kReasonTimeout, since the query waits on for an answer to its limit.
    sntp::Reason reason;
    const char* kiss;  // the kiss code the extended query reports
};

// Rows print as their names in a test's output.
inline void PrintTo(const BadReply& row, std::ostream* out) { *out << row.name; }

const std::vector<BadReply>& BadReplies();

// Whether the datagram is an answer to a client at all (mode 4).
inline bool IsAnswer(const BadReply& row) { return row.judgement != sntp::Judgement::kNotAnAnswer; }

// QueryServer takes the time of one of them still: one sent "before" it was received.
inline bool QueryServerUses(const BadReply& row) {
    return row.judgement == sntp::Judgement::kSentBeforeReceived;
}

// A test name of the row's name: its letters and digits, the rest as underscores.
std::string TestNameOf(const char* name);

}  // namespace testing_support
