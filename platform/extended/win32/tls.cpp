// This build has no TLS library that offers TLS 1.3 and an exporter: authenticated time is not
// available, and nothing is sent.
#include "platform/extended/tls.h"

namespace platform::tls {

bool Available() { return false; }

SessionResult RunSession(const SessionPlan&) {
    SessionResult result;
    result.failure = Failure::kUnavailable;
    result.error.text = "this build has no TLS 1.3";
    return result;
}

}  // namespace platform::tls
