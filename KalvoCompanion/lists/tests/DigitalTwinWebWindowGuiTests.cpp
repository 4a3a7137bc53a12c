// The digital-twin web window loaded from its module, as the program loads it, on a local page.
#include "KalvoCompanion/lists/DigitalTwinWebWindow.h"
#include "testing/CoroutineRunner.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <gtest/gtest.h>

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

    // An "add" link goes to the program and the window stays with its page.
    click();
    ASSERT_TRUE(testing_support::waitUntil([&] { return links.size() == 1; }, 20s));
    EXPECT_EQ(links[0], QStringLiteral("kalvo-companion://companion/add/m-2"));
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
    click();
    ASSERT_TRUE(testing_support::waitUntil([&] { return !provider.window(); }, 20s));
    EXPECT_EQ(links.size(), 2u);
    provider.show(host);
    ASSERT_TRUE(provider.window());
    provider.window()->close();
    EXPECT_TRUE(testing_support::waitUntil([&] { return !provider.window(); }, 20s));
}

} // namespace
} // namespace kalvo
