#pragma once

#include "testing/SpawnedProcess.h"

#include <QString>
#include <QStringList>

namespace testing_support {

// Runs the ffmpeg command line with `arguments` (quiet, overwriting); false when it fails.
inline bool runFfmpeg(const QStringList& arguments)
{
    const auto run = runProgram(QStringLiteral("ffmpeg"),
        QStringList { QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error") } + arguments);
    return run && run->exitCode == 0;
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

namespace testing_support {

// A clip of a real face: the astronaut photograph shipped with scikit-image, slowly zoomed by
// ffmpeg, `frames` frames at 25 a second and `size` pixels square, after `blackFrames` black ones.
inline bool makeAstronautVideo(
    const QString& folder, const QString& path, int frames, int size = 256, int blackFrames = 0)
{
    const QString still = folder + QStringLiteral("/astronaut.png");
    const auto python = runProgram(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import sys, skimage.data, skimage.io; skimage.io.imsave(sys.argv[1], "
                           "skimage.data.astronaut(), check_contrast=False)"),
            still });
    if (!python || python->exitCode != 0)
        return false;
    const QString zoom = QStringLiteral("zoompan=z='min(zoom+0.002,1.3)':d=%1:s=%2x%2:fps=25").arg(frames).arg(size);
    if (blackFrames == 0)
        return runFfmpeg({ QStringLiteral("-i"), still, QStringLiteral("-vf"), zoom, QStringLiteral("-frames:v"),
            QString::number(frames), QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
            QStringLiteral("yuv420p"), path });
    const QString graph = QStringLiteral("color=black:s=%1x%1:r=25:d=%2[b];[0:v]%3[z];[b][z]concat=n=2:v=1[v]")
                              .arg(size)
                              .arg(blackFrames / 25.0)
                              .arg(zoom);
    return runFfmpeg({ QStringLiteral("-i"), still, QStringLiteral("-filter_complex"), graph, QStringLiteral("-map"),
        QStringLiteral("[v]"), QStringLiteral("-frames:v"), QString::number(frames + blackFrames),
        QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
        path });
}

} // namespace testing_support
