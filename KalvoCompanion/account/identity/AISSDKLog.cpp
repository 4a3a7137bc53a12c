/*
 * Prints one tagged line per call to standard output.
 */
#include "AISSDKLog.h"

#include <QFileInfo>

#include <cstdio>

namespace kalvo {

void AISSDKLog(const QString& message, const char* file, const char* function, int line)
{
    // Only the last path component is kept: "src/account/Login.cpp" prints as "Login.cpp".
    const QString text = QStringLiteral("AISSDK: [") + QFileInfo(QString::fromUtf8(file)).fileName() + QLatin1Char(':')
        + QString::number(line) + QStringLiteral("] - ") + QString::fromUtf8(function) + QStringLiteral(" - ") + message
        + QLatin1Char('\n');
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    // Standard output is usually block-buffered when piped; flushing makes each line appear at
    // once.
    std::fflush(stdout);
}

} // namespace kalvo
