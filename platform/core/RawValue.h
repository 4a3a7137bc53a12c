#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace platform {

// Each wire enumeration specialises this with `table`: its cases and their raw strings.
template <class E> struct RawValues;

// The wire string of a case.
template <class E> constexpr std::string_view rawValue(E value)
{
    for (const auto& [candidate, text] : RawValues<E>::table)
        if (candidate == value)
            return text;
    return {};
}

// The case whose wire string is exactly `text` (case-sensitive), or none.
template <class E> constexpr std::optional<E> fromRawValue(std::string_view text)
{
    for (const auto& [candidate, raw] : RawValues<E>::table)
        if (raw == text)
            return candidate;
    return std::nullopt;
}

} // namespace platform
