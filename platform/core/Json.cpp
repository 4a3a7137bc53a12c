/*
 * Converts between nlohmann JSON values and Qt or plain C++ values, and between JSON text and
 * values. The read functions switch on the type a value is stored as instead of asking nlohmann to
 * convert it, and report what they refuse as a DecodingError; the templates in the header add the
 * key path as that error travels outwards. Text comes in through parse or its non-throwing twin,
 * and leaves through dump, which looks for non-finite numbers before it serialises. Nothing here
 * keeps state between calls.
 */
#include "Json.h"

#include <cmath>
#include <limits>

namespace nlohmann {

void adl_serializer<QUrl>::from_json(const json& j, QUrl& value)
{
    // A value that is not a string makes get throw nlohmann's type_error, which decode turns into
    // a typeMismatch.
    const auto text = QString::fromStdString(j.get<std::string>());
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted, "Invalid URL string.");
    // Assigned only after the check, so a refused text leaves the caller's value as it was.
    value = url;
}

void adl_serializer<QDateTime>::to_json(json& j, const QDateTime& value)
{
    // Converting to UTC first makes the text end in Z whatever zone the value had: 12:00 at +02:00
    // is written as 10:00:00.000Z. An invalid date becomes an empty string, which from_json
    // refuses.
    j = value.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

void adl_serializer<QDateTime>::from_json(const json& j, QDateTime& value)
{
    const auto text = QString::fromStdString(j.get<std::string>());
    auto date = QDateTime::fromString(text, Qt::ISODateWithMs);
    // The form without milliseconds is a second chance; only when both attempts fail is the text
    // refused.
    if (!date.isValid())
        date = QDateTime::fromString(text, Qt::ISODate);
    if (!date.isValid())
        throw platform::DecodingError(
            platform::DecodingError::Kind::dataCorrupted, "Expected date string to be ISO8601-formatted.");
    value = date;
}

} // namespace nlohmann

namespace platform::json {

namespace detail {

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

void rethrowAsDecodingError(const std::exception& error)
{
    // Tested first so that an error which already has a kind and key path passes through unchanged
    // instead of being flattened to dataCorrupted at the end.
    if (const auto* decoding = dynamic_cast<const DecodingError*>(&error))
        throw *decoding;
    if (const auto* typeError = dynamic_cast<const nlohmann::json::type_error*>(&error))
        throw DecodingError(DecodingError::Kind::typeMismatch, typeError->what());
    if (const auto* range = dynamic_cast<const nlohmann::json::out_of_range*>(&error)) {
        // 403 is the id nlohmann gives a key missing from an object; its other range errors, such
        // as an array index past the end, count as corrupt data.
        if (range->id == 403)
            throw DecodingError(DecodingError::Kind::keyNotFound, range->what());
        throw DecodingError(DecodingError::Kind::dataCorrupted, range->what());
    }
    throw DecodingError(DecodingError::Kind::dataCorrupted, error.what());
}

void throwIntegerOutOfRange(const Json& j, bool isSigned, size_t bits)
{
    throw DecodingError(DecodingError::Kind::dataCorrupted,
        "Parsed JSON number <" + j.dump() + "> does not fit in " + (isSigned ? "Int" : "UInt") + std::to_string(bits)
            + ".");
}

// The parser keeps an integer that fits 64 bits as an integer; any other number becomes a double,
// which holds every whole number exactly only up to 2^53. Past that the double no longer tells
// the text's number: -9223372036854775809, out of range, reads as -2^63, and 9007199254740993.0
// as 9007199254740992. Such numbers are refused rather than read as another.
static bool isExactWholeNumber(double value)
{
    // 2^53 itself is left out because 2^53 + 1 rounds to the same double, so that double could
    // stand for either number.
    constexpr double largestExact = 9007199254740991.0; // 2^53 - 1
    return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= largestExact;
}

// The type name serves only the mismatch message. The parser stores non-negative integers as
// unsigned and negative ones as signed, so 5 and -5 take different branches here.
int64_t readSigned(const Json& j, std::string_view typeName)
{
    switch (j.type()) {
    case Json::value_t::number_integer:
        return j.get_ref<const Json::number_integer_t&>();
    case Json::value_t::number_unsigned:
        // Compared as unsigned, before the cast: 9223372036854775808 is refused here, where
        // casting first would have made it negative.
        if (j.get_ref<const Json::number_unsigned_t&>() > uint64_t(std::numeric_limits<int64_t>::max()))
            throwIntegerOutOfRange(j, true, 64);
        return static_cast<int64_t>(j.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_float: {
        // A whole number written with a fraction part ("2.0") is still that integer.
        const double value = j.get_ref<const Json::number_float_t&>();
        if (isExactWholeNumber(value))
            return static_cast<int64_t>(value);
        throwIntegerOutOfRange(j, true, 64);
    }
    default:
        throwTypeMismatch(typeName, j);
    }
}

uint64_t readUnsigned(const Json& j, std::string_view typeName)
{
    switch (j.type()) {
    case Json::value_t::number_unsigned:
        return j.get_ref<const Json::number_unsigned_t&>();
    case Json::value_t::number_integer:
        // The sign has to be tested before the cast, which would turn -1 into
        // 18446744073709551615. A non-negative value can be stored as signed when the Json was
        // built in code from a signed integer.
        if (j.get_ref<const Json::number_integer_t&>() < 0)
            throwIntegerOutOfRange(j, false, 64);
        return static_cast<uint64_t>(j.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_float: {
        const double value = j.get_ref<const Json::number_float_t&>();
        // Negative zero passes this test and reads as 0.
        if (isExactWholeNumber(value) && value >= 0)
            return static_cast<uint64_t>(value);
        throwIntegerOutOfRange(j, false, 64);
    }
    default:
        throwTypeMismatch(typeName, j);
    }
}

} // namespace detail

void throwTypeMismatch(std::string_view expected, const Json& found)
{
    // Handling null here lets the readers send every unexpected type to this one function and
    // still report null as valueNotFound.
    if (found.is_null())
        throwValueNotFound(expected);
    throw DecodingError(DecodingError::Kind::typeMismatch,
        "Expected to decode " + std::string(expected) + " but found " + detail::typeName(found) + " instead.");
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
    // The path starts with this key alone, and enclosing decoders put theirs in front: "b" refused
    // inside member "a" ends up as a.b.
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::move(description), { std::string(key) });
}

int64_t readInt64(const Json& j)
{
    return detail::readSigned(j, "Int64");
}

double readDouble(const Json& j)
{
    // Integers are accepted as well, so 3 reads as 3.0. There is no exactness check as in the
    // integer readers: an integer beyond 2^53 may be rounded to a neighbouring double.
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

std::string_view readStringView(const Json& j)
{
    if (!j.is_string())
        throwTypeMismatch("String", j);
    return j.get_ref<const Json::string_t&>();
}

QString readString(const Json& j)
{
    const auto text = readStringView(j);
    // The explicit length keeps a NUL character that was written as an escape in the JSON; the
    // result is a copy and may outlive the Json value.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

namespace {

// An underscore anywhere decides the direction: user_id gives userId, and userId gives user_id.
// The conversion cannot always be undone, since user_2 gives user2, which has no capital to split
// at.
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
            // Only ASCII letters change case, by arithmetic that ignores the locale; bytes of
            // multi-byte UTF-8 characters are copied untouched.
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

const Json* findMember(const Json& object, std::string_view key, KeySpelling spelling)
{
    if (!object.is_object())
        throwTypeMismatch("Dictionary", object);
    // The key as written wins when an object holds both spellings. The pointer returned refers
    // into the object, so it is good only while the object lives unchanged; a member whose value
    // is null still gives a non-null pointer.
    auto it = object.find(key);
    if (it != object.end())
        return &*it;
    if (spelling == KeySpelling::exact)
        return nullptr;
    const auto other = otherSpelling(key);
    // A key such as "name" is the same in both spellings, so a second lookup could find nothing
    // new.
    if (other == key)
        return nullptr;
    it = object.find(other);
    return it != object.end() ? &*it : nullptr;
}

Json parse(std::string_view text)
{
    // The DecodingError thrown for a refusal is no nlohmann exception, so it leaves past both
    // handlers. The parse_error handler must come first, because the general one would catch that
    // type too and call it a number out of range.
    try {
        Json result;
        if (auto refusal = parseInto(text, result, true))
            throw DecodingError(DecodingError::Kind::dataCorrupted, "The given data was not valid JSON. " + *refusal);
        return result;
    } catch (const nlohmann::json::parse_error& error) {
        // nlohmann's own text quotes the last token read, which may be part of a secret.
        throw DecodingError(DecodingError::Kind::dataCorrupted,
            "The given data was not valid JSON. Syntax error at byte " + std::to_string(error.byte) + ".");
    } catch (const nlohmann::json::exception&) {
        // out_of_range for numbers too large to hold.
        throw DecodingError(
            DecodingError::Kind::dataCorrupted, "The given data was not valid JSON. A number is out of range.");
    }
}

Json parseOrDiscarded(std::string_view text)
{
    return parseOrDiscardedAs<Json>(text);
}

Json parseOrDiscarded(const QByteArray& bytes)
{
    // The length is passed along, so a NUL inside the bytes does not cut the text short.
    return parseOrDiscarded(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

Json parse(const QByteArray& bytes)
{
    return parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// Recurses once per nesting level and stops at the first bad number.
void checkFinite(const Json& j)
{
    switch (j.type()) {
    case Json::value_t::number_float:
        if (!std::isfinite(j.get<double>()))
            throw EncodingError("Unable to encode a non-finite number as JSON.");
        break;
    case Json::value_t::array:
    case Json::value_t::object:
        for (const auto& element : j)
            checkFinite(element);
        break;
    default:
        break;
    }
}

std::string dump(const Json& j)
{
    // nlohmann would write NaN or infinity as null without complaint, so they must be caught
    // before serialising.
    checkFinite(j);
    // An indent of -1 gives a single line, and false leaves non-ASCII characters as UTF-8 instead
    // of escapes. The strict handler makes invalid UTF-8 throw nlohmann's type_error, so callers
    // can meet that as well as EncodingError.
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

QByteArray dumpBytes(const Json& j)
{
    const auto text = dump(j);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace platform::json
