// The program on a Wayland desktop (a headless weston beside the X display, as XWayland gives one,
// with Qt's Wayland platform installed as any Qt 6 program there installs it): it runs on its X11
// side, so the user signs in through the embedded login page as on an X11 desktop; without an X
// display it says so in one line.
#include "KalvoCompanion/app/tests/VoiceCallFixture.h"

#include <QLibraryInfo>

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

TEST_F(WaylandSessionTest, TheProgramRunsOnItsX11SideAndTheDemoUserSignsIn)
{
    const auto companion = signInAndOpenTheCompanion();
    ASSERT_TRUE(companion) << log();
    EXPECT_FALSE(output().contains("does not support foreign windows")) << log();
    quitLeavesNothingRunning();
}

TEST_F(WaylandSessionTest, WithoutAnXDisplayItSaysSoInOneLineAndExits)
{
    QProcess program;
    QProcessEnvironment environment = m_environment;
    environment.remove(QStringLiteral("DISPLAY"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(KALVO_PROGRAM));
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString said = QString::fromLocal8Bit(program.readAllStandardError()).trimmed();
    EXPECT_EQ(said,
        QStringLiteral(
            "Kalvo Companion: this Wayland session has no X display (XWayland) to run on: DISPLAY is not set"));
}

} // namespace
} // namespace kalvo
