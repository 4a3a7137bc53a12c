#include "testing/ProgramFolders.h"
#include "testing/TempDir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

class ProgramExit : public testing_support::TempDirTest { };

// The program quits while the 3D display's depth pipeline is being built: the finished pipeline
// is handed to the main thread during the teardown, and releasing it waits on its GL thread. The
// program runs that before the application goes, and ends.
TEST_F(ProgramExit, EndsWhenTheDepthPipelineArrivesDuringTheTeardown)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    // Private folders: an instance running elsewhere must not take the start over.
    testing_support::usePrivateFolders(environment, path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(DEPTH_EXIT_RUNNER), {});
    ASSERT_TRUE(program.waitForStarted());
    const bool ended = program.waitForFinished(30000);
    const QString output = QString::fromLocal8Bit(program.readAll());
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    ASSERT_TRUE(ended) << "the program did not end\n" << output.toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("depth pipeline built during teardown"))) << output.toStdString();
}

} // namespace
