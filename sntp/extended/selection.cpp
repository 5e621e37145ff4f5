// The intersection algorithm (RFC 5905, section 11.2.1, as Marzullo's algorithm gives it) over
// the selectable sources' intervals.
#include "sntp/extended/selection.h"

#include <algorithm>

namespace sntp {

namespace {

struct Edge {
    double at;
    int type;  // -1 where an interval begins, +1 where it ends
};

// The part that at least `needed` of the intervals share, when they share one: scanning up from
// the lowest edge, `low` is where `needed` intervals have begun and not yet ended; scanning down
// from the highest, `high` likewise. An interval that begins where another ends meets it there.
bool SharedPart(const std::vector<Edge>& edges, int needed, double& low, double& high) {
    int count = 0;
    bool found = false;
    for (const Edge& e : edges) {  // ascending; at one value, beginnings before ends
        count -= e.type;
        if (count >= needed) {
            low = e.at;
            found = true;
            break;
        }
    }
    if (!found) return false;
    count = 0;
    for (auto e = edges.rbegin(); e != edges.rend(); ++e) {  // descending; ends before beginnings
        count += e->type;
        if (count >= needed) {
            high = e->at;
            return low <= high;
        }
    }
    return false;
}

}  // namespace

Selection Select(const std::vector<SourceFigures>& sources) {
    Selection s;
    s.verdicts.assign(sources.size(), Verdict::kNoAnswer);
    std::vector<std::size_t> selectable;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!sources[i].usable) continue;
        ++s.usable;
        if (sources[i].rootDistance > kMostRootDistance) {
            s.verdicts[i] = Verdict::kTooDistant;
            continue;
        }
        selectable.push_back(i);
    }
    if (selectable.empty()) {
        // Usable answers that are all too distant agree on nothing; without any usable answer the
        // sources' own reasons say why.
        s.reason = s.usable > 0 ? kReasonNoMajority : kReasonTimeout;
        return s;
    }
    std::vector<Edge> edges;
    for (std::size_t i : selectable) {
        edges.push_back({sources[i].offset - sources[i].rootDistance, -1});
        edges.push_back({sources[i].offset + sources[i].rootDistance, +1});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        return a.at < b.at || (a.at == b.at && a.type < b.type);
    });
    const int m = static_cast<int>(selectable.size());
    bool agreed = false;
    for (int f = 0; 2 * f < m && !agreed; ++f) agreed = SharedPart(edges, m - f, s.low, s.high);
    if (!agreed) {
        s.reason = kReasonNoMajority;
        s.low = s.high = 0.0;
        for (std::size_t i : selectable) s.verdicts[i] = Verdict::kFalseticker;
        return s;
    }
    double weights = 0.0, weighted = 0.0;
    for (std::size_t i : selectable) {
        const SourceFigures& source = sources[i];
        const bool meets = source.offset - source.rootDistance <= s.high &&
                           source.offset + source.rootDistance >= s.low;
        if (!meets) {
            s.verdicts[i] = Verdict::kFalseticker;
            continue;
        }
        s.verdicts[i] = Verdict::kCombined;
        ++s.truechimers;
        // A root distance is never below the clocks' precision; the floor only keeps a division
        // by zero out of reach.
        const double weight = 1.0 / std::max(source.rootDistance, 1e-9);
        weights += weight;
        weighted += weight * source.offset;
        if (s.chosen < 0 || source.rootDistance < sources[s.chosen].rootDistance)
            s.chosen = static_cast<int>(i);
    }
    s.verdicts[s.chosen] = Verdict::kChosen;
    s.offset = weighted / weights;
    s.rootDistance = sources[s.chosen].rootDistance;
    s.reason = kReasonOk;
    return s;
}

}  // namespace sntp
