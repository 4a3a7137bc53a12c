#include "Json.h"

#include <cmath>

namespace nlohmann {

void adl_serializer<QUrl>::from_json(const json& j, QUrl& value)
{
    const auto text = QString::fromStdString(j.get<std::string>());
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
                                      "Invalid URL string.");
    value = url;
}

void adl_serializer<QDateTime>::to_json(json& j, const QDateTime& value)
{
    j = value.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

void adl_serializer<QDateTime>::from_json(const json& j, QDateTime& value)
{
    const auto text = QString::fromStdString(j.get<std::string>());
    auto date = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!date.isValid())
        date = QDateTime::fromString(text, Qt::ISODate);
    if (!date.isValid())
        throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
                                      "Expected date string to be ISO8601-formatted.");
    value = date;
}

} // namespace nlohmann

namespace platform::json {

namespace detail {

std::string typeName(const Json& j)
{
    switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "Dictionary";
    case Json::value_t::array: return "Array";
    case Json::value_t::string: return "String";
    case Json::value_t::boolean: return "Bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "Number";
    default: return "unknown";
    }
}

void rethrowAsDecodingError(const std::exception& error)
{
    if (const auto* decoding = dynamic_cast<const DecodingError*>(&error))
        throw *decoding;
    if (const auto* typeError = dynamic_cast<const nlohmann::json::type_error*>(&error))
        throw DecodingError(DecodingError::Kind::typeMismatch, typeError->what());
    if (const auto* range = dynamic_cast<const nlohmann::json::out_of_range*>(&error)) {
        if (range->id == 403)
            throw DecodingError(DecodingError::Kind::keyNotFound, range->what());
        throw DecodingError(DecodingError::Kind::dataCorrupted, range->what());
    }
    throw DecodingError(DecodingError::Kind::dataCorrupted, error.what());
}

} // namespace detail

Json parse(std::string_view text)
{
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // parse_error, and out_of_range for numbers too large to hold.
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::string("The given data was not valid JSON. ") + error.what());
    }
}

Json parse(const QByteArray& bytes)
{
    return parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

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
    checkFinite(j);
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

QByteArray dumpBytes(const Json& j)
{
    const auto text = dump(j);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace platform::json
