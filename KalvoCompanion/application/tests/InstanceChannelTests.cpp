/*
 * Exercises what a start of the program does with links: passing them over a local socket to an
 * instance that already runs, picking them out of the command line, and writing the desktop entry
 * that makes the desktop send them here. The channel tests play both sides in one process, with
 * the sender on a second thread and the receiver on the test's own thread. The socket and the
 * desktop entry live under the fixture's temporary folder. The desktop entry tests compare the
 * generated text line by line and then install it into a folder.
 */
#include "KalvoCompanion/application/Application.h"
#include "KalvoCompanion/shell/DesktopEntryInstaller.h"
#include "KalvoCompanion/shell/InstanceChannel.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <future>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kalvo {
namespace {

class InstanceChannelTest : public testing_support::TempDirTest {
protected:
    // Forwards on another thread while this one serves the channel. It returns once the instance
    // has closed its end, that is when the instance is done with the batch.
    bool forward(const QStringList& urls)
    {
        // Capturing by reference is sound here because the function does not return before get()
        // has seen the thread finish.
        auto result
            = std::async(std::launch::async, [&] { return InstanceChannel::forwardToRunningInstance(urls, socket); });
        // A zero wait only asks whether the future is ready, so this thread is never blocked while
        // the channel needs it.
        testing_support::waitUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return result.get();
    }

    QString socket = path(QStringLiteral("instance.socket"));
};

TEST_F(InstanceChannelTest, ALaterStartHandsItsBatchToTheRunningOne)
{
    // Nobody listens yet, so this call needs no second thread and reports false, which tells a
    // start that it is the first one.
    EXPECT_FALSE(InstanceChannel::forwardToRunningInstance({ QStringLiteral("kalvo-companion://x") }, socket));

    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(socket));
    std::vector<QStringList> batches;
    QObject::connect(
        &channel, &InstanceChannel::urlsReceived, [&](const QStringList& urls) { batches.push_back(urls); });

    const QStringList links { QStringLiteral("kalvo-companion://companion/add/a"),
        QStringLiteral("kalvo-companion://cloning-success/b") };
    EXPECT_TRUE(forward(links));
    // The sender's success and the signal are checked separately, as the batch may reach the slot
    // after forward() has returned.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !batches.empty(); }));
    EXPECT_EQ(batches.front(), links);

    // A start without links only finds the instance; no empty batch replaces held links.
    EXPECT_TRUE(forward({}));
    EXPECT_EQ(batches.size(), 1u);

    // Only this user may connect.
    EXPECT_EQ(QFileInfo(socket).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup),
        QFile::Permissions());
}

TEST_F(InstanceChannelTest, StaleSocketIsReplaced)
{
    {
        // bind() creates the socket file and close() does not remove it, so the path stays behind
        // with no listener.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const auto encoded = QFile::encodeName(socket);
        std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd); // left behind by a crashed instance
    }
    // Without the leftover file, the listen() below would pass without replacing anything.
    ASSERT_TRUE(QFileInfo::exists(socket));
    // An existing file is not enough to count as a running instance: with no listener behind it
    // the call still reports false.
    EXPECT_FALSE(InstanceChannel::forwardToRunningInstance({ QStringLiteral("kalvo-companion://x") }, socket));

    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(socket));
    bool received = false;
    QObject::connect(&channel, &InstanceChannel::urlsReceived, [&](const QStringList&) { received = true; });
    EXPECT_TRUE(forward({ QStringLiteral("kalvo-companion://companion/add/a") }));
    EXPECT_TRUE(testing_support::waitUntil([&] { return received; }));

    // A second instance does not take the socket from the first.
    InstanceChannel second;
    // The path is taken here as well, but by a live listener, so listen() must refuse instead of
    // replacing it.
    EXPECT_FALSE(second.listen(socket));
}

TEST_F(InstanceChannelTest, OversizedBatchIsDropped)
{
    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(socket));
    int batches = 0;
    QObject::connect(&channel, &InstanceChannel::urlsReceived, [&](const QStringList&) { ++batches; });
    // Each link has 32 + 40 = 72 characters, so the 2000 links come to 144,000 characters in one
    // batch.
    QStringList flood;
    for (int i = 0; i < 2000; ++i)
        flood.append(QStringLiteral("kalvo-companion://companion/add/") + QString(40, QLatin1Char('x')));
    // The result is ignored on purpose: only the missing signal matters, not what the sender is
    // told.
    forward(flood);
    EXPECT_EQ(batches, 0);

    // The channel must go on serving after a dropped batch. A count of exactly one also shows that
    // the flood was not delivered late.
    EXPECT_TRUE(forward({ QStringLiteral("kalvo-companion://companion/add/a") }));
    EXPECT_TRUE(testing_support::waitUntil([&] { return batches == 1; }));
}

TEST(LinkArgumentsTest, OptionsAreNotLinks)
{
    // The platform option's value is no link either.
    const char* argv[] = { "KalvoCompanion", "--verbose", "kalvo-companion://companion/add/a", "", "-platform", "xcb" };
    EXPECT_EQ(linkArguments(6, const_cast<char**>(argv)),
        (QStringList { QStringLiteral("kalvo-companion://companion/add/a") }));
}

class DesktopEntryTest : public testing_support::TempDirTest { };

TEST_F(DesktopEntryTest, ExecQuotesThePathAndTakesTheLink)
{
    // Each pair is a program path and the whole Exec line expected for it. A percent sign is
    // doubled because % starts a field code such as %u. Spaces and shell characters put the path
    // in quotes. Inside quotes a backslash is escaped twice, once for the quoting and once for the
    // string value, so the single backslash in the last path becomes four, and a dollar sign gets
    // two in front.
    const std::pair<const char*, const char*> cases[] = {
        { "/usr/bin/KalvoCompanion", R"(Exec=/usr/bin/KalvoCompanion %u)" },
        { "/home/a b/Kalvo Companion", R"(Exec="/home/a b/Kalvo Companion" %u)" },
        { "/opt/100%/x", R"(Exec=/opt/100%%/x %u)" },
        { "/opt/100% x", R"(Exec="/opt/100%% x" %u)" },
        { "/opt/$HOME/`id`/\"q\"", R"(Exec="/opt/\\$HOME/\\`id\\`/\\"q\\"" %u)" },
        { "/opt/back\\slash", R"(Exec="/opt/back\\\\slash" %u)" },
    };
    for (const auto& [program, exec] : cases) {
        const auto text = DesktopEntryInstaller::desktopEntryText(QString::fromUtf8(program));
        // Comparing whole lines catches extra text before or after the expected value, which a
        // substring search would miss.
        EXPECT_TRUE(text.split(QLatin1Char('\n')).contains(QString::fromUtf8(exec))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("\nMimeType=x-scheme-handler/kalvo-companion;\n")));
        EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    }
    // A line break in the path cannot add keys.
    const auto injected = DesktopEntryInstaller::desktopEntryText(QStringLiteral("/tmp/x\nExec=/bin/evil"));
    EXPECT_FALSE(injected.contains(QStringLiteral("\nExec=/bin/evil")));
}

TEST_F(DesktopEntryTest, InstallsOnceAndFollowsAMovedProgram)
{
    const auto folder = path(QStringLiteral("data/applications"));
    EXPECT_TRUE(DesktopEntryInstaller::install(QStringLiteral("/opt/kalvo/KalvoCompanion"), folder));
    const auto file = folder + QLatin1Char('/') + QString::fromLatin1(DesktopEntryInstaller::fileName);
    ASSERT_TRUE(QFileInfo::exists(file));
    // False means here that the entry already names this program, not that installing failed; a
    // changed path makes the next call return true again.
    EXPECT_FALSE(DesktopEntryInstaller::install(QStringLiteral("/opt/kalvo/KalvoCompanion"), folder));
    EXPECT_TRUE(DesktopEntryInstaller::install(QStringLiteral("/usr/local/bin/KalvoCompanion"), folder));
    QFile entry(file);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(entry.readAll().contains("Exec=/usr/local/bin/KalvoCompanion %u\n"));
}

} // namespace
} // namespace kalvo
