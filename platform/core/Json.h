#pragma once

#include "Error.h"
#include "JsonText.h"
#include "RawValue.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Qt and std::optional values as JSON. An absent optional is written as null by the serializer;
// records omit absent members with platform::json::putOptional instead.
namespace nlohmann {

template <> struct adl_serializer<QString> {
    static void to_json(json& j, const QString& value) { j = value.toStdString(); }
    static void from_json(const json& j, QString& value) { value = QString::fromStdString(j.get<std::string>()); }
};

template <> struct adl_serializer<QUrl> {
    static void to_json(json& j, const QUrl& value) { j = value.toString(QUrl::FullyEncoded).toStdString(); }
    static void from_json(const json& j, QUrl& value);
};

// ISO 8601 with milliseconds and a zone, as the backend writes it.
template <> struct adl_serializer<QDateTime> {
    static void to_json(json& j, const QDateTime& value);
    static void from_json(const json& j, QDateTime& value);
};

template <class T> struct adl_serializer<std::optional<T>> {
    static void to_json(json& j, const std::optional<T>& value)
    {
        if (value)
            j = *value;
        else
            j = nullptr;
    }
    static void from_json(const json& j, std::optional<T>& value)
    {
        if (j.is_null())
            value.reset();
        else
            value = j.get<T>();
    }
};

} // namespace nlohmann

namespace platform::json {

using Json = nlohmann::json;

// How a member's key is looked up: as written, or also in its other spelling (snake_case <->
// camelCase), as a key-converting reader would accept both.
enum class KeySpelling { exact, snakeOrCamel };

namespace detail {
template <class T> struct IsVector : std::false_type {
};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {
};
template <class T> struct IsOptional : std::false_type {
};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {
};
template <class T> struct IsStringMap : std::false_type {
};
template <class V> struct IsStringMap<std::map<std::string, V>> : std::true_type {
};
template <class V> struct IsStringMap<std::map<QString, V>> : std::true_type {
};

template <class T>
concept HasRawValues = std::is_enum_v<T> && requires
{
    RawValues<T>::table;
};
template <class T>
concept HasFromJson = requires(const Json& j)
{
    {
        T::fromJson(j)
        } -> std::same_as<T>;
};
template <class T>
concept HasToJson = requires(const T& value)
{
    {
        value.toJson()
        } -> std::convertible_to<Json>;
};

[[noreturn]] void rethrowAsDecodingError(const std::exception& error);
std::string typeName(const Json& j);
[[noreturn]] void throwIntegerOutOfRange(const Json& j, bool isSigned, size_t bits);
int64_t readSigned(const Json& j, std::string_view typeName);
uint64_t readUnsigned(const Json& j, std::string_view typeName);

template <class T> std::string integerName()
{
    return std::string(std::is_signed_v<T> ? "Int" : "UInt") + std::to_string(sizeof(T) * 8);
}
} // namespace detail

// Errors of the readers below, for records' own checks. A null where a value was expected is
// valueNotFound, whatever the expected type.
[[noreturn]] void throwTypeMismatch(std::string_view expected, const Json& found);
[[noreturn]] void throwValueNotFound(std::string_view expected);
[[noreturn]] void throwInvalidRawValue(std::string_view typeName, std::string_view text);
// A dataCorrupted error at `key`.
[[noreturn]] void throwDataCorrupted(std::string_view key, std::string description);

// Scalars, stricter than nlohmann's get<T>(): a Boolean is not a number, a fraction is not an
// integer ("2.0" is), a number that does not fit is refused, null is never a value.
int64_t readInt64(const Json& j);
double readDouble(const Json& j);
bool readBool(const Json& j);
QString readString(const Json& j);
// The string's UTF-8 bytes without a copy; valid while `j` lives.
std::string_view readStringView(const Json& j);

template <class T> T readInteger(const Json& j)
{
    if constexpr (std::is_signed_v<T>) {
        const int64_t value = detail::readSigned(j, detail::integerName<T>());
        if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
            detail::throwIntegerOutOfRange(j, true, sizeof(T) * 8);
        return static_cast<T>(value);
    } else {
        const uint64_t value = detail::readUnsigned(j, detail::integerName<T>());
        if (value > std::numeric_limits<T>::max())
            detail::throwIntegerOutOfRange(j, false, sizeof(T) * 8);
        return static_cast<T>(value);
    }
}

// An enumeration from its raw string (see RawValues); any other string is dataCorrupted.
template <class E> E readEnum(const Json& j)
{
    const auto text = readStringView(j);
    if (auto value = fromRawValue<E>(text))
        return *value;
    throwInvalidRawValue(RawValues<E>::name, text);
}

// `object` must be a JSON object (else typeMismatch); the member or null when absent.
const Json* findMember(const Json& object, std::string_view key, KeySpelling spelling = KeySpelling::exact);

// Decodes `j` as T. Scalars read strictly (above); enumerations with RawValues by their raw
// string; records through a static T::fromJson or nlohmann's from_json, whose own exceptions
// become DecodingError. Array indices ("Index 3") and dictionary keys join the key path.
template <class T> T decode(const Json& j)
{
    if constexpr (std::is_same_v<T, Json>) {
        return j;
    } else if constexpr (detail::IsOptional<T>::value) {
        if (j.is_null())
            return std::nullopt;
        return decode<typename T::value_type>(j);
    } else if constexpr (std::is_same_v<T, bool>) {
        return readBool(j);
    } else if constexpr (std::is_integral_v<T>) {
        return readInteger<T>(j);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(readDouble(j));
    } else if constexpr (std::is_same_v<T, QString>) {
        return readString(j);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return std::string(readStringView(j));
    } else if constexpr (detail::HasRawValues<T>) {
        return readEnum<T>(j);
    } else if constexpr (detail::IsVector<T>::value) {
        if (!j.is_array())
            throwTypeMismatch("Array", j);
        T result;
        result.reserve(j.size());
        for (size_t index = 0; index < j.size(); ++index) {
            try {
                result.push_back(decode<typename T::value_type>(j[index]));
            } catch (const DecodingError& error) {
                throw error.prefixed("Index " + std::to_string(index));
            }
        }
        return result;
    } else if constexpr (detail::IsStringMap<T>::value) {
        if (!j.is_object())
            throwTypeMismatch("Dictionary", j);
        T result;
        for (auto it = j.begin(); it != j.end(); ++it) {
            try {
                using Key = typename T::key_type;
                Key key;
                if constexpr (std::is_same_v<Key, QString>)
                    key = QString::fromStdString(it.key());
                else
                    key = it.key();
                result.emplace(std::move(key), decode<typename T::mapped_type>(it.value()));
            } catch (const DecodingError& error) {
                throw error.prefixed(it.key());
            }
        }
        return result;
    } else if constexpr (detail::HasFromJson<T>) {
        if (j.is_null())
            throwValueNotFound("Dictionary");
        return T::fromJson(j);
    } else {
        if (j.is_null())
            throw DecodingError(DecodingError::Kind::valueNotFound, "Expected a value but found null instead.");
        try {
            return j.get<T>();
        } catch (const DecodingError&) {
            throw;
        } catch (const nlohmann::json::exception& error) {
            detail::rethrowAsDecodingError(error);
        }
    }
}

// A required member: missing -> keyNotFound, null -> valueNotFound, wrong type -> typeMismatch.
template <class T> T required(const Json& object, std::string_view key, KeySpelling spelling = KeySpelling::exact)
{
    const Json* member = findMember(object, key, spelling);
    if (!member)
        throw DecodingError(DecodingError::Kind::keyNotFound,
            "No value associated with key \"" + std::string(key) + "\".", { std::string(key) });
    try {
        return decode<T>(*member);
    } catch (const DecodingError& error) {
        throw error.prefixed(std::string(key));
    }
}

// An optional member: missing or null -> nullopt; present with a wrong type -> typeMismatch.
template <class T>
std::optional<T> optional(const Json& object, std::string_view key, KeySpelling spelling = KeySpelling::exact)
{
    const Json* member = findMember(object, key, spelling);
    if (!member || member->is_null())
        return std::nullopt;
    try {
        return decode<T>(*member);
    } catch (const DecodingError& error) {
        throw error.prefixed(std::string(key));
    }
}

// Encodes `value`: enumerations with RawValues as their raw strings, records through toJson() or
// nlohmann's to_json, lists and string-keyed maps element by element.
template <class T> Json encode(const T& value)
{
    if constexpr (std::is_same_v<T, QString>) {
        return value.toStdString();
    } else if constexpr (detail::HasRawValues<T>) {
        return std::string(rawValue(value));
    } else if constexpr (detail::IsVector<T>::value) {
        Json array = Json::array();
        for (const auto& element : value)
            array.push_back(encode(element));
        return array;
    } else if constexpr (detail::IsStringMap<T>::value) {
        Json object = Json::object();
        for (const auto& [key, element] : value) {
            if constexpr (std::is_same_v<typename T::key_type, QString>)
                object[key.toStdString()] = encode(element);
            else
                object[key] = encode(element);
        }
        return object;
    } else if constexpr (detail::HasToJson<T>) {
        return value.toJson();
    } else {
        return Json(value);
    }
}

// Writes `value` under `key` only when present (absent members are omitted, never null).
template <class T> void putOptional(Json& object, const char* key, const std::optional<T>& value)
{
    if (value)
        object[key] = encode(*value);
}

// Parses bytes; a syntax error, a NUL byte or nesting deeper than maximumNestingDepth is
// dataCorrupted (see JsonText.h). The error text gives the byte offset, never the text around it:
// a body may hold a secret.
Json parse(const QByteArray& bytes);
Json parse(std::string_view text);
// The same, with a discarded value (is_discarded()) in place of the error, and no exception
// thrown on the way.
Json parseOrDiscarded(std::string_view text);
Json parseOrDiscarded(const QByteArray& bytes);

template <class T> T decode(const QByteArray& bytes)
{
    return decode<T>(parse(bytes));
}

// Serialises compactly; throws EncodingError when any number is NaN or infinite.
std::string dump(const Json& j);
QByteArray dumpBytes(const Json& j);
// Throws EncodingError for a non-finite number anywhere in `j`.
void checkFinite(const Json& j);

} // namespace platform::json
