/*
 * Examines and deletes the files of a cache folder by looking at paths with lstat, which reports a
 * link itself and not its target. A file query needs the top folder to be real, then settles the
 * subfolders from the top down, and looks at the file last. Answers about folders are remembered
 * for the life of the object, while files are looked at anew.
 */
#include "AvatarCacheFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace kalvo {

namespace {

// The kind of what `path` names itself (a link is not followed); 0 when nothing is there.
mode_t kindOf(const QString& path)
{
    struct stat status { };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode & S_IFMT;
}

} // namespace

AvatarCacheFiles::AvatarCacheFiles(QString folder)
    : m_folder(std::move(folder))
{
    // With a trailing slash lstat would follow a link to its folder, so the slashes go first; a
    // lone "/" stays.
    while (m_folder.size() > 1 && m_folder.endsWith(QLatin1Char('/')))
        m_folder.chop(1);
    m_isRealFolder = kindOf(m_folder) == S_IFDIR;
}

bool AvatarCacheFiles::isRealFolder() const
{
    return m_isRealFolder;
}

bool AvatarCacheFiles::isRealSubfolder(const QString& relative)
{
    if (relative.isEmpty())
        return true;
    const auto known = m_subfolders.find(relative);
    if (known != m_subfolders.end())
        return known->second;
    // For "a/b" this settles "a" before "a/b", and stops at the first part that is not a real
    // folder.
    const int slash = int(relative.lastIndexOf(QLatin1Char('/')));
    const bool real = isRealSubfolder(slash < 0 ? QString() : relative.left(slash))
        && kindOf(m_folder + QLatin1Char('/') + relative) == S_IFDIR;
    m_subfolders.emplace(relative, real);
    return real;
}

qint64 AvatarCacheFiles::fileSize(const QString& path)
{
    // The added slash keeps "/c/ab" from passing as a file inside "/c/a".
    if (!m_isRealFolder || !path.startsWith(m_folder + QLatin1Char('/')))
        return -1;
    const QString relative = path.mid(m_folder.size() + 1);
    // The prefix test compares text only, so "frames/../../x" would pass it; any ".." part is
    // refused.
    if (relative.isEmpty() || relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return -1;
    const int slash = int(relative.lastIndexOf(QLatin1Char('/')));
    if (!isRealSubfolder(slash < 0 ? QString() : relative.left(slash)))
        return -1;
    struct stat status { };
    const QByteArray encoded = QFile::encodeName(path);
    if (::lstat(encoded.constData(), &status) != 0 || !S_ISREG(status.st_mode)
        || ::access(encoded.constData(), R_OK) != 0)
        return -1;
    return qint64(status.st_size);
}

bool AvatarCacheFiles::isReadableFile(const QString& path)
{
    return fileSize(path) >= 0;
}

bool AvatarCacheFiles::isRealFolderInside(const QString& folder, const QString& root)
{
    if (kindOf(folder) != S_IFDIR)
        return false;
    // Both sides are resolved, so the root may itself be reached through a link. A missing root
    // gives an empty path and is refused.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return !canonicalRoot.isEmpty()
        && canonical == canonicalRoot + QLatin1Char('/') + QFileInfo(QDir::cleanPath(folder)).fileName();
}

bool AvatarCacheFiles::removeWithoutFollowingLinks(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status { };
    // A path that was not there counts as removed; any other lstat failure does not.
    if (::lstat(encoded.constData(), &status) != 0)
        return errno == ENOENT;
    // Links inside a real folder are removed as links: only the top could be followed.
    if (S_ISDIR(status.st_mode))
        return QDir(path).removeRecursively();
    return ::unlink(encoded.constData()) == 0;
}

} // namespace kalvo
