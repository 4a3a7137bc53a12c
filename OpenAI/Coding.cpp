/*
 * Reads typed values out of parsed JSON and throws DecodingError when a value does not fit. The
 * readers check the JSON type first and hand a mismatch to throwTypeMismatch(), which sends null
 * on to throwValueNotFound(). findMember() looks a key up under two spellings and leaves the value
 * itself to the readers.
 */
#include "Coding.h"

#include <cmath>
#include <limits>

namespace OpenAI::Coding {

namespace {

std::string typeName(const Json& j)
{
    switch (j.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::object:
        return "Dictionary";
    case Json::value_t::array:
        return "Array";
    case Json::value_t::string:
        return "String";
    case Json::value_t::boolean:
        return "Bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "Number";
    default:
        return "unknown";
    }
}

// Converts snake_case to camelCase or back: "event_id" gives "eventId" and "eventId" gives
// "event_id". A key with neither underscore nor capital, such as "type", comes back unchanged.
std::string otherSpelling(std::string_view key)
{
    std::string result;
    if (key.find('_') != std::string_view::npos) {
        bool upperNext = false;
        for (char c : key) {
            if (c == '_') {
                upperNext = true;
                continue;
            }
            result += upperNext && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
            upperNext = false;
        }
    } else {
        for (char c : key) {
            if (c >= 'A' && c <= 'Z') {
                result += '_';
                result += char(c - 'A' + 'a');
            } else {
                result += c;
            }
        }
    }
    return result;
}

} // namespace

void throwTypeMismatch(std::string_view expected, const Json& found)
{
    // Null counts as a missing value, not a wrong type. The call throws, so the mismatch below is
    // not reached.
    if (found.is_null())
        throwValueNotFound(expected);
    throw DecodingError(DecodingError::Kind::typeMismatch,
        "Expected to decode " + std::string(expected) + " but found " + typeName(found) + " instead.");
}

void throwValueNotFound(std::string_view expected)
{
    throw DecodingError(
        DecodingError::Kind::valueNotFound, "Expected " + std::string(expected) + " value but found null instead.");
}

void throwInvalidRawValue(std::string_view typeName, std::string_view text)
{
    throw DecodingError(DecodingError::Kind::dataCorrupted,
        "Cannot initialize " + std::string(typeName) + " from invalid String value " + std::string(text));
}

void throwDataCorrupted(std::string_view key, std::string description)
{
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::move(description), { std::string(key) });
}

int64_t readInt64(const Json& j)
{
    switch (j.type()) {
    case Json::value_t::number_integer:
        return j.get_ref<const Json::number_integer_t&>();
    // The parser stores non-negative integers as unsigned, so ordinary values such as 5 come
    // through here. 9223372036854775807 is the largest accepted; one more throws instead of
    // wrapping to a negative number.
    case Json::value_t::number_unsigned: {
        const auto value = j.get_ref<const Json::number_unsigned_t&>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw DecodingError(DecodingError::Kind::dataCorrupted,
                "Parsed JSON number <" + std::to_string(value) + "> does not fit in Int64.");
        return static_cast<int64_t>(value);
    }
    case Json::value_t::number_float: {
        // A whole number written with a fraction part ("2.0") is still that integer.
        const double value = j.get_ref<const Json::number_float_t&>();
        // The lower bound is -2^63, which fits; the upper one is 2^63, which does not, hence the
        // strict comparison there. Outside these bounds the cast would be undefined. 2.5 fails the
        // trunc test.
        if (std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0
            && value < 9223372036854775808.0)
            return static_cast<int64_t>(value);
        throw DecodingError(
            DecodingError::Kind::dataCorrupted, "Parsed JSON number <" + j.dump() + "> does not fit in Int64.");
    }
    default:
        throwTypeMismatch("Int64", j);
    }
}

// Accepts integers as well, so 3 reads as 3.0; beyond 2^53 they may be rounded to a nearby double.
double readDouble(const Json& j)
{
    switch (j.type()) {
    case Json::value_t::number_integer:
        return static_cast<double>(j.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_unsigned:
        return static_cast<double>(j.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_float:
        return j.get_ref<const Json::number_float_t&>();
    default:
        throwTypeMismatch("Double", j);
    }
}

bool readBool(const Json& j)
{
    if (!j.is_boolean())
        throwTypeMismatch("Bool", j);
    return j.get_ref<const Json::boolean_t&>();
}

// The view points into j's own string, so it must not outlive j or a change to it; readString()
// makes a copy.
std::string_view readStringView(const Json& j)
{
    if (!j.is_string())
        throwTypeMismatch("String", j);
    return j.get_ref<const Json::string_t&>();
}

QString readString(const Json& j)
{
    const auto text = readStringView(j);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Returns a pointer into object, or nullptr if neither spelling is there. A member that is present
// but null gives a pointer to that null, so absent and null stay apart.
const Json* findMember(const Json& object, std::string_view key)
{
    if (!object.is_object())
        throwTypeMismatch("Dictionary", object);
    // With both spellings present, the one asked for wins.
    auto it = object.find(key);
    if (it != object.end())
        return &*it;
    const auto other = otherSpelling(key);
    if (other == key)
        return nullptr;
    it = object.find(other);
    return it != object.end() ? &*it : nullptr;
}

} // namespace OpenAI::Coding
