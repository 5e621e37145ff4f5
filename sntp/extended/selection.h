// Which of several sources to believe, as NTP's selection decides it: each source that gave a
// usable answer close enough to a reference clock is an interval, [offset - root distance,
// offset + root distance], which holds the true time if its figures hold. The intersection
// algorithm finds the fewest falsetickers f (fewer than half) such that all the other intervals
// share a point; their shared part is [low, high], the sources whose intervals meet it are the
// truechimers, and their offsets, weighted by the inverse of their root distances, are the
// answer. A pure function of the sources' figures.
#pragma once

#include <cstdint>
#include <vector>

#include "sntp/outcomes.h"

namespace sntp {

// A source's root distance above this is too far from a reference clock to be selected (NTP's
// MAXDIST).
constexpr double kMostRootDistance = 1.5;

struct SourceFigures {
    bool usable = false;        // a usable answer came
    double offset = 0.0;        // seconds
    double rootDistance = 0.0;  // seconds
};

enum class Verdict : std::uint8_t {
    kChosen = 0,       // the truechimer with the smallest root distance
    kCombined = 1,     // a truechimer, part of the combined offset
    kFalseticker = 2,  // its interval misses the majority's
    kTooDistant = 3,   // usable, but its root distance is above kMostRootDistance
    kNoAnswer = 4,     // no usable answer
};

struct Selection {
    // kReasonOk when a majority agreed; kReasonNoMajority when the selectable sources had none
    // (every one of them is then a falseticker); kReasonTimeout when no source was selectable
    // and none gave a usable answer (the caller puts the sources' own reason in its place).
    Reason reason = kReasonTimeout;
    double offset = 0.0, rootDistance = 0.0, low = 0.0, high = 0.0;
    std::uint16_t usable = 0, truechimers = 0;
    int chosen = -1;
    std::vector<Verdict> verdicts;  // one per source, in order
};

Selection Select(const std::vector<SourceFigures>& sources);

}  // namespace sntp
