// Small checks that several test files share: a double's bits, the failure offset, and a fuzzer's
// assertion that holds in every build type.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// The bits of a double, to compare results exactly (a NaN and -0.0 included).
inline std::uint64_t Bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// -1000.0: the offset QueryServer gives when a query fails.
constexpr std::uint64_t kFailureBits = 0xC08F400000000000u;

// The calls of a long run, or of several threads, that did not give what they should, each with
// what it gave: all are counted, the first ten kept to be reported. Safe to use from any thread.
class Misses {
public:
    // Records the call `what` as missed when `held` is false; `what` is only read then.
    template <typename Describe>
    void Expect(bool held, Describe what) {
        if (held) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (++count_ <= 10) first_.push_back(what());
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // "none", or how many and the first of them, one a line.
    std::string Report() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0) return "none";
        std::ostringstream out;
        out << count_ << " calls went wrong; the first:";
        for (const std::string& line : first_) out << "\n  " << line;
        return out.str();
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::vector<std::string> first_;
};

}  // namespace testing_support

// A fuzzer's invariant: aborts (which the fuzzer reports with the input) when it does not hold,
// whatever NDEBUG says.
#define REQUIRE(condition)              \
    do {                                \
        if (!(condition)) std::abort(); \
    } while (0)
