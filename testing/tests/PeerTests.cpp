#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/SpawnedProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <qcoro/qcoronetworkreply.h>

#include <optional>

using testing_support::Peer;
using testing_support::runTask;

namespace {

QCoro::Task<QByteArray> post(QUrl url, QByteArray body)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    co_await reply.get();
    co_return reply->readAll();
}

// A process's start time, while it runs (not once it ended, even unreaped): with its pid, it names
// that process and no later one.
std::optional<QByteArray> runningSince(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = file.readAll();
    // After "pid (name) ": the state, then the 22nd field overall, the start time.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return std::nullopt;
    return fields[19];
}

// The processes whose parent is `pid` (any of its threads), with their names.
std::vector<std::pair<qint64, QByteArray>> childrenOf(qint64 pid)
{
    std::vector<std::pair<qint64, QByteArray>> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!list.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : list.readAll().split(' ')) {
            QFile name(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(child)));
            if (!child.isEmpty() && name.open(QIODevice::ReadOnly))
                children.emplace_back(child.toLongLong(), name.readAll().trimmed());
        }
    }
    return children;
}

} // namespace

TEST(PeerLauncher, StartsEchoesAndStops)
{
    Peer peer(QStringLiteral("backend/server.py"));
    ASSERT_TRUE(peer.isRunning());
    ASSERT_NE(peer.port(), 0);

    const auto reply = runTask(post(peer.url(QStringLiteral("/echo")), R"({"hello":"world"})"));
    const auto echoed = QJsonDocument::fromJson(reply).object();
    EXPECT_EQ(echoed.value("method").toString(), "POST");
    EXPECT_EQ(echoed.value("body").toString(), R"({"hello":"world"})");

    peer.stop();
    EXPECT_FALSE(peer.isRunning());
}

TEST(SpawnedProgram, CollectsAllOutputAndTheExitCodeAndEndsWhatOutlivesItsTime)
{
    using testing_support::runProgram;
    // More than a pipe holds: the output must be read while the program runs.
    const auto large = runProgram(
        QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("head -c 300000 /dev/zero; exit 3") });
    ASSERT_TRUE(large);
    EXPECT_EQ(large->exitCode, 3);
    EXPECT_EQ(large->output.size(), 300000);

    EXPECT_FALSE(runProgram(QStringLiteral("no-such-program-anywhere"), {}));
    EXPECT_FALSE(runProgram(QStringLiteral("/bin/sleep"), { QStringLiteral("30") }, std::chrono::milliseconds(200)))
        << "killed at its time, not waited for";

    testing_support::SpawnedProcess echo;
    ASSERT_TRUE(echo.start(QStringLiteral("cat"), {}));
    ASSERT_TRUE(echo.write("one line\n"));
    ASSERT_TRUE(echo.waitForReadyRead(std::chrono::seconds(10)));
    EXPECT_EQ(echo.readLine(), "one line\n");
    echo.closeWriteChannel();
    EXPECT_TRUE(echo.waitForFinished(std::chrono::seconds(10)));
    EXPECT_EQ(echo.exitCode(), 0);
}

// However a peer is stopped, what it started goes with it: the TURN peer's coturn and its state
// folder (the peer ends them itself), and what a peer leaves behind (its process group is killed
// once it ended).
TEST(PeerLauncher, AStoppedPeerTakesWhatItStartedWithIt)
{
    QString state;
    qint64 server = 0;
    std::optional<QByteArray> serverSince;
    {
        Peer turn(QStringLiteral("turn/server.py"), { "--user", "someone", "--credential", "test-only" });
        ASSERT_TRUE(turn.isRunning());
        for (const auto& [pid, name] : childrenOf(turn.processId())) {
            if (name == "turnserver")
                server = pid;
        }
        ASSERT_NE(server, 0) << "no coturn under the peer";
        serverSince = runningSince(server);
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(server));
        ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
        for (const QByteArray& argument : commandLine.readAll().split('\0')) {
            if (argument.startsWith("--pidfile="))
                state = QFileInfo(QString::fromLocal8Bit(argument.mid(10))).path();
        }
        ASSERT_TRUE(QFileInfo(state).isDir()) << state.toStdString();
    }
    EXPECT_TRUE(testing_support::waitUntil([&] { return runningSince(server) != serverSince; }))
        << "coturn outlived its peer";
    EXPECT_FALSE(QFileInfo::exists(state)) << state.toStdString();

    // A peer that leaves a child of its own behind, and does not end on SIGTERM either.
    QTemporaryDir folder;
    const QString script = QDir(folder.path()).filePath(QStringLiteral("careless.sh"));
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho PORT 1\necho CHILD $!\nwait\n");
    }
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qint64 child = 0;
    std::optional<QByteArray> childSince;
    {
        Peer careless(script);
        ASSERT_TRUE(careless.isRunning());
        ASSERT_TRUE(testing_support::waitUntil([&] { return careless.output().contains('\n'); }));
        child = careless.output().trimmed().mid(6).toLongLong();
        childSince = runningSince(child);
        ASSERT_TRUE(childSince) << careless.output().toStdString();
        careless.stop(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(testing_support::waitUntil([&] { return runningSince(child) != childSince; }))
        << "the peer's child outlived it";
}
