// The caller's structures of the extended query, in every version a caller may know: the options
// read into the current version, and a source's result record, a failure and the selection each
// written in the version the caller's size names, and nothing past it. The blocking and the
// background query both read and write them here alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sntpclient.h>
#include "sntp/extended/engine.h"

namespace library {

// The sizes of a result record of the first and the second version.
constexpr std::size_t kResultSizeV1 = SNTP_RESULT_SIZE_V1;
constexpr std::size_t kResultSizeV2 = SNTP_RESULT_SIZE_V2;

// Record `i` of the caller's array of results, whose elements are as large as its first record
// says (a first record of the first version stands for the second version's elements: the
// functions that take arrays came with it).
SNTPResult* ResultAt(SNTPResult* results, std::size_t i);

// The caller's options, of whichever version its size names, as the current version: each
// version's fields only where the caller's structure has them, the rest zero, and the size the
// current one. False (and `current` all zero) where the size is below the first version's.
bool CurrentOptions(const SNTPOptions& options, SNTPOptions& current);

// Writes how a source ended into a result record of the version its size names (at least the
// first); its outcome.
std::uint16_t WriteResult(SNTPResult* result, const sntp::SourceEnding& ending);

// Writes a failure of `reason` into a result record of the version its size names (nothing where
// the size is too small), with `detail` and the system's code; its outcome.
std::uint16_t WriteFailure(SNTPResult* result, std::uint16_t reason, const std::string& detail,
                           int systemError = 0);

// Copies a result record written in the current version into one of the version the caller's
// size names.
void CopyResult(SNTPResult* to, const SNTPResult& from);

// Writes the selection of the version the caller's size names, and nothing past it.
void WriteSelection(SNTPSelection* to, const SNTPSelection& from);

// Writes a selection that failed for `reason` (no source chosen, nothing counted) into `to`, of
// the version its size names; the outcome of that reason.
std::uint16_t WriteFailedSelection(SNTPSelection* to, std::uint16_t reason);

// Writes the call's selection into `to`, of the version its size names, and the verdicts: every
// one into `verdicts`, and into `verdictsV1` those that a caller of the selection's first version
// knows (either may be null); the call's outcome.
std::uint16_t WriteCallSelection(SNTPSelection* to, const sntp::CallEnding& call,
                                 std::uint8_t* verdicts, std::uint8_t* verdictsV1);

}  // namespace library
