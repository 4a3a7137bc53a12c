/*
 * Answers whether a file belongs to a type or family of types, going by its name and the MIME
 * database. The free functions turn a URL's extension into a FileType through typeOf, then leave
 * the decision to FileType::conforms. Only fileSizeInMB touches the file itself.
 */
#include "FileType.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace kalvo {

namespace {

const QString kDataName = QStringLiteral("application/octet-stream");

QString localPath(const QUrl& url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.path(QUrl::FullyDecoded);
}

std::optional<FileType> typeOf(const QUrl& url)
{
    // suffix() is the part after the last dot, so "a.tar.gz" is looked up as "gz".
    const auto extension = QFileInfo(localPath(url)).suffix();
    if (extension.isEmpty())
        return std::nullopt;
    const auto byExtension = FileType::fromFilenameExtension(extension);
    if (!byExtension)
        return std::nullopt;
    return FileType::fromMimeType(byExtension->name());
}

} // namespace

FileType FileType::data()
{
    return FileType(kDataName);
}
FileType FileType::image()
{
    return FileType(QStringLiteral("image/*"));
}
FileType FileType::movie()
{
    return FileType(QStringLiteral("video/*"));
}
FileType FileType::audio()
{
    return FileType(QStringLiteral("audio/*"));
}
FileType FileType::text()
{
    return FileType(QStringLiteral("text/*"));
}
FileType FileType::plainText()
{
    return FileType(QStringLiteral("text/plain"));
}
FileType FileType::jpeg()
{
    return FileType(QStringLiteral("image/jpeg"));
}
FileType FileType::png()
{
    return FileType(QStringLiteral("image/png"));
}
FileType FileType::pdf()
{
    return FileType(QStringLiteral("application/pdf"));
}

std::optional<FileType> FileType::fromMimeType(const QString& mimeType)
{
    const auto type = QMimeDatabase().mimeTypeForName(mimeType);
    if (!type.isValid())
        return std::nullopt;
    return FileType(type.name());
}

std::optional<FileType> FileType::fromFilenameExtension(const QString& extension)
{
    // A slash would move the made-up name's last component: "file.a/b.png" would be judged as
    // "b.png".
    if (extension.isEmpty() || extension.contains(QLatin1Char('/')))
        return std::nullopt;
    const auto type
        = QMimeDatabase().mimeTypeForFile(QStringLiteral("file.") + extension, QMimeDatabase::MatchExtension);
    // The database answers an unknown extension with its default type, application/octet-stream,
    // so an extension registered for that very type gives none as well.
    if (!type.isValid() || type.isDefault())
        return std::nullopt;
    return FileType(type.name());
}

bool FileType::conforms(const FileType& other) const
{
    if (other.m_name == kDataName || other.m_name == m_name)
        return true;
    const auto mime = QMimeDatabase().mimeTypeForName(m_name);
    if (!mime.isValid())
        return false;
    if (other.m_name.endsWith(QLatin1String("/*"))) {
        const auto family = other.m_name.chopped(1);
        if (m_name.startsWith(family))
            return true;
        // A type can belong to a family through a parent: if the database derives
        // application/x-shellscript from text/plain, it conforms to text().
        for (const auto& ancestor : mime.allAncestors()) {
            if (ancestor.startsWith(family))
                return true;
        }
        return false;
    }
    return mime.inherits(other.m_name);
}

bool conforms(const QUrl& url, const FileType& type)
{
    const auto own = typeOf(url);
    return own && own->conforms(type);
}

bool conformsToAny(const QUrl& url, const QList<FileType>& types)
{
    // The file's type is looked up once for the whole list.
    const auto own = typeOf(url);
    if (!own)
        return false;
    for (const auto& type : types) {
        if (own->conforms(type))
            return true;
    }
    return false;
}

std::optional<double> fileSizeInMB(const QUrl& url)
{
    struct stat info { };
    if (::stat(QFile::encodeName(localPath(url)).constData(), &info) != 0) {
        const QByteArray line = "Error retrieving file size: " + QByteArray(std::strerror(errno)) + "\n";
        std::fputs(line.constData(), stdout);
        std::fflush(stdout);
        return std::nullopt;
    }
    // For example, 1572864 bytes give 1.5. stat follows links, so a link reports its target's
    // size.
    return double(info.st_size) / 1048576.0;
}

} // namespace kalvo
