// The program under a real window manager (openbox), through the companion's changes of state:
// what is open floats over her exactly while she floats (the digital twin's window of a process of
// its own too, and also while her writer's window floats beside her), what is open when she starts
// floating goes over her, and her expanded window, frame and title bar included, lies within the
// screen's visible area and comes back where it was.
#include "KalvoCompanion/app/tests/WindowStackingFixture.h"

#include <QUrl>

namespace kalvo {
namespace {

class WindowLevelsTest : public WindowStackingTest {
protected:
    // The companion window's id and frame: the program's window of her title at least `size` large.
    std::optional<std::pair<QString, QRect>> companionWindow(const QSize& size)
    {
        std::optional<std::pair<QString, QRect>> found;
        waitUntil(
            [&] {
                for (const auto& [id, rect] : windows(QStringLiteral("Kalvo Companion"))) {
                    if (rect.width() >= size.width() && rect.height() >= size.height())
                        found = std::pair { id, rect };
                }
                return found.has_value();
            },
            20s);
        return found;
    }

    // A double click on her switches between her compact and expanded windows.
    void doubleClick(const QPoint& point)
    {
        xdotool({ QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
            QStringLiteral("sleep"), QStringLiteral("0.4"), QStringLiteral("click"), QStringLiteral("--repeat"),
            QStringLiteral("2"), QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1") });
    }

    // Closes a window as its title bar's × does.
    void closeWindow(const QString& id)
    {
        xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), id, QStringLiteral("key"),
            QStringLiteral("alt+F4") });
    }

    // Moves a window off her (to the screen's right, or its left), so that a click reaches her.
    void moveAside(const QString& id, int x = 900)
    {
        xdotool({ QStringLiteral("windowmove"), id, QString::number(x), QStringLiteral("60") });
    }

    // The window manager's frame of a window: its client area grown by _NET_FRAME_EXTENTS.
    QRect frameOf(const QString& id, const QRect& client)
    {
        const auto extents = cardinals({ QStringLiteral("-id"), id }, "_NET_FRAME_EXTENTS");
        if (extents.size() != 4)
            return client;
        return client.marginsAdded(QMargins(extents[0], extents[2], extents[1], extents[3]));
    }
    QRect workArea()
    {
        const auto area = cardinals({ QStringLiteral("-root") }, "_NET_WORKAREA");
        return area.size() >= 4 ? QRect(area[0], area[1], area[2], area[3]) : QRect();
    }
};

TEST_F(WindowLevelsTest, WhatIsOpenFloatsOverHerExactlyWhileSheFloatsAndHerExpandedWindowIsInReach)
{
    const auto speech
        = testing_support::spokenText(QStringLiteral("Hello Astra. What can you tell me about the stars?"), 48000);
    ASSERT_TRUE(speech) << "espeak-ng";
    testing_support::ExtraSink sink("window_levels_speaker");
    m_environment.insert(QStringLiteral("PULSE_SINK"), QString::fromStdString(sink.name));
    ASSERT_TRUE(signInAndCallHer()) << log();
    const auto compact = companionWindow(QSize(200, 200));
    ASSERT_TRUE(compact) << log();
    const QString her = compact->first;

    // Her writer's window, after her first answer: it floats beside her by its own choice.
    std::optional<QString> writer;
    {
        testing::MicrophoneVoice voice(testing::MicrophoneVoice::pipe(), speech->bytes());
        writer = windowId(QStringLiteral("The Planets Of The Solar System"), 120s);
        voice.fallSilent();
    }
    ASSERT_TRUE(writer) << "no writer's window\n" << log();
    moveAside(*writer, -250);

    // While she floats, the twin's window (another process) and Settings open over her; each is
    // moved off her then, so that she takes the next click.
    const auto opened = openTwin();
    ASSERT_TRUE(opened) << "the twin's window did not open\n" << log();
    const QString twin = opened->first;
    EXPECT_TRUE(waitUntil([&] { return floats(twin) && liesAbove(twin, her); }, 10s));
    moveAside(twin);
    const auto settings = openSettings();
    ASSERT_TRUE(settings) << log();
    EXPECT_TRUE(waitUntil([&] { return floats(settings->first) && liesAbove(settings->first, her); }, 10s));
    moveAside(settings->first);

    // Expanded she is a window like any other: nothing of hers floats over other programs any
    // more, though her writer's window still floats.
    doubleClick(compact->second.center());
    const auto expanded = companionWindow(QSize(800, 450));
    ASSERT_TRUE(expanded) << "she does not expand\n" << log();
    EXPECT_TRUE(floats(*writer));
    EXPECT_TRUE(waitUntil([&] { return !floats(settings->first); }, 10s)) << "Settings stays on top of everything";
    EXPECT_TRUE(waitUntil([&] { return !floats(twin); }, 10s)) << "the twin's window stays on top of everything";
    // Her frame, title bar included, lies on the visible part of the screen.
    const QRect area = workArea();
    ASSERT_FALSE(area.isEmpty());
    QRect frame;
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto now = companionWindow(QSize(800, 450));
            frame = now ? frameOf(now->first, now->second) : QRect();
            return now && frame != now->second && area.contains(frame);
        },
        10s))
        << "her frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
        << " is not within the visible area " << area.x() << "," << area.y() << " " << area.width() << "x"
        << area.height();
    // Settings opened now is a window like any other too.
    closeWindow(settings->first);
    ASSERT_TRUE(waitUntil([&] { return !windowIds().contains(settings->first); }, 10s));
    const auto reopened = openSettings();
    ASSERT_TRUE(reopened) << log();
    QThread::msleep(500);
    EXPECT_FALSE(floats(reopened->first)) << "Settings opened over the expanded window floats";
    moveAside(reopened->first);

    // Compact again, where she was: what is open floats over her again.
    doubleClick(expanded->second.center());
    std::optional<std::pair<QString, QRect>> back;
    ASSERT_TRUE(waitUntil(
        [&] {
            back = companionWindow(QSize(200, 200));
            return back && back->second.width() < 800;
        },
        20s))
        << "she does not come back compact: " << shownWindows() << "\n"
        << log();
    EXPECT_TRUE(waitUntil([&] { return companionWindow(QSize(200, 200))->second == compact->second; }, 5s))
        << "she comes back at " << back->second.x() << "," << back->second.y() << ", not at " << compact->second.x()
        << "," << compact->second.y();
    for (const QString& id : { reopened->first, twin })
        EXPECT_TRUE(waitUntil([&] { return floats(id) && liesAbove(id, back->first); }, 10s))
            << id.toStdString() << " stays under her";

    // Closed with her × (shown while the pointer rests on her; it closes nothing during a call, so
    // the call ends first), she floats no more and neither does anything of hers.
    const auto end = button(back->second, QColor(255, 68, 58));
    ASSERT_TRUE(end) << log();
    click(*end);
    ASSERT_TRUE(waitForOutput("live session closed", 30s)) << log();
    xdotool({ QStringLiteral("mousemove"), QString::number(back->second.center().x()),
        QString::number(back->second.center().y()) });
    click(back->second.topLeft() + QPoint(47, 47));
    ASSERT_TRUE(waitUntil([&] { return !windowIds().contains(back->first); }, 20s)) << log();
    EXPECT_TRUE(waitUntil([&] { return !floats(reopened->first) && !floats(twin); }, 10s))
        << "a window stays on top of everything after she is closed";
}

// Under openbox on a full-HD screen, whose work area leaves no room below a 16:9 window: openbox
// holds the expanded window's content to its aspect, and the frame it asks must leave room for
// the decoration. The companion window's check of its expanded window (window_gui_tests) runs
// there.
class OpenboxFullScreenTest : public ProgramDesktopTest {
protected:
    OpenboxFullScreenTest()
    {
        m_withWindowManager = true;
        m_screenSize = QSize(1920, 1080);
    }
};

TEST_F(OpenboxFullScreenTest, TheExpandedWindowLiesWithinTheWorkAreaAndCompactComesBackWhereItWas)
{
    const auto failed = checkTheExpandedWindow(m_environment);
    EXPECT_FALSE(failed) << *failed;
}

// Every item that opens the account page opens it, the same page, with the local service's
// address (plain http on this machine): the tray's Account › View Account…, the tray's user ›
// View Account… and her menu's My Profile. The update check's alert lies above what is open.
TEST_F(WindowLevelsTest, EveryAccountItemOpensTheAccountPageAndTheUpdateAlertLiesAbove)
{
    // The browser: a script noting each page it is given.
    const QString opened = path("opened.txt");
    const QString browser = path("browser.sh");
    {
        QFile script(browser);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >>'%1'\n").arg(opened).toUtf8());
    }
    QFile::setPermissions(browser, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_environment.insert(QStringLiteral("BROWSER"), browser);
    const auto companion = signInAndOpenTheCompanion();
    ASSERT_TRUE(companion);
    m_companion = *companion;
    auto pages = [&] {
        QFile file(opened);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                                              : QStringList();
    };
    const auto expectOpened = [&](qsizetype count, const char* item) {
        EXPECT_TRUE(waitUntil([&] { return pages().size() == count; }, 10s)) << item << " opened nothing\n" << log();
    };

    // Account, fifth from the end (Quit, Sign Out, Check for Updates, Settings): its last item.
    ASSERT_TRUE(chooseInTrayMenu({ "Up", "Up", "Up", "Up", "Up", "Right", "Up", "Return" }));
    expectOpened(1, "Account › View Account…");
    // The user's item, sixth from the top: its one item.
    ASSERT_TRUE(chooseInTrayMenu({ "Down", "Down", "Down", "Down", "Down", "Down", "Right", "Return" }));
    expectOpened(2, "demo Tester › View Account…");
    // With Contacts (the tray menu's first item) and Settings open over her, Check for Updates'
    // alert lies above all three, and she stays under the two.
    const auto her = companionWindow(QSize(200, 200));
    ASSERT_TRUE(her) << log();
    ASSERT_TRUE(chooseInTrayMenu({ "Down", "Return" })) << "no tray menu\n" << log();
    const auto contacts = windowId(QStringLiteral("Contacts"));
    ASSERT_TRUE(contacts) << "Contacts did not open\n" << log();
    const auto settings = openSettings();
    ASSERT_TRUE(settings) << "Settings did not open\n" << log();
    ASSERT_TRUE(
        waitUntil([&] { return liesAbove(*contacts, her->first) && liesAbove(settings->first, her->first); }, 10s))
        << "Contacts and Settings do not lie over her: " << shownWindows();
    const auto shown = windowIds();
    // Check for Updates…, third from the end (Quit, Sign Out).
    ASSERT_TRUE(chooseInTrayMenu({ "Up", "Up", "Up", "Return" }));
    const auto alert = newWindow(shown, QSize(100, 60));
    ASSERT_TRUE(alert) << "no alert from Check for Updates\n" << log();
    // Settled: the window manager has placed it.
    QThread::msleep(1000);
    for (const QString& below : { her->first, *contacts, settings->first })
        EXPECT_TRUE(liesAbove(alert->first, below))
            << "the alert lies under " << below.toStdString() << ": " << shownWindows();
    EXPECT_TRUE(liesAbove(*contacts, her->first) && liesAbove(settings->first, her->first))
        << "the alert lifted her over Contacts or Settings: " << shownWindows();
    keys({ QStringLiteral("Return") });
    EXPECT_TRUE(waitUntil([&] { return !windowIds().contains(alert->first); }, 10s)) << "the alert stays open";
    for (const QString& id : { *contacts, settings->first }) {
        closeWindow(id);
        EXPECT_TRUE(waitUntil([&] { return !windowIds().contains(id); }, 10s)) << "a window stays open";
    }

    // Her menu, under the initials: My Profile, the row under Digital Twin's.
    const auto initials = colourIn(m_companion, QColor(0x34, 0xC7, 0x59));
    ASSERT_TRUE(initials) << "no initials";
    const auto before = windowIds();
    click(*initials - QPoint(10, 10));
    const auto menu = newWindow(before, QSize(300, 500));
    const auto twin = menu ? colourIn(menu->second, QColor(0xEF, 0x80, 0x63)) : std::nullopt;
    ASSERT_TRUE(twin) << "no menu";
    click(*twin + QPoint(0, 56));
    expectOpened(3, "My Profile");

    const QStringList seen = pages();
    ASSERT_EQ(seen.size(), 3);
    const QUrl page(seen.front());
    EXPECT_EQ(page.scheme(), "http");
    EXPECT_EQ(page.host(), "127.0.0.1");
    EXPECT_TRUE(page.path().endsWith("/account")) << seen.front().toStdString();
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
}

} // namespace
} // namespace kalvo
