#pragma once

#include "Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

// Qt and std::optional values as JSON. An absent optional is written as null by the serializer;
// records omit absent members with platform::json::putOptional instead.
namespace nlohmann {

template <>
struct adl_serializer<QString> {
    static void to_json(json& j, const QString& value) { j = value.toStdString(); }
    static void from_json(const json& j, QString& value) { value = QString::fromStdString(j.get<std::string>()); }
};

template <>
struct adl_serializer<QUrl> {
    static void to_json(json& j, const QUrl& value) { j = value.toString(QUrl::FullyEncoded).toStdString(); }
    static void from_json(const json& j, QUrl& value);
};

// ISO 8601 with milliseconds and a zone, as the backend writes it.
template <>
struct adl_serializer<QDateTime> {
    static void to_json(json& j, const QDateTime& value);
    static void from_json(const json& j, QDateTime& value);
};

template <class T>
struct adl_serializer<std::optional<T>> {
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

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};
template <class V>
struct IsStringMap<std::map<QString, V>> : std::true_type {};

[[noreturn]] void rethrowAsDecodingError(const std::exception& error);
std::string typeName(const Json& j);
} // namespace detail

// Decodes `j` as T; nlohmann's own exceptions become DecodingError, element indices join the key
// path ("Index 3") for arrays.
template <class T>
T decode(const Json& j)
{
    if constexpr (detail::IsOptional<T>::value) {
        if (j.is_null())
            return std::nullopt;
        return decode<typename T::value_type>(j);
    } else if constexpr (detail::IsVector<T>::value) {
        if (!j.is_array())
            throw DecodingError(DecodingError::Kind::typeMismatch,
                                "Expected to decode Array but found " + detail::typeName(j) + " instead.");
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
            throw DecodingError(DecodingError::Kind::typeMismatch,
                                "Expected to decode Dictionary but found " + detail::typeName(j) + " instead.");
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
    } else {
        if (j.is_null() && !std::is_same_v<T, Json>)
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
template <class T>
T required(const Json& object, std::string_view key)
{
    if (!object.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch,
                            "Expected to decode Dictionary but found " + detail::typeName(object) + " instead.");
    auto it = object.find(key);
    if (it == object.end())
        throw DecodingError(DecodingError::Kind::keyNotFound,
                            "No value associated with key \"" + std::string(key) + "\".", {std::string(key)});
    try {
        return decode<T>(*it);
    } catch (const DecodingError& error) {
        throw error.prefixed(std::string(key));
    }
}

// An optional member: missing or null -> nullopt; present with a wrong type -> typeMismatch.
template <class T>
std::optional<T> optional(const Json& object, std::string_view key)
{
    if (!object.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch,
                            "Expected to decode Dictionary but found " + detail::typeName(object) + " instead.");
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    try {
        return decode<T>(*it);
    } catch (const DecodingError& error) {
        throw error.prefixed(std::string(key));
    }
}

// Writes `value` under `key` only when present (absent members are omitted, never null).
template <class T>
void putOptional(Json& object, const char* key, const std::optional<T>& value)
{
    if (value)
        object[key] = *value;
}

// Arrays and objects nested deeper than this are refused when parsing: copying, comparing or
// walking a value recurses once per level, so hostile input must not choose the depth.
inline constexpr int maximumNestingDepth = 64;

// Parses bytes; a syntax error or nesting deeper than maximumNestingDepth is dataCorrupted. The
// error text gives the byte offset, never the text around it: a body may hold a secret.
Json parse(const QByteArray& bytes);
Json parse(std::string_view text);
// The same, with a discarded value (is_discarded()) in place of the error.
Json parseOrDiscarded(std::string_view text);
Json parseOrDiscarded(const QByteArray& bytes);
// True when arrays and objects in `text` nest deeper than `limit` (strings are skipped).
bool nestsDeeperThan(std::string_view text, int limit);

template <class T>
T decode(const QByteArray& bytes)
{
    return decode<T>(parse(bytes));
}

// Serialises compactly; throws EncodingError when any number is NaN or infinite.
std::string dump(const Json& j);
QByteArray dumpBytes(const Json& j);
// Throws EncodingError for a non-finite number anywhere in `j`.
void checkFinite(const Json& j);

} // namespace platform::json
