// Which sources to believe: the intersection algorithm over the sources' intervals, on the
// textbook cases and the edges that matter (touching and equal intervals, one that contains all
// others, sources too distant or silent, no majority).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sntp/extended/selection.h"

namespace {

using sntp::SourceFigures;
using sntp::Verdict;
constexpr SourceFigures kSilent{false, 0.0, 0.0};

SourceFigures At(double offset, double rootDistance) { return {true, offset, rootDistance}; }

std::string Letters(const std::vector<Verdict>& verdicts) {
    std::string s;
    for (Verdict v : verdicts) s += "*+xd?"[static_cast<int>(v)];
    return s;
}

struct Case {
    const char* name;
    std::vector<SourceFigures> sources;
    sntp::Reason reason;
    const char* verdicts;  // '*' chosen, '+' combined, 'x' falseticker, 'd' too distant, '?' none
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
        // A wide interval meets everyone; the three that share a part with it are the majority.
        {"one that contains all others",
         {At(0.0, 1.4), At(1.0, 0.1), At(1.05, 0.1), At(-1.3, 0.05)},
         sntp::kReasonOk,
         "+*+x",
         0.95,
         1.1,
         (0.0 / 1.4 + 1.0 / 0.1 + 1.05 / 0.1) / (1 / 1.4 + 1 / 0.1 + 1 / 0.1)},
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
        int usable = 0, truechimers = 0;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            usable += c.sources[i].usable;
            truechimers += c.verdicts[i] == '*' || c.verdicts[i] == '+';
        }
        EXPECT_EQ(s.usable, usable);
        EXPECT_EQ(s.truechimers, truechimers);
        const std::string verdicts = c.verdicts;
        const auto chosen = verdicts.find('*');
        EXPECT_EQ(s.chosen, chosen == std::string::npos ? -1 : static_cast<int>(chosen));
        if (s.chosen >= 0) {
            EXPECT_EQ(s.rootDistance, c.sources[s.chosen].rootDistance);
            // The combined offset lies within the shared part's reach of every truechimer.
            EXPECT_GE(s.offset, s.low - c.sources[s.chosen].rootDistance);
            EXPECT_LE(s.offset, s.high + c.sources[s.chosen].rootDistance);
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

}  // namespace
