#pragma once

// Where a network's intermediate values lie in one block of memory: values alive at the same
// step never share a byte, values that never meet reuse the same bytes.

#include <cstddef>
#include <span>
#include <vector>

namespace platform::ml {

// A value's size and the steps it lives through: written by step `first`, last read by `last`.
// A value of 0 bytes takes no room. `continues`: the value whose bytes this one may take over, one
// that step `first` reads for the last time and writes element by element in place (an add, an
// activation); -1 for none. A value is taken over once at most: a second claim gets bytes of its own.
struct ValueLifetime {
    size_t bytes = 0;
    int first = 0;
    int last = 0;
    int continues = -1;
};

struct ArenaPlan {
    std::vector<size_t> offsets; // per value, each a multiple of the alignment
    size_t bytes = 0; // the block's size
};

// Values continuing one another form one slot; the largest slots first, each at the lowest aligned
// offset no slot alive beside it already holds.
ArenaPlan planArena(std::span<const ValueLifetime> values, size_t alignment);

} // namespace platform::ml
