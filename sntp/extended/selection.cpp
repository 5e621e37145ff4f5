// The selection: one sweep over the edges of the intervals for the region, then the truechimers,
// the chosen one, the combined offset.
#include "sntp/extended/selection.h"

#include <algorithm>

namespace sntp {

namespace {

struct Interval {
    double low, high;
};

// Every source's interval, computed once and kept in memory: the sweep and the comparisons after
// it see the same doubles (x87 arithmetic, as the 32-bit build has it, would otherwise compare a
// wider value held in a register with its rounded copy).
std::vector<Interval> IntervalsOf(const std::vector<SourceFigures>& sources) {
    std::vector<Interval> intervals(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        volatile double low = sources[i].offset - sources[i].rootDistance;
        volatile double high = sources[i].offset + sources[i].rootDistance;
        intervals[i] = {low, high};
    }
    return intervals;
}

// The deepest part of the intervals, where the most of them overlap: from where that depth is
// reached to where it first falls. Edges ascend; at one value a beginning comes before an end, so
// intervals that touch share that point. False when two or more separate parts are that deep:
// each has its own group of intervals, and nothing tells which group to believe.
bool DeepestPart(const std::vector<Interval>& intervals, int& depth, Interval& part) {
    struct Edge {
        double at;
        int step;  // +1 where an interval begins, -1 where it ends
    };
    std::vector<Edge> edges;
    edges.reserve(2 * intervals.size());
    for (const Interval& i : intervals) {
        edges.push_back({i.low, +1});
        edges.push_back({i.high, -1});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        return a.at < b.at || (a.at == b.at && a.step > b.step);
    });
    int now = 0, parts = 0;
    bool inside = false;  // in a part of the greatest depth so far
    depth = 0;
    for (const Edge& e : edges) {
        if (e.step > 0) {
            ++now;
            if (now > depth) {
                depth = now;
                parts = 1;
                part.low = e.at;
                inside = true;
            } else if (now == depth) {
                ++parts;
                inside = true;
            }
        } else {
            if (inside && parts == 1) part.high = e.at;
            inside = false;
            --now;
        }
    }
    return parts == 1;
}

bool Contains(const Interval& outer, const Interval& inner) {
    return outer.low <= inner.low && inner.high <= outer.high;
}

}  // namespace

Selection Select(const std::vector<SourceFigures>& sources) {
    Selection s;
    s.verdicts.assign(sources.size(), Verdict::kNoAnswer);
    std::vector<std::size_t> selectable;
    bool anyAuthenticated = false;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].duplicate) {
            s.verdicts[i] = Verdict::kDuplicate;
            continue;
        }
        if (!sources[i].usable) continue;
        ++s.usable;
        if (sources[i].rootDistance > kMostRootDistance) {
            s.verdicts[i] = Verdict::kTooDistant;
            continue;
        }
        selectable.push_back(i);
        anyAuthenticated = anyAuthenticated || sources[i].authenticated;
    }
    if (selectable.empty()) {
        // Usable answers that are all too distant agree on nothing; without any usable answer the
        // sources' own reasons say why.
        s.reason = s.usable > 0 ? kReasonNoMajority : kReasonNoUsableSource;
        return s;
    }
    const auto noMajority = [&] {
        s.reason = kReasonNoMajority;
        for (std::size_t i : selectable) s.verdicts[i] = Verdict::kFalseticker;
        return s;
    };

    const std::vector<Interval> intervals = IntervalsOf(sources);
    // The region: among the authenticated sources alone where any answered, so that plain ones
    // can agree with it but never move it. More than half of them must share it.
    std::vector<Interval> voters;
    for (std::size_t i : selectable)
        if (!anyAuthenticated || sources[i].authenticated) voters.push_back(intervals[i]);
    int depth = 0;
    Interval region{};
    if (!DeepestPart(voters, depth, region) || 2 * depth <= static_cast<int>(voters.size()))
        return noMajority();

    // Truechimers contain the region or lie within it; everyone else is a falseticker. The
    // chosen one is the truechimer nearest a reference clock, an authenticated one where any is.
    for (std::size_t i : selectable) {
        const Interval& own = intervals[i];
        if (!Contains(own, region) && !Contains(region, own)) {
            s.verdicts[i] = Verdict::kFalseticker;
            continue;
        }
        s.verdicts[i] = Verdict::kCombined;
        ++s.truechimers;
        if (sources[i].authenticated) ++s.authenticated;
        if (s.chosen < 0) {
            s.chosen = static_cast<int>(i);
            continue;
        }
        const SourceFigures& best = sources[s.chosen];
        if (sources[i].authenticated != best.authenticated
                ? sources[i].authenticated
                : sources[i].rootDistance < best.rootDistance)
            s.chosen = static_cast<int>(i);
    }
    s.verdicts[s.chosen] = Verdict::kChosen;
    s.rootDistance = sources[s.chosen].rootDistance;
    s.low = region.low;
    s.high = region.high;

    // Combined: the truechimers within the combine limit. The answer lies where all of them
    // overlap; plain sources that lie within the region but not within one another are left out.
    const auto combinable = [&](std::size_t i) {
        return sources[i].rootDistance <= kCombineLimit * s.rootDistance;
    };
    Interval shared = region;
    for (std::size_t i : selectable) {
        if (s.verdicts[i] != Verdict::kCombined) continue;
        if (!combinable(i)) {
            s.verdicts[i] = Verdict::kNotCombined;
            continue;
        }
        const Interval& own = intervals[i];
        shared.low = std::max(shared.low, own.low);
        shared.high = std::min(shared.high, own.high);
    }
    if (shared.low > shared.high) {
        shared = region;
        for (std::size_t i : selectable)
            if (s.verdicts[i] == Verdict::kCombined && !Contains(intervals[i], region))
                s.verdicts[i] = Verdict::kNotCombined;
    }
    double weights = 0.0, weighted = 0.0;
    for (std::size_t i : selectable) {
        if (s.verdicts[i] != Verdict::kCombined && s.verdicts[i] != Verdict::kChosen) continue;
        // A root distance is never below the clocks' precision; the floor only keeps a division
        // by zero out of reach.
        const double weight = 1.0 / std::max(sources[i].rootDistance, 1e-9);
        weights += weight;
        weighted += weight * sources[i].offset;
    }
    // Wide intervals that contain the region can weigh their mean outside it; the time that the
    // majority vouches for lies at its nearer edge then.
    s.offset = std::clamp(weighted / weights, shared.low, shared.high);
    s.reason = kReasonOk;
    return s;
}

}  // namespace sntp
