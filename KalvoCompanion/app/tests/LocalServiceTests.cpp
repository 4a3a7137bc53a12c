// A new user's first run: the local companion service started as scripts/run starts it, the
// program pointed at it through the environment the service prints, sign-in with the demo
// account, and nothing left running once both have stopped.
#include "KalvoCompanion/account/backend/KalvoAPIClient.h"
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "KalvoCompanion/account/identity/DigitalTwinConversation.h"
#include "KalvoCompanion/account/identity/EnvironmentConfiguration.h"
#include "KalvoCompanion/account/identity/NetworkConfigurationManager.h"
#include "KalvoCompanion/app/tests/ProgramDesktop.h"
#include "KalvoCompanion/calls/WebRTCSocketClient.h"
#include "KalvoCompanion/lists/DigitalTwinNavigation.h"
#include "KalvoCompanion/sessions/SessionSocketIOClient.h"
#include "platform/core/Json.h"
#include "platform/net/HttpClient.h"
#include "platform/net/WebSocketClient.h"
#include "testing/CoroutineRunner.h"

#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <map>
#include <vector>

#include <unistd.h>

namespace kalvo {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

// The processes below `pid` with their command lines, from /proc.
std::vector<std::pair<qint64, QString>> descendants(qint64 pid)
{
    std::map<qint64, std::vector<qint64>> children;
    std::map<qint64, QString> commands;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isProcess = false;
        const qint64 process = entry.toLongLong(&isProcess);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!isProcess || !stat.open(QIODevice::ReadOnly))
            continue;
        // The command may hold spaces and parentheses: the fields follow the last ")".
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2)
            continue;
        children[fields[1].toLongLong()].push_back(process);
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (command.open(QIODevice::ReadOnly))
            commands[process] = QString::fromLocal8Bit(command.readAll().replace('\0', ' ')).trimmed();
    }
    std::vector<std::pair<qint64, QString>> found;
    std::vector<qint64> pending { pid };
    while (!pending.empty()) {
        const qint64 parent = pending.back();
        pending.pop_back();
        for (qint64 child : children[parent]) {
            found.emplace_back(child, commands[child]);
            pending.push_back(child);
        }
    }
    return found;
}

// The web engine's helper processes below `pid`.
QStringList webEngineHelpers(qint64 pid)
{
    QStringList helpers;
    for (const auto& [process, command] : descendants(pid)) {
        if (command.contains(QStringLiteral("QtWebEngineProcess")))
            helpers << QStringLiteral("%1 %2").arg(process).arg(command.left(80));
    }
    return helpers;
}

// Whether the process has the web engine's library mapped.
bool mapsWebEngine(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

// Signs every request in with a fixed token (the local service takes any).
struct LocalCredentials : CredentialsProvider {
    std::optional<Credentials> credentials() const override
    {
        return Credentials { QStringLiteral("local-token"), QStringLiteral("org-1"), QStringLiteral("demo") };
    }
};

class LocalServiceTest : public ProgramDesktopTest {
protected:
    // Starts the service; false when it did not print its environment and "READY".
    bool startService()
    {
        m_service = start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral(KALVO_SOURCE_DIR "/testing/cloud/service.py"), QStringLiteral("--state"), path("state") });
        bool ready = false;
        waitUntil(
            [&] {
                while (m_service->canReadLine()) {
                    const QString line = QString::fromUtf8(m_service->readLine()).trimmed();
                    if (line == QLatin1String("READY"))
                        ready = true;
                    else if (line.startsWith(QLatin1String("LINK ")))
                        m_demoLink = line.mid(5);
                    else if (const auto equals = line.indexOf(QLatin1Char('='));
                             line.startsWith(QLatin1String("KALVO_")) && equals > 0)
                        m_environment.insert(line.left(equals), line.mid(equals + 1));
                }
                return ready;
            },
            180s);
        return ready && m_environment.contains(QStringLiteral("KALVO_CONFIG"));
    }

    // The paths the service was asked for, in order.
    QStringList requestedPaths()
    {
        const QUrl base(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL")));
        QStringList paths;
        try {
            const auto log = testing_support::runTask(
                m_http.send(platform::HttpRequest::get(base.resolved(QUrl(QStringLiteral("__requests"))))))
                                 .json();
            for (const auto& request : log)
                paths << QString::fromStdString(request.value("path", ""));
        } catch (const std::exception&) {
        }
        return paths;
    }

    // The companion window: the program's viewable window of that name that is not its tray icon.
    std::optional<QRect> companionWindow()
    {
        for (const auto& [id, rect] : windows(QStringLiteral("Kalvo Companion"))) {
            if (rect.size() != QSize(22, 22))
                return rect;
        }
        return std::nullopt;
    }

    // The screen's pixels in `area` as RGB triples, read back from the X server itself.
    QByteArray grab(const QRect& area)
    {
        QProcess ffmpeg;
        ffmpeg.setProcessEnvironment(m_environment);
        ffmpeg.start(QStringLiteral("ffmpeg"),
            { QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("x11grab"),
                QStringLiteral("-video_size"), QStringLiteral("%1x%2").arg(area.width()).arg(area.height()),
                QStringLiteral("-i"),
                QStringLiteral("%1+%2,%3")
                    .arg(m_environment.value(QStringLiteral("DISPLAY")))
                    .arg(area.x())
                    .arg(area.y()),
                QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"), QStringLiteral("-") });
        ffmpeg.waitForFinished(20000);
        return ffmpeg.readAllStandardOutput();
    }

    // Spread of the grey levels of an RGB grab: 0 for a uniform area.
    static double spread(const QByteArray& rgb)
    {
        if (rgb.isEmpty())
            return 0;
        double sum = 0;
        double squares = 0;
        const qsizetype pixels = rgb.size() / 3;
        for (qsizetype i = 0; i < pixels; ++i) {
            const double grey = (uchar(rgb[3 * i]) + uchar(rgb[3 * i + 1]) + uchar(rgb[3 * i + 2])) / 3.0;
            sum += grey;
            squares += grey * grey;
        }
        const double mean = sum / double(pixels);
        return std::sqrt(std::max(0.0, squares / double(pixels) - mean * mean));
    }

    // What the service's presence relay last heard from `user`: "online", ..., or empty.
    QString relayPresence(const QString& user)
    {
        const QUrl base(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL")));
        try {
            const auto presence = testing_support::runTask(
                m_http.send(platform::HttpRequest::get(base.resolved(QUrl(QStringLiteral("__relay/presence"))))))
                                      .json();
            return QString::fromStdString(presence.value(user.toStdString(), ""));
        } catch (const std::exception&) {
            return {};
        }
    }

    // The middle of the pixels of `colour` in `area` (within a few levels), once there are some.
    std::optional<QPoint> find(const QRect& window, const QColor& colour)
    {
        // Only what is on the test display's screen can be grabbed.
        const QRect area = window & QRect(0, 0, 1280, 800);
        const QByteArray rgb = grab(area);
        qint64 count = 0, x = 0, y = 0;
        for (qsizetype i = 0; i + 2 < rgb.size(); i += 3) {
            if (std::abs(uchar(rgb[i]) - colour.red()) < 12 && std::abs(uchar(rgb[i + 1]) - colour.green()) < 12
                && std::abs(uchar(rgb[i + 2]) - colour.blue()) < 12) {
                ++count;
                x += (i / 3) % area.width();
                y += (i / 3) / area.width();
            }
        }
        if (count < 50)
            return std::nullopt;
        return area.topLeft() + QPoint(int(x / count), int(y / count));
    }

    QProcess* m_service = nullptr;
    QString m_demoLink;
    platform::HttpClient m_http;
};

// Signed in through the login page, the program keeps nothing of the web engine: the page ran in
// a process of its own, which has ended with its helpers, and the program never loaded the engine.
TEST_F(LocalServiceTest, AfterSignInThroughTheWebPageNoWebEngineProcessRemains)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    QProcess program;
    ASSERT_TRUE(startProgram(program));
    auto log = [&] { return programLog(program); };
    const qint64 pid = program.processId();

    ASSERT_TRUE(waitUntil([&] { return !webEngineHelpers(pid).isEmpty(); }, 60s))
        << "the login page's web engine never started\n"
        << log();
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();
    ASSERT_TRUE(waitUntil([&] { return !window(QStringLiteral("Sign In")); }, 30s)) << log();
    EXPECT_TRUE(waitUntil([&] { return webEngineHelpers(pid).isEmpty(); }, 30s))
        << webEngineHelpers(pid).join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(mapsWebEngine(pid)) << "the web engine was loaded into the program";
    EXPECT_EQ(program.state(), QProcess::Running) << log();
}

// The program signed in against the local service: the presence socket it negotiates is the
// service's relay, which sees the user online, and nothing was logged at error level on the way
// but the one fault the presence socket's empty list of followed users always writes.
TEST_F(LocalServiceTest, AfterSignInTheUserIsOnlineAndNothingWentWrong)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    m_environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
        QStringLiteral("%{if-critical}ERROR %{endif}%{if-fatal}ERROR %{endif}%{category}: %{message}"));
    QProcess program;
    ASSERT_TRUE(startProgram(program, { m_demoLink }));
    auto log = [&] { return programLog(program); };
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();

    ASSERT_TRUE(waitUntil([&] { return relayPresence(QStringLiteral("demo")) == QLatin1String("online"); }, 60s))
        << "presence: " << relayPresence(QStringLiteral("demo")).toStdString() << "\n"
        << log();
    ASSERT_TRUE(waitUntil([&] { return companionWindow().has_value(); }, 60s)) << log();
    QStringList errors;
    for (const QString& line : QString::fromStdString(log()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("ERROR "))
            && !line.endsWith(QLatin1String("FAULT: Connecting to WebSocket with empty subscription list")))
            errors << line;
    }
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
}

// What the program asks the service for after sign-in is there, in the form the program reads:
// the digital twin's page on the configured web host, the twin's conversations, and a presence
// socket that connects.
TEST_F(LocalServiceTest, TheServiceAnswersWhatTheProgramAsksAfterSignIn)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    const NetworkConfigurationManager configuration(m_environment.value(QStringLiteral("KALVO_CONFIG")));
    ASSERT_TRUE(configuration.config && configuration.config->backendURLs);
    const QUrl backend(*configuration.config->backendURLs->apiURL);

    const QUrl twinPage = DigitalTwinNavigation::pageURL(EnvironmentConfiguration::webApplicationRoot(configuration));
    EXPECT_EQ(twinPage.host(), backend.host());
    EXPECT_EQ(twinPage.port(), backend.port());
    const auto page = runTask(m_http.send(platform::HttpRequest::get(twinPage)));
    EXPECT_EQ(page.statusCode, 200);
    EXPECT_TRUE(page.body.contains("digital twin")) << page.body.toStdString();

    LocalCredentials credentials;
    MentorAPIManager::Environment environment;
    environment.baseURL = backend;
    environment.credentials = &credentials;
    MentorAPIManager mentors(environment);
    const auto conversations = runTask(mentors.fetchConversations<DigitalTwinConversationsResponse>(0, 20));
    EXPECT_EQ(conversations.totalCount, 2);
    ASSERT_EQ(conversations.data.size(), 2u);
    EXPECT_EQ(conversations.data[0].calleeDisplayName(), QStringLiteral("Lena Hart"));

    KalvoAPIClient api(KalvoAPIClient::Dependencies {
        QUrl(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL"))), &credentials });
    std::vector<WebRTCSocketClient::Status> statuses;
    WebRTCSocketClient presence(
        QStringLiteral("demo-test"), { QStringLiteral("demo") }, false, {},
        [&](WebRTCSocketClient::Status status) { statuses.push_back(status); }, &api);
    presence.start();
    ASSERT_TRUE(waitUntil([&] { return presence.status() == WebRTCSocketClient::Status::connected; }, 30s));
    EXPECT_EQ(
        statuses, (std::vector { WebRTCSocketClient::Status::connecting, WebRTCSocketClient::Status::connected }));
}

// The service goes away while the program is signed in: the program keeps asking for its
// presence socket, ever less often, and says so once, not at every attempt.
TEST_F(LocalServiceTest, WithTheServiceGoneTheProgramSaysSoOnceAndAsksLessAndLessOften)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    m_environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
        QStringLiteral("%{if-critical}ERROR %{endif}%{if-fatal}ERROR %{endif}%{category}: %{message}"));
    QProcess program;
    ASSERT_TRUE(startProgram(program));
    auto log = [&] { return programLog(program); };
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return relayPresence(QStringLiteral("demo")) == QLatin1String("online");
    })) << log();

    const qsizetype before = QString::fromStdString(log()).split(QLatin1Char('\n')).size();
    ::kill(pid_t(m_service->processId()), SIGTERM);
    ASSERT_TRUE(m_service->waitForFinished(15000));
    // At 0.5 s apart this would be some forty attempts and eighty error lines.
    waitUntil(
        [&] {
            log();
            return false;
        },
        20s);
    const QStringList lines = QString::fromStdString(log()).split(QLatin1Char('\n')).mid(before - 1);
    const QStringList errors = lines.filter(QRegularExpression(QStringLiteral("^ERROR ")));
    EXPECT_LE(errors.size(), 2) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(program.state(), QProcess::Running) << log();
}

// A file the user gives the companion goes up as it would to the product: a slot from the
// backend, the bytes to the storage it names (all of them, whatever the size, an empty file too),
// the completion; the companion's session socket then sums it up.
TEST_F(LocalServiceTest, TheServiceTakesUploadsAndSumsThemUp)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    const QUrl backend(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL")));
    LocalCredentials credentials;
    MentorAPIManager::Environment environment;
    environment.baseURL = backend;
    environment.credentials = &credentials;
    MentorAPIManager mentors(environment);

    QByteArray picture(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < picture.size(); ++i)
        picture[i] = char((i * 7919) >> 3);
    const struct {
        const char* name;
        QByteArray bytes;
    } files[] = { { "empty.pdf", {} }, { "holiday photo.png", picture } };
    std::vector<QString> uploads;
    for (const auto& file : files) {
        QFile out(path(QString::fromLatin1(file.name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.bytes);
        out.close();
        const QString id = runTask(mentors.uploadFile(out.fileName()), 60s);
        const auto stored
            = runTask(m_http.send(platform::HttpRequest::get(backend.resolved(QUrl("__uploads"))))).json();
        ASSERT_TRUE(stored.contains(id.toStdString())) << stored.dump();
        EXPECT_EQ(stored[id.toStdString()].value("size", -1), file.bytes.size()) << file.name;
        EXPECT_EQ(stored[id.toStdString()].value("sha256", ""),
            QCryptographicHash::hash(file.bytes, QCryptographicHash::Sha256).toHex().toStdString())
            << file.name;
        uploads.push_back(id);
    }

    SessionSocketIOClient socket(
        [] {
            return SessionSocketIOClient::Credentials { QStringLiteral("local-token"), QStringLiteral("org-1") };
        },
        QUrl(QStringLiteral("ws://127.0.0.1:%1/socket/").arg(backend.port())));
    socket.connect();
    auto next = [&]() -> std::optional<SessionSocketIOClient::ContinuationStreamEvents> {
        std::optional<SessionSocketIOClient::ContinuationStreamEvents> event;
        waitUntil([&] { return (event = socket.messages().tryNext()).has_value(); }, 20s);
        return event;
    };
    const auto ready = next();
    ASSERT_TRUE(ready && std::holds_alternative<SessionSocketIOClient::Connected>(*ready));
    socket.requestFileSummary(uploads[1], QStringLiteral("astra"));
    const auto summary = next();
    ASSERT_TRUE(summary && std::holds_alternative<SessionSocketIOClient::FileSummary>(*summary));
    EXPECT_TRUE(std::get<SessionSocketIOClient::FileSummary>(*summary).text.contains(
        QString::number(picture.size()) + QStringLiteral(" bytes")));
}

// The companion writes her text the first time in the service's run only: a later session's
// first answer, after as long as the first one's text took, brings none.
TEST_F(LocalServiceTest, TheCompanionWritesHerTextOnceInTheServicesRun)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    const QUrl live(QStringLiteral("ws://127.0.0.1:%1/live/companion")
                        .arg(QUrl(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL"))).port()));
    for (int session = 1; session <= 2; ++session) {
        platform::WebSocketClient socket { QNetworkRequest(live) };
        socket.connect();
        std::vector<nlohmann::json> events;
        // Whether an event came (with that state, when one is given).
        auto seen = [&](const std::string& event, const std::string& state = {}) {
            while (const auto frame = socket.messages.tryNext())
                events.push_back(nlohmann::json::parse(frame->toStdString(), nullptr, false));
            return std::any_of(events.begin(), events.end(), [&](const auto& message) {
                return message.value("event", "") == event
                    && (state.empty() || (message.contains("data") && message["data"].value("state", "") == state));
            });
        };
        ASSERT_TRUE(waitUntil([&] { return seen("avatar_state_changed", "ready"); }, 30s));
        runTask(
            socket.send(QStringLiteral(R"({"type":"send_message","data":{"text":"Hello","triggerResponse":true}})")));
        ASSERT_TRUE(waitUntil([&] { return seen("talk_state_changed", "ended"); }, 60s));
        // She writes two seconds after her answer would have been heard.
        qsizetype speech = 0;
        for (const auto& message : events) {
            if (message.value("event", "") == "audio_received")
                speech += QByteArray::fromBase64(QByteArray::fromStdString(message["data"]["data"])).size();
        }
        const auto written = [&] { return seen("function_implicitly_called"); };
        waitUntil(written, std::chrono::milliseconds(speech * 1000 / 32000) + 5s);
        EXPECT_EQ(written(), session == 1) << "session " << session;
    }
}

// The first thing a new user sees after signing in: the compact companion window with the demo
// companion's face playing in its circle.
TEST_F(LocalServiceTest, AfterSignInTheCompanionWindowShowsTheCompanionsFrames)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "needs ffmpeg (scripts/setup installs it)";
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    QProcess program;
    // The demo companion comes through a link, as scripts/run passes it.
    ASSERT_FALSE(m_demoLink.isEmpty());
    ASSERT_TRUE(startProgram(program, { m_demoLink }));
    auto log = [&] { return programLog(program); };
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();

    ASSERT_TRUE(waitUntil([&] { return companionWindow().has_value(); }, 60s)) << log();
    const QRect frame = *companionWindow();
    EXPECT_EQ(frame.size(), QSize(420, 420));
    // The avatar circle sits in the middle of the window; its inner square is all face.
    const QRect avatar(frame.center() - QPoint(60, 60), QSize(120, 120));
    double seen = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            seen = spread(grab(avatar));
            return seen > 8;
        },
        180s))
        << "the avatar area stays uniform (spread " << seen << ")\n"
        << log();
    // Its frames were written through the image codecs, which the program loads only for that.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(program.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_TRUE(maps.readAll().contains("KalvoImageCodecs.so"));
}

// The user gives up on the provider's page (its cancel link), is told the sign-in was refused,
// and signs in again from the window's own Sign In button: that sign-in goes on as a first one,
// up to the companion window.
TEST_F(LocalServiceTest, ASignInAfterACancelledOneOpensTheCompanionWindow)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();
    QProcess program;
    ASSERT_TRUE(startProgram(program));
    auto log = [&] { return programLog(program); };
    ASSERT_TRUE(waitUntil([&] { return window(QStringLiteral("Sign In")).has_value(); }, 60s)) << log();

    // The page's fields, its button, then its cancel link take the keyboard in turn; the page
    // may still be loading, so the cancel is tried until the refusal shows.
    const QRect login = *window(QStringLiteral("Sign In"));
    auto refused = [&] { return QString::fromStdString(log()).contains(QStringLiteral("access_denied")); };
    for (int attempt = 0; attempt < 6 && !refused(); ++attempt) {
        click(login.bottomLeft() + QPoint(30, -30));
        keys({ QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
            QStringLiteral("Return") });
        waitUntil(refused, 5s);
    }
    ASSERT_TRUE(refused()) << log();
    // The alert's OK, then the Sign In button (the window's purple).
    std::optional<QPoint> signInButton;
    ASSERT_TRUE(waitUntil(
        [&] {
            keys({ QStringLiteral("Return") });
            signInButton = find(login, QColor(0xA3, 0x47, 0xF8));
            return signInButton.has_value();
        },
        30s))
        << log();
    click(*signInButton);
    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();
    // The compact companion window (the login window, titled alike between attempts, has gone).
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto shown = companionWindow();
            return shown && shown->size() == QSize(420, 420);
        },
        60s))
        << log();
}

TEST_F(LocalServiceTest, TheDemoAccountSignsInAndQuittingLeavesNothingRunning)
{
    ASSERT_TRUE(startService()) << m_service->readAllStandardError().toStdString();

    QProcess program;
    ASSERT_TRUE(startProgram(program));
    auto log = [&] { return programLog(program); };

    ASSERT_TRUE(signIn(QStringLiteral("demo"), [&] {
        return requestedPaths().contains(QStringLiteral("/v1/users/current"));
    })) << log();
    ASSERT_TRUE(waitUntil([&] { return !window(QStringLiteral("Sign In")); }, 30s)) << log();
    ASSERT_EQ(program.state(), QProcess::Running) << log();

    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(15000)) << log();
    EXPECT_EQ(program.exitCode(), 0) << log();

    // The service and the identity provider it started stop when scripts/run lets go of it.
    m_service->closeWriteChannel();
    ASSERT_TRUE(m_service->waitForFinished(15000));
    EXPECT_EQ(m_service->exitCode(), 0) << m_service->readAllStandardError().toStdString();
    QFile pidFile(path("state/identity.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t identity = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(identity, 0);
    EXPECT_TRUE(waitUntil([&] { return ::kill(identity, 0) != 0; }, 10s)) << "the identity provider still runs";
}

} // namespace
} // namespace kalvo
