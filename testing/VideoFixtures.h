#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace testing_support {

// Runs the ffmpeg command line with `arguments` (quiet, overwriting); false when it fails.
inline bool runFfmpeg(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("ffmpeg"),
        QStringList { QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error") } + arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// An H.264 test-pattern clip of `seconds` at `size` ("160x96") and `rate` frames a second.
inline bool makeTestVideo(
    const QString& path, double seconds, const QString& size = QStringLiteral("160x96"), int rate = 25)
{
    return runFfmpeg({ QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("testsrc2=size=%1:rate=%2").arg(size).arg(rate), QStringLiteral("-t"), QString::number(seconds),
        QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
        path });
}

} // namespace testing_support
