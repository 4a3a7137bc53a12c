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

#include <QImage>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <xcb/xcb.h>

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

    // What the program printed, for failure messages only.
    std::string log() { return programLog(program); }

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
    // Contacts (the tray menu's first item) on its Favorites tab; its frame.
    std::optional<QRect> openFavorites()
    {
        const auto menu = openTrayMenu();
        if (!menu)
            return std::nullopt;
        click(QPoint(menu->center().x(), menu->top() + 12));
        std::optional<QRect> contacts;
        if (!waitUntil([&] { return (contacts = window(QStringLiteral("Contacts"))).has_value(); }, 20s))
            return std::nullopt;
        click(contacts->topLeft() + QPoint(223, 54));
        return contacts;
    }
    // The middle of row `row` of the Favorites list (0: the demo companion, then the other users
    // in the order they signed in).
    static QPoint rowMiddle(const QRect& contacts, int row) { return contacts.topLeft() + QPoint(263, 165 + 66 * row); }
    // The phone button of a Favorites row and "Call <name>", until `placed` says the call went out.
    bool callFromFavorites(int row, const std::function<bool()>& placed)
    {
        const auto contacts = openFavorites();
        if (!contacts)
            return false;
        const QPoint middle = rowMiddle(*contacts, row);
        // The row's buttons show while the pointer is on it; the list loads meanwhile.
        for (int attempt = 0; attempt < 5; ++attempt) {
            xdotool({ QStringLiteral("mousemove"), QString::number(middle.x()), QString::number(middle.y()),
                QStringLiteral("sleep"), QStringLiteral("0.5") });
            click(middle + QPoint(243, 0));
            testing_support::runEventsUntil(std::chrono::steady_clock::now() + 1s);
            // "Call <name>" is the popover's first item, under the phone button.
            click(middle + QPoint(243, 46));
            if (waitUntil(placed, 3s))
                return true;
            keys({ QStringLiteral("Escape") });
        }
        return false;
    }
    // The presence dot on the avatar of a Favorites row, as the screen shows it: "online", "busy",
    // "away" or "offline" by its colour, empty without one.
    QString presenceInFavorites(const QRect& contacts, int row)
    {
        const QPoint middle = rowMiddle(contacts, row);
        const QImage shot = grab(QRect(contacts.left(), middle.y() - 33, 140, 66));
        const std::pair<const char*, QColor> dots[] = { { "online", QColor(48, 209, 88) },
            { "busy", QColor(255, 69, 58) }, { "away", QColor(255, 159, 10) }, { "offline", QColor(142, 142, 147) } };
        for (const auto& [name, colour] : dots) {
            int matching = 0;
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x) {
                    const QColor pixel = shot.pixelColor(x, y);
                    if (std::abs(pixel.red() - colour.red()) <= 12 && std::abs(pixel.green() - colour.green()) <= 12
                        && std::abs(pixel.blue() - colour.blue()) <= 12)
                        ++matching;
                }
            }
            // The dot is 12 pixels across.
            if (matching >= 30)
                return QString::fromLatin1(name);
        }
        return {};
    }
    // What the screen shows in `area` (Xvfb's 24-bit visual).
    QImage grab(const QRect& area)
    {
        const QByteArray display = m_environment.value(QStringLiteral("DISPLAY")).toUtf8();
        xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
        QImage image;
        if (!xcb_connection_has_error(connection)) {
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
            const QRect clipped = area.intersected(QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
            auto* reply = xcb_get_image_reply(connection,
                xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(clipped.x()),
                    int16_t(clipped.y()), uint16_t(clipped.width()), uint16_t(clipped.height()), ~0u),
                nullptr);
            if (reply && reply->depth == 24 && !clipped.isEmpty()
                && xcb_get_image_data_length(reply) >= clipped.width() * clipped.height() * 4)
                image = QImage(xcb_get_image_data(reply), clipped.width(), clipped.height(), clipped.width() * 4,
                    QImage::Format_RGB32)
                            .copy();
            free(reply);
        }
        xcb_disconnect(connection);
        return image;
    }
    // Moves the windows named `name` off the screen, out of the way of the others.
    void putAway(const QString& name)
    {
        for (const auto& [id, rect] : windows(name))
            xdotool({ QStringLiteral("windowmove"), id, QStringLiteral("4000"), QStringLiteral("4000") });
    }
    // Whether the incoming-call panel is on screen.
    bool showsIncomingPanel()
    {
        for (const auto& [id, rect] : windows())
            if (rect.size() == QSize(360, 96))
                return true;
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

    // Speaks into this user's microphone until the speech stops; `live`: what the program does
    // not read is lost, as with a real microphone.
    void speak(const QByteArray& speech, bool live = false)
    {
        m_voice = std::make_unique<testing::MicrophoneVoice>(m_fifo.toUtf8(), speech, live);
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
    // The exchange frames of `type` (and answer or reason `detail`, when given) the relay took from `login`.
    int sentBy(const QString& login, const std::string& type, const std::string& detail = {})
    {
        int found = 0;
        for (const auto& entry : serviceJson(QStringLiteral("__relay/log"))) {
            if (entry.value("user", "") != login.toStdString() || entry.value("event", "") != "recv")
                continue;
            const auto frame = nlohmann::json::parse(entry.value("frame", ""), nullptr, false);
            if (!frame.is_object() || frame.value("type", "") != "exchange" || !frame.contains("payload")
                || !frame["payload"].is_object() || frame["payload"].value("type", "") != type)
                continue;
            const auto body = frame["payload"].value(type, nlohmann::json::object());
            if (detail.empty() || body.value("status", "") == detail || body.value("reason", "") == detail)
                ++found;
        }
        return found;
    }
    // How often `login` has connected to the relay.
    int relayConnections(const QString& login)
    {
        int found = 0;
        for (const auto& entry : serviceJson(QStringLiteral("__relay/log")))
            if (entry.value("user", "") == login.toStdString() && entry.value("event", "") == "open")
                ++found;
        return found;
    }
    // `caller` calls row `row` of their Favorites: the call request reaches the relay.
    bool call(ServiceUser& caller, int row)
    {
        const int before = sentBy(caller.login, "call_request");
        return caller.callFromFavorites(row, [&] { return sentBy(caller.login, "call_request") > before; });
    }
    bool presenceBecomes(const QString& login, const QString& presence, std::chrono::milliseconds timeout = 30s)
    {
        return waitUntil([&] { return relayPresence(login) == presence; }, timeout);
    }
    QString relayPresence(const QString& login)
    {
        const auto presence = serviceJson(QStringLiteral("__relay/presence"));
        return presence.is_object() ? QString::fromStdString(presence.value(login.toStdString(), "")) : QString();
    }

    // Where in `heard` (24 kHz) the speech `spoken` (48 kHz) begins to be heard, aligned by the
    // loudness of 10 ms frames over its second half (which is heard in full): the time into the
    // speech of the first loud frame that is heard as well, and the sample of `heard` where it
    // plays; none when the speech is not heard at all.
    static std::optional<std::pair<std::chrono::milliseconds, size_t>> firstHeardInSpeech(
        const std::vector<float>& heard, const std::vector<int16_t>& spoken)
    {
        std::vector<double> said;
        for (size_t at = 0; at + 480 <= spoken.size(); at += 480) {
            double sum = 0;
            for (size_t i = at; i < at + 480; ++i)
                sum += (spoken[i] / 32768.0) * (spoken[i] / 32768.0);
            said.push_back(std::sqrt(sum / 480));
        }
        std::vector<double> played;
        for (size_t at = 0; at + 240 <= heard.size(); at += 240)
            played.push_back(testing_support::rms(heard, at, at + 240));
        if (said.size() < 20 || played.size() < said.size())
            return std::nullopt;
        const size_t half = said.size() / 2;
        size_t lag = 0;
        double best = -1;
        for (size_t offset = 0; offset + said.size() <= played.size(); ++offset) {
            double dot = 0, a = 0, b = 0;
            for (size_t k = half; k < said.size(); ++k) {
                dot += said[k] * played[offset + k];
                a += said[k] * said[k];
                b += played[offset + k] * played[offset + k];
            }
            const double score = a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0;
            if (score > best) {
                best = score;
                lag = offset;
            }
        }
        if (best < 0.6)
            return std::nullopt;
        const double loudSaid = *std::max_element(said.begin(), said.end()) * 0.2;
        double loudPlayed = 0;
        for (size_t k = half; k < said.size(); ++k)
            loudPlayed = std::max(loudPlayed, played[lag + k]);
        loudPlayed *= 0.2;
        for (size_t k = 0; k < said.size(); ++k) {
            if (said[k] > loudSaid && played[lag + k] > loudPlayed)
                return std::pair { std::chrono::milliseconds(10 * k), (lag + k) * 240 };
        }
        return std::nullopt;
    }
    // The first loud 10 ms frame of the speech `spoken` (48 kHz), from its start.
    static std::chrono::milliseconds speechOnset(const std::vector<int16_t>& spoken)
    {
        int16_t loudest = 0;
        for (int16_t v : spoken)
            loudest = std::max<int16_t>(loudest, int16_t(std::abs(v)));
        for (size_t at = 0; at < spoken.size(); ++at)
            if (std::abs(spoken[at]) > loudest / 5)
                return std::chrono::milliseconds(at / 48);
        return std::chrono::milliseconds(0);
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
