// Which sources to believe: the sweep for the region over the sources' intervals, on the textbook
// cases and the edges that matter (touching and equal intervals, one that contains all others,
// sources too distant, silent or repeated, no majority, a tie, the combine limit, a hostile
// source), authenticated sources beside plain ones, and properties over random sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sntp/extended/bootstrap.h"
#include "sntp/extended/selection.h"

namespace {

using sntp::SourceFigures;
using sntp::Verdict;
constexpr SourceFigures kSilent{false, 0.0, 0.0};

SourceFigures At(double offset, double rootDistance) { return {true, offset, rootDistance}; }
// Authenticated.
SourceFigures Nts(double offset, double rootDistance) {
    return {true, offset, rootDistance, true};
}
SourceFigures Again(SourceFigures s) {
    s.duplicate = true;
    return s;
}

std::string Letters(const std::vector<Verdict>& verdicts) {
    std::string s;
    for (Verdict v : verdicts) s += "*+xd?-="[static_cast<int>(v)];
    return s;
}

struct Case {
    const char* name;
    std::vector<SourceFigures> sources;
    sntp::Reason reason;
    const char* verdicts;  // '*' chosen, '+' combined, 'x' falseticker, 'd' too distant, '?' none,
                           // '-' not combined, '=' duplicate
    double low, high;      // where a majority agreed
    double offset;         // the combined offset
};

TEST(Select, Cases) {
    const Case cases[] = {
        // Marzullo's own example, in tenths of seconds: [0.8, 1.2], [1.1, 1.3], [1.0, 1.2] share
        // [1.1, 1.2].
        {"three that share a part",
         {At(1.0, 0.2), At(1.2, 0.1), At(1.1, 0.1)},
         sntp::kReasonOk,
         "+*+",
         1.1,
         1.2,
         (1.0 / 0.2 + 1.2 / 0.1 + 1.1 / 0.1) / (1 / 0.2 + 1 / 0.1 + 1 / 0.1)},
        {"one falseticker of four",
         {At(0.001, 0.05), At(-0.002, 0.04), At(5.0, 0.03), At(0.0, 0.06)},
         sntp::kReasonOk,
         "+*x+",
         -0.042,
         0.038,
         (0.001 / 0.05 - 0.002 / 0.04 + 0.0 / 0.06) / (1 / 0.05 + 1 / 0.04 + 1 / 0.06)},
        {"two falsetickers of four: no majority",
         {At(0.0, 0.05), At(0.01, 0.05), At(5.0, 0.05), At(-5.0, 0.05)},
         sntp::kReasonNoMajority,
         "xxxx",
         0,
         0,
         0},
        {"two that disagree", {At(0.0, 0.1), At(1.0, 0.1)}, sntp::kReasonNoMajority, "xx", 0, 0, 0},
        {"one source", {At(0.25, 0.1)}, sntp::kReasonOk, "*", 0.15, 0.35, 0.25},
        {"all silent", {kSilent, kSilent, kSilent}, sntp::kReasonTimeout, "???", 0, 0, 0},
        {"one too distant",
         {At(0.0, 0.1), At(0.02, 0.1), At(0.01, 1.6)},
         sntp::kReasonOk,
         "*+d",
         -0.08,
         0.1,
         0.01},
        {"only too distant ones", {At(0.0, 2.0), kSilent}, sntp::kReasonNoMajority, "d?", 0, 0, 0},
        {"equal intervals",
         {At(0.5, 0.1), At(0.5, 0.1), At(0.5, 0.1)},
         sntp::kReasonOk,
         "*++",
         0.4,
         0.6,
         0.5},
        // [0, 1] and [1, 2] share the point 1.
        {"touching intervals", {At(0.5, 0.5), At(1.5, 0.5)}, sntp::kReasonOk, "*+", 1.0, 1.0, 1.0},
        // A wide interval contains the part that three share; past the combine limit (3 x 0.1 s)
        // it is a truechimer that does not weigh in.
        {"one that contains all others",
         {At(0.0, 1.4), At(1.0, 0.1), At(1.05, 0.1), At(-1.3, 0.05)},
         sntp::kReasonOk,
         "-*+x",
         0.95,
         1.1,
         (1.0 / 0.1 + 1.05 / 0.1) / (1 / 0.1 + 1 / 0.1)},
        // Two honest sources (A 0 +/- 50 ms, C 0 +/- 5 ms) and a hostile one (H -40 ms +/- 0.6 ms):
        // {A, H} and {A, C} each share a part, two parts as deep; no majority excludes the rest.
        {"a hostile source", {At(0.0, 0.05), At(0.0, 0.005), At(-0.04, 0.0006)},
         sntp::kReasonNoMajority, "xxx", 0, 0, 0},
        // Without H, C is chosen and A (ten times C's root distance) is not combined.
        {"without it", {At(0.0, 0.05), At(0.00001, 0.005)}, sntp::kReasonOk, "-*", -0.00499,
         0.00501, 0.00001},
        // A wide one and two pairs inside it, apart: three share each pair's part.
        {"a tie of two disjoint pairs",
         {At(0.0, 1.0), At(-0.5, 0.05), At(-0.52, 0.05), At(0.5, 0.05), At(0.52, 0.05)},
         sntp::kReasonNoMajority, "xxxxx", 0, 0, 0},
        {"a truechimer past the combine limit", {At(0.0, 0.01), At(0.001, 0.05)}, sntp::kReasonOk,
         "*-", -0.01, 0.01, 0.0},
        // [-0.1, 0.1] and twice [0.1, 0.3] share the point 0.1; the mean of their centres is not
        // there, and the answer is.
        {"wide intervals weigh their mean outside the region",
         {At(0.0, 0.1), At(0.2, 0.1), At(0.2, 0.1)}, sntp::kReasonOk, "*++", 0.1, 0.1, 0.1},
        // A pool name that lists one address three times is one source.
        {"duplicates",
         {At(-0.04, 0.0006), Again(At(-0.04, 0.0006)), Again(At(-0.04, 0.0006)), At(0.0, 0.05),
          At(0.0, 0.005)},
         sntp::kReasonNoMajority, "x==xx", 0, 0, 0},
        {"a silent duplicate", {At(0.1, 0.01), Again(kSilent)}, sntp::kReasonOk, "*=", 0.09, 0.11,
         0.1},
        // Authenticated sources find the region among themselves.
        {"plain sources cannot outvote an authenticated one",
         {Nts(0.5, 0.05), At(0.0, 0.01), At(0.001, 0.01)}, sntp::kReasonOk, "*xx", 0.45, 0.55,
         0.5},
        {"plain sources that agree are combined",
         {At(0.001, 0.01), Nts(0.0, 0.05), At(-0.001, 0.01)}, sntp::kReasonOk, "+*+", -0.05, 0.05,
         0.0},
        // Within the region but apart from each other: neither weighs in.
        {"plain sources within the region that disagree",
         {Nts(0.0, 0.05), At(-0.03, 0.01), At(0.03, 0.01)}, sntp::kReasonOk, "*--", -0.05, 0.05,
         0.0},
        {"a plain source that only touches the region", {Nts(0.0, 0.01), At(0.02, 0.01)},
         sntp::kReasonOk, "*x", -0.01, 0.01, 0.0},
        {"a plain source nearer a reference clock is not chosen",
         {At(0.0, 0.001), Nts(0.0, 0.002)}, sntp::kReasonOk, "+*", -0.002, 0.002,
         0.0},
        {"authenticated sources that disagree",
         {Nts(0.0, 0.01), Nts(1.0, 0.01), At(0.0, 0.01), At(0.0, 0.01), At(0.0, 0.01)},
         sntp::kReasonNoMajority, "xxxxx", 0, 0, 0},
        // An authenticated source too far from a reference clock is not selectable: the plain
        // ones decide.
        {"an authenticated source too distant", {Nts(0.0, 2.0), At(0.3, 0.01)}, sntp::kReasonOk,
         "d*", 0.29, 0.31, 0.3},
        // docs/selection.md's worked example.
        {"the documentation's example",
         {At(0.012, 0.020), At(0.018, 0.010), At(0.004, 0.015), At(0.950, 0.030)},
         sntp::kReasonOk,
         "+*+x",
         0.008,
         0.019,
         (0.012 / 0.020 + 0.018 / 0.010 + 0.004 / 0.015) / (1 / 0.020 + 1 / 0.010 + 1 / 0.015)},
        {"silent and usable together",
         {kSilent, At(0.3, 0.2), kSilent},
         sntp::kReasonOk,
         "?*?",
         0.1,
         0.5,
         0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sntp::Selection s = sntp::Select(c.sources);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_EQ(Letters(s.verdicts), c.verdicts);
        EXPECT_NEAR(s.low, c.low, 1e-12);
        EXPECT_NEAR(s.high, c.high, 1e-12);
        EXPECT_NEAR(s.offset, c.offset, 1e-12);
        int usable = 0, truechimers = 0, authenticated = 0;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            if (c.verdicts[i] == '=') continue;
            usable += c.sources[i].usable;
            const bool truechimer = std::string("*+-").find(c.verdicts[i]) != std::string::npos;
            truechimers += truechimer;
            authenticated += truechimer && c.sources[i].authenticated;
        }
        EXPECT_EQ(s.usable, usable);
        EXPECT_EQ(s.truechimers, truechimers);
        EXPECT_EQ(s.authenticated, authenticated);
        const std::string verdicts = c.verdicts;
        const auto chosen = verdicts.find('*');
        EXPECT_EQ(s.chosen, chosen == std::string::npos ? -1 : static_cast<int>(chosen));
        if (s.chosen >= 0) {
            EXPECT_EQ(s.rootDistance, c.sources[s.chosen].rootDistance);
            EXPECT_GE(s.offset, s.low);
            EXPECT_LE(s.offset, s.high);
        }
    }
}

// However far a single falseticker among four lies, and on whichever side, the combined offset
// stays within the truechimers' bounds.
TEST(Select, AFalsetickerNeverMovesTheOffset) {
    for (double off : {-1e9, -100.0, -0.2, 0.2, 3.0, 1e9}) {
        SCOPED_TRACE(off);
        const sntp::Selection s =
            sntp::Select({At(0.010, 0.02), At(off, 0.01), At(0.005, 0.03), At(0.012, 0.02)});
        EXPECT_EQ(s.reason, sntp::kReasonOk);
        EXPECT_EQ(s.verdicts[1], Verdict::kFalseticker);
        EXPECT_GE(s.offset, 0.005);
        EXPECT_LE(s.offset, 0.012);
        EXPECT_LE(s.low, s.high);
    }
}

// Over random sets of sources (plain, authenticated, repeated, silent, too distant), what the
// selection promises: the combined offset lies within [low, high] and within every combined
// source's interval; a majority's region is shared by more than half of the sources that vote
// (the authenticated ones where any is selectable); truechimers contain it or lie within it; the
// chosen one is authenticated where any truechimer is.
TEST(Select, PropertiesOverRandomSets) {
    std::mt19937 random(20261213);
    std::uniform_real_distribution<double> offset(-1.0, 1.0), distance(0.0005, 1.6), unit(0, 1);
    int agreed = 0;
    for (int round = 0; round < 50000; ++round) {
        std::vector<SourceFigures> sources(1 + random() % 8);
        for (SourceFigures& f : sources) {
            f.usable = unit(random) < 0.9;
            // Offsets near each other often, so that majorities happen.
            f.offset = unit(random) < 0.7 ? offset(random) * 0.01 : offset(random);
            f.rootDistance = distance(random) * (unit(random) < 0.7 ? 0.02 : 1.0);
            f.authenticated = unit(random) < 0.2;
            f.duplicate = unit(random) < 0.05;
        }
        const sntp::Selection s = sntp::Select(sources);
        ASSERT_EQ(s.verdicts.size(), sources.size());
        std::vector<std::size_t> selectable;
        bool anyAuthenticated = false;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const SourceFigures& f = sources[i];
            if (f.duplicate || !f.usable || f.rootDistance > sntp::kMostRootDistance) continue;
            selectable.push_back(i);
            anyAuthenticated = anyAuthenticated || f.authenticated;
        }
        if (s.reason != sntp::kReasonOk) {
            ASSERT_EQ(s.chosen, -1);
            for (Verdict v : s.verdicts)
                ASSERT_TRUE(v != Verdict::kChosen && v != Verdict::kCombined &&
                            v != Verdict::kNotCombined);
            continue;
        }
        ++agreed;
        ASSERT_LE(s.low, s.offset);
        ASSERT_LE(s.offset, s.high);
        int voters = 0, sharing = 0;
        bool authenticatedTruechimer = false;
        for (std::size_t i : selectable) {
            const SourceFigures& f = sources[i];
            // Rounded to doubles, as the selection's own are (x87 arithmetic keeps more).
            const volatile double low = f.offset - f.rootDistance;
            const volatile double high = f.offset + f.rootDistance;
            const bool contains = low <= s.low && s.high <= high;
            const bool within = s.low <= low && high <= s.high;
            if (!anyAuthenticated || f.authenticated) {
                ++voters;
                sharing += contains;
            }
            const Verdict v = s.verdicts[i];
            const bool truechimer =
                v == Verdict::kChosen || v == Verdict::kCombined || v == Verdict::kNotCombined;
            ASSERT_EQ(truechimer, contains || within) << "source " << i;
            authenticatedTruechimer = authenticatedTruechimer || (truechimer && f.authenticated);
            if (v == Verdict::kChosen || v == Verdict::kCombined) {
                ASSERT_LE(low, s.offset) << "source " << i;
                ASSERT_LE(s.offset, high) << "source " << i;
                ASSERT_LE(f.rootDistance, sntp::kCombineLimit * s.rootDistance);
            }
        }
        ASSERT_GT(2 * sharing, voters);
        ASSERT_GE(s.chosen, 0);
        ASSERT_EQ(sources[s.chosen].authenticated, authenticatedTruechimer);
    }
    // The sets were not all without a majority.
    EXPECT_GT(agreed, 10000);
}

}  // namespace

// A bootstrap over the selection: two independent authenticated servers that agree, by name and
// by certificate key, the time they agree on within each one's span; plain sources never vote.
TEST(Bootstrap, Rules) {
    const std::int64_t from = 1797033600;  // 2026-12-12
    const auto by = [&](const char* name, const char* key,
                        std::int64_t validUntil = 1799625600 /* 2027-01-11 */) {
        sntp::Credentials c;
        c.known = true;
        c.name = name;
        c.keyId = key;
        c.validFromS = from;
        c.validUntilS = validUntil;
        return c;
    };
    const sntp::Credentials none;
    // This machine's clock, three years behind the servers' (2023-12-13 00:00 UTC).
    const std::int64_t clock = 1702425600LL * 1000000000;
    const double behind = 1797120000.0 - 1702425600.0;  // the offset that brings it to 2026-12-13
    struct Case {
        const char* name;
        std::vector<SourceFigures> sources;
        std::vector<sntp::Credentials> credentials;
        bool stands;
        const char* verdicts;
        const char* detail;
    } cases[] = {
        {"two independent servers that agree",
         {Nts(behind, 0.01), Nts(behind + 0.002, 0.01)},
         {by("a.test", "k1"), by("b.test", "k2")}, true, "*+", ""},
        {"a plain source beside them does not vote, and a plain majority cannot outvote them",
         {Nts(behind, 0.01), At(0.0, 0.01), Nts(behind + 0.002, 0.01), At(0.0, 0.01),
          At(0.0, 0.01)},
         {by("a.test", "k1"), none, by("b.test", "k2"), none, none}, true, "*x+xx", ""},
        {"one authenticated server",
         {Nts(behind, 0.01), At(behind, 0.01)},
         {by("a.test", "k1"), none}, false, "xx",
         "a bootstrap needs two independent authenticated servers that agree; 1 answered"},
        {"plain servers alone",
         {At(behind, 0.01), At(behind, 0.01)},
         {none, none}, false, "xx",
         "a bootstrap needs two independent authenticated servers that agree; 0 answered"},
        {"one name asked twice (another address, another key)",
         {Nts(behind, 0.01), Nts(behind, 0.01)},
         {by("a.test", "k1"), by("A.TEST.", "k2")}, false, "xx",
         "a bootstrap needs two independent authenticated servers that agree; 1 answered (one "
         "name or one key is one server)"},
        {"one certificate on two names",
         {Nts(behind, 0.01), Nts(behind, 0.01)},
         {by("a.test", "k1"), by("b.test", "k1")}, false, "xx",
         "a bootstrap needs two independent authenticated servers that agree; 1 answered (one "
         "name or one key is one server)"},
        {"two that disagree",
         {Nts(behind, 0.01), Nts(behind + 10, 0.01)},
         {by("a.test", "k1"), by("b.test", "k2")}, false, "xx",
         "a bootstrap needs two independent authenticated servers that agree; 2 answered, no "
         "majority of them agrees"},
        {"the two that agree are one server; the third disagrees",
         {Nts(behind, 0.01), Nts(behind, 0.01), Nts(behind + 10, 0.01)},
         {by("a.test", "k1"), by("b.test", "k1"), by("c.test", "k3")}, false, "xxx",
         "a bootstrap needs two independent authenticated servers that agree; 2 answered, 1 agrees "
         "(one name or one key is one server)"},
        {"the agreed time beyond one server's certificates",
         {Nts(behind + 40 * 86400.0, 0.01), Nts(behind + 40 * 86400.0, 0.01)},
         {by("a.test", "k1", 1802217600), by("b.test", "k2")}, false, "xx",
         "the agreed time 2027-01-22 00:00:00 UTC lies outside the certificates of b.test (valid "
         "2026-12-12 to 2027-01-11)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sntp::Selection s = sntp::Select(c.sources);
        std::string detail;
        EXPECT_EQ(sntp::JudgeBootstrap(s, c.sources, c.credentials, clock, detail), c.stands);
        EXPECT_EQ(detail, c.detail);
        EXPECT_LT(detail.size(), 128u) << "whole in the selection's detail";
        EXPECT_EQ(Letters(s.verdicts), c.verdicts);
        if (c.stands) {
            EXPECT_EQ(s.reason, sntp::kReasonOk);
            EXPECT_NEAR(s.offset, behind + 0.001, 0.002);
        } else {
            EXPECT_EQ(s.reason, sntp::kReasonNoMajority);
            EXPECT_EQ(s.chosen, -1);
            EXPECT_EQ(s.truechimers, 0);
        }
    }
}

// A server whose own time lies outside the span of its certificates is refused: a stolen key of
// an expired certificate does not set a clock back to when it was valid.
TEST(Bootstrap, TheServersOwnTime) {
    sntp::Credentials c;
    c.known = true;
    c.validFromS = 1797033600;   // 2026-12-12
    c.validUntilS = 1799625600;  // 2027-01-11
    std::string why;
    EXPECT_TRUE(sntp::WithinOwnSpan(c, 1797120000LL * 1000000000, why));
    EXPECT_TRUE(sntp::WithinOwnSpan(c, 1799625600LL * 1000000000 + 999999999, why)) << "its last second";
    EXPECT_FALSE(sntp::WithinOwnSpan(c, 1799625601LL * 1000000000, why));
    EXPECT_EQ(why,
              "certificate not valid at the server's own time (valid 2026-12-12 to 2027-01-11; "
              "the server's time is 2027-01-11 00:00:01 UTC)");
    EXPECT_FALSE(sntp::WithinOwnSpan(c, -1, why)) << "before 1970";
    EXPECT_EQ(why,
              "certificate not valid at the server's own time (valid 2026-12-12 to 2027-01-11; "
              "the server's time is 1969-12-31 23:59:59 UTC)");
}
