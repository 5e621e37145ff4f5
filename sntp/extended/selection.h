// Which of several sources to believe. Each source that gave a usable answer close enough to a
// reference clock is an interval, [offset - root distance, offset + root distance], which holds
// the true time if its figures hold. One sweep over the intervals' edges finds the deepest part,
// where the most of them overlap; when more than half of them share it, and no separate part is as
// deep, it is the region [low, high] that the majority vouches for. The sources whose intervals
// contain the region (or lie within it) are the truechimers; those of them close enough to a
// reference clock, compared with the best, are combined, weighted by the inverse of their root
// distances, and the answer is kept within the region. Authenticated sources, where any answered,
// find the region among themselves; plain ones can then only agree with it. A pure function of the
// sources' figures.
#pragma once

#include <cstdint>
#include <vector>

#include "sntp/outcomes.h"

namespace sntp {

// A source's root distance above this is too far from a reference clock to be selected (NTP's
// MAXDIST).
constexpr double kMostRootDistance = 1.5;

// A truechimer is combined when its root distance is at most this many times the chosen one's
// (chrony's combine limit).
constexpr double kCombineLimit = 3.0;

struct SourceFigures {
    bool usable = false;         // a usable answer came
    double offset = 0.0;         // seconds
    double rootDistance = 0.0;   // seconds
    bool authenticated = false;  // the answer was authenticated
    bool duplicate = false;      // the address of an earlier source again: not a source of its own
};

enum class Verdict : std::uint8_t {
    kChosen = 0,       // the truechimer with the smallest root distance
    kCombined = 1,     // a truechimer, part of the combined offset
    kFalseticker = 2,  // its interval neither contains the region nor lies within it
    kTooDistant = 3,   // usable, but its root distance is above kMostRootDistance
    kNoAnswer = 4,     // no usable answer
    kNotCombined = 5,  // a truechimer too far from a reference clock next to the chosen one
    kDuplicate = 6,    // an earlier source's address again
};

struct Selection {
    // kReasonOk when a majority agreed; kReasonNoMajority when the selectable sources had none
    // (every one of them is then a falseticker); kReasonNoUsableSource when no source was
    // selectable and none gave a usable answer (the caller puts the sources' own reason in its
    // place).
    Reason reason = kReasonNoUsableSource;
    double offset = 0.0, rootDistance = 0.0, low = 0.0, high = 0.0;
    std::uint16_t usable = 0;         // sources with a usable answer, duplicates not counted
    std::uint16_t truechimers = 0;    // chosen, combined and not combined
    std::uint16_t authenticated = 0;  // of the truechimers, the authenticated ones
    int chosen = -1;
    std::vector<Verdict> verdicts;  // one per source, in order
};

Selection Select(const std::vector<SourceFigures>& sources);

}  // namespace sntp
