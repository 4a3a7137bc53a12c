#pragma once

#include <QByteArray>

#include <nlohmann/json.hpp>

namespace kalvo {

// Reads an XML property list into JSON: dict -> object, array -> array, string -> string,
// integer and real -> number, true/false -> Boolean, date -> seconds since 2001-01-01 UTC (as
// stored companion times are written), data -> base64 text. Throws platform::DecodingError
// (dataCorrupted) for malformed XML, unknown elements or nesting deeper than 64 levels.
nlohmann::json readPropertyList(const QByteArray& xml);

} // namespace kalvo
