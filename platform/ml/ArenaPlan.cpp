#include "platform/ml/ArenaPlan.h"

#include <algorithm>
#include <numeric>

namespace platform::ml {

namespace {

size_t alignUp(size_t n, size_t alignment)
{
    return (n + alignment - 1) / alignment * alignment;
}

bool meet(const ValueLifetime& a, const ValueLifetime& b)
{
    return a.first <= b.last && b.first <= a.last;
}

// Each value's slot: a value continuing another shares that one's. A claim out of range, onto a
// value of no bytes, onto one read after this value is written, onto one already taken or in a
// loop is refused: the value starts a slot of its own.
std::vector<size_t> slotsOf(std::span<const ValueLifetime> values)
{
    const size_t n = values.size();
    std::vector<size_t> slot(n);
    std::vector<bool> taken(n, false), done(n, false);
    auto resolve = [&](auto& self, size_t v) -> size_t {
        if (done[v])
            return slot[v];
        done[v] = true;
        slot[v] = v;
        const int claim = values[v].continues;
        if (claim < 0 || size_t(claim) >= n || size_t(claim) == v)
            return v;
        const size_t from = size_t(claim);
        if (values[from].bytes == 0 || values[from].last > values[v].first || taken[from])
            return v;
        const size_t root = self(self, from);
        if (root != v && !taken[from]) {
            taken[from] = true;
            slot[v] = root;
        }
        return slot[v];
    };
    for (size_t v = 0; v < n; ++v)
        resolve(resolve, v);
    return slot;
}

// Largest first, each at the lowest aligned offset no value alive beside it already holds.
ArenaPlan place(std::span<const ValueLifetime> values, size_t alignment)
{
    ArenaPlan plan;
    plan.offsets.assign(values.size(), 0);
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Ties keep the values' order, so a plan does not change from one build to the next.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a].bytes > values[b].bytes; });
    std::vector<size_t> placed;
    std::vector<std::pair<size_t, size_t>> taken; // [begin, end) of the placed values alive beside this one
    for (const size_t v : order) {
        const ValueLifetime& value = values[v];
        if (value.bytes == 0)
            continue;
        taken.clear();
        for (const size_t other : placed) {
            if (meet(value, values[other]))
                taken.emplace_back(plan.offsets[other], plan.offsets[other] + values[other].bytes);
        }
        std::sort(taken.begin(), taken.end());
        // The first gap wide enough, from the start.
        size_t offset = 0;
        for (const auto& [begin, end] : taken) {
            if (offset + value.bytes <= begin)
                break;
            offset = std::max(offset, alignUp(end, alignment));
        }
        plan.offsets[v] = offset;
        plan.bytes = std::max(plan.bytes, offset + value.bytes);
        placed.push_back(v);
    }
    plan.bytes = alignUp(plan.bytes, alignment);
    return plan;
}

} // namespace

ArenaPlan planArena(std::span<const ValueLifetime> values, size_t alignment)
{
    // One lifetime per slot, from its first value's start to its last one's end, as large as the
    // largest.
    const auto slot = slotsOf(values);
    std::vector<ValueLifetime> slots(values.size());
    for (size_t v = 0; v < values.size(); ++v) {
        if (values[v].bytes == 0)
            continue;
        ValueLifetime& s = slots[slot[v]];
        if (s.bytes == 0) {
            s = ValueLifetime { values[v].bytes, values[v].first, values[v].last, -1 };
            continue;
        }
        s.bytes = std::max(s.bytes, values[v].bytes);
        s.first = std::min(s.first, values[v].first);
        s.last = std::max(s.last, values[v].last);
    }
    ArenaPlan plan = place(slots, std::max<size_t>(alignment, 1));
    for (size_t v = 0; v < values.size(); ++v)
        plan.offsets[v] = values[v].bytes == 0 ? 0 : plan.offsets[slot[v]];
    return plan;
}

} // namespace platform::ml
