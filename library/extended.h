// What the background query shares with the blocking one: the checks of the arguments, and the
// query of one or several servers itself.
#pragma once

#include <cstdint>
#include <string>

#include <sntpclient.h>

namespace library {

// The most servers one call names.
constexpr std::uint32_t kMostServers = 32;

// What is wrong with these arguments of QueryServersEx, as its failure's detail says it; empty
// when nothing is. The results and the selection are not looked at.
std::string WrongArguments(const char* const* servers, std::uint32_t count,
                           const SNTPOptions* options, std::uint32_t capacity);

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
