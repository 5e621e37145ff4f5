// What the background query shares with the blocking one: the checks of the arguments, and the
// query of one or several servers itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sntpclient.h>
#include "sntp/extended/engine.h"

namespace library {

// The most servers one call names.
constexpr std::uint32_t kMostServers = 32;

// The call that these arguments of QueryServersEx ask for (with `one`, QueryServerEx's one
// server, asked as one source whatever the flags say), at most `room` sources; false with what is
// wrong, as the failure's detail says it.
bool PlanCall(const char* const* servers, std::uint32_t count, const SNTPOptions* options, bool one,
              std::vector<sntp::ServerName>& names, sntp::CallSettings& settings,
              std::string& wrong);

// As PlanCall for a query in the background, whose records are the library's own: the
// capacity, the server list and the count checked first. The results and the selection are not
// looked at.
bool PlanBackgroundCall(const char* const* servers, std::uint32_t count, const SNTPOptions* options,
                        std::uint32_t capacity, std::vector<sntp::ServerName>& names,
                        sntp::CallSettings& settings, std::string& wrong);

// Writes how a call ended into the caller's records: each source's, then, where `selection` is
// not null, the selection with `verdicts` and `verdictsV1` (as Query has them); the outcome of
// the selection, or without one of the first record.
std::uint16_t WriteCall(const sntp::CallEnding& call, SNTPResult* results, std::uint8_t* verdicts,
                        std::uint8_t* verdictsV1, SNTPSelection* selection);

// The extended query, every form of it: the sources of `servers` asked and judged, each one's
// record written into `results`, the selection into `selection`, and `verdicts` (every verdict)
// and `verdictsV1` (those that a caller of the selection's first version knows; either may be
// null). With `selection` null, the one server of QueryServerEx: its record alone, asked as one
// source whatever the flags say, and that record's outcome is the call's. Throws what the waits
// throw, and where memory runs out.
std::uint16_t Query(const char* const* servers, std::uint32_t count, const SNTPOptions* options,
                    SNTPResult* results, std::uint8_t* verdicts, std::uint8_t* verdictsV1,
                    std::uint32_t capacity, SNTPSelection* selection);

}  // namespace library
