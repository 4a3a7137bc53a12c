// The program under a real window manager (openbox): the compact companion window floats over
// every other window, and what the user opens while she floats (the upload's file dialog, the
// upload's error alert, the digital twin's window of a process of its own, Settings) opens over
// her, so that the user sees it and can answer it; a sign-out while the upload's file dialog is
// open asks in its place.
#include "KalvoCompanion/app/tests/WindowStackingFixture.h"

#include <QLibraryInfo>

namespace kalvo {
namespace {

// With Qt's own dialogs, and with the desktop's own (GTK's file chooser, as GNOME, Xfce, Cinnamon
// and MATE set Qt up).
class WindowStackingThemeTest : public WindowStackingTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        const QString theme = QString::fromLatin1(GetParam());
        if (!theme.isEmpty()
            && !QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platformthemes/libq" + theme + ".so"))
            GTEST_SKIP() << "needs Qt's " << theme.toStdString() << " platform theme (scripts/setup installs it)";
        WindowStackingTest::SetUp();
        if (theme.isEmpty())
            m_environment.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
        else
            m_environment.insert(QStringLiteral("QT_QPA_PLATFORMTHEME"), theme);
    }
};

TEST_P(WindowStackingThemeTest, WhatOpensWhileTheCompanionFloatsLiesOverHerAndHerAlertCanBeAnswered)
{
    // A file the upload refuses: named a picture, it is none.
    const QString refused = path("broken.gif");
    {
        QFile file(refused);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
    }
    ASSERT_TRUE(signInAndCallHer()) << log();
    ASSERT_TRUE(waitForHerFace()) << "her face is not drawn\n" << log();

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
        { "the digital twin's window (another process)", [&] { return openTwin(); },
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

// The upload dialog is open when the user signs out from a tray menu the desktop draws itself
// (its modality does not hold that back; an expired session ends the same way): the
// confirmation takes the dialog's place, above her, and once confirmed her window closes and
// the program goes on to its Sign In window.
TEST_P(WindowStackingThemeTest, ASignOutWhileTheUploadDialogIsOpenReachesTheUser)
{
    ASSERT_TRUE(startTrayPanel()) << "no tray panel on the test's bus";
    // Sign Out is offered while she does not talk: the call ends once it has gone quiet.
    {
        QDir().mkpath(path("config/com.orbisk.KalvoCompanion"));
        QFile defaults(path("config/com.orbisk.KalvoCompanion/UserDefaults.json"));
        ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
        defaults.write(R"({"version": 1, "values": {"idleTimeout": {"type": "double", "value": 30},
            "idleTimerEnabled": {"type": "bool", "value": true}}})");
    }
    ASSERT_TRUE(signInAndCallHer()) << log();
    std::optional<QString> her;
    for (const auto& [id, rect] : windows(QStringLiteral("Kalvo Companion")))
        if (rect.width() >= 200)
            her = id;
    ASSERT_TRUE(her) << log();
    const auto menu = openAttachments();
    ASSERT_TRUE(menu) << "no attachment menu\n" << log();
    const auto before = windowIds();
    // "Upload File", the menu's first row.
    click(menu->second.topLeft() + QPoint(menu->second.width() / 2, 8 + 18));
    const auto dialog = newWindow(before, QSize(300, 200));
    ASSERT_TRUE(dialog) << "no upload dialog\n" << log();

    ASSERT_TRUE(waitForOutput("live session closed", 60s)) << "the call did not end\n" << log();
    ASSERT_TRUE(clickTrayItem(QStringLiteral("Sign Out"))) << log();
    std::optional<QString> confirmation;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& [id, rect] : windows())
                if (!before.contains(id) && id != dialog->first && rect.width() > 200)
                    confirmation = id;
            return confirmation.has_value();
        },
        20s))
        << "no sign-out confirmation: " << shownWindows() << "\n"
        << log();
    EXPECT_TRUE(waitUntil([&] { return !windowIds().contains(dialog->first); }, 20s))
        << "the upload dialog stays beside the confirmation: " << shownWindows();
    // Settled: the window manager has placed it, over her.
    QThread::msleep(1000);
    EXPECT_TRUE(liesAbove(*confirmation, *her)) << "the confirmation lies under her: " << shownWindows();
    ASSERT_TRUE(windowIds().contains(*confirmation)) << "the confirmation went away\n" << log();

    // Confirmed once it has the keyboard (activated as a click on it would, where the window
    // manager left the keyboard elsewhere).
    ASSERT_TRUE(waitUntil(
        [&] {
            if (run(QStringLiteral("xdotool"), { QStringLiteral("getwindowfocus") }).trimmed() == *confirmation)
                return true;
            xdotool({ QStringLiteral("windowactivate"), *confirmation });
            return false;
        },
        20s))
        << "the confirmation never takes the keyboard\n"
        << log();
    keys({ QStringLiteral("Tab"), QStringLiteral("space") });
    EXPECT_TRUE(waitUntil([&] { return window(QStringLiteral("Sign In")).has_value(); }, 30s))
        << "no Sign In window after signing out\n"
        << log();
    EXPECT_TRUE(programPid().has_value()) << "the program is gone\n" << log();
    quitLeavesNothingRunning([&] { return clickTrayItem(QStringLiteral("Quit")); });
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowStackingThemeTest, ::testing::Values("", "gtk3"),
    [](const ::testing::TestParamInfo<const char*>& info) { return *info.param ? std::string(info.param) : "Qt"; });

} // namespace
} // namespace kalvo
