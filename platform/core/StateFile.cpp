#include "StateFile.h"

#include "AtomicFile.h"
#include "Logger.h"

#include <QFile>
#include <QFileInfo>

namespace platform {

namespace {

const Logger& logger()
{
    static const Logger instance("StateFile");
    return instance;
}

void sweepFolderOf(const std::filesystem::path& file)
{
    sweepPartials(file.parent_path().string(), [](const std::string& removed) {
        logger().logInfo(
            QStringLiteral("Removed %1, left by a writer that died").arg(QFile::decodeName(removed.c_str())));
    });
}

std::string absolute(const QString& path)
{
    return QFile::encodeName(QFileInfo(path).absoluteFilePath()).toStdString();
}

} // namespace

void sweepBesideStateFile(const QString& path)
{
    const auto target = followLinks(absolute(path));
    sweepFolderOf(target ? target.value() : std::filesystem::path(absolute(path)));
}

std::optional<QString> writeStateFile(const QString& path, const QByteArray& bytes)
{
    // A file kept in another folder through a link (a dotfiles folder) stays a link: the new file
    // is made beside the one it points to and takes its place.
    const auto target = followLinks(absolute(path));
    if (!target)
        return QString::fromStdString(target.error());
    sweepFolderOf(target.value());
    const auto written
        = writeFileAtomically(target.value().string(), std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (written)
        return std::nullopt;
    return QString::fromStdString(written.error());
}

} // namespace platform
