// A bootstrap: authenticated time for a machine whose clock may be years off. Each key
// establishment's chain was checked in full but for the time, and its span kept; here the
// servers' own answers judge the time instead of this machine's clock. A source whose own time
// lies outside its certificates' span is refused; the answer needs at least two independent
// authenticated sources that agree (one name, or one certificate key, is one server however often
// it is asked), plain sources do not vote, and the time they agree on must lie within every
// agreeing source's span. Pure functions of the sources' figures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sntp/extended/credentials.h"
#include "sntp/extended/selection.h"

namespace sntp {

// Whether an authenticated source's own time (its transmit time, UTC ns since 1970) lies within
// the span of the certificates that vouched for it; else the detail that says why it is refused.
bool WithinOwnSpan(const Credentials& credentials, std::int64_t serverTimeNs, std::string& why);

// Judges a selection made of the sources' figures as a bootstrap: true where it stands (two
// independent authenticated truechimers at least, the agreed time, this machine's clock plus the
// offset, within every one's span); else the selection fails with kReasonNoMajority (unless no
// source answered at all), no source a truechimer, and `detail` says what was missing.
bool JudgeBootstrap(Selection& selection, const std::vector<SourceFigures>& figures,
                    const std::vector<Credentials>& credentials, std::int64_t clockUtcNs,
                    std::string& detail);

}  // namespace sntp
