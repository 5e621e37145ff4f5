// The rules of a bootstrap over the selection's verdicts.
#include "sntp/extended/bootstrap.h"

#include <cmath>
#include <numeric>

namespace sntp {

namespace {

// Names compare after ASCII lowercasing and dropping trailing dots, so "NTS.Example." and
// "nts.example" are one server.
bool SameName(const std::string& a, const std::string& b) {
    const auto bare = [](const std::string& name) {
        std::string lower;
        for (const char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        while (!lower.empty() && lower.back() == '.') lower.pop_back();
        return lower;
    };
    return bare(a) == bare(b);
}

// How many independent servers the sources `which` are: two of one name or of one certificate
// key are one.
std::size_t Voices(const std::vector<std::size_t>& which, const std::vector<Credentials>& c) {
    // Union-find over positions in `which`: group[k] leads toward k's representative.
    std::vector<std::size_t> group(which.size());
    std::iota(group.begin(), group.end(), 0);
    const auto root = [&](std::size_t k) {
        while (group[k] != k) k = group[k] = group[group[k]];
        return k;
    };
    for (std::size_t a = 0; a < which.size(); ++a)
        for (std::size_t b = a + 1; b < which.size(); ++b) {
            const Credentials& x = c[which[a]];
            const Credentials& y = c[which[b]];
            // Joins are transitive: if A shares a name with B and B shares a key with C, all three
            // are one voice.
            if (SameName(x.name, y.name) || x.keyId == y.keyId) group[root(b)] = root(a);
        }
    std::size_t voices = 0;
    // Each remaining root is one voice; three sources, two sharing a key, give 2.
    for (std::size_t k = 0; k < which.size(); ++k) voices += root(k) == k ? 1 : 0;
    return voices;
}

bool Agrees(Verdict v) {
    return v == Verdict::kChosen || v == Verdict::kCombined || v == Verdict::kNotCombined;
}

}  // namespace

bool WithinOwnSpan(const Credentials& credentials, std::int64_t serverTimeNs, std::string& why) {
    if (credentials.ValidAt(serverTimeNs)) return true;
    why = "certificate not valid at the server's own time (" + credentials.Span() +
          "; the server's time is " + UtcDateTime(SecondsOfNs(serverTimeNs)) + ")";
    return false;
}

bool JudgeBootstrap(Selection& s, const std::vector<SourceFigures>& figures,
                    const std::vector<Credentials>& credentials, std::int64_t clockUtcNs,
                    std::string& detail) {
    // The authenticated sources that answered, and those of them that agree.
    std::vector<std::size_t> answered, agreeing;
    // Only usable, authenticated, non-repeated sources whose chain was known vote; agreement
    // counts only when the selection itself succeeded.
    for (std::size_t i = 0; i < figures.size(); ++i) {
        if (!figures[i].usable || !figures[i].authenticated || figures[i].duplicate ||
            !credentials[i].known)
            continue;
        answered.push_back(i);
        if (s.reason == kReasonOk && Agrees(s.verdicts[i])) agreeing.push_back(i);
    }
    const std::size_t answeredVoices = Voices(answered, credentials);
    const std::size_t agreeingVoices = Voices(agreeing, credentials);
    // Turns the selection into a failure: kReasonNoUsableSource is kept, so the caller can still
    // tell that nobody answered; agreeing verdicts become falsetickers and every figure is
    // cleared.
    const auto fail = [&](const std::string& why) {
        detail = why;
        if (s.reason != kReasonNoUsableSource) s.reason = kReasonNoMajority;
        for (Verdict& v : s.verdicts)
            if (Agrees(v)) v = Verdict::kFalseticker;
        s.offset = s.rootDistance = s.low = s.high = 0.0;
        s.truechimers = s.authenticated = 0;
        s.chosen = -1;
        return false;
    };
    if (agreeingVoices < 2) {
        std::string why = "a bootstrap needs two independent authenticated servers that agree; " +
                          std::to_string(answeredVoices) + " answered";
        // True when merging hid sources, e.g. 3 answered but only 2 voices.
        bool counted = answered.size() > answeredVoices;  // names or keys counted once
        // With two voices answering, the message is about agreement rather than answers.
        if (answeredVoices >= 2) {
            why += agreeing.empty() ? ", no majority of them agrees"
                                    : ", " + std::to_string(agreeingVoices) + " agrees";
            counted = agreeing.size() > agreeingVoices;
        }
        if (counted) why += " (one name or one key is one server)";
        return fail(why);
    }
    // The time the servers agree on must lie within every agreeing source's span.
    const double agreed = static_cast<double>(clockUtcNs) + s.offset * 1e9;
    const auto agreedNs = static_cast<std::int64_t>(std::floor(agreed));
    // The first agreeing source whose span misses the agreed time fails the whole bootstrap.
    for (const std::size_t i : agreeing)
        if (!credentials[i].ValidAt(agreedNs))
            return fail("the agreed time " + UtcDateTime(SecondsOfNs(agreedNs)) +
                        " lies outside the certificates of " + credentials[i].name + " (" +
                        credentials[i].Span() + ")");
    return true;
}

}  // namespace sntp
