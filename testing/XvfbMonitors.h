#pragma once

// The test X server's screen as two RandR monitors side by side, "left" and "right", for as long
// as the object lives (xrandr, from x11-xserver-utils). A server that resets when its last client
// leaves forgets client-made monitors then: the test display does not, and a GUI test's
// application stays connected anyway.
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>

namespace testing_support {

class SplitScreenMonitors {
public:
    SplitScreenMonitors()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xrandr")).isEmpty())
            return;
        const QString state = xrandr({});
        const auto size = QRegularExpression(QStringLiteral("current (\\d+) x (\\d+)")).match(state);
        const auto output = QRegularExpression(QStringLiteral("(?m)^(\\S+) connected")).match(state);
        if (!size.hasMatch() || !output.hasMatch())
            return;
        const int width = size.captured(1).toInt(), height = size.captured(2).toInt();
        m_left = QRect(0, 0, width / 2, height);
        m_right = QRect(width / 2, 0, width - width / 2, height);
        // The left one takes the screen's output, so the server's own monitor for it goes.
        xrandr({ QStringLiteral("--setmonitor"), QStringLiteral("left"), geometry(m_left), output.captured(1) });
        xrandr({ QStringLiteral("--setmonitor"), QStringLiteral("right"), geometry(m_right), QStringLiteral("none") });
        const QString monitors = xrandr({ QStringLiteral("--listmonitors") });
        m_valid = monitors.startsWith(QLatin1String("Monitors: 2")) && monitors.contains(QLatin1String(" left "))
            && monitors.contains(QLatin1String(" right "));
    }
    ~SplitScreenMonitors()
    {
        removeRight();
        xrandr({ QStringLiteral("--delmonitor"), QStringLiteral("left") });
    }
    SplitScreenMonitors(const SplitScreenMonitors&) = delete;
    SplitScreenMonitors& operator=(const SplitScreenMonitors&) = delete;

    bool isValid() const { return m_valid; }
    QRect left() const { return m_left; }
    QRect right() const { return m_right; }
    // As a monitor unplugged.
    void removeRight() { xrandr({ QStringLiteral("--delmonitor"), QStringLiteral("right") }); }

private:
    static QString geometry(const QRect& rect)
    {
        // Millimetres at 96 dots an inch.
        return QStringLiteral("%1/%2x%3/%4+%5+%6")
            .arg(rect.width())
            .arg(rect.width() * 254 / 960)
            .arg(rect.height())
            .arg(rect.height() * 254 / 960)
            .arg(rect.x())
            .arg(rect.y());
    }
    static QString xrandr(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("xrandr"), arguments);
        process.waitForFinished(10000);
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }

    QRect m_left;
    QRect m_right;
    bool m_valid = false;
};

} // namespace testing_support
