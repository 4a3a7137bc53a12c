#include "StateFile.h"

#include "AtomicFile.h"

#include <QFile>
#include <QFileInfo>

namespace platform {

std::optional<QString> writeStateFile(const QString& path, const QByteArray& bytes)
{
    sweepPartials(QFile::encodeName(QFileInfo(path).absolutePath()).toStdString());
    const auto written = writeFileAtomically(
        QFile::encodeName(path).toStdString(), std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (written)
        return std::nullopt;
    return QString::fromStdString(written.error());
}

} // namespace platform
