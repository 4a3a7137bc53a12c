/*
 * Looks up standard folders and removes or creates items, returning failures as values. The URL
 * overloads reduce the URL to a local path and hand it to the path overloads, which do the work.
 * Removal looks at the item itself without following links, while creation accepts a link that
 * leads to a directory.
 */
#include "FileManager.h"

#include "platform/core/Logger.h"
#include "platform/core/StandardFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace kalvo {

namespace {

const QString kDomain = QStringLiteral("NSPOSIXErrorDomain");

platform::Error posixError(int code, const QString& path)
{
    return platform::Error { kDomain, code, QString::fromLocal8Bit(std::strerror(code)) + QStringLiteral(": ") + path };
}

// A URL's path without percent-encoding; plain paths pass through.
QString localPath(const QUrl& url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.path(QUrl::FullyDecoded);
}

// Uses lstat so that a link whose target is gone still counts as existing and can be removed; a
// check that follows links would report it missing.
bool existsWithoutFollowingLinks(const QString& path)
{
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

platform::Result<QString, FileManager::Failure> FileManager::cachesDirectory()
{
    const auto folder = platform::cachesDirectory();
    if (folder.isEmpty())
        return Failure::cannotAccessCachesDirectory;
    return folder;
}

platform::Result<QString, FileManager::Failure> FileManager::documentsDirectory()
{
    const auto path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (path.isEmpty())
        return Failure::cannotAccessDocumentsDirectory;
    return path;
}

std::optional<platform::Error> FileManager::removeItemIfExists(const QUrl& url)
{
    return removeItemIfExists(localPath(url));
}

std::optional<platform::Error> FileManager::removeItemIfExists(const QString& path)
{
    // An empty path is treated like a missing item, so nothing is touched and no error is
    // returned.
    if (path.isEmpty() || !existsWithoutFollowingLinks(path))
        return std::nullopt;
    const QFileInfo info(path);
    // A link is removed itself, never what it points to.
    if (info.isDir() && !info.isSymLink()) {
        // removeRecursively gives only a bool, so EACCES stands for whatever stopped it. Part of
        // the contents may be gone by then.
        if (!QDir(path).removeRecursively())
            return platform::Error { kDomain, EACCES, QStringLiteral("Could not remove ") + path };
        return std::nullopt;
    }
    const auto encoded = QFile::encodeName(path);
    if (::unlink(encoded.constData()) != 0)
        return posixError(errno, path);
    return std::nullopt;
}

std::optional<platform::Error> FileManager::createDirectoryIfNeeded(const QUrl& url, bool withIntermediateDirectories)
{
    return createDirectoryIfNeeded(localPath(url), withIntermediateDirectories);
}

std::optional<platform::Error> FileManager::createDirectoryIfNeeded(
    const QString& path, bool withIntermediateDirectories)
{
    const QFileInfo info(path);
    // QFileInfo follows links here, so a link to a directory is good enough, while a link to a
    // plain file ends in EEXIST below.
    if (info.isDir())
        return std::nullopt;
    if (info.exists())
        return posixError(EEXIST, path);
    if (withIntermediateDirectories) {
        // mkpath also creates missing parents but gives no errno, hence the fixed code.
        if (!QDir().mkpath(path))
            return posixError(EACCES, path);
        return std::nullopt;
    }
    const auto encoded = QFile::encodeName(path);
    // Fails with ENOENT when the parent is missing. The process umask narrows the 0777 mode.
    if (::mkdir(encoded.constData(), 0777) != 0)
        return posixError(errno, path);
    return std::nullopt;
}

QString toString(FileManager::Failure failure)
{
    switch (failure) {
    case FileManager::Failure::cannotAccessDocumentsDirectory:
        return QStringLiteral("cannotAccessDocumentsDirectory");
    case FileManager::Failure::cannotAccessCachesDirectory:
        return QStringLiteral("cannotAccessCachesDirectory");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

} // namespace kalvo
