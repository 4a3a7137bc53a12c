#pragma once

#include "testing/CoroutineRunner.h"

#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <chrono>

namespace testing_support {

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
