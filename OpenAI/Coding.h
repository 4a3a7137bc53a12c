#pragma once

#include "RawValue.h"
#include "platform/core/Error.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Strict JSON reading and writing shared by the realtime records. Stricter than nlohmann's own
// get<T>(): a bool is not a number, a fraction is not an integer, null is never a value.
namespace OpenAI::Coding {

using Json = nlohmann::json;
using platform::DecodingError;

[[noreturn]] void throwTypeMismatch(std::string_view expected, const Json& found);
[[noreturn]] void throwValueNotFound(std::string_view expected);
[[noreturn]] void throwInvalidRawValue(std::string_view typeName, std::string_view text);

int64_t readInt64(const Json& j);
double readDouble(const Json& j);
bool readBool(const Json& j);
QString readString(const Json& j);
// The string's UTF-8 bytes without a copy; valid while `j` lives.
std::string_view readStringView(const Json& j);

// `object` must be a JSON object. Looks `key` up as written, then in its other spelling
// (snake_case <-> camelCase), as a key-converting reader would accept both.
const Json* findMember(const Json& object, std::string_view key);

template <class T> struct IsVector : std::false_type {
};
template <class T> struct IsVector<std::vector<T>> : std::true_type {
};
template <class T> struct IsQStringMap : std::false_type {
};
template <class T> struct IsQStringMap<std::map<QString, T>> : std::true_type {
};

template <class T> T read(const Json& j);

template <class E> E readEnum(const Json& j)
{
    const auto text = readStringView(j);
    if (auto value = fromRawValue<E>(text))
        return *value;
    throwInvalidRawValue(RawValues<E>::name, text);
}

template <class T> T read(const Json& j)
{
    if constexpr (std::is_same_v<T, int64_t>) {
        return readInt64(j);
    } else if constexpr (std::is_same_v<T, double>) {
        return readDouble(j);
    } else if constexpr (std::is_same_v<T, bool>) {
        return readBool(j);
    } else if constexpr (std::is_same_v<T, QString>) {
        return readString(j);
    } else if constexpr (std::is_enum_v<T>) {
        return readEnum<T>(j);
    } else if constexpr (IsVector<T>::value) {
        if (j.is_null())
            throwValueNotFound("Array");
        if (!j.is_array())
            throwTypeMismatch("Array", j);
        T result;
        result.reserve(j.size());
        for (size_t index = 0; index < j.size(); ++index) {
            try {
                result.push_back(read<typename T::value_type>(j[index]));
            } catch (const DecodingError& error) {
                throw error.prefixed("Index " + std::to_string(index));
            }
        }
        return result;
    } else if constexpr (IsQStringMap<T>::value) {
        if (j.is_null())
            throwValueNotFound("Dictionary");
        if (!j.is_object())
            throwTypeMismatch("Dictionary", j);
        T result;
        for (auto it = j.begin(); it != j.end(); ++it) {
            try {
                result.emplace(QString::fromStdString(it.key()), read<typename T::mapped_type>(it.value()));
            } catch (const DecodingError& error) {
                throw error.prefixed(it.key());
            }
        }
        return result;
    } else {
        if (j.is_null())
            throwValueNotFound("Dictionary");
        return T::fromJson(j);
    }
}

// A required member: missing -> keyNotFound, null -> valueNotFound, wrong type -> typeMismatch.
template <class T> T requiredMember(const Json& object, std::string_view key)
{
    const Json* member = findMember(object, key);
    if (!member)
        throw DecodingError(DecodingError::Kind::keyNotFound,
            "No value associated with key \"" + std::string(key) + "\".", { std::string(key) });
    try {
        return read<T>(*member);
    } catch (const DecodingError& error) {
        throw error.prefixed(std::string(key));
    }
}

// An optional member: missing or null -> none; present with a wrong type -> the value's error.
template <class T> std::optional<T> optionalMember(const Json& object, std::string_view key)
{
    const Json* member = findMember(object, key);
    if (!member || member->is_null())
        return std::nullopt;
    try {
        return read<T>(*member);
    } catch (const DecodingError& error) {
        throw error.prefixed(std::string(key));
    }
}

// A data-corrupted error at `key` (for the records' own checks).
[[noreturn]] void throwDataCorrupted(std::string_view key, std::string description);

// Writing. Enumerations as their raw strings, records through toJson(), lists and maps as such.
template <class T> Json write(const T& value)
{
    if constexpr (std::is_same_v<T, QString>) {
        return value.toStdString();
    } else if constexpr (std::is_enum_v<T>) {
        return std::string(rawValue(value));
    } else if constexpr (IsVector<T>::value) {
        Json array = Json::array();
        for (const auto& element : value)
            array.push_back(write(element));
        return array;
    } else if constexpr (IsQStringMap<T>::value) {
        Json object = Json::object();
        for (const auto& [key, element] : value)
            object[key.toStdString()] = write(element);
        return object;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value;
    } else {
        return value.toJson();
    }
}

template <class T> void putOptional(Json& object, const char* key, const std::optional<T>& value)
{
    if (value)
        object[key] = write(*value);
}

} // namespace OpenAI::Coding
