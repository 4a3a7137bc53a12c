#include "StrictJson.h"

#include <cmath>
#include <string>

namespace kalvo::strict {

using platform::DecodingError;

int64_t toInteger(const nlohmann::json& j)
{
    if (j.is_number_integer())
        return j.get<int64_t>();
    if (j.is_number_unsigned()) {
        const auto value = j.get<uint64_t>();
        if (value <= uint64_t(INT64_MAX))
            return int64_t(value);
    } else if (j.is_number_float()) {
        const double value = j.get<double>();
        // 2.0 passes and gives 2, while 2.5 throws. The bound of 9.2e18 lies a little below
        // INT64_MAX, about 9.223e18, so the cast cannot overflow.
        if (std::isfinite(value) && std::floor(value) == value && value >= -9.2e18 && value <= 9.2e18)
            return int64_t(value);
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "Parsed JSON number <" + j.dump() + "> does not fit in Int64.");
    }
    if (j.is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, "Expected Int64 value but found null instead.");
    throw DecodingError(DecodingError::Kind::typeMismatch, "Expected to decode Int64 but found another type.");
}

double toDouble(const nlohmann::json& j)
{
    // Integers count as numbers here, so 3 gives 3.0; a Boolean does not and ends in typeMismatch.
    if (j.is_number())
        return j.get<double>();
    if (j.is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, "Expected Double value but found null instead.");
    throw DecodingError(DecodingError::Kind::typeMismatch, "Expected to decode Double but found another type.");
}

namespace {
template <class F>
auto member(const nlohmann::json& object, std::string_view key, bool isRequired, F convert)
    -> std::optional<decltype(convert(object))>
{
    if (!object.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, "Expected to decode Dictionary but found another type.");
    auto it = object.find(key);
    if (it == object.end()) {
        if (!isRequired)
            return std::nullopt;
        throw DecodingError(DecodingError::Kind::keyNotFound,
                            "No value associated with key \"" + std::string(key) + "\".", {std::string(key)});
    }
    // Null in an optional member counts as absent; in a required one it goes on to convert, which
    // throws valueNotFound.
    if (it->is_null() && !isRequired)
        return std::nullopt;
    try {
        return convert(*it);
    } catch (const DecodingError& error) {
        throw error.prefixed(std::string(key));
    }
}
} // namespace

int64_t requiredInteger(const nlohmann::json& object, std::string_view key)
{
    // With isRequired set, member returns a value or throws, so the optional is not empty here.
    return *member(object, key, true, toInteger);
}

std::optional<int64_t> optionalInteger(const nlohmann::json& object, std::string_view key)
{
    return member(object, key, false, toInteger);
}

double requiredDouble(const nlohmann::json& object, std::string_view key)
{
    return *member(object, key, true, toDouble);
}

std::optional<double> optionalDouble(const nlohmann::json& object, std::string_view key)
{
    return member(object, key, false, toDouble);
}

} // namespace kalvo::strict
