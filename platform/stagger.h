// The order in which the addresses of one host are tried, by a query's datagrams and by a key
// establishment's connections alike: the first at once, each next one a stagger after the last
// one was begun while an earlier one may still answer, at once where none can, all within one
// limit; a name whose first address drops packets is answered by its second.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class Staggered {
public:
    Staggered() = default;
    Staggered(std::size_t count, std::int64_t staggerNs, std::int64_t startNs)
        : count_(count), staggerNs_(staggerNs), nextAtNs_(startNs) {}

    // Whether an address is left to try.
    bool Left() const { return next_ < count_; }
    // Whether the next address is due at `nowNs`; `waiting`: an earlier one may still answer.
    bool Due(std::int64_t nowNs, bool waiting) const {
        return Left() && (!waiting || nowNs >= nextAtNs_);
    }
    // The index of the next address, taken.
    std::size_t Take() { return next_++; }
    // The address taken last was begun (its request sent, its connection under way) at `nowNs`.
    void Begun(std::int64_t nowNs) { nextAtNs_ = nowNs + staggerNs_; }
    // When the next address is due while an earlier one may still answer.
    std::int64_t NextAtNs() const { return nextAtNs_; }

private:
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::int64_t staggerNs_ = 0;
    std::int64_t nextAtNs_ = 0;
};

}  // namespace platform
