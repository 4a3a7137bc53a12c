/*
 * Works out the path as text only; nothing on disk is created or checked.
 */
#include "platform/core/StandardFolders.h"

#include "platform/core/Logger.h"

#include <QDir>
#include <QStandardPaths>

namespace platform {

QString cachesDirectory()
{
    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // With an empty root, QDir would stand for the working directory.
    if (root.isEmpty())
        return {};
    return QDir(root).filePath(bundleIdentifier());
}

} // namespace platform
