/*
 * Gives typed access to single keys of a UserDefaults store. The two accessor templates hold a
 * key, a default and a pointer to the store, and keep no copy of the stored value, so each read
 * asks the store again. They go through readDefault and writeDefault, whose specialisations pick
 * the store call for a type. Supporting a further type needs a readDefault specialisation, and a
 * writeDefault one if a plain QVariant does not suit it.
 */
#pragma once

#include "platform/core/UserDefaults.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace kalvo {

namespace detail {

// Reads `key` as Value; a value of another type reads as absent.
template <class Value> std::optional<Value> readDefault(const platform::UserDefaults& store, const QString& key);

// The general template is declared without a body, so reading a type that has no specialisation
// fails at link time instead of guessing a conversion.
template <> inline std::optional<bool> readDefault<bool>(const platform::UserDefaults& store, const QString& key)
{
    return store.boolValue(key);
}
template <> inline std::optional<double> readDefault<double>(const platform::UserDefaults& store, const QString& key)
{
    return store.doubleValue(key);
}
template <> inline std::optional<qint64> readDefault<qint64>(const platform::UserDefaults& store, const QString& key)
{
    return store.integer(key);
}
template <> inline std::optional<QString> readDefault<QString>(const platform::UserDefaults& store, const QString& key)
{
    return store.string(key);
}
template <>
inline std::optional<QByteArray> readDefault<QByteArray>(const platform::UserDefaults& store, const QString& key)
{
    return store.data(key);
}
// A list of numbers; any element that is not a number makes the whole value absent.
template <>
inline std::optional<std::vector<double>> readDefault<std::vector<double>>(
    const platform::UserDefaults& store, const QString& key)
{
    const auto list = store.array(key);
    if (!list)
        return std::nullopt;
    std::vector<double> numbers;
    numbers.reserve(list->size());
    for (const auto& element : *list) {
        const auto type = element.typeId();
        if (type != QMetaType::Double && type != QMetaType::LongLong)
            return std::nullopt;
        numbers.push_back(element.toDouble());
    }
    return numbers;
}

template <class Value> void writeDefault(platform::UserDefaults& store, const QString& key, const Value& value)
{
    store.set(key, QVariant::fromValue(value));
}
// Stores a generic list instead of a QVariant wrapping the vector type, to match the array that
// readDefault asks for.
template <>
inline void writeDefault<std::vector<double>>(
    platform::UserDefaults& store, const QString& key, const std::vector<double>& value)
{
    QVariantList list;
    for (double number : value)
        list.append(number);
    store.set(key, QVariant(list));
}

} // namespace detail

// Typed accessor of one key with an optional default. Writing none removes the key.
template <class Value> class OptionalUserDefaultStorage {
public:
    // The store is not owned and must outlive the accessor.
    OptionalUserDefaultStorage(QString key, std::optional<Value> defaultValue, platform::UserDefaults& userDefaults)
        : key(std::move(key))
        , defaultValue(std::move(defaultValue))
        , userDefaults(&userDefaults)
    {
    }

    // The default is returned but not written, so the key stays absent until something sets it.
    std::optional<Value> wrappedValue() const
    {
        if (auto stored = detail::readDefault<Value>(*userDefaults, key))
            return stored;
        return defaultValue;
    }
    // Const because the accessor itself does not change, just the store. After none is set,
    // reading gives the default again, which need not be none.
    void setWrappedValue(const std::optional<Value>& value) const
    {
        if (value)
            detail::writeDefault(*userDefaults, key, *value);
        else
            userDefaults->removeObject(key);
    }

    QString key;
    std::optional<Value> defaultValue;
    platform::UserDefaults* userDefaults;
};

// The same with a plain default: reading never gives none.
template <class Value> class UserDefaultStorage {
public:
    UserDefaultStorage(QString key, Value defaultValue, platform::UserDefaults& userDefaults)
        : key(std::move(key))
        , defaultValue(std::move(defaultValue))
        , userDefaults(&userDefaults)
    {
    }

    Value wrappedValue() const { return detail::readDefault<Value>(*userDefaults, key).value_or(defaultValue); }
    // Writes a value equal to the default as well; this accessor has no way to remove its key.
    void setWrappedValue(const Value& value) const { detail::writeDefault(*userDefaults, key, value); }

    QString key;
    Value defaultValue;
    platform::UserDefaults* userDefaults;
};

} // namespace kalvo
