/*
 * Defines two separate encodings of a control's condition. RBControlState names exactly one state
 * and serves as a map key, while RBControlAppearance is a bit set in which both flags can be on
 * together. Their numbers are not interchangeable.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>

namespace kalvo {

// The visual states by which buttons keep per-state titles, colours and images.
enum class RBControlState : int64_t {
    normal = 0,
    highlighted = 1,
    selected = 2,
    disabled = 3,
};

// 0...3 map to a state; anything else is no state.
std::optional<RBControlState> rbControlStateFromRawValue(int64_t rawValue);

// The selected and highlighted flags of a control, as bits of one 64-bit value.
struct RBControlAppearance {
    int64_t rawValue = 0;

    // These are masks, so each needs a bit of its own. Highlighted is 2 here but 1 in
    // RBControlState.
    static constexpr int64_t selected = 1;
    static constexpr int64_t highlighted = 2;

    constexpr RBControlAppearance() = default;
    constexpr explicit RBControlAppearance(int64_t raw)
        : rawValue(raw)
    {
    }
    // Listing selected and highlighted gives 1 | 2 = 3; an empty list gives 0.
    constexpr RBControlAppearance(std::initializer_list<int64_t> members)
    {
        for (int64_t member : members)
            rawValue |= member;
    }

    // All bits of the argument must be set: a value of 1 does not contain 3, and every value
    // contains 0.
    constexpr bool contains(int64_t member) const { return (rawValue & member) == member; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr void insert(int64_t member) { rawValue |= member; }
    constexpr void remove(int64_t member) { rawValue &= ~member; }
    constexpr void update(int64_t member) { rawValue |= member; }
    constexpr RBControlAppearance unionWith(RBControlAppearance other) const
    {
        return RBControlAppearance(rawValue | other.rawValue);
    }
    constexpr RBControlAppearance intersection(RBControlAppearance other) const
    {
        return RBControlAppearance(rawValue & other.rawValue);
    }
    constexpr RBControlAppearance symmetricDifference(RBControlAppearance other) const
    {
        // Keeps the flags found in just one of the two sets: 3 ^ 1 = 2.
        return RBControlAppearance(rawValue ^ other.rawValue);
    }
    // An empty set is a subset of any other; 1 is a subset of 3, but 3 is not one of 1.
    constexpr bool isSubset(RBControlAppearance other) const { return (rawValue & other.rawValue) == rawValue; }
    constexpr bool isDisjoint(RBControlAppearance other) const { return (rawValue & other.rawValue) == 0; }
    constexpr bool operator==(const RBControlAppearance&) const = default;
};

} // namespace kalvo

// Hashes the raw value, so states can key unordered containers.
template <> struct std::hash<kalvo::RBControlState> {
    size_t operator()(kalvo::RBControlState state) const noexcept { return std::hash<int64_t>()(int64_t(state)); }
};
