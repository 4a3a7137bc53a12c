#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace kalvo {

// A file type as a MIME type, or a family of them ("image/*"). Everything conforms to data().
class FileType {
public:
    static FileType data();
    static FileType image();
    static FileType movie();
    static FileType audio();
    static FileType text();
    static FileType plainText();
    static FileType jpeg();
    static FileType png();
    static FileType pdf();

    // None when the MIME database does not know the name.
    static std::optional<FileType> fromMimeType(const QString& mimeType);
    // The type registered for a file-name extension ("png"); none for an unknown extension.
    static std::optional<FileType> fromFilenameExtension(const QString& extension);

    QString name() const { return m_name; }
    bool conforms(const FileType& other) const;
    bool operator==(const FileType&) const = default;

private:
    explicit FileType(QString name)
        : m_name(std::move(name))
    {
    }
    QString m_name;
};

// The file's type from its path extension, then through its preferred MIME type; the file is not
// opened. A URL without an extension conforms to nothing.
bool conforms(const QUrl& url, const FileType& type);
// The first listed type that matches gives true; an empty list gives false.
bool conformsToAny(const QUrl& url, const QList<FileType>& types);

// The size in MiB (2^20 bytes); none, with a line on standard output, when it cannot be read.
std::optional<double> fileSizeInMB(const QUrl& url);

} // namespace kalvo
