/*
 * Turns parsed JSON into free-form values by recursive descent. The public decoders start the walk
 * at depth 1; memberValue converts one value and hands containers back to objectAt or arrayAt one
 * level deeper, so maps and lists nest in each other under one shared depth limit. Values that
 * cannot be kept are dropped during the walk, while type errors are raised by the entry points
 * before it begins.
 */
#include "FreeFormJSON.h"

#include "platform/core/Error.h"

#include <limits>

namespace kalvo {

namespace {

// Declared ahead because these two and memberValue call each other.
JSONObject objectAt(const nlohmann::json& object, int depth);
JSONArray arrayAt(const nlohmann::json& array, int depth);

// Fills `out` and returns true when the value is one of the kinds kept.
bool memberValue(const nlohmann::json& value, int depth, JSONValue& out)
{
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        // bool, int64_t and double convert into one another, so each case names the alternative it
        // wants instead of leaving the choice to assignment.
        out.value.emplace<bool>(value.get<bool>());
        return true;
    case nlohmann::json::value_t::string:
        out.value.emplace<QString>(QString::fromStdString(value.get_ref<const std::string&>()));
        return true;
    case nlohmann::json::value_t::number_integer:
        out.value.emplace<int64_t>(value.get<int64_t>());
        return true;
    case nlohmann::json::value_t::number_unsigned: {
        const auto unsignedValue = value.get<uint64_t>();
        // The parser stores non-negative integers as unsigned, so a plain 5 arrives here and
        // becomes an int64_t. 9223372036854775807 is the last value to fit; 9223372036854775808
        // and above become doubles and may be rounded.
        if (unsignedValue <= uint64_t(std::numeric_limits<int64_t>::max()))
            out.value.emplace<int64_t>(int64_t(unsignedValue));
        else
            out.value.emplace<double>(double(unsignedValue));
        return true;
    }
    case nlohmann::json::value_t::number_float:
        out.value.emplace<double>(value.get<double>());
        return true;
    case nlohmann::json::value_t::object:
        // depth belongs to the container holding this value. At the limit a nested container is
        // refused whole, while scalars beside it are still kept.
        if (depth >= maximumJSONNestingDepth)
            return false;
        out.value.emplace<JSONObject>(objectAt(value, depth + 1));
        return true;
    case nlohmann::json::value_t::array:
        if (depth >= maximumJSONNestingDepth)
            return false;
        out.value.emplace<JSONArray>(arrayAt(value, depth + 1));
        return true;
    default:
        return false;
    }
}

JSONObject objectAt(const nlohmann::json& object, int depth)
{
    JSONObject result;
    if (!object.is_object())
        return result;
    for (auto it = object.begin(); it != object.end(); ++it) {
        JSONValue value;
        // A refused member gets no key at all; a default JSONValue in its place would read as
        // false.
        if (memberValue(it.value(), depth, value))
            result.emplace(QString::fromStdString(it.key()), std::move(value));
    }
    return result;
}

// Callers have already checked that the value is an array.
JSONArray arrayAt(const nlohmann::json& array, int depth)
{
    JSONArray result;
    for (const auto& element : array) {
        if (element.is_null())
            continue;
        // In arrays every number reads as a double.
        JSONValue value;
        // [1] gives the double 1.0, yet [{"a": 1}] keeps an int64_t, since the inner member goes
        // through objectAt. Dropped elements leave no gap: [1, null, 2] gives two entries.
        if (element.is_number())
            value.value.emplace<double>(element.get<double>());
        else if (!memberValue(element, depth, value))
            continue;
        result.push_back(std::move(value));
    }
    return result;
}

} // namespace

bool JSONValue::operator==(const JSONValue& other) const
{
    // Variants compare the held alternative first, so the integer 1 and the double 1.0 are
    // unequal.
    return value == other.value;
}

JSONObject decodeJSONObject(const nlohmann::json& object)
{
    return objectAt(object, 1);
}

JSONArray decodeJSONArray(const nlohmann::json& array)
{
    // Needed because iterating a JSON object visits its member values, so arrayAt would take an
    // object for a list.
    if (!array.is_array())
        throw platform::DecodingError(
            platform::DecodingError::Kind::typeMismatch, "Expected to decode Array but found another type.");
    return arrayAt(array, 1);
}

std::optional<JSONObject> decodeOptionalJSONObject(const nlohmann::json& record, const char* key)
{
    // find() on a non-object reports "not found", which would pass a malformed record off as an
    // absent member.
    if (!record.is_object())
        throw platform::DecodingError(
            platform::DecodingError::Kind::typeMismatch, "Expected to decode Dictionary but found another type.");
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return std::nullopt;
    // decodeJSONObject would quietly give an empty map here; the key tells the reader of the error
    // which member was wrong.
    if (!it->is_object())
        throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch,
            "Expected to decode Dictionary but found another type.", { key });
    return decodeJSONObject(*it);
}

} // namespace kalvo
