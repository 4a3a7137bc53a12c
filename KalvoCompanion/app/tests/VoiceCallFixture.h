#pragma once

// The user's way in, end to end: scripts/run starts the local companion service and the built
// program on a desktop of the test's own; the demo user signs in and calls the companion; the
// screen is read back and the processes started are followed until they have all stopped.
#include "KalvoCompanion/app/tests/MicrophoneVoice.h"
#include "KalvoCompanion/app/tests/ProgramDesktop.h"
#include "testing/CoroutineRunner.h"
#include "testing/PulseTestSupport.h"

#include <QColor>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kalvo {

using namespace std::chrono_literals;
using testing_support::waitUntil;

// A process by pid and start time (a pid alone may be reused once it ended).
struct ProcessId {
    pid_t pid = 0;
    QByteArray started;
    bool operator<(const ProcessId& other) const { return std::tie(pid, started) < std::tie(other.pid, other.started); }
};

// The parent pid and start time of `pid`, from /proc (fields 4 and 22 of its stat line).
inline std::optional<std::pair<pid_t, QByteArray>> processStat(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = file.readAll();
    // The command name (field 2) is in parentheses and may hold spaces.
    const auto fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20 || fields[0] == "Z")
        return std::nullopt;
    return std::pair { pid_t(fields[1].toInt()), fields[19] };
}

// Every living process below `root` (itself included).
inline std::set<ProcessId> processTree(pid_t root)
{
    std::multimap<pid_t, ProcessId> children;
    QDirIterator entries(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        bool number = false;
        const pid_t pid = entries.next().section(QLatin1Char('/'), -1).toInt(&number);
        if (!number)
            continue;
        if (const auto stat = processStat(pid))
            children.emplace(stat->first, ProcessId { pid, stat->second });
    }
    std::set<ProcessId> tree;
    const auto self = processStat(root);
    if (!self)
        return tree;
    std::vector<ProcessId> pending { { root, self->second } };
    while (!pending.empty()) {
        const ProcessId next = pending.back();
        pending.pop_back();
        if (!tree.insert(next).second)
            continue;
        for (auto [it, end] = children.equal_range(next.pid); it != end; ++it)
            pending.push_back(it->second);
    }
    return tree;
}

inline bool isRunning(const ProcessId& process)
{
    const auto stat = processStat(process.pid);
    return stat && stat->second == process.started;
}

class VoiceCallTest : public ProgramDesktopTest {
protected:
    void SetUp() override
    {
        if (testing::MicrophoneVoice::pipe().isEmpty() || !platform::sharedPulseContext())
            GTEST_SKIP() << "needs the sound server and microphone pipe of scripts/test-env";
        for (const char* tool : { "espeak-ng", "ffmpeg", "sox", "node" }) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool << " (scripts/setup installs it)";
        }
        ProgramDesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QDir().mkpath(path("state"));
        m_environment.insert(QStringLiteral("XDG_STATE_HOME"), path("state"));
        m_environment.insert(QStringLiteral("KALVO_PROGRAM"), QStringLiteral(KALVO_PROGRAM));
        m_environment.remove(QStringLiteral("KALVO_CONFIG"));
    }

    void TearDown() override
    {
        if (m_run.state() != QProcess::NotRunning) {
            m_run.terminate();
            if (!m_run.waitForFinished(20000))
                m_run.kill();
        }
        ProgramDesktopTest::TearDown();
    }

    // Starts scripts/run as a user does, with no configuration given.
    bool startRun()
    {
        m_run.setProcessEnvironment(m_environment);
        m_run.setProcessChannelMode(QProcess::MergedChannels);
        m_run.start(QStringLiteral("/bin/bash"), { QStringLiteral(KALVO_SOURCE_DIR "/scripts/run") });
        return m_run.waitForStarted();
    }

    // Everything scripts/run, the service and the program printed so far; notes their processes.
    const QByteArray& output()
    {
        m_output += m_run.readAll();
        if (m_run.state() == QProcess::Running)
            for (const auto& process : processTree(pid_t(m_run.processId())))
                m_processes.insert(process);
        return m_output;
    }
    bool waitForOutput(const QByteArray& text, std::chrono::milliseconds timeout)
    {
        return waitUntil([&] { return output().contains(text); }, timeout);
    }
    std::string log() { return output().toStdString(); }

    // The program itself: the child of scripts/run running the built binary.
    std::optional<pid_t> programPid()
    {
        output();
        for (const auto& process : m_processes) {
            if (isRunning(process)
                && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(process.pid))
                    == QFileInfo(QStringLiteral(KALVO_PROGRAM)).canonicalFilePath())
                return process.pid;
        }
        return std::nullopt;
    }

    // Frames of a screen region at 25 a second, as RGB (3 bytes) or gray (1 byte) pixels.
    QList<QByteArray> grab(const QRect& region, int frames, bool rgb)
    {
        QProcess ffmpeg;
        ffmpeg.setProcessEnvironment(m_environment);
        ffmpeg.start(QStringLiteral("ffmpeg"),
            { QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"),
                QStringLiteral("x11grab"), QStringLiteral("-draw_mouse"), QStringLiteral("0"),
                QStringLiteral("-framerate"), QStringLiteral("25"), QStringLiteral("-video_size"),
                QStringLiteral("%1x%2").arg(region.width()).arg(region.height()), QStringLiteral("-i"),
                QStringLiteral("%1+%2,%3")
                    .arg(m_environment.value(QStringLiteral("DISPLAY")))
                    .arg(region.x())
                    .arg(region.y()),
                QStringLiteral("-frames:v"), QString::number(frames), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                QStringLiteral("-pix_fmt"), rgb ? QStringLiteral("rgb24") : QStringLiteral("gray"),
                QStringLiteral("-") });
        if (!ffmpeg.waitForFinished(20000) || ffmpeg.exitCode() != 0)
            return {};
        const QByteArray bytes = ffmpeg.readAllStandardOutput();
        const qsizetype size = qsizetype(region.width()) * region.height() * (rgb ? 3 : 1);
        if (size == 0 || bytes.size() != frames * size)
            return {};
        QList<QByteArray> split;
        for (qsizetype at = 0; at < bytes.size(); at += size)
            split << bytes.mid(at, size);
        return split;
    }

    // The share of pixels that differ by more than a few levels between two gray frames.
    static double changed(const QByteArray& one, const QByteArray& other)
    {
        qsizetype count = 0;
        for (qsizetype i = 0; i < one.size(); ++i)
            count += std::abs(int(uchar(one[i])) - int(uchar(other[i]))) > 24;
        return one.isEmpty() ? 0 : double(count) / double(one.size());
    }

    // What a screen region shows over half a second: how far it strays from `still` and how much
    // it moves (the most any two of its frames differ).
    struct Motion {
        double fromStill = 0;
        double moving = 0;
    };
    std::optional<Motion> motion(const QRect& region, const QByteArray& still)
    {
        const auto frames = grab(region, 12, false);
        if (frames.isEmpty())
            return std::nullopt;
        Motion motion;
        for (qsizetype i = 0; i < frames.size(); ++i) {
            motion.fromStill = std::max(motion.fromStill, changed(frames[i], still));
            for (qsizetype j = 0; j < i; ++j)
                motion.moving = std::max(motion.moving, changed(frames[i], frames[j]));
        }
        return motion;
    }

    // Raises the program's window of that title and frame over the others.
    void raise(const QString& name, const QRect& frame)
    {
        for (const auto& [id, rect] : windows(name)) {
            if (rect == frame)
                xdotool({ QStringLiteral("windowraise"), id });
        }
    }

    // The middle of the largest patch of a button colour in a window (the call button is call red,
    // the end button the system's red), once the pointer rests on the window and its buttons show.
    std::optional<QPoint> button(const QRect& window, QColor colour)
    {
        std::optional<QPoint> found;
        waitUntil(
            [&] {
                xdotool({ QStringLiteral("mousemove"), QString::number(window.center().x()),
                    QString::number(window.center().y() + window.height() / 8) });
                const auto frames = grab(window, 1, true);
                if (frames.isEmpty())
                    return false;
                // The call button's symbol, at 24 points, has some 150 pixels of its colour.
                const auto [count, middle] = colourPatch(frames.front(), window, colour);
                if (count < 60)
                    return false;
                found = middle;
                return true;
            },
            30s);
        return found;
    }

    // How many pixels of an RGB grab of `region` are near `colour`, and the middle of them.
    static std::pair<qint64, QPoint> colourPatch(const QByteArray& rgb, const QRect& region, const QColor& colour)
    {
        const auto* pixels = reinterpret_cast<const uchar*>(rgb.constData());
        qint64 count = 0, x = 0, y = 0;
        for (qsizetype at = 0; at + 2 < rgb.size(); at += 3) {
            if (std::abs(pixels[at] - colour.red()) < 24 && std::abs(pixels[at + 1] - colour.green()) < 24
                && std::abs(pixels[at + 2] - colour.blue()) < 24) {
                ++count;
                x += (at / 3) % region.width();
                y += (at / 3) / region.width();
            }
        }
        return { count, count > 0 ? region.topLeft() + QPoint(int(x / count), int(y / count)) : region.topLeft() };
    }

    // scripts/run up to the signed-in demo user's companion window; its frame.
    std::optional<QRect> signInAndOpenTheCompanion()
    {
        if (!startRun()) {
            ADD_FAILURE() << "scripts/run does not start";
            return std::nullopt;
        }
        // The first run makes the companion's video and models: time on a loaded machine.
        if (!waitForOutput("sign in as \"demo\"", 180s)) {
            ADD_FAILURE() << "the local service did not start\n" << log();
            return std::nullopt;
        }
        if (!signIn(QStringLiteral("demo"), [&] { return !window(QStringLiteral("Sign In")); })) {
            ADD_FAILURE() << "no sign-in\n" << log();
            return std::nullopt;
        }
        std::optional<QRect> companion;
        if (!waitUntil(
                [&] {
                    output();
                    // The tray icon has the same title, and may come first.
                    for (const auto& [id, rect] : windows(QStringLiteral("Kalvo Companion"))) {
                        if (rect.width() >= 200 && rect.height() >= 200)
                            companion = rect;
                    }
                    return companion.has_value();
                },
                120s)) {
            ADD_FAILURE() << "no companion window\n" << log();
            return std::nullopt;
        }
        return companion;
    }

    // Opens the tray menu and chooses with keys from either end; false where it did not open.
    bool chooseInTrayMenu(const QStringList& path)
    {
        if (!openTrayMenu())
            return false;
        keys(path);
        return true;
    }
    // Quit, the tray menu's last item. The item is clicked, not chosen with keys: with the
    // writer's window open the menu does not always get the keyboard, and the keys went to another
    // window. False where the menu did not open.
    bool clickQuitInTheTrayMenu()
    {
        const auto menu = openTrayMenu();
        if (menu)
            click(QPoint(menu->center().x(), menu->bottom() - 10));
        return menu.has_value();
    }

    // Quits from the tray menu (its last item: `chooseQuit` where the desktop draws the menu
    // itself): scripts/run ends well, and every process it, the service and the program started
    // has stopped.
    void quitLeavesNothingRunning(const std::function<bool()>& chooseQuit = {})
    {
        bool quitting = false;
        for (int attempt = 0; attempt < 3 && !quitting; ++attempt) {
            if (chooseQuit ? !chooseQuit() : !clickQuitInTheTrayMenu())
                continue;
            quitting = waitUntil([&] { return m_run.state() == QProcess::NotRunning; }, 30s);
        }
        ASSERT_TRUE(quitting) << log();
        EXPECT_EQ(m_run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_run.exitCode(), 0) << log();
        // scripts/run, the service, the identity provider, the program and its web engine at least.
        EXPECT_GE(m_processes.size(), 5u);
        std::set<ProcessId> left;
        waitUntil(
            [&] {
                left.clear();
                for (const auto& process : m_processes)
                    if (isRunning(process))
                        left.insert(process);
                return left.empty();
            },
            10s);
        for (const auto& process : left)
            ADD_FAILURE() << "still running: " << process.pid << " "
                          << QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(process.pid)).toStdString();
    }

    QProcess m_run;
    QByteArray m_output;
    std::set<ProcessId> m_processes;
};

} // namespace kalvo
