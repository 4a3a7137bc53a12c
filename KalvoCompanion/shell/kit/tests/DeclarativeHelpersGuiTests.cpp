/*
 * Checks the helper widgets that wrap or serve other views: edge pinning, size reports, spinner
 * colours, borders and a picture loaded through a cache. The picture tests talk to a test server
 * and keep their cache in a temporary folder. Results that arrive later are awaited by condition,
 * so the event loop can go on delivering them meanwhile. Several checks depend on the order of
 * steps, above all on showing a view, which is what triggers size reports and loads.
 */
#include "KalvoCompanion/shell/cache/MentorAPICache.h"
#include "KalvoCompanion/shell/kit/AsyncCachedImage.h"
#include "KalvoCompanion/shell/kit/BorderedView.h"
#include "KalvoCompanion/shell/kit/ConditionalTransform.h"
#include "KalvoCompanion/shell/kit/SizeObserver.h"
#include "KalvoCompanion/shell/kit/SpinnerView.h"
#include "KalvoCompanion/shell/kit/ViewPinning.h"
#include "KitGuiSupport.h"
#include "testing/CoroutineRunner.h"
#include "testing/Peer.h"
#include "testing/TempDir.h"

#include <QLabel>
#include <QTest>
#include <QTimer>

using kalvo::Insets;

namespace {

TEST(PinSubviewTests, subviewFollowsItsContainerWithInsets)
{
    // A child container: its resizes are delivered at once, unlike a window's.
    QWidget window;
    window.resize(500, 200);
    auto* containerView = new QWidget(&window);
    QWidget& container = *containerView;
    container.resize(200, 100);
    window.show();
    auto* subview = new QWidget(&container);
    // The later inset overrides the earlier one for its edge: 8 everywhere but 0 on the leading
    // side. In a container of 200 by 100 that leaves a width of 200 - 0 - 8 = 192 and a height of
    // 100 - 16 = 84. The constraints come back in the order leading, trailing, top, bottom.
    const auto constraints = kalvo::pinSubview(&container, subview, { Insets::all(8), Insets::leading(0) });
    EXPECT_EQ(subview->geometry(), QRect(0, 8, 192, 84));
    EXPECT_EQ(constraints[0]->edge(), kalvo::PinConstraint::Edge::leading);
    EXPECT_EQ(constraints[1]->edge(), kalvo::PinConstraint::Edge::trailing);
    EXPECT_EQ(constraints[2]->edge(), kalvo::PinConstraint::Edge::top);
    EXPECT_EQ(constraints[3]->edge(), kalvo::PinConstraint::Edge::bottom);
    for (auto* constraint : constraints)
        EXPECT_TRUE(constraint->isActive());

    // The subview follows without another call: 300 - 8 = 292 wide and 120 - 16 = 104 high.
    container.resize(300, 120);
    EXPECT_EQ(subview->geometry(), QRect(0, 8, 292, 104));

    // A deactivated edge is no longer held.
    constraints[1]->setActive(false);
    container.resize(400, 120);
    EXPECT_EQ(subview->geometry(), QRect(0, 8, 292, 104));
    // Switching the edge on again takes effect at once, without waiting for a resize: 400 - 8 =
    // 392.
    constraints[1]->setActive(true);
    EXPECT_EQ(subview->geometry(), QRect(0, 8, 392, 104));
    // Moving the top edge keeps the bottom one in place, so the height shrinks to 120 - 20 - 8 =
    // 92.
    constraints[2]->setConstant(20);
    EXPECT_EQ(subview->geometry(), QRect(0, 20, 392, 92));

    // Without insets the subview covers the whole container.
    auto* flush = new QWidget(&container);
    kalvo::pinSubview(&container, flush);
    EXPECT_EQ(flush->geometry(), container.rect());
}

TEST(SizeObserverTests, reportsOnAppearanceAndOnChangesOnly)
{
    QWidget view;
    view.resize(50, 40);
    std::vector<QSize> sizes;
    new kalvo::SizeObserver(&view, [&](QSize size) { sizes.push_back(size); });
    // Installing the observer reports nothing; the first size comes when the view appears.
    EXPECT_TRUE(sizes.empty());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], QSize(50, 40));
    // Asking for the size it already has must not produce a second report.
    view.resize(50, 40);
    EXPECT_EQ(sizes.size(), 1u);
    view.resize(70, 40);
    // The resize of a top-level window may be confirmed later by the window system, so the report
    // is awaited.
    ASSERT_TRUE(testing_support::waitUntil([&] { return sizes.size() == 2; }));
    EXPECT_EQ(sizes[1], QSize(70, 40));
}

TEST(SpinnerViewTests, appearanceIsFixedOrInherited)
{
    QWidget darkWindow;
    QPalette dark = darkWindow.palette();
    // An unusual grey, so that an inherited colour cannot be mistaken for the fixed black or
    // white.
    dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
    darkWindow.setPalette(dark);
    auto* light = new kalvo::SpinnerView(kalvo::SpinnerView::Appearance::light, &darkWindow);
    auto* system = new kalvo::SpinnerView(kalvo::SpinnerView::Appearance::system, &darkWindow);
    auto* fixedDark = new kalvo::SpinnerView(kalvo::SpinnerView::Appearance::dark, &darkWindow);
    // A spinner runs from the moment it is built. Light gives black spokes and dark gives white
    // ones, whatever the palette says, while system takes the window's text colour.
    EXPECT_TRUE(light->isAnimating());
    EXPECT_EQ(light->spokeColor(), QColor(0, 0, 0));
    EXPECT_EQ(fixedDark->spokeColor(), QColor(255, 255, 255));
    EXPECT_EQ(system->spokeColor(), QColor(240, 240, 240));
}

TEST(ConditionalTransformTests, noViewMeansTheOriginal)
{
    QWidget original;
    QWidget replacement;
    // A transform that returns null means no change, so the caller gets the original back and
    // never a null view.
    EXPECT_EQ(kalvo::conditionallyTransformed(&original, [](QWidget*) -> QWidget* { return nullptr; }), &original);
    EXPECT_EQ(kalvo::conditionallyTransformed(&original, [&](QWidget*) { return &replacement; }), &replacement);
}

TEST(BorderTests, contentIsClippedAndTheOutlineStroked)
{
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, QColor(255, 0, 0));
    content->setPalette(palette);
    content->resize(40, 40);
    kalvo::CircleBorder circle(content, QColor(0, 0, 255), 2);
    circle.resize(40, 40);
    const QImage image = kit_test::renderWidget(&circle);
    // The point is about 26 pixels from the centre of a circle of radius 20, so the red content
    // must be cut away there.
    EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0);
    EXPECT_PIXEL_NEAR(image, 20, 20, QColor(255, 0, 0));
    // The top of the outline lies within the widget's bounds, so the stroke is visible in the
    // first row.
    EXPECT_PIXEL_NEAR(image, 20, 0, QColor(0, 0, 255));

    auto* other = new QWidget;
    other->setAutoFillBackground(true);
    other->setPalette(palette);
    QWidget parent;
    other->setParent(&parent);
    auto* rounded = kalvo::roundedRectangleBorder(other, 10, QColor(0, 255, 0), 2);
    // The border takes over the parent its content had, so it can stand in the same place.
    EXPECT_EQ(rounded->parentWidget(), &parent);
    EXPECT_EQ(rounded->cornerRadius(), 10);
    rounded->resize(60, 40);
    const QImage roundedImage = kit_test::renderWidget(rounded);
    // With a radius of 10 the corner pixel is about 13 from the centre of the rounding and stays
    // transparent.
    EXPECT_EQ(roundedImage.pixelColor(0, 0).alpha(), 0);
    EXPECT_PIXEL_NEAR(roundedImage, 30, 20, QColor(255, 0, 0));
    EXPECT_PIXEL_NEAR(roundedImage, 30, 0, QColor(0, 255, 0));
}

class AsyncCachedImageTests : public testing_support::TempDirTest {
protected:
    // Builds a view with two factories, one for the placeholder and one for the loaded picture.
    // The second names its label "content", which is how showsContent tells the two apart.
    static kalvo::AsyncCachedImage* make(std::optional<QUrl> url, kalvo::MentorAPICache* cache)
    {
        return new kalvo::AsyncCachedImage(
            std::move(url), [] { return new QLabel(QStringLiteral("placeholder")); },
            [](const QImage& image) {
                auto* label = new QLabel;
                label->setObjectName(QStringLiteral("content"));
                label->setPixmap(QPixmap::fromImage(image));
                return label;
            },
            nullptr, cache);
    }
    // The null check comes first because there may be no current view.
    static bool showsContent(kalvo::AsyncCachedImage* view)
    {
        return view->currentView() && view->currentView()->objectName() == QStringLiteral("content");
    }
};

TEST_F(AsyncCachedImageTests, withoutURLThePlaceholderStays)
{
    kalvo::MentorAPICache cache(path(QStringLiteral("API")));
    std::unique_ptr<kalvo::AsyncCachedImage> view(make(std::nullopt, &cache));
    view->show();
    // Showing is what starts a load.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Without a URL, appearing must not start a load, so the cache counts no download.
    EXPECT_FALSE(view->isLoading());
    EXPECT_FALSE(showsContent(view.get()));
    EXPECT_EQ(cache.downloadCount(), 0);
}

TEST_F(AsyncCachedImageTests, loadsOncePerURLWithoutBlockingAndShowsTheCacheOffline)
{
    auto peer = std::make_unique<testing_support::Peer>(QStringLiteral("backend/server.py"));
    // Resolving a reference that is just a query keeps the path and sets the query. The delay
    // leaves time to see both views loading together.
    const QUrl url = peer->url(QStringLiteral("/files/avatar.png")).resolved(QUrl(QStringLiteral("?delay=400")));
    {
        kalvo::MentorAPICache cache(path(QStringLiteral("API")));
        // The views are declared after the cache they point to, so they are destroyed before it.
        std::unique_ptr<kalvo::AsyncCachedImage> first(make(url, &cache));
        std::unique_ptr<kalvo::AsyncCachedImage> second(make(url, &cache));
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(10);
        first->show();
        // The second view asks for the same URL while the first request is still under way; the
        // two must share one download.
        second->show();
        EXPECT_TRUE(first->isLoading());
        ASSERT_TRUE(
            testing_support::waitUntil([&] { return showsContent(first.get()) && showsContent(second.get()); }));
        // The event loop kept running while the picture was on its way.
        EXPECT_GT(ticks, 3);
        EXPECT_FALSE(first->isLoading());
        EXPECT_EQ(cache.downloadCount(), 1);
        ASSERT_TRUE(first->image());
        EXPECT_EQ(first->image()->size(), QSize(8, 8));
    }
    // With the server gone, the picture can come from nowhere but the folder that the first cache
    // filled. The new cache object uses the same path and must count no download.
    peer.reset();
    kalvo::MentorAPICache offline(path(QStringLiteral("API")));
    std::unique_ptr<kalvo::AsyncCachedImage> again(make(url, &offline));
    again->show();
    ASSERT_TRUE(testing_support::waitUntil([&] { return showsContent(again.get()); }));
    EXPECT_EQ(offline.downloadCount(), 0);
}

TEST_F(AsyncCachedImageTests, failedLoadsKeepThePlaceholderAndRetryOnTheNextAppearance)
{
    testing_support::Peer peer(QStringLiteral("backend/server.py"));
    kalvo::MentorAPICache cache(path(QStringLiteral("API")));
    const QUrl url = peer.url(QStringLiteral("/files/broken.png")).resolved(QUrl(QStringLiteral("?status=500")));
    std::unique_ptr<kalvo::AsyncCachedImage> view(make(url, &cache));
    view->show();
    // A failed load brings no content to wait for, so the end of loading is the signal.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !view->isLoading(); }));
    EXPECT_FALSE(showsContent(view.get()));
    // Hiding and showing counts as a new appearance and starts another attempt.
    view->hide();
    view->show();
    // The count alone could reach 2 while the second request is still running, so both conditions
    // are needed.
    ASSERT_TRUE(testing_support::waitUntil([&] { return cache.downloadCount() == 2 && !view->isLoading(); }));
    EXPECT_FALSE(showsContent(view.get()));

    // A new URL starts over and shows the new picture.
    view->setUrl(peer.url(QStringLiteral("/files/fine.png")));
    ASSERT_TRUE(testing_support::waitUntil([&] { return showsContent(view.get()); }));
}

} // namespace
