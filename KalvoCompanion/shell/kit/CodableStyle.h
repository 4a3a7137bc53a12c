#pragma once

#include "platform/core/Json.h"

#include <QColor>
#include <QFont>

#include <optional>

namespace kalvo {

// A colour stored as "#RRGGBBAA".
struct CodableColor {
    QColor wrappedValue;
};

// A colour or nothing: "#RRGGBBAA" or null.
struct CodableOptionalColor {
    std::optional<QColor> wrappedValue;
};

// A font stored as {"name": family, "size": points}.
struct CodableFont {
    QFont wrappedValue;
};

// Decoding a font whose family is not installed fails with this error (domain "Decoding").
platform::Error fontNotFoundError();

void to_json(nlohmann::json& j, const CodableColor& value);
void from_json(const nlohmann::json& j, CodableColor& value);
void to_json(nlohmann::json& j, const CodableOptionalColor& value);
void from_json(const nlohmann::json& j, CodableOptionalColor& value);
void to_json(nlohmann::json& j, const CodableFont& value);
void from_json(const nlohmann::json& j, CodableFont& value);

} // namespace kalvo
