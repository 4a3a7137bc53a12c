#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class ZVKColor;
class ZVKError;
class ZVKDictionary;

// One value of a dictionary: what the engine's exported keys carry (numbers, texts, bytes,
// colours, errors and nested lists and dictionaries).
class ZVK_EXPORT ZVKValue {
public:
    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<ZVKValue>;

    ZVKValue() = default;
    ZVKValue(std::nullptr_t) { }
    ZVKValue(bool value);
    ZVKValue(int value);
    ZVKValue(std::int64_t value);
    ZVKValue(double value);
    ZVKValue(const char* value);
    ZVKValue(std::string value);
    ZVKValue(Data value);
    ZVKValue(Array value);
    ZVKValue(ZVKDictionary value);
    ZVKValue(std::shared_ptr<const ZVKColor> value);
    ZVKValue(std::shared_ptr<const ZVKError> value);
    ZVKValue(std::shared_ptr<ZVKColor> value)
        : ZVKValue(std::shared_ptr<const ZVKColor>(std::move(value)))
    {
    }
    ZVKValue(std::shared_ptr<ZVKError> value)
        : ZVKValue(std::shared_ptr<const ZVKError>(std::move(value)))
    {
    }

    bool isNull() const;
    bool isBool() const;
    bool isInteger() const;
    bool isDouble() const;
    bool isNumber() const { return isInteger() || isDouble(); }
    bool isString() const;
    bool isData() const;
    bool isArray() const;
    bool isDictionary() const;
    bool isColor() const;
    bool isError() const;

    // The value when it has that type (a number reads as either number type), empty otherwise.
    std::optional<bool> toBool() const;
    std::optional<std::int64_t> toInteger() const;
    std::optional<double> toDouble() const;
    const std::string* toString() const;
    const Data* toData() const;
    const Array* toArray() const;
    const ZVKDictionary* toDictionary() const;
    std::shared_ptr<const ZVKColor> toColor() const;
    std::shared_ptr<const ZVKError> toError() const;

    // Deep equality; colours compare by components, errors by domain, code and contents.
    bool operator==(const ZVKValue& other) const;

private:
    // The dictionary is held through a pointer: it holds values itself.
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Array,
        std::shared_ptr<const ZVKDictionary>, std::shared_ptr<const ZVKColor>, std::shared_ptr<const ZVKError>>;
    Storage m_storage;
};

// An ordered map from text keys to values. Keys keep the order they were first set in, which is
// the order they are written in; setting an existing key replaces its value in place.
class ZVK_EXPORT ZVKDictionary {
public:
    using Entry = std::pair<std::string, ZVKValue>;

    ZVKDictionary() = default;
    ZVKDictionary(std::initializer_list<Entry> entries);
    // Entries in order, as set() one after the other would leave them (a repeated key replaces the
    // earlier value in place), in time linear in their number: for readers of large documents.
    explicit ZVKDictionary(std::vector<Entry> entries);

    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }
    bool contains(std::string_view key) const;
    // The value for the key, or null when it is absent.
    const ZVKValue& value(std::string_view key) const;
    const ZVKValue* find(std::string_view key) const;
    void set(std::string key, ZVKValue value);
    bool remove(std::string_view key);
    std::vector<std::string> keys() const;
    const std::vector<Entry>& entries() const { return m_entries; }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

    // Order does not count: two dictionaries with the same keys and values are equal.
    bool operator==(const ZVKDictionary& other) const;

    // JSON text of the dictionary. Bytes are written as base64 text, colours as "#rrggbbaa" text,
    // errors as {"domain","code"[,"localizedDescription"][,"userInfo"][,"underlying"]}.
    std::string toJson() const;
    // A JSON object read back; anything else (not JSON, not an object, nesting deeper than 64)
    // gives nothing. Numbers without a fraction or exponent read as integers.
    static std::optional<ZVKDictionary> fromJson(std::string_view text);

private:
    std::vector<Entry> m_entries;
};
