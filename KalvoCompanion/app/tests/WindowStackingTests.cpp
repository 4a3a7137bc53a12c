// The program under a real window manager (openbox): the compact companion window floats over
// every other window, and what the user opens while she floats (the upload's file dialog, the
// upload's error alert, the digital twin's window of a process of its own, Settings) opens over
// her, so that the user sees it and can answer it.
#include "KalvoCompanion/app/tests/VoiceCallFixture.h"

#include <QFile>
#include <QThread>

#include <functional>
#include <set>

namespace kalvo {
namespace {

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

    // The middle of the pixels of `colour` in `frame`, once there are some.
    std::optional<QPoint> colourIn(const QRect& frame, const QColor& colour)
    {
        std::optional<QPoint> found;
        waitUntil(
            [&] {
                const auto frames = grab(frame, 1, true);
                if (frames.isEmpty())
                    return false;
                const auto* pixels = reinterpret_cast<const uchar*>(frames[0].constData());
                qint64 count = 0, x = 0, y = 0;
                for (qsizetype at = 0; at + 2 < frames[0].size(); at += 3) {
                    if (std::abs(pixels[at] - colour.red()) < 24 && std::abs(pixels[at + 1] - colour.green()) < 24
                        && std::abs(pixels[at + 2] - colour.blue()) < 24) {
                        ++count;
                        x += (at / 3) % frame.width();
                        y += (at / 3) / frame.width();
                    }
                }
                if (count < 20)
                    return false;
                found = frame.topLeft() + QPoint(int(x / count), int(y / count));
                return true;
            },
            10s);
        return found;
    }

    // Settings from the tray menu, with the keys from its end: Quit, Check for Updates, Settings
    // (Sign Out, between them, is disabled while she talks). A menu that did not open is tried
    // again.
    std::optional<std::pair<QString, QRect>> openSettings()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto icon = trayIcon();
            if (!icon)
                return std::nullopt;
            const auto before = windowIds();
            click(icon->center());
            if (!newWindow(before, QSize(100, 100))) {
                keys({ QStringLiteral("Escape") });
                continue;
            }
            keys({ QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return") });
            std::optional<std::pair<QString, QRect>> settings;
            waitUntil(
                [&] {
                    for (const auto& [id, rect] : windows(QStringLiteral("Settings")))
                        settings = std::pair { id, rect };
                    return settings.has_value();
                },
                10s);
            if (settings)
                return settings;
        }
        return std::nullopt;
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

    QRect m_companion;
    QRect m_face;
    QByteArray m_still;
};

TEST_F(WindowStackingTest, WhatOpensWhileTheCompanionFloatsLiesOverHerAndHerAlertCanBeAnswered)
{
    // A file the upload refuses: named a picture, it is none.
    const QString refused = path("broken.gif");
    {
        QFile file(refused);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
    }
    const auto companion = signInAndOpenTheCompanion();
    ASSERT_TRUE(companion);
    m_companion = *companion;
    // Files are shared with her while talking: call her.
    const auto call = button(m_companion, QColor(255, 68, 58));
    ASSERT_TRUE(call) << "no call button\n" << log();
    click(*call);
    ASSERT_TRUE(waitForOutput("live session: ready", 60s)) << log();

    // The middle of her face, which a window over her hides: once drawn it fills the square,
    // bright against the dark window, and holds still.
    const int side = 140;
    m_face = QRect(m_companion.center() - QPoint(side / 2, side / 2), QSize(side, side));
    ASSERT_TRUE(waitUntil(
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
        60s))
        << "her face is not drawn\n"
        << log();

    // The program's windows before the last answer.
    std::set<QString> shown;
    struct Opened {
        const char* name;
        // Opens the window; its id and frame.
        std::function<std::optional<std::pair<QString, QRect>>()> open;
        // Answers it, leaving the program ready for the next row.
        std::function<void(const QString& id, const QRect& frame)> answer;
    };
    const std::vector<Opened> table {
        { "the upload's file dialog",
            [&]() -> std::optional<std::pair<QString, QRect>> {
                const auto menu = openAttachments();
                if (!menu)
                    return std::nullopt;
                const auto before = windowIds();
                // "Upload File", the menu's first row.
                click(menu->second.topLeft() + QPoint(menu->second.width() / 2, 8 + 18));
                return newWindow(before, QSize(300, 200));
            },
            [&](const QString&, const QRect&) {
                shown = windowIds();
                // The file name takes the keyboard: the refused file.
                xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), refused });
                keys({ QStringLiteral("Return") });
            } },
        { "the upload's error alert",
            [&]() -> std::optional<std::pair<QString, QRect>> { return newWindow(shown, QSize(100, 60)); },
            [&](const QString& id, const QRect& frame) {
                // Its one button sits at its bottom right.
                click(frame.bottomRight() - QPoint(50, 22));
                EXPECT_TRUE(waitUntil([&] { return !windowIds().contains(id); }, 10s)) << "the alert stays open";
                // She takes the pointer again: her attachment menu opens.
                const auto menu = openAttachments();
                ASSERT_TRUE(menu) << "her window takes no clicks after the alert\n" << log();
                keys({ QStringLiteral("Escape") });
                EXPECT_TRUE(waitUntil([&] { return !windowIds().contains(menu->first); }, 10s));
            } },
        { "the digital twin's window (another process)",
            [&]() -> std::optional<std::pair<QString, QRect>> {
                // Her menu, under the initials right of the end button, and its accent row.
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
            },
            [&](const QString& id, const QRect&) {
                keys({ QStringLiteral("alt+F4") });
                EXPECT_TRUE(waitUntil([&] { return !windowIds().contains(id); }, 20s)) << "the twin's window stays";
            } },
        { "Settings", [&] { return openSettings(); }, [](const QString&, const QRect&) {} },
    };

    for (const Opened& row : table) {
        SCOPED_TRACE(row.name);
        const auto opened = row.open();
        ASSERT_TRUE(opened) << row.name << " did not open\n" << log();
        const QRect over = opened->second & m_face;
        ASSERT_GE(over.width() * over.height(), 40 * 40)
            << row.name << " does not lie where she does, the check would tell nothing";
        pointerAway();
        double covered = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                covered = coveredShare(over);
                return covered > 0.5;
            },
            10s))
            << row.name << " lies under her: " << int(100 * covered) << "% of her face under it is hidden";
        row.answer(opened->first, opened->second);
        if (HasFatalFailure())
            return;
    }
}

} // namespace
} // namespace kalvo
