#pragma once

#include "platform/core/Json.h"

#include <cstdint>
#include <optional>
#include <string_view>

// Number readers that refuse what nlohmann would quietly convert: a Boolean read as a number, or
// a fraction truncated into an integer.
namespace kalvo::strict {

int64_t toInteger(const nlohmann::json& j);
double toDouble(const nlohmann::json& j);

int64_t requiredInteger(const nlohmann::json& object, std::string_view key);
std::optional<int64_t> optionalInteger(const nlohmann::json& object, std::string_view key);
double requiredDouble(const nlohmann::json& object, std::string_view key);
std::optional<double> optionalDouble(const nlohmann::json& object, std::string_view key);

} // namespace kalvo::strict
