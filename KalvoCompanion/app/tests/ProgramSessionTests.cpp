// The built program as a user meets it, on an X display of its own with a tray host: sign in at
// the local identity provider, keep running once the login window has gone, pick a companion in
// the tray menu with the mouse, sign out from the tray menu. Every input is a real X event
// (xdotool through XTEST).
#include "KalvoCompanion/app/tests/ProgramDesktop.h"
#include "KalvoCompanion/app/tests/ProgramTestSupport.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/catalog/tests/CacheFixture.h"
#include "platform/core/Json.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <unistd.h>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::Peer;
using testing_support::waitUntil;

class ProgramSessionTest : public ProgramDesktopTest {
protected:
    // Two companions ready on disk: "alpha" becomes current at start, "beta" is not.
    void prepareCompanions()
    {
        MentorInfoList list;
        for (const char* id : { "alpha", "beta" }) {
            const QString folder
                = path(QStringLiteral("cache/com.orbisk.KalvoCompanion/Speakers/") + QString::fromLatin1(id));
            catalog_test::writeFinishedCacheFiles(folder);
            Mentor mentor;
            mentor.mentorId = QString::fromLatin1(id);
            mentor.firstName = QString::fromLatin1(id);
            mentor.lastName = QStringLiteral("Companion");
            auto info = std::make_shared<MentorInfo>(mentor);
            info->cache = AvatarCache::decode({ { "directory", id }, { "version", 2 } });
            list.push_back(info);
        }
        QDir().mkpath(path("cache/com.orbisk.KalvoCompanion/Mentors"));
        QFile file(path("cache/com.orbisk.KalvoCompanion/Mentors/cached_mentors.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(platform::json::dumpBytes(encodeMentorList(list)));
    }

    QString lastUsedMentor()
    {
        QFile file(path("config/com.orbisk.KalvoCompanion/UserDefaults.json"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        try {
            const auto values = platform::json::parse(file.readAll()).at("values");
            const auto dump = values.contains("lastUsedMentorID") ? values["lastUsedMentorID"].dump() : std::string();
            return dump.find("beta") != std::string::npos ? QStringLiteral("beta")
                : dump.find("alpha") != std::string::npos ? QStringLiteral("alpha")
                                                          : QString();
        } catch (const std::exception&) {
            return {};
        }
    }
};

TEST_F(ProgramSessionTest, SignInKeepsRunningTrayClickSelectsACompanionAndSignOutWorks)
{
    Peer identity(QStringLiteral("identity/server.mjs"));
    Peer backend(QStringLiteral("backend/server.py"));
    ASSERT_TRUE(identity.isRunning() && backend.isRunning());
    m_environment.insert(QStringLiteral("KALVO_CONFIG"),
        writeConfiguration(path("config.rbappcfg"), identity, backend, QStringLiteral("127.0.0.1")));
    m_environment.insert(QStringLiteral("KALVO_PRODUCT_API_URL"), backend.url(QStringLiteral("/")).toString());
    prepareCompanions();

    QProcess program;
    ASSERT_TRUE(startProgram(program));
    auto log = [&] { return programLog(program); };

    platform::HttpClient http;
    auto signedIn = [&] { return !requestsTo(http, backend, QStringLiteral("/v1/users/current")).empty(); };
    ASSERT_TRUE(signIn(QStringLiteral("ann"), signedIn)) << log();

    // The login window goes; the program stays in the tray and goes on to show the companion.
    ASSERT_TRUE(waitUntil([&] { return !window(QStringLiteral("Sign In")); }, 30s)) << log();
    ASSERT_TRUE(waitUntil([&] { return lastUsedMentor() == QStringLiteral("alpha"); }, 10s)) << log();
    ASSERT_EQ(program.state(), QProcess::Running) << log();

    // Tray menu -> Companions -> a click on "beta", which is not current.
    const auto icon = trayIcon();
    // The tray icon and the companion window, once it is shown.
    ASSERT_TRUE(waitUntil([&] { return windows().size() >= 2; }, 10s)) << "the companion window is not shown\n"
                                                                       << log();
    const auto restingWindows = windows().size();
    ASSERT_TRUE(icon) << log();
    ASSERT_TRUE(openTrayMenu().has_value()) << log();
    const auto beforeSubmenu = windows();
    keys({ QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Right") });
    std::optional<QRect> companions;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& candidate : windows()) {
                const bool known = std::any_of(beforeSubmenu.begin(), beforeSubmenu.end(),
                    [&](const auto& old) { return old.first == candidate.first; });
                if (!known)
                    companions = candidate.second;
            }
            return companions.has_value();
        },
        10s))
        << log();
    // Two items: the second fills the lower half.
    click(QPoint(companions->center().x(), companions->top() + companions->height() * 3 / 4));
    EXPECT_TRUE(waitUntil([&] { return lastUsedMentor() == QStringLiteral("beta"); }, 10s))
        << "the click did not select the companion\n"
        << log();
    EXPECT_TRUE(waitUntil([&] { return windows().size() <= restingWindows; }, 10s)) << "the menus stay open";

    // Tray menu -> Sign Out (just above Quit), confirmed in its alert.
    ASSERT_TRUE(openTrayMenu().has_value()) << log();
    keys({ QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return") });
    QString confirmation;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& [id, rect] : windows()) {
                if (rect.width() > 200)
                    confirmation = id;
            }
            return !confirmation.isEmpty();
        },
        10s))
        << "no sign-out confirmation\n"
        << log();
    // The keys go to the alert once it has the keyboard.
    ASSERT_TRUE(waitUntil(
        [&] { return run(QStringLiteral("xdotool"), { QStringLiteral("getwindowfocus") }).trimmed() == confirmation; },
        10s))
        << "the confirmation never took the keyboard\n"
        << log();
    keys({ QStringLiteral("Tab"), QStringLiteral("space") });
    ASSERT_TRUE(waitUntil([&] { return window(QStringLiteral("Sign In")).has_value(); }, 30s))
        << "no login window after signing out\n"
        << log();
    EXPECT_EQ(program.state(), QProcess::Running);

    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(15000)) << log();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << log();
}

} // namespace
} // namespace kalvo
