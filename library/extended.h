// What the background query shares with the blocking one: the checks of the arguments, a failure
// written into a result record, and the query of several sources itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sntpclient.h>

namespace library {

// The most servers one call names, and the size of a result record of the first version.
constexpr std::uint32_t kMostServers = 32;
constexpr std::size_t kResultSizeV1 = SNTP_RESULT_SIZE_V1;

// What is wrong with these arguments of QueryServersEx, as its failure's detail says it; empty
// when nothing is. The results and the selection are not looked at.
std::string WrongArguments(const char* const* servers, std::uint32_t count,
                           const SNTPOptions* options, std::uint32_t capacity);

// The caller's options, of whichever version its size names, as the current version: each
// version's fields only where the caller's structure has them, the rest zero, and the size the
// current one. False (and `current` all zero) where the size is below the first version's.
bool CurrentOptions(const SNTPOptions& options, SNTPOptions& current);

// Writes a failure of `reason` into a result record of the version its size names (nothing where
// the size is too small), with `detail` and the system's code.
void WriteFailure(SNTPResult* result, std::uint16_t reason, const std::string& detail,
                  int systemError = 0);

// Writes the selection of the version the caller's size names, and nothing past it.
void WriteSelection(SNTPSelection* to, const SNTPSelection& from);

// Writes a selection that failed for `reason` (no source chosen, nothing counted) into `to`, of
// the version its size names; the outcome of that reason.
std::uint16_t WriteFailedSelection(SNTPSelection* to, std::uint16_t reason);

// QueryServersEx's work, its arguments already checked; throws what the waits throw. `verdicts`
// gets every verdict, `verdictsV1` (either may be null) those that a caller of the selection's
// first version knows.
std::uint16_t QueryMany(const char* const* servers, std::uint32_t count,
                        const SNTPOptions* options, SNTPResult* results, std::uint8_t* verdicts,
                        std::uint8_t* verdictsV1, std::uint32_t capacity,
                        SNTPSelection* selection);

}  // namespace library
