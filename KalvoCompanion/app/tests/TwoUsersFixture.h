#pragma once

// Users of one local companion service, each running the built program on a desktop of their own
// with a microphone and a speaker of their own on the test environment's sound server, driven as
// a user would: sign-in through the login page, the companion window's buttons, Contacts, the
// incoming-call panel and the tray menu.
#include "KalvoCompanion/app/tests/MicrophoneVoice.h"
#include "KalvoCompanion/app/tests/ProgramDesktop.h"
#include "platform/core/Json.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"
#include "testing/EventLoopWait.h"
#include "testing/PulseTestSupport.h"
#include "testing/TempDir.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace kalvo {

using namespace std::chrono_literals;
using testing_support::waitUntil;

// One user: a desktop, the program signed in as `login`, its own pipe microphone and speaker.
class ServiceUser : public ProgramDesktop {
public:
    explicit ServiceUser(QString login)
        : login(std::move(login))
    {
    }
    // The desktop and the program on it, pointed at the service; fails or skips the test when
    // they cannot start.
    void start(const QString& root, const QProcessEnvironment& service)
    {
        m_fifo = QDir(root).filePath(QStringLiteral("microphone.fifo"));
        open(root);
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
            return;
        for (const QString& name : service.keys())
            m_environment.insert(name, service.value(name));
        m_microphone = std::make_unique<testing_support::LoadedModule>(QStringLiteral("module-pipe-source"),
            QStringList {
                "source_name=" + this->login + "_mic", "file=" + m_fifo, "format=s16le", "rate=48000", "channels=1" });
        m_speaker = std::make_unique<testing_support::LoadedModule>(
            QStringLiteral("module-null-sink"), QStringList { "sink_name=" + this->login + "_out" });
        ASSERT_TRUE(m_microphone->isLoaded() && m_speaker->isLoaded());
        m_environment.insert(QStringLiteral("PULSE_SOURCE"), this->login + "_mic");
        m_environment.insert(QStringLiteral("PULSE_SINK"), this->login + "_out");
        // The call's and the window's steps, for the test to follow.
        m_environment.insert(QStringLiteral("QT_LOGGING_RULES"),
            QStringLiteral("com.orbisk.KalvoCompanion.MentorViewController.debug=true"));
        ASSERT_TRUE(startProgram(program, { service.value(QStringLiteral("KALVO_SERVICE_LINK")) }));
    }
    ~ServiceUser() override
    {
        m_voice.reset();
        if (program.state() != QProcess::NotRunning) {
            program.terminate();
            if (!program.waitForFinished(20000))
                program.kill();
        }
    }

    std::string log() { return programLog(program); }
    bool saw(const QString& text)
    {
        log();
        return QString::fromUtf8(m_programOutput).contains(text);
    }
    bool waitToSee(const QString& text, std::chrono::milliseconds timeout = 30s)
    {
        return waitUntil([&] { return saw(text); }, timeout);
    }
    // How often `text` appears in the program's output so far.
    int count(const QString& text)
    {
        log();
        return QString::fromUtf8(m_programOutput).count(text);
    }

    // Signed in through the login page, with the companion's window on screen.
    bool signInAndOpenTheCompanion()
    {
        if (!signIn(login, [&] { return !window(QStringLiteral("Sign In")); }))
            return false;
        return waitUntil([&] { return companionWindow().has_value(); }, 120s);
    }
    std::optional<QRect> companionWindow()
    {
        for (const auto& [id, rect] : windows(QStringLiteral("Kalvo Companion"))) {
            if (rect.width() >= 200 && rect.height() >= 200)
                return rect;
        }
        return std::nullopt;
    }
    // A button of the compact window's panel, which shows while the pointer rests on her.
    bool clickPanelButton(QPoint offset)
    {
        const auto companion = companionWindow();
        if (!companion)
            return false;
        xdotool({ QStringLiteral("mousemove"), QString::number(companion->center().x()),
            QString::number(companion->center().y()), QStringLiteral("sleep"), QStringLiteral("0.5") });
        click(companion->topLeft() + offset);
        return true;
    }
    // Contacts (the tray menu's first item), its Favorites tab, the phone button of row `row` (0:
    // the demo companion, then the other users in the order they signed in) and "Call <name>".
    bool callFromFavorites(int row)
    {
        const auto menu = openTrayMenu();
        if (!menu)
            return false;
        click(QPoint(menu->center().x(), menu->top() + 12));
        std::optional<QRect> contacts;
        if (!waitUntil([&] { return (contacts = window(QStringLiteral("Contacts"))).has_value(); }, 20s))
            return false;
        click(contacts->topLeft() + QPoint(223, 54));
        const QPoint rowMiddle = contacts->topLeft() + QPoint(263, 165 + 66 * row);
        // The row's buttons show while the pointer is on it; the list loads meanwhile.
        for (int attempt = 0; attempt < 5; ++attempt) {
            xdotool({ QStringLiteral("mousemove"), QString::number(rowMiddle.x()), QString::number(rowMiddle.y()),
                QStringLiteral("sleep"), QStringLiteral("0.5") });
            click(rowMiddle + QPoint(243, 0));
            testing_support::runEventsUntil(std::chrono::steady_clock::now() + 1s);
            // "Call <name>" is the popover's first item, under the phone button.
            click(rowMiddle + QPoint(243, 46));
            if (waitUntil([&] { return saw(QStringLiteral("ACTIVITY: idle > initiatingCall")); }, 3s))
                return true;
            keys({ QStringLiteral("Escape") });
        }
        return false;
    }
    // The incoming-call panel's green button, once the panel has slid in.
    bool accept()
    {
        std::optional<QRect> panel;
        std::optional<QRect> previous;
        if (!waitUntil(
                [&] {
                    previous = panel;
                    panel.reset();
                    for (const auto& [id, rect] : windows())
                        if (rect.size() == QSize(360, 96))
                            panel = rect;
                    if (!panel || panel != previous) {
                        testing_support::runEventsUntil(std::chrono::steady_clock::now() + 300ms);
                        return false;
                    }
                    return true;
                },
                20s))
            return false;
        click(panel->topLeft() + QPoint(322, 48));
        return true;
    }
    // The tray menu's last item.
    bool quitFromTheTray()
    {
        const auto menu = openTrayMenu();
        if (!menu)
            return false;
        click(QPoint(menu->center().x(), menu->bottom() - 10));
        return program.waitForFinished(30000);
    }

    // Speaks into this user's microphone until the speech stops.
    void speak(const QByteArray& speech)
    {
        m_voice = std::make_unique<testing::MicrophoneVoice>(m_fifo.toUtf8(), speech);
    }
    void stopSpeaking() { m_voice.reset(); }
    QString speakerMonitor() const { return login + QStringLiteral("_out.monitor"); }

    // Where the compact window's end button lies during a call, from the window's corner.
    static constexpr QPoint endButton { 276, 394 };

    const QString login;
    QProcess program;

private:
    QString m_fifo;
    std::unique_ptr<testing_support::LoadedModule> m_microphone;
    std::unique_ptr<testing_support::LoadedModule> m_speaker;
    std::unique_ptr<testing::MicrophoneVoice> m_voice;
};

class TwoUsersCallTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        if (testing::MicrophoneVoice::pipe().isEmpty() || !platform::sharedPulseContext())
            GTEST_SKIP() << "needs the sound server of scripts/test-env";
        for (const char* tool : { "espeak-ng", "node" }) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool << " (scripts/setup installs it)";
        }
        m_service.setProcessChannelMode(QProcess::SeparateChannels);
        m_service.start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral(KALVO_SOURCE_DIR "/testing/cloud/service.py"), QStringLiteral("--state"), path("state") });
        ASSERT_TRUE(m_service.waitForStarted());
        // The first start makes the companion's video and models.
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(path("state/service.env")); }, 180s))
            << m_service.readAllStandardError().toStdString();
        QFile file(path("state/service.env"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype equals = line.indexOf('=');
            if (equals > 0)
                m_serviceEnvironment.insert(
                    QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
        }
    }
    void TearDown() override
    {
        m_users.clear();
        if (m_service.state() != QProcess::NotRunning) {
            m_service.terminate();
            if (!m_service.waitForFinished(20000))
                m_service.kill();
        }
    }

    ServiceUser& addUser(const QString& login)
    {
        m_users.push_back(std::make_unique<ServiceUser>(login));
        m_users.back()->start(path(login), m_serviceEnvironment);
        return *m_users.back();
    }

    QUrl service(const QString& path) const
    {
        return QUrl(m_serviceEnvironment.value(QStringLiteral("KALVO_PRODUCT_API_URL"))).resolved(QUrl(path));
    }
    nlohmann::json serviceJson(const QString& path, const std::optional<nlohmann::json>& body = std::nullopt)
    {
        try {
            auto request = platform::HttpRequest::get(service(path));
            if (body) {
                request = platform::HttpRequest::post(service(path));
                request.setJsonBody(*body);
            }
            return testing_support::runTask(m_http.send(request)).json();
        } catch (const std::exception&) {
            return {};
        }
    }
    // Whether the relay took a frame of `type` from `login` before that user's last connection closed.
    bool relayHeardBeforeClose(const QString& login, const std::string& type)
    {
        const auto log = serviceJson(QStringLiteral("__relay/log"));
        bool heard = false;
        bool heardBeforeClose = false;
        for (const auto& entry : log) {
            if (entry.value("user", "") != login.toStdString())
                continue;
            const std::string event = entry.value("event", "");
            if (event == "open")
                heard = false;
            else if (event == "recv" && entry.value("frame", "").find(type) != std::string::npos)
                heard = true;
            else if (event == "close")
                heardBeforeClose = heard;
        }
        return heardBeforeClose;
    }
    QString relayPresence(const QString& login)
    {
        const auto presence = serviceJson(QStringLiteral("__relay/presence"));
        return presence.is_object() ? QString::fromStdString(presence.value(login.toStdString(), "")) : QString();
    }

    // The loudest 200 ms of what `listener`'s speaker plays over the next seconds.
    double loudestHeard(ServiceUser& listener, std::chrono::seconds during)
    {
        testing_support::MonitorRecorder heard(platform::sharedPulseContext(), listener.speakerMonitor());
        if (!heard.isValid())
            return 0;
        testing_support::runEventsUntil(std::chrono::steady_clock::now() + during);
        const auto samples = heard.samples();
        double loudest = 0;
        for (size_t at = 0; at + 4800 <= samples.size(); at += 4800)
            loudest = std::max(loudest, testing_support::rms(samples, at, at + 4800));
        return loudest;
    }

    QProcess m_service;
    QProcessEnvironment m_serviceEnvironment;
    std::vector<std::unique_ptr<ServiceUser>> m_users;
    platform::HttpClient m_http;
};

} // namespace kalvo
