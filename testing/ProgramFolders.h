#pragma once

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

namespace testing_support {

// Points a program run in `environment` at private XDG folders ("config", "data", "cache" and
// "runtime", made under `root`): an instance running elsewhere never takes its start over and
// parallel tests share no files.
inline void usePrivateFolders(QProcessEnvironment& environment, const QString& root)
{
    const struct {
        const char* folder;
        const char* variable;
    } folders[] = { { "config", "XDG_CONFIG_HOME" }, { "data", "XDG_DATA_HOME" }, { "cache", "XDG_CACHE_HOME" },
        { "runtime", "XDG_RUNTIME_DIR" } };
    for (const auto& [folder, variable] : folders) {
        const QString path = QDir(root).filePath(QString::fromLatin1(folder));
        QDir().mkpath(path);
        environment.insert(QString::fromLatin1(variable), path);
    }
    QFile::setPermissions(
        QDir(root).filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace testing_support
