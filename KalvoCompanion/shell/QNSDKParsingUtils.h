#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace kalvo {

// Defensive readers for loosely typed dictionaries (QVariant trees from JSON or D-Bus).
class QNSDKParsingUtils {
public:
    // The object when it has `type`; for a list, the same test on its first element.
    static QVariant typeFromObject(const QVariant& object, QMetaType type);
    static std::optional<QString> stringFromObject(const QVariant& object);
    // A number, or a text read as a decimal number in the user's locale.
    static QVariant numberFromObject(const QVariant& object);
    static QVariant dictionaryFromObject(const QVariant& object);
    static QVariant arrayFromObject(const QVariant& object);
};

// True when every listed key is in the dictionary; a repeated key in the list gives false.
bool containsKeys(const QVariantMap& dictionary, const QStringList& keys);
// The value under `key` (invalid when none), removed from the dictionary.
QVariant ejectObjectForKey(QVariantMap& dictionary, const QString& key);

} // namespace kalvo
