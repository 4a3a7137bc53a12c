#pragma once

// The program under a real window manager (openbox), as the stacking tests drive it: what the
// window manager says of each window (its level, its place in the stacking order, its frame), and
// the user's ways to open the program's windows over the companion.
#include "KalvoCompanion/app/tests/VoiceCallFixture.h"

#include <QFile>
#include <QThread>

#include <functional>
#include <set>

namespace kalvo {

using namespace std::chrono_literals;
using testing_support::waitUntil;

class WindowStackingTest : public VoiceCallTest {
protected:
    WindowStackingTest() { m_withWindowManager = true; }

    std::set<QString> windowIds()
    {
        std::set<QString> ids;
        for (const auto& [id, rect] : windows())
            ids.insert(id);
        return ids;
    }

    // A window of the program that was not there before and is at least `size` large.
    std::optional<std::pair<QString, QRect>> newWindow(const std::set<QString>& before, const QSize& size)
    {
        std::optional<std::pair<QString, QRect>> found;
        waitUntil(
            [&] {
                for (const auto& [id, rect] : windows()) {
                    if (!before.contains(id) && rect.width() >= size.width() && rect.height() >= size.height())
                        found = std::pair { id, rect };
                }
                return found.has_value();
            },
            20s);
        return found;
    }

    // scripts/run to a call with the signed-in demo user's companion (files are shared with her
    // while talking); false with the failure added.
    bool signInAndCallHer()
    {
        const auto companion = signInAndOpenTheCompanion();
        if (!companion)
            return false;
        m_companion = *companion;
        const auto call = button(m_companion, QColor(255, 68, 58));
        if (!call) {
            ADD_FAILURE() << "no call button";
            return false;
        }
        click(*call);
        if (!waitForOutput("live session: ready", 60s)) {
            ADD_FAILURE() << "no call";
            return false;
        }
        return true;
    }

    // The middle of her face, which a window over her hides: once drawn it fills the square,
    // bright against the dark window, and holds still (m_face, m_still).
    bool waitForHerFace()
    {
        const int side = 140;
        m_face = QRect(m_companion.center() - QPoint(side / 2, side / 2), QSize(side, side));
        return waitUntil(
            [&] {
                pointerAway();
                QThread::msleep(500);
                const auto frames = grab(m_face, 2, false);
                if (frames.size() != 2 || changed(frames[0], frames[1]) > 0.02)
                    return false;
                m_still = frames[1];
                const auto bright
                    = std::count_if(m_still.begin(), m_still.end(), [](char grey) { return uchar(grey) > 80; });
                return bright > m_still.size() / 2;
            },
            60s);
    }

    void pointerAway() { xdotool({ QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("790") }); }

    // The session's buttons under her (plus, microphone, camera, screen, end, 44 apart) show
    // while the pointer rests on her: a click on the plus opens the attachment menu, whose window
    // this is.
    std::optional<std::pair<QString, QRect>> openAttachments()
    {
        const auto end = button(m_companion, QColor(255, 68, 58));
        if (!end)
            return std::nullopt;
        const auto before = windowIds();
        click(*end - QPoint(4 * 44, 0));
        return newWindow(before, QSize(100, 50));
    }

    // The program's windows and the one with the keyboard, for failure messages.
    std::string shownWindows()
    {
        std::string shown = "focus on "
            + run(QStringLiteral("xdotool"), { QStringLiteral("getwindowfocus") }).trimmed().toStdString()
            + ", windows";
        for (const auto& [id, rect] : windows())
            shown += " " + id.toStdString() + " " + std::to_string(rect.width()) + "x" + std::to_string(rect.height());
        return shown;
    }

    // A desktop panel that draws the programs' tray menus itself (as Plasma's or GNOME's
    // indicators do), on the test's bus before the program starts: the program's tray icon and
    // menu go there instead of the X tray. False where it did not come up.
    bool startTrayPanel()
    {
        start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                QStringLiteral("--template"),
                QStringLiteral(KALVO_SOURCE_DIR "/testing/peers/dbus/statusnotifierwatcher.py") });
        return waitUntil([&] { return isOnTheBus(QStringLiteral("org.kde.StatusNotifierWatcher")); }, 20s);
    }
    // Clicks the item of that label in the program's tray menu on that panel, once it is shown and
    // enabled (within `timeout`).
    bool clickTrayItem(const QString& label, std::chrono::seconds timeout = 30s)
    {
        QProcess menu;
        menu.setProcessEnvironment(m_environment);
        menu.setProcessChannelMode(QProcess::ForwardedChannels);
        menu.start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral(KALVO_SOURCE_DIR "/testing/peers/dbus/traymenu.py"), label,
                QString::number(timeout.count()) });
        return menu.waitForFinished(int(timeout.count() + 10) * 1000) && menu.exitStatus() == QProcess::NormalExit
            && menu.exitCode() == 0;
    }

    // The middle of the pixels of `colour` in `frame`, once there are some.
    std::optional<QPoint> colourIn(const QRect& frame, const QColor& colour)
    {
        std::optional<QPoint> found;
        waitUntil(
            [&] {
                const auto frames = grab(frame, 1, true);
                if (frames.isEmpty())
                    return false;
                const auto [count, middle] = colourPatch(frames[0], frame, colour);
                if (count < 20)
                    return false;
                found = middle;
                return true;
            },
            10s);
        return found;
    }

    // Settings from the tray menu, with the keys from its end: Quit, Sign Out, Check for Updates,
    // Settings. Sign Out is skipped while it is disabled (while she talks), so Settings is the
    // fourth item from the end or, if that opened the account submenu above it, the third.
    std::optional<std::pair<QString, QRect>> openSettings()
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const auto icon = trayIcon();
            if (!icon)
                return std::nullopt;
            const auto before = windowIds();
            click(icon->center());
            if (!newWindow(before, QSize(100, 100))) {
                keys({ QStringLiteral("Escape") });
                continue;
            }
            QStringList path(attempt % 2 == 0 ? 4 : 3, QStringLiteral("Up"));
            keys(path << QStringLiteral("Return"));
            std::optional<std::pair<QString, QRect>> settings;
            waitUntil(
                [&] {
                    for (const auto& [id, rect] : windows(QStringLiteral("Settings")))
                        settings = std::pair { id, rect };
                    return settings.has_value();
                },
                attempt % 2 == 0 ? 4s : 10s);
            if (settings)
                return settings;
            // The account submenu, or the menu itself where a loaded desktop gave it the
            // keyboard late: one Escape for each of them still open before the next try.
            for (const QString& id : windowIds())
                if (!before.contains(id))
                    keys({ QStringLiteral("Escape") });
        }
        return std::nullopt;
    }

    // The digital twin's window, opened from her menu (under the initials right of the end button,
    // its accent row), with its frame.
    std::optional<std::pair<QString, QRect>> openTwin()
    {
        const auto end = button(m_companion, QColor(255, 68, 58));
        if (!end)
            return std::nullopt;
        auto before = windowIds();
        click(*end + QPoint(52, 4));
        const auto menu = newWindow(before, QSize(300, 500));
        const auto twin = menu ? colourIn(menu->second, QColor(0xEF, 0x80, 0x63)) : std::nullopt;
        if (!twin)
            return std::nullopt;
        before = windowIds();
        click(*twin);
        return newWindow(before, QSize(600, 400));
    }

    // The share of her face's pixels within `area` that no longer show her: near 1 where a
    // window lies over her, near 0 where she lies over it.
    double coveredShare(const QRect& area)
    {
        const auto frames = grab(m_face, 1, false);
        if (frames.isEmpty())
            return 0;
        const QRect within = area.translated(-m_face.topLeft()) & QRect(QPoint(0, 0), m_face.size());
        qsizetype changed = 0;
        for (int y = within.top(); y <= within.bottom(); ++y) {
            for (int x = within.left(); x <= within.right(); ++x) {
                const qsizetype at = qsizetype(y) * m_face.width() + x;
                changed += std::abs(int(uchar(frames[0][at])) - int(uchar(m_still[at]))) > 24;
            }
        }
        return within.isEmpty() ? 0 : double(changed) / double(qsizetype(within.width()) * within.height());
    }

    // The X window ids a root property lists (_NET_CLIENT_LIST_STACKING: bottom first).
    std::vector<qulonglong> rootWindows(const char* property)
    {
        std::vector<qulonglong> ids;
        const QString listed = run(QStringLiteral("xprop"), { QStringLiteral("-root"), QString::fromLatin1(property) });
        static const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
        for (auto match = hex.globalMatch(listed); match.hasNext();)
            ids.push_back(match.next().captured().toULongLong(nullptr, 16));
        return ids;
    }
    // Whether the window manager keeps the window on the floating level (_NET_WM_STATE_ABOVE).
    bool floats(const QString& id)
    {
        return run(QStringLiteral("xprop"), { QStringLiteral("-id"), id, QStringLiteral("_NET_WM_STATE") })
            .contains(QStringLiteral("_NET_WM_STATE_ABOVE"));
    }
    // Whether `upper` lies above `lower` in the window manager's stacking order.
    bool liesAbove(const QString& upper, const QString& lower)
    {
        const auto order = rootWindows("_NET_CLIENT_LIST_STACKING");
        const auto up = std::find(order.begin(), order.end(), upper.toULongLong());
        const auto low = std::find(order.begin(), order.end(), lower.toULongLong());
        return up != order.end() && low != order.end() && up > low;
    }
    // Numbers of a window's (or the root's) cardinal property, e.g. _NET_FRAME_EXTENTS.
    std::vector<int> cardinals(const QStringList& where, const char* property)
    {
        QStringList arguments = where;
        arguments << QString::fromLatin1(property);
        const QString value = run(QStringLiteral("xprop"), arguments).section(QLatin1Char('='), 1);
        std::vector<int> numbers;
        for (const QString& part : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
            numbers.push_back(part.trimmed().toInt());
        return numbers;
    }
    // The id of the program's window of that title (the first one), once it is shown.
    std::optional<QString> windowId(const QString& name, std::chrono::milliseconds timeout = 20s)
    {
        std::optional<QString> id;
        waitUntil(
            [&] {
                for (const auto& [found, rect] : windows(name))
                    id = found;
                return id.has_value();
            },
            timeout);
        return id;
    }

    QRect m_companion;
    QRect m_face;
    QByteArray m_still;
};

} // namespace kalvo
