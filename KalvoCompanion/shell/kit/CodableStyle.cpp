/*
 * Converts the colour and font wrappers to and from JSON through the to_json/from_json overloads
 * that nlohmann::json looks up by argument type. Colours go through the text form in Colors, while
 * fonts become an object with a family name and a size. Unusable values raise exceptions, and the
 * wrapped value is assigned only after decoding has succeeded.
 */
#include "CodableStyle.h"

#include "Colors.h"

#include <QFontDatabase>

namespace kalvo {

namespace {

QColor colorFromCodedText(const nlohmann::json& j)
{
    const auto text = platform::json::decode<QString>(j);
    const auto color = Colors::fromHex(text);
    if (!color)
        throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted, "Invalid color");
    return *color;
}

bool fontExists(const QString& family, double size)
{
    // Written as a negated comparison so that NaN is rejected along with zero and negative sizes.
    if (family.isEmpty() || !(size > 0))
        return false;
    // Family names are compared without regard to case.
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

} // namespace

platform::Error fontNotFoundError()
{
    return platform::Error { QStringLiteral("Decoding"), -1488, QString() };
}

void to_json(nlohmann::json& j, const CodableColor& value)
{
    j = Colors::codedText(value.wrappedValue).toStdString();
}

void from_json(const nlohmann::json& j, CodableColor& value)
{
    value.wrappedValue = colorFromCodedText(j);
}

void to_json(nlohmann::json& j, const CodableOptionalColor& value)
{
    if (value.wrappedValue)
        j = Colors::codedText(*value.wrappedValue).toStdString();
    else
        j = nullptr;
}

void from_json(const nlohmann::json& j, CodableOptionalColor& value)
{
    // Anything that is not text means "no colour"; text that is not a colour is an error.
    if (!j.is_string()) {
        value.wrappedValue.reset();
        return;
    }
    value.wrappedValue = colorFromCodedText(j);
}

void to_json(nlohmann::json& j, const CodableFont& value)
{
    const QFont& font = value.wrappedValue;
    // pointSizeF() returns -1 for a font whose size was set in pixels, so the pixel size is
    // written instead.
    const double size = font.pointSizeF() > 0 ? font.pointSizeF() : double(font.pixelSize());
    j = nlohmann::json { { "name", font.family().toStdString() }, { "size", size } };
    platform::json::checkFinite(j);
}

void from_json(const nlohmann::json& j, CodableFont& value)
{
    const auto name = platform::json::required<QString>(j, "name");
    const auto size = platform::json::required<double>(j, "size");
    // QFont would silently substitute another family for a missing one, so the check comes before
    // the font is built.
    if (!fontExists(name, size))
        throw platform::ErrorException(fontNotFoundError());
    QFont font(name);
    font.setPointSizeF(size);
    value.wrappedValue = font;
}

} // namespace kalvo
