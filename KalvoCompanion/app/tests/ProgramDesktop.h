#pragma once

// A desktop of the program's own for tests that drive the built program as a user would: an X
// display with a tray host, a D-Bus session with a Secret Service, private XDG folders, and for
// the tests that ask for one (m_withWindowManager) a window manager. Every input is a real X
// event (xdotool through XTEST).
#include "testing/CoroutineRunner.h"
#include "testing/ProgramFolders.h"
#include "testing/TempDir.h"
#include "testing/XvfbDisplay.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kalvo {

// One desktop: a test may open several side by side (two users, each on a desktop of their own).
class ProgramDesktop {
public:
    ProgramDesktop() = default;
    ProgramDesktop(const ProgramDesktop&) = delete;
    ProgramDesktop& operator=(const ProgramDesktop&) = delete;
    virtual ~ProgramDesktop() { close(); }

    // Opens the desktop, its private folders under `root`; skips or fails the test when it cannot.
    void open(const QString& root)
    {
        for (const char* tool : { "Xvfb", "trayer", "xdotool", "dbus-daemon", "gnome-keyring-daemon" }) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool << " (scripts/setup installs it)";
        }
        m_root = root;
        testing_support::usePrivateFolders(m_environment, root);
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Tray menus of a desktop without a global menu; no accessibility bus to wait for.
        m_environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));

        // A display of its own (one tray host per screen) and a Secret Service of its own (the
        // stored login must not meet other tests' logins).
        auto* display = start(QStringLiteral("Xvfb"),
            testing_support::xvfbArguments(
                QStringLiteral("%1x%2x24").arg(m_screenSize.width()).arg(m_screenSize.height())));
        const QString displayName = testing_support::waitForXvfbDisplay(*display);
        ASSERT_FALSE(displayName.isEmpty());
        m_environment.insert(QStringLiteral("DISPLAY"), displayName);
        if (m_withWindowManager)
            startWindowManager();
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
            return;
        auto* bus = start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
        ASSERT_TRUE(testing_support::waitUntil([&] { return bus->canReadLine(); }, std::chrono::seconds(20)));
        m_environment.insert(
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(bus->readLine()).trimmed());
        QDir().mkpath(QDir(root).filePath(QStringLiteral("data/keyrings")));
        auto* keyring = start(QStringLiteral("gnome-keyring-daemon"),
            { QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets") });
        keyring->write("\n");
        keyring->closeWriteChannel();
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return isOnTheBus(QStringLiteral("org.freedesktop.secrets")); }, std::chrono::seconds(20)))
            << keyring->readAll().toStdString();
        start(QStringLiteral("trayer"),
            { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
                QStringLiteral("24"), QStringLiteral("--transparent"), QStringLiteral("false") });
    }

    // Openbox on the display, managing it once it has named itself on the root window.
    void startWindowManager()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            GTEST_SKIP() << "needs openbox (scripts/setup installs it)";
        auto* manager = start(QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
        ASSERT_TRUE(testing_support::waitUntil(
            [&] {
                return run(
                    QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK") })
                    .contains(QStringLiteral("window id"));
            },
            std::chrono::seconds(20)))
            << manager->readAllStandardError().toStdString();
    }

    // Ends everything the desktop started, the newest first.
    void close()
    {
        for (auto it = m_helpers.rbegin(); it != m_helpers.rend(); ++it) {
            if ((*it)->state() == QProcess::NotRunning)
                continue;
            (*it)->terminate();
            if (!(*it)->waitForFinished(3000))
                (*it)->kill();
        }
        m_helpers.clear();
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
    // Whether a service of that name is on the test's session bus.
    bool isOnTheBus(const QString& name)
    {
        return run(QStringLiteral("dbus-send"),
            { QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name })
            .contains(QStringLiteral("boolean true"));
    }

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
    // Opens the tray menu with a click; its window's frame, none where there is no tray icon or
    // the menu did not open (then closed again with Escape).
    std::optional<QRect> openTrayMenu()
    {
        const auto icon = trayIcon();
        if (!icon)
            return std::nullopt;
        std::set<QString> before;
        for (const auto& [id, rect] : windows())
            before.insert(id);
        click(icon->center());
        std::optional<QRect> menu;
        testing_support::waitUntil(
            [&] {
                for (const auto& [id, rect] : windows())
                    if (!before.contains(id) && rect.height() > 100)
                        menu = rect;
                return menu.has_value();
            },
            std::chrono::seconds(10));
        if (!menu)
            keys({ QStringLiteral("Escape") });
        return menu;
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

    // Starts the built program on this desktop; false when it does not start.
    bool startProgram(QProcess& program, const QStringList& arguments = {})
    {
        program.setProcessEnvironment(m_environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(KALVO_PROGRAM), arguments);
        return program.waitForStarted();
    }
    // Everything the program has printed so far, for failure messages.
    std::string programLog(QProcess& program)
    {
        m_programOutput += program.readAll();
        return m_programOutput.toStdString();
    }

    // Signs in on the provider's login page as `login` until `signedIn` holds: its login field
    // takes the keyboard once the page has it, so a slow page gets another try.
    bool signIn(const QString& login, const std::function<bool()>& signedIn)
    {
        using namespace std::chrono_literals;
        if (!testing_support::waitUntil([&] { return window(QStringLiteral("Sign In")).has_value(); }, 60s))
            return false;
        for (int attempt = 0; attempt < 6 && !signedIn(); ++attempt) {
            testing_support::waitUntil(signedIn, 5s);
            const auto page = window(QStringLiteral("Sign In"));
            if (!page || signedIn())
                continue;
            click(page->bottomLeft() + QPoint(30, -30));
            keys({ QStringLiteral("Tab") });
            xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), login });
            keys({ QStringLiteral("Tab") });
            xdotool(
                { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), QStringLiteral("secret") });
            keys({ QStringLiteral("Return") });
        }
        return testing_support::waitUntil(signedIn, 30s);
    }

#ifdef KALVO_WINDOW_GUI_TESTS
    // Runs the companion window's check of its expanded window (window_gui_tests) in `environment`;
    // its output where it failed or did not run.
    std::optional<std::string> checkTheExpandedWindow(const QProcessEnvironment& environment)
    {
        QProcess tests;
        tests.setProcessEnvironment(environment);
        tests.setProcessChannelMode(QProcess::MergedChannels);
        tests.start(QStringLiteral(KALVO_WINDOW_GUI_TESTS),
            { QStringLiteral(
                "--gtest_filter=CompanionWindowModes.TheExpandedWindowLiesOnTheScreenAndCompactComesBackWhereItWas") });
        const bool finished = tests.waitForFinished(120000);
        const QByteArray output = tests.readAll();
        if (finished && tests.exitCode() == 0 && output.contains("[  PASSED  ] 1 test."))
            return std::nullopt;
        return output.toStdString();
    }
#endif

    // Set before opening: the desktop gets a window manager, which stacks and decorates windows.
    bool m_withWindowManager = false;
    QSize m_screenSize { 1280, 800 };
    QString m_root;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    std::vector<std::unique_ptr<QProcess>> m_helpers;
    QByteArray m_programOutput;
};

// A test on a desktop of its own, in the test's temporary folder.
class ProgramDesktopTest : public testing_support::TempDirTest, public ProgramDesktop {
protected:
    void SetUp() override { open(path()); }
    void TearDown() override { close(); }
};

} // namespace kalvo
