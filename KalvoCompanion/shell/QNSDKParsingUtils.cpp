/*
 * Reads values of uncertain type without throwing: a mismatch gives an invalid QVariant or no
 * value. The dictionary and array readers share typeFromObject, while the text and number readers
 * share isNumber, which counts booleans as numbers.
 */
#include "QNSDKParsingUtils.h"

#include <QLocale>
#include <QSet>

namespace kalvo {

namespace {

bool isNumber(const QVariant& object)
{
    switch (object.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

} // namespace

QVariant QNSDKParsingUtils::typeFromObject(const QVariant& object, QMetaType type)
{
    if (!object.isValid())
        return {};
    // Exact type only, nothing is converted. Testing this before unwrapping means a wanted list is
    // returned whole, not its first element.
    if (object.metaType() == type)
        return object;
    if (object.typeId() == QMetaType::QVariantList) {
        const auto list = object.toList();
        // Recurses, so a dictionary inside two nested lists is still found; later elements are not
        // tried.
        return list.isEmpty() ? QVariant() : typeFromObject(list.first(), type);
    }
    return {};
}

std::optional<QString> QNSDKParsingUtils::stringFromObject(const QVariant& object)
{
    if (object.typeId() == QMetaType::QString)
        return object.toString();
    if (!isNumber(object))
        return std::nullopt;
    switch (object.typeId()) {
    case QMetaType::Bool:
        return object.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
    case QMetaType::Float:
        // The shortest digits that read back as the same double: 0.1 gives "0.1" and 2.0 gives
        // "2".
        return QString::number(object.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        return object.toString();
    }
}

QVariant QNSDKParsingUtils::numberFromObject(const QVariant& object)
{
    if (isNumber(object))
        return object;
    if (object.typeId() != QMetaType::QString)
        return {};
    const QLocale locale;
    const auto text = object.toString().trimmed();
    bool ok = false;
    // Integers are tried first because a double cannot hold every large one: 9007199254740993
    // would be rounded. "12.5" fails here and is read as a double below, given a locale with a
    // decimal point.
    const auto integer = locale.toLongLong(text, &ok);
    if (ok)
        return QVariant(integer);
    const auto number = locale.toDouble(text, &ok);
    return ok ? QVariant(number) : QVariant();
}

QVariant QNSDKParsingUtils::dictionaryFromObject(const QVariant& object)
{
    return typeFromObject(object, QMetaType::fromType<QVariantMap>());
}

QVariant QNSDKParsingUtils::arrayFromObject(const QVariant& object)
{
    return typeFromObject(object, QMetaType::fromType<QVariantList>());
}

bool containsKeys(const QVariantMap& dictionary, const QStringList& keys)
{
    QSet<QString> found;
    for (const auto& key : keys) {
        if (dictionary.contains(key))
            found.insert(key);
    }
    // Keys "a", "a" find one distinct key against a list of two, hence false. An empty list gives
    // true.
    return found.size() == keys.size();
}

QVariant ejectObjectForKey(QVariantMap& dictionary, const QString& key)
{
    return dictionary.take(key);
}

} // namespace kalvo
