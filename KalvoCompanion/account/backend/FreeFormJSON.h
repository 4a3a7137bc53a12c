#pragma once

#include "platform/core/Json.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace kalvo {

// A member name made at run time from whatever the JSON carries.
struct JSONCodingKeys {
    QString stringValue;
    std::optional<int> intValue;

    explicit JSONCodingKeys(QString string)
        : stringValue(std::move(string))
    {
    }
    explicit JSONCodingKeys(int value)
        : stringValue(QString::number(value))
        , intValue(value)
    {
    }
};

struct JSONValue;
using JSONObject = std::map<QString, JSONValue>;
using JSONArray = std::vector<JSONValue>;

// One value of free-form JSON: a Boolean, text, a 64-bit integer, a double, a map or a list.
struct JSONValue {
    std::variant<bool, QString, int64_t, double, JSONObject, JSONArray> value;

    bool operator==(const JSONValue& other) const;
};

// Nesting deeper than this is not followed: a member or element at that depth is left out, so
// hostile input cannot exhaust the stack.
inline constexpr int maximumJSONNestingDepth = platform::json::maximumNestingDepth;

// Object members: true/false, text, integral numbers as integers, other numbers as doubles,
// nested objects and arrays; nulls and unreadable members are left out. Never fails; a value
// that is not an object gives an empty map.
JSONObject decodeJSONObject(const nlohmann::json& object);
// Array elements: Booleans, every number as a double, text, nested objects and arrays; nulls
// are skipped. Throws platform::DecodingError (typeMismatch) when the value is not an array.
JSONArray decodeJSONArray(const nlohmann::json& array);
// The typed records' entry: an absent or null member has no value; a member that is not an
// object fails with typeMismatch.
std::optional<JSONObject> decodeOptionalJSONObject(const nlohmann::json& record, const char* key);

} // namespace kalvo
