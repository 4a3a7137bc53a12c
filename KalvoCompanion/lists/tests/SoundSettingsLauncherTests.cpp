/*
 * Checks which sound panel is chosen for a desktop and that opening it really starts a program. A
 * temporary directory serves as the whole PATH and holds small shell scripts under the programs'
 * names, which keeps the machine's own programs out of the search. One script leaves a marker file
 * as proof that it ran.
 */
#include "KalvoCompanion/lists/SoundSettingsLauncher.h"
#include "testing/CoroutineRunner.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using testing_support::waitUntil;

TEST(SoundSettingsLauncherTest, PicksTheDesktopsPanelElseTheVolumeControlAndStartsIt)
{
    QTemporaryDir bin;
    const auto install = [&](const QString& name, const QByteArray& script) {
        QFile file(bin.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script);
        file.close();
        // The script has to be executable to be found as a program and started.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    const auto commandOn = [&](const QString& desktop) {
        QProcessEnvironment environment;
        environment.insert("XDG_CURRENT_DESKTOP", desktop);
        environment.insert("PATH", bin.path());
        return SoundSettingsLauncher::command(environment);
    };
    EXPECT_FALSE(commandOn("GNOME")) << "nothing installed";

    const QString marker = bin.filePath("started");
    install("pavucontrol", "#!/bin/sh\necho \"$@\" > '" + marker.toUtf8() + "'\n");
    install("gnome-control-center", "#!/bin/sh\n");
    struct Case {
        const char* desktop;
        const char* program;
        QStringList arguments;
    };
    // The desktop variable can hold several names separated by colons, as in "ubuntu:GNOME". The
    // other desktops get the volume control although the GNOME panel is installed as well.
    const Case cases[]
        = { { "GNOME", "gnome-control-center", { "sound" } }, { "ubuntu:GNOME", "gnome-control-center", { "sound" } },
              { "KDE", "pavucontrol", {} }, { "XFCE", "pavucontrol", {} }, { "", "pavucontrol", {} } };
    for (const auto& c : cases) {
        const auto command = commandOn(c.desktop);
        ASSERT_TRUE(command) << c.desktop;
        EXPECT_EQ(command->program, bin.filePath(c.program)) << c.desktop;
        EXPECT_EQ(command->arguments, c.arguments) << c.desktop;
    }

    const QByteArray path = qgetenv("PATH");
    const bool hadDesktop = qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP");
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("PATH", bin.path().toUtf8());
    // open() takes no environment, so the process's own is changed. With no desktop set the choice
    // falls on pavucontrol, the script that writes the marker.
    qunsetenv("XDG_CURRENT_DESKTOP");
    const bool started = SoundSettingsLauncher::open();
    // Restored before the ASSERT, which would leave the test at once and pass the changed PATH on
    // to later tests.
    qputenv("PATH", path);
    if (hadDesktop)
        qputenv("XDG_CURRENT_DESKTOP", desktop);
    ASSERT_TRUE(started);
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(marker); }));
}

} // namespace
} // namespace kalvo
