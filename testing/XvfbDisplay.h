#pragma once

#include "testing/CoroutineRunner.h"

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <chrono>

namespace testing_support {

// The arguments of an Xvfb for the tests, which tells its display on standard output (see below):
// one screen of `screen` ("1280x800x24"), no TCP, and no reset when its last client leaves. An X
// server resets then by default, and drops every connection that opens meanwhile: the next tool
// or program to start on it would fail now and then.
inline QStringList xvfbArguments(const QString& screen)
{
    return { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"), screen,
        QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset") };
}

// The display name (":N") that an `Xvfb -displayfd 1` printed, or empty on time-out. Xvfb may warn
// first (a display number taken by a parallel server), on the same channel: skip such lines.
inline QString waitForXvfbDisplay(QProcess& server, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    static const QRegularExpression number(QStringLiteral("^\\d+$"));
    QString display;
    waitUntil(
        [&] {
            while (server.canReadLine()) {
                const QString line = QString::fromLocal8Bit(server.readLine()).trimmed();
                if (number.match(line).hasMatch()) {
                    display = QStringLiteral(":") + line;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return display;
}

} // namespace testing_support
