/*
 * Turns an XML property list into JSON in one forward pass of a QXmlStreamReader. readPropertyList
 * steps into the plist element and hands the element inside it to readValue, which calls itself
 * for the contents of dict and array and reads scalars as text. The functions share the reader's
 * position: readValue expects to stand on a start element and returns with the matching end
 * element consumed, so the next end element that nextElement meets closes the enclosing container.
 * Bad input leaves through fail, which throws.
 */
#include "PropertyListReader.h"

#include "KalvoCompanion/catalog/MentorInfo.h"
#include "platform/core/Error.h"

#include <QDateTime>
#include <QLocale>
#include <QXmlStreamReader>

#include <cmath>

namespace kalvo {

namespace {

constexpr int maximumDepth = 64;

[[noreturn]] void fail(const QString& why)
{
    throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
        "The data couldn't be read because it isn't in the correct format: " + why.toStdString());
}

nlohmann::json readValue(QXmlStreamReader& xml, int depth);

// Reads the next start element (skipping whitespace and comments); false at the parent's end.
bool nextElement(QXmlStreamReader& xml)
{
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement)
            return true;
        if (token == QXmlStreamReader::EndElement)
            return false;
        if (token == QXmlStreamReader::Characters && !xml.isWhitespace())
            fail(QStringLiteral("unexpected text"));
    }
    // atEnd() is also true after a parse error, so the loop can end on broken XML; without this
    // check a truncated dict would pass for a complete one.
    if (xml.hasError())
        fail(xml.errorString());
    return false;
}

QString readText(QXmlStreamReader& xml)
{
    const QString text = xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
    // A child element inside a scalar makes readElementText raise a reader error, which shows up
    // here and not in the returned text.
    if (xml.hasError())
        fail(xml.errorString());
    return text;
}

nlohmann::json readValue(QXmlStreamReader& xml, int depth)
{
    // Bounds the recursion, and with it the stack. The top value has depth 1 and each container
    // adds 1, so a value at depth 64 is read and one at 65 throws.
    if (depth > maximumDepth)
        fail(QStringLiteral("nesting too deep"));
    const auto name = xml.name();
    if (name == QLatin1String("dict")) {
        nlohmann::json object = nlohmann::json::object();
        while (nextElement(xml)) {
            if (xml.name() != QLatin1String("key"))
                fail(QStringLiteral("expected a key"));
            const std::string key = readText(xml).toStdString();
            if (!nextElement(xml))
                fail(QStringLiteral("a key without a value"));
            // A repeated key overwrites the earlier value, so the last one wins.
            object[key] = readValue(xml, depth + 1);
        }
        return object;
    }
    if (name == QLatin1String("array")) {
        nlohmann::json array = nlohmann::json::array();
        while (nextElement(xml))
            array.push_back(readValue(xml, depth + 1));
        return array;
    }
    if (name == QLatin1String("string"))
        return readText(xml).toStdString();
    if (name == QLatin1String("integer")) {
        bool ok = false;
        const qint64 value = readText(xml).trimmed().toLongLong(&ok);
        if (!ok)
            fail(QStringLiteral("bad integer"));
        return value;
    }
    if (name == QLatin1String("real")) {
        bool ok = false;
        // The C locale reads "1.5" the same under any user locale. The finite check matters
        // because JSON has no number for infinity or NaN.
        const double value = QLocale::c().toDouble(readText(xml).trimmed(), &ok);
        if (!ok || !std::isfinite(value))
            fail(QStringLiteral("bad real"));
        return value;
    }
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        // Compared before readText, because name is a view into the reader's storage and advancing
        // the reader may change it.
        const bool value = name == QLatin1String("true");
        readText(xml);
        return value;
    }
    if (name == QLatin1String("date")) {
        const auto date = QDateTime::fromString(readText(xml).trimmed(), Qt::ISODate);
        if (!date.isValid())
            fail(QStringLiteral("bad date"));
        return referenceSeconds(date);
    }
    // The base64 stays undecoded; just its line breaks and indentation go, so "AAEC\n  AwQ="
    // becomes "AAECAwQ=".
    if (name == QLatin1String("data"))
        return readText(xml).simplified().remove(QLatin1Char(' ')).toStdString();
    fail(QStringLiteral("unknown element ") + name.toString());
}

} // namespace

nlohmann::json readPropertyList(const QByteArray& bytes)
{
    QXmlStreamReader xml(bytes);
    if (!nextElement(xml) || xml.name() != QLatin1String("plist"))
        fail(QStringLiteral("no plist element"));
    if (!nextElement(xml))
        fail(QStringLiteral("an empty plist"));
    auto value = readValue(xml, 1);
    return value;
}

} // namespace kalvo
