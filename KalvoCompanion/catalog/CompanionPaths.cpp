/*
 * Vets and encodes companion identifiers for use in folder names and URLs, and supplies the cache
 * root those folders sit under.
 */
#include "CompanionPaths.h"

#include "platform/core/StandardFolders.h"

#include <QUrl>

namespace kalvo {

bool isValidCompanionIdentifier(const QString& identifier)
{
    if (identifier.isEmpty() || identifier.size() > 128 || identifier.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : identifier) {
        const char16_t u = c.unicode();
        // Compares ASCII ranges instead of asking Qt for letters, which would also admit
        // characters such as "é".
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
            || u == '_' || u == '.';
        if (!plain)
            return false;
    }
    return true;
}

QString companionPathSegment(const QString& identifier)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(identifier));
}

QString userCachesDirectory()
{
    return platform::cachesDirectory();
}

} // namespace kalvo
