#pragma once

#include <QString>

#include <map>

namespace kalvo {

// The files of one cache folder, reached without following a link. A cache folder is filled
// from outside (a restored backup, another program): a link inside it, or in its place, must
// neither let a reader see files outside it nor let a cleanup delete them. Not thread-safe.
class AvatarCacheFiles {
public:
    explicit AvatarCacheFiles(QString folder);

    // The folder is a real folder, not a link to one.
    bool isRealFolder() const;
    // `path` lies inside the folder, is a readable regular file, and neither it nor any folder
    // between it and the cache folder is a link.
    bool isReadableFile(const QString& path);
    // The size of such a file, -1 when it is not one.
    qint64 fileSize(const QString& path);

    // `folder` is a real folder (not a link) whose canonical path is directly inside `root`'s.
    static bool isRealFolderInside(const QString& folder, const QString& root);
    // Removes `path` and everything under it without following links: a link, even one in the
    // folder's place, is removed itself and its target is left alone. True when nothing is left.
    static bool removeWithoutFollowingLinks(const QString& path);

private:
    bool isRealSubfolder(const QString& relative);

    QString m_folder;
    bool m_isRealFolder = false;
    // Subfolders (relative) already looked at, and whether each is a real folder.
    std::map<QString, bool> m_subfolders;
};

} // namespace kalvo
