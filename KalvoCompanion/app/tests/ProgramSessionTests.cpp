// The built program as a user meets it, on an X display of its own with a tray host: sign in at
// the local identity provider, keep running once the login window has gone, pick a companion in
// the tray menu with the mouse, sign out from the tray menu. Every input is a real X event
// (xdotool through XTEST).
#include "KalvoCompanion/app/tests/ProgramTestSupport.h"
#include "KalvoCompanion/catalog/MentorInfo.h"
#include "platform/core/Json.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/TempDir.h"
#include "testing/XvfbDisplay.h"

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

class ProgramSessionTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        for (const char* tool : { "Xvfb", "trayer", "xdotool", "dbus-daemon", "gnome-keyring-daemon" }) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool << " (scripts/setup installs it)";
        }
        for (const char* name : { "config", "data", "cache", "runtime" }) {
            QDir().mkpath(path(QString::fromLatin1(name)));
            m_environment.insert(QStringLiteral("XDG_%1_HOME").arg(QString::fromLatin1(name).toUpper()),
                path(QString::fromLatin1(name)));
        }
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
        QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Tray menus of a desktop without a global menu; no accessibility bus to wait for.
        m_environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));

        // A display of its own (one tray host per screen) and a Secret Service of its own (the
        // stored login must not meet other tests' logins).
        auto* display = start(QStringLiteral("Xvfb"),
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp") });
        const QString displayName = testing_support::waitForXvfbDisplay(*display);
        ASSERT_FALSE(displayName.isEmpty());
        m_environment.insert(QStringLiteral("DISPLAY"), displayName);
        auto* bus = start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
        ASSERT_TRUE(waitUntil([&] { return bus->canReadLine(); }, 20s));
        m_environment.insert(
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(bus->readLine()).trimmed());
        QDir().mkpath(path("data/keyrings"));
        auto* keyring = start(QStringLiteral("gnome-keyring-daemon"),
            { QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets") });
        keyring->write("\n");
        keyring->closeWriteChannel();
        ASSERT_TRUE(waitUntil(
            [&] {
                return run(QStringLiteral("dbus-send"),
                    { QStringLiteral("--session"), QStringLiteral("--print-reply"),
                        QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                        QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                        QStringLiteral("string:org.freedesktop.secrets") })
                    .contains(QStringLiteral("boolean true"));
            },
            20s))
            << keyring->readAll().toStdString();
        start(QStringLiteral("trayer"),
            { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
                QStringLiteral("24"), QStringLiteral("--transparent"), QStringLiteral("false") });
    }

    void TearDown() override
    {
        for (auto it = m_helpers.rbegin(); it != m_helpers.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(3000))
                (*it)->kill();
        }
    }

    QProcess* start(const QString& program, const QStringList& arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->start(program, arguments);
        EXPECT_TRUE(process->waitForStarted()) << program.toStdString();
        m_helpers.push_back(std::move(process));
        return m_helpers.back().get();
    }

    // Runs a tool on the test display to its end; its standard output.
    QString run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(program, arguments);
        process.waitForFinished(20000);
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }
    void xdotool(const QStringList& arguments) { run(QStringLiteral("xdotool"), arguments); }

    // The program's viewable windows whose title matches, with their geometry.
    std::vector<std::pair<QString, QRect>> windows(const QString& name = {})
    {
        QStringList arguments { QStringLiteral("search"), QStringLiteral("--onlyvisible"),
            QStringLiteral("--classname"), QStringLiteral("KalvoCompanion") };
        std::vector<std::pair<QString, QRect>> found;
        for (const QString& id :
            run(QStringLiteral("xdotool"), arguments).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (!name.isEmpty()
                && run(QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), id }).trimmed() != name)
                continue;
            const QString info = run(QStringLiteral("xwininfo"), { QStringLiteral("-id"), id });
            auto value = [&](const char* label) {
                const auto match
                    = QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s+(-?\\d+)")).match(info);
                return match.hasMatch() ? match.captured(1).toInt() : 0;
            };
            found.emplace_back(id,
                QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")));
        }
        return found;
    }
    std::optional<QRect> window(const QString& name)
    {
        const auto found = windows(name);
        return found.empty() ? std::nullopt : std::optional<QRect>(found.front().second);
    }
    std::optional<QRect> trayIcon()
    {
        for (const auto& [id, rect] : windows()) {
            if (rect.size() == QSize(22, 22))
                return rect;
        }
        return std::nullopt;
    }
    void click(const QPoint& point)
    {
        xdotool({ QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
            QStringLiteral("sleep"), QStringLiteral("0.4"), QStringLiteral("click"), QStringLiteral("1") });
    }
    void keys(const QStringList& names)
    {
        for (const QString& name : names)
            xdotool({ QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("150"), name });
    }

    // Two companions ready on disk: "alpha" becomes current at start, "beta" is not.
    void prepareCompanions()
    {
        MentorInfoList list;
        for (const char* id : { "alpha", "beta" }) {
            const QString folder = path(QStringLiteral("cache/com.orbisk.KalvoCompanion/Speakers/") + QString::fromLatin1(id));
            QDir().mkpath(folder + QStringLiteral("/wav2lip_hd"));
            // A finished cache: one frame with its lip-sync crop, face and mask.
            const std::pair<const char*, const char*> files[] = {
                { "/frames.json", R"([{"index":0,"frame":"0.png","valid":false,"valid_hd":true}])" },
                { "/0.png", "png" },
                { "/wav2lip_hd/frames_data.json", R"([{"X":0,"Y":0,"Width":1,"Height":1}])" },
                { "/wav2lip_hd/0_face.png", "png" },
                { "/wav2lip_hd/0_mask.png", "png" },
            };
            for (const auto& [name, content] : files) {
                QFile file(folder + QLatin1String(name));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(content);
            }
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

    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    std::vector<std::unique_ptr<QProcess>> m_helpers;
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
    program.setProcessEnvironment(m_environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(KALVO_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());
    QByteArray output;
    auto log = [&] {
        output += program.readAll();
        return output.toStdString();
    };

    // Sign in on the provider's page: its login field takes the keyboard once the page has it.
    ASSERT_TRUE(waitUntil([&] { return window(QStringLiteral("Sign In")).has_value(); }, 60s)) << log();
    platform::HttpClient http;
    auto signedIn = [&] { return !requestsTo(http, backend, QStringLiteral("/v1/users/current")).empty(); };
    for (int attempt = 0; attempt < 6 && !signedIn(); ++attempt) {
        waitUntil(signedIn, 5s);
        const auto login = window(QStringLiteral("Sign In"));
        if (!login || signedIn())
            continue;
        click(login->bottomLeft() + QPoint(30, -30));
        keys({ QStringLiteral("Tab") });
        xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), QStringLiteral("ann") });
        keys({ QStringLiteral("Tab") });
        xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), QStringLiteral("secret") });
        keys({ QStringLiteral("Return") });
    }
    ASSERT_TRUE(waitUntil(signedIn, 30s)) << log();

    // The login window goes; the program stays in the tray.
    ASSERT_TRUE(waitUntil([&] { return !window(QStringLiteral("Sign In")); }, 30s)) << log();
    waitUntil([] { return false; }, 2s);
    ASSERT_EQ(program.state(), QProcess::Running) << log();
    ASSERT_TRUE(waitUntil([&] { return lastUsedMentor() == QStringLiteral("alpha"); }, 10s)) << log();

    // Tray menu -> Companions -> a click on "beta", which is not current.
    const auto icon = trayIcon();
    ASSERT_TRUE(icon) << log();
    auto openTrayMenu = [&] {
        const auto before = windows().size();
        click(icon->center());
        return waitUntil([&] { return windows().size() > before; }, 10s);
    };
    ASSERT_TRUE(openTrayMenu()) << log();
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
    EXPECT_TRUE(waitUntil([&] { return windows().size() <= 1; }, 10s)) << "the menus stay open";

    // Tray menu -> Sign Out (just above Quit), confirmed in its alert.
    ASSERT_TRUE(openTrayMenu()) << log();
    keys({ QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return") });
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::any_of(
                windows().begin(), windows().end(), [](const auto& w) { return w.second.width() > 200; });
        },
        10s))
        << "no sign-out confirmation\n"
        << log();
    waitUntil([] { return false; }, 1s);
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
