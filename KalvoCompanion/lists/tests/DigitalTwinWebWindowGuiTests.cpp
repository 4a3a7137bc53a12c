// The digital-twin web window loaded from its module on a local page: in this process, and in a
// process of its own as the program shows it (and leaves it out of a shared screen).
#include "KalvoCompanion/capture/ContentCaptureManager.h"
#include "KalvoCompanion/capture/ScreenCaptureManager.h"
#include "KalvoCompanion/capture/tests/ScreenCaptureTestSupport.h"
#include "KalvoCompanion/lists/DigitalTwinWebWindow.h"
#include "KalvoCompanion/lists/DigitalTwinWebWindowHost.h"
#include "platform/video/X11CaptureConnection.h"
#include "testing/CoroutineRunner.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

QString readelfNeeded(const QString& file)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), { QStringLiteral("-d"), file });
    EXPECT_TRUE(readelf.waitForFinished(30000));
    return QString::fromLocal8Bit(readelf.readAllStandardOutput());
}

// Only the module needs the web engine; the program does not link it.
TEST(DigitalTwinWebWindowModule, TheProgramLeavesTheWebEngineToTheModule)
{
    ASSERT_TRUE(QFile::exists(QStringLiteral(KALVO_PROGRAM))) << "build KalvoCompanion first";
    const QString program = readelfNeeded(QStringLiteral(KALVO_PROGRAM));
    ASSERT_TRUE(program.contains(QStringLiteral("NEEDED"))) << program.toStdString();
    EXPECT_FALSE(program.contains(QStringLiteral("WebEngine")));
    EXPECT_TRUE(
        readelfNeeded(QStringLiteral(KALVO_DIGITAL_TWIN_MODULE)).contains(QStringLiteral("libQt6WebEngineWidgets")));
}

TEST(DigitalTwinWebWindowModule, OpensOnceHandsDeepLinksBackAndClosesAfterAStart)
{
    // Without the module beside the test's executable nothing opens.
    EXPECT_FALSE(showDigitalTwinWebWindow());
    ASSERT_TRUE(loadDigitalTwinWebWindowModule(QStringLiteral(KALVO_DIGITAL_TWIN_MODULE)));
    const auto& provider = digitalTwinWebWindowProvider();
    ASSERT_TRUE(provider.show && provider.window);

    QTemporaryDir folder;
    QFile page(folder.filePath(QStringLiteral("twin.html")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    // One link over the whole page, so that a click anywhere follows it.
    page.write("<html><head><title>twin</title></head><body style='margin:0'>"
               "<a id='link' href='kalvo-companion://companion/add/m-2' "
               "style='display:block;width:100vw;height:100vh'>Your twin</a></body></html>");
    page.close();

    std::vector<QString> links;
    DigitalTwinWebHost host;
    host.pageURL = QUrl::fromLocalFile(page.fileName());
    host.handleDeepLink = [&](const QString& url, std::function<void(bool)> done) {
        links.push_back(url);
        done(url.contains(QStringLiteral("/start/")));
    };
    provider.show(host);
    QWidget* window = provider.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Manage Your Digital Twin"));
    EXPECT_EQ(window->size(), QSize(1100, 800));
    ASSERT_TRUE(QGuiApplication::primaryScreen());
    EXPECT_EQ(window->frameGeometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center())
        << "centred on the screen";
    auto* view = window->findChild<QWebEngineView*>();
    ASSERT_TRUE(view);
    ASSERT_TRUE(testing_support::waitUntil([&] { return view->title() == QStringLiteral("twin"); }, 60s))
        << view->url().toString().toStdString();

    // The user clicks the page's link (the web engine follows the application's scheme only
    // from a user's gesture).
    const auto click = [&] {
        window->activateWindow();
        QWidget* target = view->focusProxy() ? view->focusProxy() : view;
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(200, 200));
    };

    // An "add" link goes to the program and the window stays with its page. On a loaded machine
    // the page can have its title before it takes input: a click that led nowhere is made again.
    for (int attempt = 0; attempt < 5 && links.empty(); ++attempt) {
        click();
        testing_support::waitUntil([&] { return !links.empty(); }, 4s);
    }
    ASSERT_FALSE(links.empty());
    for (const QString& link : links)
        EXPECT_EQ(link, QStringLiteral("kalvo-companion://companion/add/m-2"));
    EXPECT_EQ(provider.window(), window);
    EXPECT_EQ(view->url(), host.pageURL);

    // Showing again brings the same window forward.
    provider.show(host);
    EXPECT_EQ(provider.window(), window);

    // A "start" link closes it; the next show loads the page afresh in a new window.
    bool changed = false;
    view->page()->runJavaScript(
        QStringLiteral("document.getElementById('link').href = 'kalvo-companion://companion/start/m-1'; true"),
        [&](const QVariant&) { changed = true; });
    ASSERT_TRUE(testing_support::waitUntil([&] { return changed; }, 20s));
    const size_t adds = links.size();
    click();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !provider.window(); }, 20s));
    ASSERT_EQ(links.size(), adds + 1);
    EXPECT_EQ(links.back(), QStringLiteral("kalvo-companion://companion/start/m-1"));
    provider.show(host);
    ASSERT_TRUE(provider.window());
    QPointer<QWidget> last = provider.window();
    // Closed by its owner (the program at sign-out): at once.
    provider.close();
    EXPECT_FALSE(provider.window());
    EXPECT_FALSE(provider.isOpen());
    EXPECT_FALSE(last);
}

// The web engine's helper processes below `pid`.
QStringList webEngineHelpers(qint64 pid)
{
    QStringList found;
    std::vector<qint64> parents { pid };
    while (!parents.empty()) {
        const qint64 parent = parents.back();
        parents.pop_back();
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(parent));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            if (child.trimmed().isEmpty())
                continue;
            parents.push_back(child.trimmed().toLongLong());
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(child.trimmed())));
            if (command.open(QIODevice::ReadOnly) && command.readAll().contains("QtWebEngineProcess"))
                found << QString::fromLatin1(child.trimmed());
        }
    }
    return found;
}

// The X window of that name and its frame, through xdotool and xwininfo.
std::optional<QRect> windowNamed(const QString& name)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
            QStringLiteral("^%1$").arg(name) });
    search.waitForFinished(10000);
    const QString id = QString::fromLatin1(search.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (id.isEmpty())
        return std::nullopt;
    QProcess info;
    info.start(QStringLiteral("xwininfo"), { QStringLiteral("-id"), id });
    info.waitForFinished(10000);
    const QString text = QString::fromLatin1(info.readAllStandardOutput());
    auto value = [&](const char* label) {
        return QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s+(-?\\d+)"))
            .match(text)
            .captured(1)
            .toInt();
    };
    return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"));
}

// As the program shows it: the window in the program's own process started again, centred; the
// links clicked in it come back here; closing it, from a link or by its owner, ends that process
// and the web engine's helpers with it.
TEST(DigitalTwinWebWindowProcess, ShowsThePageHandsLinksBackAndTakesTheWebEngineAlongWhenItCloses)
{
    for (const char* tool : { "xdotool", "xwininfo" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << "needs " << tool;
    }
    QTemporaryDir folder;
    QFile page(folder.filePath(QStringLiteral("twin.html")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html><body style='margin:0'><a href='kalvo-companion://companion/add/m-2' "
               "style='display:block;width:100vw;height:100vh'>Your twin</a></body></html>");
    page.close();

    auto& windows = DigitalTwinWebWindowHost::shared();
    windows.setPageProgram(QStringLiteral(KALVO_PROGRAM));
    const auto provider = DigitalTwinWebWindowHost::provider();
    std::vector<QString> links;
    bool closeOnLink = false;
    DigitalTwinWebHost host;
    host.pageURL = QUrl::fromLocalFile(page.fileName());
    host.handleDeepLink = [&](const QString& url, std::function<void(bool)> done) {
        links.push_back(url);
        done(closeOnLink);
    };
    const QString title = QStringLiteral("Manage Your Digital Twin");
    // The page takes the click once it has loaded: a click too early is tried again.
    auto followLink = [&](size_t count) {
        return testing_support::waitUntil(
            [&] {
                if (const auto frame = windowNamed(title))
                    QProcess::execute(QStringLiteral("xdotool"),
                        { QStringLiteral("mousemove"), QString::number(frame->center().x()),
                            QString::number(frame->center().y()), QStringLiteral("click"), QStringLiteral("1") });
                return testing_support::waitUntil([&] { return links.size() >= count; }, 2s);
            },
            60s);
    };

    ASSERT_TRUE(provider.show(host));
    ASSERT_TRUE(windows.pageProcess());
    const qint64 pid = windows.pageProcess()->processId();
    std::optional<QRect> frame;
    ASSERT_TRUE(testing_support::waitUntil([&] { return (frame = windowNamed(title)).has_value(); }, 60s));
    EXPECT_EQ(frame->size(), QSize(1100, 800));
    ASSERT_TRUE(QGuiApplication::primaryScreen());
    EXPECT_LE((frame->center() - QGuiApplication::primaryScreen()->availableGeometry().center()).manhattanLength(), 2)
        << "centred, not at the screen's corner";

    // A link that leaves the window open; showing again brings the same window forward.
    ASSERT_TRUE(followLink(1));
    EXPECT_EQ(links[0], QStringLiteral("kalvo-companion://companion/add/m-2"));
    EXPECT_TRUE(provider.isOpen());
    ASSERT_TRUE(provider.show(host));
    EXPECT_EQ(windows.pageProcess()->processId(), pid);
    const QStringList helpers = webEngineHelpers(pid);
    EXPECT_FALSE(helpers.isEmpty()) << "the page runs in the window's process";
    auto running = [](const QStringList& pids) {
        QStringList alive;
        for (const QString& each : pids) {
            if (QFile::exists(QStringLiteral("/proc/%1").arg(each)))
                alive << each;
        }
        return alive;
    };

    // A link that closes it: the process ends, its helpers with it.
    closeOnLink = true;
    ASSERT_TRUE(followLink(2));
    EXPECT_TRUE(testing_support::waitUntil([&] { return !windowNamed(title); }, 20s));
    EXPECT_FALSE(provider.isOpen());
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return running(helpers + QStringList { QString::number(pid) }).isEmpty(); }, 20s))
        << running(helpers).join(QLatin1Char(' ')).toStdString();

    // Opened anew and closed by its owner, as at sign-out.
    ASSERT_TRUE(provider.show(host));
    ASSERT_TRUE(testing_support::waitUntil([&] { return windowNamed(title).has_value(); }, 60s));
    const QString again = QString::number(windows.pageProcess()->processId());
    const QStringList againHelpers = webEngineHelpers(again.toLongLong());
    provider.close();
    EXPECT_FALSE(provider.isOpen());
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return running(againHelpers + QStringList { again }).isEmpty(); }, 20s))
        << running(againHelpers).join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(windowNamed(title));
}

// Samples of a bright magenta in an NV12 frame's chroma plane.
qsizetype magentaSamples(const platform::PixelBufferRef& frame)
{
    if (!frame)
        return -1;
    qsizetype count = 0;
    for (int y = 0; y < frame->height() / 2; ++y) {
        const uint8_t* row = frame->data(1) + size_t(y) * size_t(frame->bytesPerRow(1));
        for (int x = 0; x < frame->width() / 2; ++x)
            count += row[2 * x] > 170 && row[2 * x + 1] > 170;
    }
    return count;
}

// Shared as the program shares a screen, the twin's window (in a process the program started)
// is left out with the program's own windows: none of its pixels reach a shared frame.
TEST(DigitalTwinWebWindowProcess, NoneOfItsPixelsReachASharedScreen)
{
    for (const char* tool : { "xdotool", "xwininfo" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << "needs " << tool;
    }
    auto connection = platform::X11CaptureConnection::open();
    ASSERT_TRUE(connection);
    QTemporaryDir folder;
    QFile page(folder.filePath(QStringLiteral("twin.html")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html><body style='margin:0;background:#ff00ff'></body></html>");
    page.close();
    auto& windows = DigitalTwinWebWindowHost::shared();
    windows.setPageProgram(QStringLiteral(KALVO_PROGRAM));
    const auto provider = DigitalTwinWebWindowHost::provider();
    DigitalTwinWebHost host;
    host.pageURL = QUrl::fromLocalFile(page.fileName());
    host.handleDeepLink = [](const QString&, std::function<void(bool)> done) { done(false); };
    ASSERT_TRUE(provider.show(host));
    std::optional<QRect> frame;
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return (frame = windowNamed(QStringLiteral("Manage Your Digital Twin"))).has_value(); }, 60s));

    // The monitor the window is on, once the page shows on it.
    platform::ContentFilter shared;
    for (const auto& display : connection->displays()) {
        const auto& b = display.bounds;
        if (QRect(b.x, b.y, b.width, b.height).contains(frame->center()))
            shared.display = display;
    }
    ASSERT_GT(shared.display.bounds.width, 0);
    const platform::X11Rect area = shared.display.bounds.intersected(connection->screenBounds());
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            const auto screen = connection->grabScreen(area, {});
            qsizetype count = 0;
            for (int y = 0; screen && y < screen->height(); y += 4) {
                const uint8_t* row = screen->data(0) + size_t(y) * size_t(screen->bytesPerRow(0));
                for (int x = 0; x < screen->width(); x += 4)
                    count += row[4 * x] > 200 && row[4 * x + 1] < 60 && row[4 * x + 2] > 200;
            }
            return count > 1000;
        },
        60s))
        << "the page did not paint";

    auto picker = std::make_shared<capture_test::ManualPicker>();
    auto recorder = std::make_shared<capture_test::Recorder>();
    auto manager = ContentCaptureManager::create([&](ContentCaptureManager::ContentType) {
        return std::make_shared<ScreenCaptureManager>(picker, std::chrono::milliseconds(100));
    });
    manager->delegate = recorder;
    manager->startCapture(ContentCaptureManager::ContentType::screen);
    ASSERT_EQ(picker->presented, 1);
    // A choice of the monitor leaving out `processes`; the first frame of its stream.
    auto share = [&](const std::vector<std::int64_t>& processes) {
        const size_t before = recorder->frameCount();
        shared.excludedProcessIDs = processes;
        picker->tell([&](ContentSharingPicker::Observer& observer) { observer.contentSharingPickerDidUpdate(shared); });
        testing_support::waitUntil([&] { return recorder->frameCount() > before; }, 20s);
        return recorder->frameCount() > before ? recorder->lastFrame() : nullptr;
    };

    // Nothing left out: the page is in the frame (what the check looks for is there to see).
    EXPECT_GT(magentaSamples(share({})), 1000);
    // As the program configured its picker: not one sample of the page.
    EXPECT_EQ(magentaSamples(share(picker->configuration.excludedProcessIDs)), 0);

    if (auto screen = std::dynamic_pointer_cast<ScreenCaptureManager>(manager->contentProvider()))
        screen->stopCapture();
    provider.close();
}

} // namespace
} // namespace kalvo
