// The program on a Wayland desktop (a headless weston beside the X display, as XWayland gives one,
// with Qt's Wayland platform installed as any Qt 6 program there installs it): it runs on its X11
// side, also where the user's QT_QPA_PLATFORM asks for Wayland, so the user signs in through the
// embedded login page as on an X11 desktop, and what it opens runs as the user set it up; without
// an X display that answers it says so in one line, and scripts/run says it before it starts the
// local service. On weston's own XWayland her expanded window lies on the screen.
#include "KalvoCompanion/app/tests/VoiceCallFixture.h"

#include <QLibraryInfo>
#include <QRegularExpression>

namespace kalvo {
namespace {

class WaylandSessionTest : public VoiceCallTest {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty()
            || !QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqwayland-generic.so"))
            GTEST_SKIP() << "needs weston and Qt's Wayland platform (scripts/setup installs them)";
        VoiceCallTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The desktop's compositor, on a socket in the session's own runtime folder.
        const QString socket = QStringLiteral("kalvo-wayland");
        start(QStringLiteral("weston"),
            { QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--socket=") + socket,
                QStringLiteral("--idle-time=0"), QStringLiteral("--no-config") });
        const QString runtime = m_environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(runtime + "/" + socket); }, 20s)) << "weston did not start";
        // What a Wayland session sets; the user chose no platform.
        m_environment.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        m_environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }
};

// The user's own platform choice: none, or Wayland's (as sway and Hyprland users set it for every
// program).
class WaylandPlatformChoiceTest : public WaylandSessionTest, public ::testing::WithParamInterface<const char*> { };

TEST_P(WaylandPlatformChoiceTest, TheProgramRunsOnItsX11SideTheDemoUserSignsInAndTheBrowserGetsTheUsersChoice)
{
    const QString chosen = QString::fromLatin1(GetParam());
    if (!chosen.isEmpty())
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), chosen);
    // The browser: a script noting the platform it was started with, and the page.
    const QString opened = path("opened.txt");
    const QString browser = path("browser.sh");
    {
        QFile script(browser);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s %s\\n' \"${QT_QPA_PLATFORM-unset}\" \"$1\" >>'%1'\n")
                         .arg(opened)
                         .toUtf8());
    }
    QFile::setPermissions(browser, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_environment.insert(QStringLiteral("BROWSER"), browser);

    const auto companion = signInAndOpenTheCompanion();
    ASSERT_TRUE(companion) << log();
    EXPECT_FALSE(output().contains("does not support foreign windows")) << log();
    // A choice set aside is said once, by the program (not by its page processes).
    EXPECT_EQ(output().count("is set aside"), chosen.isEmpty() ? 0 : 1) << log();

    // The tray's Account › View Account…: the browser runs as the user set it up, not on the
    // platform the program chose for itself.
    ASSERT_TRUE(chooseInTrayMenu({ "Up", "Up", "Up", "Up", "Up", "Right", "Up", "Return" })) << log();
    QString page;
    EXPECT_TRUE(waitUntil(
        [&] {
            QFile file(opened);
            page = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
            return !page.isEmpty();
        },
        20s))
        << "no page opened\n"
        << log();
    EXPECT_EQ(page.section(QLatin1Char(' '), 0, 0), chosen.isEmpty() ? QStringLiteral("unset") : chosen);
    EXPECT_TRUE(page.endsWith(QStringLiteral("/account"))) << page.toStdString();
    quitLeavesNothingRunning();
}

INSTANTIATE_TEST_SUITE_P(UserChoices, WaylandPlatformChoiceTest, ::testing::Values("", "wayland"),
    [](const ::testing::TestParamInfo<const char*>& info) { return *info.param ? std::string(info.param) : "none"; });

// The companion window on weston's own XWayland, whose window manager places a window itself as
// it is shown and frames it without saying how: the companion window's check of its expanded
// window (window_gui_tests) run there.
TEST_F(WaylandSessionTest, OnWestonsXWaylandTheExpandedWindowLiesOnTheScreenAndCompactComesBack)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xwayland")).isEmpty())
        GTEST_SKIP() << "needs XWayland (scripts/setup installs it)";
    const QString socket = QStringLiteral("kalvo-xwayland");
    QProcess* weston = start(QStringLiteral("weston"),
        { QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--width=1920"),
            QStringLiteral("--height=1080"), QStringLiteral("--socket=") + socket, QStringLiteral("--xwayland"),
            QStringLiteral("--idle-time=0"), QStringLiteral("--no-config") });
    QByteArray said;
    QString display;
    ASSERT_TRUE(waitUntil(
        [&] {
            said += weston->readAllStandardOutput() + weston->readAllStandardError();
            const auto match = QRegularExpression(QStringLiteral("listening on display (:\\d+)"))
                                   .match(QString::fromLocal8Bit(said));
            display = match.hasMatch() ? match.captured(1) : QString();
            return !display.isEmpty();
        },
        20s))
        << said.toStdString();
    QProcessEnvironment environment = m_environment;
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const auto failed = checkTheExpandedWindow(environment);
    EXPECT_FALSE(failed) << *failed;
}

TEST_F(WaylandSessionTest, WithoutAnXDisplayThatAnswersItSaysSoInOneLineAndExits)
{
    const struct {
        const char* display; // null: DISPLAY unset
        const char* platform; // null: QT_QPA_PLATFORM unset
        const char* line;
    } cases[] = {
        { nullptr, nullptr, "this Wayland session has no X display (XWayland) to run on: DISPLAY is not set" },
        { nullptr, "wayland",
            "it runs on X11 only (QT_QPA_PLATFORM=wayland asks for Wayland), and this Wayland session has no X "
            "display (XWayland) to run on: DISPLAY is not set" },
        { ":99", nullptr, "the X display :99 cannot be reached" },
        { ":99", "xcb", "the X display :99 cannot be reached" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.display ? row.display : "no DISPLAY") + ", "
            + (row.platform ? row.platform : "no QT_QPA_PLATFORM"));
        QProcessEnvironment environment = m_environment;
        if (row.display)
            environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(row.display));
        else
            environment.remove(QStringLiteral("DISPLAY"));
        if (row.platform)
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(row.platform));
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(KALVO_PROGRAM));
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 1);
        EXPECT_EQ(QString::fromLocal8Bit(program.readAllStandardError()).trimmed(),
            QStringLiteral("Kalvo Companion: ") + QString::fromLatin1(row.line));
    }

    // scripts/run asks first: the program's line, and no service started.
    m_environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
    ASSERT_TRUE(startRun());
    ASSERT_TRUE(m_run.waitForFinished(60000)) << log();
    EXPECT_EQ(m_run.exitCode(), 1);
    EXPECT_EQ(output().trimmed(), QByteArray("Kalvo Companion: the X display :99 cannot be reached")) << log();
}

} // namespace
} // namespace kalvo
