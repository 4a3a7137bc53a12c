#pragma once

#include "platform/core/Error.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace kalvo {

// File-system helpers that report the failed call's error unchanged.
class FileManager {
public:
    enum class Failure { cannotAccessDocumentsDirectory, cannotAccessCachesDirectory };

    // The program's folder in the user's caches: <XDG cache home>/<bundle id>. Not created here.
    static platform::Result<QString, Failure> cachesDirectory();
    static platform::Result<QString, Failure> documentsDirectory();

    // A missing item is no error. Returns the removal error, if any.
    static std::optional<platform::Error> removeItemIfExists(const QUrl& url);
    static std::optional<platform::Error> removeItemIfExists(const QString& path);

    // Does nothing when a directory is already there; a plain file in the way is an error.
    static std::optional<platform::Error> createDirectoryIfNeeded(
        const QString& path, bool withIntermediateDirectories);
    static std::optional<platform::Error> createDirectoryIfNeeded(const QUrl& url, bool withIntermediateDirectories);
};

QString toString(FileManager::Failure failure);

} // namespace kalvo
