// PDF and web renderable views against real documents: a QPdfWriter file cross-checked with
// pdftoppm, and a page served by python's http.server whose log counts the fetches.
#include "OrbiskCorvex/core/utilities/ZVKNotificationCenter.h"
#include "OrbiskCorvex/core/utilities/ZVKPointStrings.h"
#include "OrbiskCorvex/core/views/ZVKPDFRenderableView.h"
#include "OrbiskCorvex/core/views/ZVKWebRenderableView.h"
#include "OrbiskCorvex/tests/ZVKRenderableViewsTestSupport.h"
#include "testing/TempDir.h"

#include <QFile>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace viewtest;

namespace {

// Two pages of 200 x 150 points: red with a blue top-left quarter, then green.
void writeFixture(const QString& path)
{
    // Closing the painter is what finishes the PDF. It is declared after the writer, so it is
    // destroyed first and the file is complete when the function returns.
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QSizeF(200, 150), QPageSize::Point));
    writer.setPageMargins({});
    // At 72 dots per inch one painter unit is one point, and with zero margins the 200 x 150
    // rectangles reach the page's edges.
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.fillRect(QRect(0, 0, 200, 150), Qt::red);
    painter.fillRect(QRect(0, 0, 100, 75), Qt::blue);
    writer.newPage();
    painter.fillRect(QRect(0, 0, 200, 150), Qt::green);
}

// Keeps the sequence number of every reported render. A number that repeats means the view
// reported again without drawing anew.
struct Delegate : ZVKPDFRenderableViewDelegate {
    void renderableViewDidRenderInfo(ZVKPDFRenderableView*, const _ZVKPDFViewRendererResults& info) override
    {
        sequence.push_back(info.renderSequenceNumber());
    }
    std::vector<std::uint64_t> sequence;
};

// Allows three levels of difference per channel and ignores alpha: (252, 3, 0) passes for pure
// red, (251, 0, 0) does not.
bool closeColour(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) <= 3 && std::abs(qGreen(a) - qGreen(b)) <= 3
        && std::abs(qBlue(a) - qBlue(b)) <= 3;
}

// python's http.server on 127.0.0.1, port 0, serving a folder; its log counts the fetches.
struct PageServer {
    // Waits up to five seconds after asking the server to end, so that it is normally gone before
    // the QProcess member is destroyed.
    ~PageServer()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
    // The URL of `page` once the server has said its port; empty when it did not.
    QUrl start(const QString& folder, const QString& page)
    {
        // The banner comes on standard output and the request log on standard error. start() and
        // fetches() read one each, so merging the channels would let start() swallow log lines.
        process.setProcessChannelMode(QProcess::SeparateChannels);
        // Port 0 lets the system pick a free port, which is why the banner has to be read. With -u
        // python does not hold the banner back in a buffer.
        process.start(
            "/usr/bin/python3", { "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder });
        if (!process.waitForStarted())
            return {};
        QByteArray banner;
        // Output can arrive in pieces, so the banner is gathered across polls. The wait also runs
        // the event loop, through which QProcess receives the data.
        if (!QTest::qWaitFor([&] { return (banner += process.readAllStandardOutput()).contains("port"); }, 20000))
            return {};
        const auto match = QRegularExpression("port (\\d+)").match(QString::fromUtf8(banner));
        return match.hasMatch() ? QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(match.captured(1), page)) : QUrl();
    }
    // Reading drains what QProcess has buffered, so the text is added to the log and the count
    // covers the server's whole run. New lines arrive while the event loop runs, so callers wait
    // between polls.
    int fetches(const QByteArray& page)
    {
        log += process.readAllStandardError();
        return int(log.count("GET /" + page));
    }
    QProcess process;
    QByteArray log;
};

// The file is closed when the QFile goes out of scope, so the page is on disk before the server is
// asked for it.
void writePage(const QString& path, const QByteArray& html)
{
    QFile page(path);
    if (page.open(QIODevice::WriteOnly))
        page.write(html);
}

struct ZVKDocumentViewsTest : testing_support::TempDirTest {
    void SetUp() override { window = captureView(400, 300); }
    // Parent of the views under test: Qt deletes them with it, so the tests hold plain pointers
    // and do not delete them.
    std::unique_ptr<QWidget> window;
};

} // namespace

// Four requests go through one view: one that draws, one refused while the first runs, one for an
// unchanged state and one after scrolling.
TEST_F(ZVKDocumentViewsTest, PdfViewDrawsVisiblePagesOnceAndRepeatsAnUnchangedState)
{
    writeFixture(path("fixture.pdf"));
    QPdfDocument document;
    ASSERT_EQ(document.load(path("fixture.pdf")), QPdfDocument::Error::None);
    auto* view = new ZVKPDFRenderableView(window.get());
    view->setGeometry(0, 0, 300, 200);
    view->pdfView()->setDocument(&document);
    auto delegate = std::make_shared<Delegate>();
    view->setRenderDelegate(delegate);
    window->show();

    // Before any render the composer shows the current page as the substitute.
    auto substitute = view->contextToUseWhenOffscreenContextIsNotAvailable();
    ASSERT_NE(substitute, nullptr);
    // The pixel must miss the blue quarter. At 96 dots per inch the page is about 267 pixels wide
    // and starts at x = 16, so the pixel is near point (175, 112), right of 100 and below 75.
    EXPECT_TRUE(closeColour(substitute->image().pixel(250, 150), qRgb(255, 0, 0)));

    int completions = 0, failures = 0;
    // The callbacks write to these locals by reference, so every accepted render is waited for
    // before the test goes on.
    auto request
        = [&] { view->performRenderWithCompletion([&](bool rendered) { rendered ? ++completions : ++failures; }); };
    request();
    request(); // while the first one runs
    // Nothing waits in between: the second request must be refused before its call returns, not
    // queued behind the first.
    EXPECT_EQ(failures, 1);
    ASSERT_TRUE_SOON(completions == 1);
    ASSERT_EQ(delegate->sequence, (std::vector<std::uint64_t> { 1 }));
    request();
    ASSERT_TRUE_SOON(completions == 2);
    // An unchanged state still completes and still reaches the delegate, but with the old number,
    // and the render count stays at 1.
    EXPECT_EQ(delegate->sequence, (std::vector<std::uint64_t> { 1, 1 })) << "unchanged: drawn once";
    EXPECT_EQ(view->renderCount(), 1u);

    // Page 1 as pdftoppm draws it at the view's pixels per point.
    const double resolution = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 72.0;
    const QImage snapshot = view->offscreenContext()->image();
    QProcess pdftoppm;
    // The -r option takes dots per inch, so the factor of 72 gives back the screen's logical
    // value. With -singlefile the output is named page.png, without a page number.
    pdftoppm.start("pdftoppm",
        { "-f", "1", "-l", "1", "-r", QString::number(72 * resolution), "-png", "-singlefile", path("fixture.pdf"),
            path("page") });
    ASSERT_TRUE(pdftoppm.waitForFinished(30000));
    const QImage reference(path("page.png"));
    ASSERT_FALSE(reference.isNull());
    const int pageX = (300 - reference.width()) / 2; // the page is centred in the view
    // The probes fall in the blue quarter, in the red at the right, and just past the blue corner
    // on both axes, where a wrong scale would show blue. All stay some pixels away from an edge,
    // where the two rasterisers could blend differently.
    for (const QPoint probe : { QPoint(10, 10), QPoint(reference.width() - 10, 10),
             QPoint(reference.width() / 2 + 5, reference.height() / 2 + 5) })
        EXPECT_TRUE(closeColour(snapshot.pixel(probe + QPoint(pageX, 0)), reference.pixel(probe)))
            << probe.x() << "," << probe.y();

    // Scrolling changes what is shown: the next render draws again.
    view->pdfView()->verticalScrollBar()->setValue(view->pdfView()->verticalScrollBar()->maximum());
    request();
    ASSERT_TRUE_SOON(completions == 3);
    EXPECT_EQ(delegate->sequence.back(), 2u);
    // At the end of the scroll range the green second page is what lies ten rows above the bottom.
    EXPECT_TRUE(closeColour(view->offscreenContext()->image().pixel(150, 190), qRgb(0, 255, 0)));
}

TEST_F(ZVKDocumentViewsTest, WebViewFetchesItsPageOnceAndSnapshotsIt)
{
    writePage(path("page.html"), "<html><body style='margin:0;background:rgb(0,0,255)'></body></html>");
    PageServer server;
    const QUrl url = server.start(path(), "page.html");
    ASSERT_FALSE(url.isEmpty());
    auto fetches = [&] { return server.fetches("page.html"); };

    auto* view = new ZVKWebRenderableView(window.get(), url);
    view->setGeometry(0, 0, 200, 100);
    // Connected before the event loop runs, so the end of the load cannot be missed.
    QSignalSpy loaded(view->webView(), &QWebEngineView::loadFinished);
    window->show();
    ASSERT_TRUE_WITHIN(loaded.count() > 0, 30000);
    ASSERT_TRUE_SOON(fetches() == 1);
    view->setUrl(url);
    // Gives a second request time to reach the server's log. Without the pause the count would
    // still be 1 even if one had been sent.
    QTest::qWait(200);
    EXPECT_EQ(fetches(), 1) << "the same URL is not requested again";

    bool rendered = false;
    // Each poll asks for a new render and then judges the latest result, because the page may be
    // painted only after loadFinished. The test of rendered comes first, so no context is read
    // before a render has succeeded. The outer parentheses keep the comma expression one macro
    // argument.
    ASSERT_TRUE_WITHIN((view->performRenderWithCompletion([&](bool made) { rendered = made; }),
                           rendered && closeColour(view->offscreenContext()->image().pixel(100, 50), qRgb(0, 0, 255))),
        15000);
    EXPECT_GE(view->renderCount(), 1u);

    // Menus off: a context-menu request on the page's widget opens nothing.
    view->setContextMenuEnabled(false);
    // The web engine takes its input in this inner widget, so events are sent there and not to the
    // view.
    QWidget* proxy = view->webView()->focusProxy();
    ASSERT_NE(proxy, nullptr);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(10, 10), proxy->mapToGlobal(QPoint(10, 10)));
    QCoreApplication::sendEvent(proxy, &menu);
    EXPECT_EQ(view->webView()->refusedContextMenusCount(), 1);
}

TEST_F(ZVKDocumentViewsTest, WebViewAnnouncesWheelTurnsAndPointerMovesInItsOwnCoordinates)
{
    writePage(path("tall.html"), "<html><body style='margin:0;background:rgb(0,128,0)'></body></html>");
    PageServer server;
    const QUrl url = server.start(path(), "tall.html");
    ASSERT_FALSE(url.isEmpty());
    // Away from the window's corner: window and view coordinates differ.
    auto* view = new ZVKWebRenderableView(window.get(), url);
    view->setGeometry(50, 30, 200, 150);
    QSignalSpy loaded(view->webView(), &QWebEngineView::loadFinished);
    window->show();
    ASSERT_TRUE_WITHIN(loaded.count() > 0, 30000);
    QWidget* proxy = view->webView()->focusProxy();
    ASSERT_NE(proxy, nullptr);

    // What reaches the page's widget, seen by a filter that runs after the view's, just before
    // the widget: the notices must come after it.
    std::vector<std::string> order;
    // Only watches: returning false lets the event travel on to the widget.
    struct PageEvents : QObject {
        std::vector<std::string>* order = nullptr;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::MouseMove || event->type() == QEvent::Wheel)
                order->push_back(event->type() == QEvent::Wheel ? "page wheel" : "page move");
            return false;
        }
    } pageEvents;
    pageEvents.order = &order;
    // Each notice right after the page's event (a move may come more than once).
    const auto pageFirst = [&](const std::string& kind) {
        // An odd count means an event without its partner. {page move, notice move} passes, {page
        // move} alone does not.
        if (order.empty() || order.size() % 2)
            return false;
        for (std::size_t i = 0; i < order.size(); i += 2)
            if (order[i] != "page " + kind || order[i + 1] != "notice " + kind)
                return false;
        return true;
    };
    // Qt calls the filter installed last first. Putting the view's filter back after pageEvents
    // makes it run before it.
    proxy->removeEventFilter(view->webView());
    proxy->installEventFilter(&pageEvents);
    proxy->installEventFilter(view->webView());

    std::vector<std::string> locations;
    int wheels = 0;
    auto& center = ZVKNotificationCenter::defaultCenter();
    auto moved = center.addObserver(
        ZVKCustomWKWebViewMouseMovedNotificationKey, view->webView(), nullptr, [&](const ZVKNotification& notice) {
            const auto* location = notice.userInfo.find("location");
            // A missing or non-text location is kept as "none", so the wait below ends and the
            // failure message shows it.
            locations.push_back(location && location->toString() ? *location->toString() : std::string("none"));
            order.push_back("notice move");
        });
    auto turned = center.addObserver(
        ZVKCustomWKWebViewScrollWheelNotificationKey, view->webView(), nullptr, [&](const ZVKNotification&) {
            ++wheels;
            order.push_back("notice wheel");
        });

    // Window coordinates would give (70, 70) for the first point, since the view sits at (50, 30).
    const struct {
        QPoint at;
        platform::Point expected;
    } moves[] = { { QPoint(20, 40), { 20, 40 } }, { QPoint(150, 100), { 150, 100 } } };
    for (const auto& move : moves) {
        locations.clear();
        order.clear();
        QTest::mouseMove(proxy, move.at);
        ASSERT_TRUE_SOON(!locations.empty());
        const platform::Point location = ZVKPointFromString(locations.back());
        EXPECT_EQ(location.x, move.expected.x) << locations.back();
        EXPECT_EQ(location.y, move.expected.y) << locations.back();
        EXPECT_TRUE(pageFirst("move")) << testing::PrintToString(order);
    }

    order.clear();
    const QPoint at(100, 75);
    // An angle delta of -120 is one wheel notch, 15 degrees in Qt's eighths of a degree.
    QWheelEvent wheel(QPointF(at), QPointF(proxy->mapToGlobal(at)), QPoint(), QPoint(0, -120), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(proxy, &wheel);
    EXPECT_EQ(wheels, 1);
    EXPECT_TRUE(pageFirst("wheel")) << testing::PrintToString(order);
    // The filter and the list it writes to are locals, while the widget lives on in the fixture's
    // window.
    proxy->removeEventFilter(&pageEvents);
}
