/*
 * Holds dynamically typed values and the insertion-ordered dictionaries built from them, compares
 * them deeply, and turns them into JSON text and back. Writing walks the value tree through
 * toJsonValue and errorToJson, which call each other for nested details; reading walks the parsed
 * document through fromJsonValue and builds each dictionary in one pass. The trip is not
 * symmetric: bytes and colours come back as texts, and errors as dictionaries. Nothing here locks,
 * so a dictionary that is being changed needs outside synchronisation.
 */
#include "ZVKDictionary.h"

#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "OrbiskCorvex/core/utilities/KeyedHash.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"
#include "platform/core/JsonText.h"
#include "platform/core/OrderedJson.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace {

using Json = platform::json::OrderedJson;

// Bounds the recursion of fromJsonValue, so that a deeply nested document cannot exhaust the
// stack.
constexpr int kMaximumDepth = 64;
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes at a time into 24 bits and cuts them into four 6-bit indices. A short last
// group is padded with '=': the bytes 4D 61 make the group 4D6100, whose indices 19, 22 and 4 give
// "TWE=".
std::string base64(const ZVKValue::Data& bytes)
{
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (left > 1)
            group |= std::uint32_t(bytes[i + 1]) << 8;
        if (left > 2)
            group |= bytes[i + 2];
        // With `left` bytes in the group only the first left + 1 characters carry data, so one
        // byte gives two characters and two '='.
        for (std::size_t k = 0; k < 4; ++k)
            text += k <= left ? kBase64Alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

// Declared early because errorToJson and toJsonValue recurse into each other.
Json toJsonValue(const ZVKValue& value);

// Optional members are left out rather than written as null, and an empty userInfo counts as
// absent. The underlying error is nested the same way, so a chain of causes becomes a chain of
// objects.
Json errorToJson(const ZVKError& error)
{
    Json object = Json::object();
    object["domain"] = error.domain();
    object["code"] = error.code();
    if (error.localizedDescription())
        object["localizedDescription"] = *error.localizedDescription();
    if (!error.userInfo().empty()) {
        Json info = Json::object();
        for (const auto& [key, entry] : error.userInfo())
            info[key] = toJsonValue(entry);
        object["userInfo"] = std::move(info);
    }
    if (error.underlying())
        object["underlying"] = errorToJson(*error.underlying());
    return object;
}

// Tests the held type before converting. toInteger() also accepts whole doubles, so without the
// isInteger() check a stored 2.0 would be written as an integer and change type when read back. A
// value that matches no branch, the null value included, becomes JSON null.
Json toJsonValue(const ZVKValue& value)
{
    if (auto flag = value.toBool(); flag && value.isBool())
        return *flag;
    if (value.isInteger())
        return *value.toInteger();
    if (value.isDouble())
        return *value.toDouble();
    if (const auto* text = value.toString())
        return *text;
    if (const auto* bytes = value.toData())
        return base64(*bytes);
    if (const auto* array = value.toArray()) {
        Json list = Json::array();
        for (const auto& element : *array)
            list.push_back(toJsonValue(element));
        return list;
    }
    if (const auto* dictionary = value.toDictionary()) {
        Json object = Json::object();
        for (const auto& [key, entry] : *dictionary)
            object[key] = toJsonValue(entry);
        return object;
    }
    if (auto color = value.toColor())
        return color->hexStringWithAlpha(true);
    if (auto error = value.toError())
        return errorToJson(*error);
    return nullptr;
}

// Nothing is returned as soon as one nested element fails, so a caller gets the whole tree or no
// tree. The top-level object has depth 0: a value inside 64 nested containers is still accepted,
// one inside 65 is refused.
std::optional<ZVKValue> fromJsonValue(const Json& json, int depth)
{
    if (depth > kMaximumDepth)
        return std::nullopt;
    switch (json.type()) {
    case Json::value_t::null:
        return ZVKValue();
    case Json::value_t::boolean:
        return ZVKValue(json.get<bool>());
    case Json::value_t::number_integer:
        return ZVKValue(json.get<std::int64_t>());
    // Integers are held signed. 9223372036854775807 still fits and stays an integer;
    // 9223372036854775808 becomes a double, which keeps its size but may lose low digits of other
    // large numbers.
    case Json::value_t::number_unsigned: {
        const auto number = json.get<std::uint64_t>();
        if (number > std::uint64_t(INT64_MAX))
            return ZVKValue(double(number));
        return ZVKValue(std::int64_t(number));
    }
    case Json::value_t::number_float:
        return ZVKValue(json.get<double>());
    case Json::value_t::string:
        return ZVKValue(json.get<std::string>());
    case Json::value_t::array: {
        ZVKValue::Array array;
        array.reserve(json.size());
        for (const auto& element : json) {
            auto value = fromJsonValue(element, depth + 1);
            if (!value)
                return std::nullopt;
            array.push_back(std::move(*value));
        }
        return ZVKValue(std::move(array));
    }
    // Entries are collected first and handed over together, so that the vector constructor finds
    // repeated keys by hash instead of scanning the entries on every insertion.
    case Json::value_t::object: {
        std::vector<ZVKDictionary::Entry> entries;
        entries.reserve(json.size());
        for (const auto& [key, element] : json.items()) {
            auto value = fromJsonValue(element, depth + 1);
            if (!value)
                return std::nullopt;
            entries.emplace_back(key, std::move(*value));
        }
        return ZVKValue(ZVKDictionary(std::move(entries)));
    }
    default:
        return std::nullopt;
    }
}

// One shared null that lives until exit, so that ZVKDictionary::value() can return a reference
// even for an absent key.
const ZVKValue& nullValue()
{
    static const ZVKValue value;
    return value;
}

} // namespace

ZVKValue::ZVKValue(bool value)
    : m_storage(value)
{
}

// Without this overload a plain int would be ambiguous between the bool, 64-bit and double
// constructors.
ZVKValue::ZVKValue(int value)
    : m_storage(std::int64_t(value))
{
}

ZVKValue::ZVKValue(std::int64_t value)
    : m_storage(value)
{
}

ZVKValue::ZVKValue(double value)
    : m_storage(value)
{
}

// Without this overload a text literal would convert to bool, because a pointer converts to bool
// ahead of std::string. A null pointer gives an empty text, not the null value.
ZVKValue::ZVKValue(const char* value)
    : m_storage(std::string(value ? value : ""))
{
}

ZVKValue::ZVKValue(std::string value)
    : m_storage(std::move(value))
{
}

ZVKValue::ZVKValue(Data value)
    : m_storage(std::move(value))
{
}

ZVKValue::ZVKValue(Array value)
    : m_storage(std::move(value))
{
}

// The dictionary moves into a shared constant object, so copies of this value share it instead of
// copying the entries.
ZVKValue::ZVKValue(ZVKDictionary value)
    : m_storage(std::make_shared<const ZVKDictionary>(std::move(value)))
{
}

// A null pointer leaves the storage at its default, so the result is the null value and not a
// colour with nothing behind it. The error constructor keeps the same rule.
ZVKValue::ZVKValue(std::shared_ptr<const ZVKColor> value)
{
    if (value)
        m_storage = std::move(value);
}

ZVKValue::ZVKValue(std::shared_ptr<const ZVKError> value)
{
    if (value)
        m_storage = std::move(value);
}

bool ZVKValue::isNull() const
{
    return std::holds_alternative<std::monostate>(m_storage);
}
bool ZVKValue::isBool() const
{
    return std::holds_alternative<bool>(m_storage);
}
bool ZVKValue::isInteger() const
{
    return std::holds_alternative<std::int64_t>(m_storage);
}
bool ZVKValue::isDouble() const
{
    return std::holds_alternative<double>(m_storage);
}
bool ZVKValue::isString() const
{
    return std::holds_alternative<std::string>(m_storage);
}
bool ZVKValue::isData() const
{
    return std::holds_alternative<Data>(m_storage);
}
bool ZVKValue::isArray() const
{
    return std::holds_alternative<Array>(m_storage);
}
bool ZVKValue::isDictionary() const
{
    return std::holds_alternative<std::shared_ptr<const ZVKDictionary>>(m_storage);
}
bool ZVKValue::isColor() const
{
    return std::holds_alternative<std::shared_ptr<const ZVKColor>>(m_storage);
}
bool ZVKValue::isError() const
{
    return std::holds_alternative<std::shared_ptr<const ZVKError>>(m_storage);
}

std::optional<bool> ZVKValue::toBool() const
{
    if (const auto* flag = std::get_if<bool>(&m_storage))
        return *flag;
    return std::nullopt;
}

// A double is converted only when nothing is lost: 3.0 reads as 3, while 3.5 gives nothing. The
// range is tested before the cast because casting an out-of-range double is undefined; NaN fails
// the comparisons too. The upper bound is exclusive since 2^63 itself does not fit.
std::optional<std::int64_t> ZVKValue::toInteger() const
{
    if (const auto* number = std::get_if<std::int64_t>(&m_storage))
        return *number;
    if (const auto* number = std::get_if<double>(&m_storage)) {
        // Only a whole number within range reads as an integer.
        if (*number >= -9.2233720368547758e18 && *number < 9.2233720368547758e18
            && *number == double(std::int64_t(*number)))
            return std::int64_t(*number);
    }
    return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
std::optional<double> ZVKValue::toDouble() const
{
    if (const auto* number = std::get_if<double>(&m_storage))
        return *number;
    if (const auto* number = std::get_if<std::int64_t>(&m_storage))
        return double(*number);
    return std::nullopt;
}

// The pointer refers into this value and is good only until the value is assigned to or destroyed.
// The same holds for toData() and toArray().
const std::string* ZVKValue::toString() const
{
    return std::get_if<std::string>(&m_storage);
}
const ZVKValue::Data* ZVKValue::toData() const
{
    return std::get_if<Data>(&m_storage);
}
const ZVKValue::Array* ZVKValue::toArray() const
{
    return std::get_if<Array>(&m_storage);
}

const ZVKDictionary* ZVKValue::toDictionary() const
{
    const auto* held = std::get_if<std::shared_ptr<const ZVKDictionary>>(&m_storage);
    return held ? held->get() : nullptr;
}

std::shared_ptr<const ZVKColor> ZVKValue::toColor() const
{
    const auto* held = std::get_if<std::shared_ptr<const ZVKColor>>(&m_storage);
    return held ? *held : nullptr;
}

std::shared_ptr<const ZVKError> ZVKValue::toError() const
{
    const auto* held = std::get_if<std::shared_ptr<const ZVKError>>(&m_storage);
    return held ? *held : nullptr;
}

// The held types must match first, so the integer 1 and the double 1.0 are unequal although both
// read as either number type. Dictionaries, colours and errors sit behind pointers and are
// compared by content here; the plain variant comparison would compare their addresses. Arrays
// reach this operator again for each element.
bool ZVKValue::operator==(const ZVKValue& other) const
{
    if (m_storage.index() != other.m_storage.index())
        return false;
    if (const auto* dictionary = toDictionary())
        return *dictionary == *other.toDictionary();
    if (auto color = toColor())
        return color->isEqualToColor(other.toColor().get());
    if (auto error = toError())
        return *error == *other.toError();
    return m_storage == other.m_storage;
}

bool ZVKError::operator==(const ZVKError& other) const
{
    if (m_domain != other.m_domain || m_code != other.m_code || m_localizedDescription != other.m_localizedDescription
        || !(m_userInfo == other.m_userInfo))
        return false;
    // Two errors without a cause match, and one with a cause never matches one without. Otherwise
    // the comparison goes on down the chain.
    if (!m_underlying || !other.m_underlying)
        return !m_underlying && !other.m_underlying;
    return *m_underlying == *other.m_underlying;
}

// Goes through set(), so a repeated key keeps its first position and takes its last value.
ZVKDictionary::ZVKDictionary(std::initializer_list<Entry> entries)
{
    for (const auto& [key, value] : entries)
        set(key, value);
}

ZVKDictionary::ZVKDictionary(std::vector<Entry> entries)
{
    m_entries.reserve(entries.size());
    // Keys point into m_entries, which the reserve keeps in place. They may come from a document:
    // keyed, so that none can be chosen to share a hash.
    std::unordered_map<std::string_view, std::size_t, KeyedHash> positions;
    positions.reserve(entries.size());
    for (auto& [key, value] : entries) {
        // A repeated key only overwrites the value at its recorded position: a=1, b=2, a=3 leaves
        // a=3, b=2.
        if (const auto found = positions.find(key); found != positions.end()) {
            m_entries[found->second].second = std::move(value);
            continue;
        }
        m_entries.emplace_back(std::move(key), std::move(value));
        // The view is taken from the stored key, not from `key`, which has just been moved from.
        positions.emplace(m_entries.back().first, m_entries.size() - 1);
    }
}

bool ZVKDictionary::contains(std::string_view key) const
{
    return find(key) != nullptr;
}

// A linear scan in entry order. The pointer is invalidated by a set() that adds a key or a
// remove(), since either can move the entries.
const ZVKValue* ZVKDictionary::find(std::string_view key) const
{
    for (const auto& entry : m_entries) {
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}

// An absent key and a key stored with null look the same here; use find() or contains() to tell
// them apart.
const ZVKValue& ZVKDictionary::value(std::string_view key) const
{
    const auto* found = find(key);
    return found ? *found : nullValue();
}

// Scanning before appending is what keeps keys unique, which operator== and remove() count on.
// Filling a dictionary this way takes quadratic time.
void ZVKDictionary::set(std::string key, ZVKValue value)
{
    for (auto& entry : m_entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    m_entries.emplace_back(std::move(key), std::move(value));
}

// Later entries move up and keep their order. Returns whether the key was there.
bool ZVKDictionary::remove(std::string_view key)
{
    const auto before = m_entries.size();
    std::erase_if(m_entries, [&](const Entry& entry) { return entry.first == key; });
    return m_entries.size() != before;
}

std::vector<std::string> ZVKDictionary::keys() const
{
    std::vector<std::string> keys;
    keys.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        keys.push_back(entry.first);
    return keys;
}

// Equal sizes and unique keys make the one-way lookup enough: if each key here is found there, the
// other side has no extra ones.
bool ZVKDictionary::operator==(const ZVKDictionary& other) const
{
    if (m_entries.size() != other.m_entries.size())
        return false;
    for (const auto& [key, value] : m_entries) {
        const auto* theirs = other.find(key);
        if (!theirs || !(value == *theirs))
            return false;
    }
    return true;
}

// The members come out in entry order on a single line, without indentation.
std::string ZVKDictionary::toJson() const
{
    Json object = Json::object();
    for (const auto& [key, value] : m_entries)
        object[key] = toJsonValue(value);
    // Invalid UTF-8 in a text is replaced rather than failing the whole dictionary.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Malformed text shows up as a discarded value here, so it ends in an empty result like a
// top-level array or number does.
std::optional<ZVKDictionary> ZVKDictionary::fromJson(std::string_view text)
{
    Json json = platform::json::parseOrDiscardedAs<Json>(text);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    auto value = fromJsonValue(json, 0);
    if (!value || !value->isDictionary())
        return std::nullopt;
    return *value->toDictionary();
}
