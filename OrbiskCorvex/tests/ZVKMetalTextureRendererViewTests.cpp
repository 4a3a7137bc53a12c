/*
 * Checks how a Metal texture view picks its drawable size and takes a frame from start to
 * presentation. The size arithmetic is tested through a static function; the frame test sizes a
 * view inside a parent widget, renders within onVideo and reads the picture back afterwards.
 * Start, clear and complete must come in that order, because completing without a started frame is
 * refused.
 */
#include "OrbiskCorvex/core/views/ZVKMetalTextureRendererView.h"
#include "OrbiskCorvex/tests/ZVKGpuTestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

using namespace gputest;

namespace {

TEST(ZVKMetalTextureRendererView, DrawableSizeIsFittedIntoTheMaximum)
{
    struct Case {
        platform::Size bounds;
        float scale;
        platform::Size maximum;
        platform::Size expected;
    };
    // Bounds times scale give the wanted size, which shrinks by one factor until it fits: 2000 x
    // 600 times 0.64 is 1280 x 384. In the last case 333 x 1.5 is 499.5, and the fraction is
    // dropped.
    for (const Case& c : {
             Case { { 800, 600 }, 2, { 1280, 720 }, { 960, 720 } }, // 4:3 is narrower than 16:9
             Case { { 1000, 300 }, 2, { 1280, 720 }, { 1280, 384 } },
             Case { { 800, 600 }, 2, { 0, 720 }, { 1600, 1200 } }, // no limit
             Case { { 333, 100 }, 1.5f, {}, { 499, 150 } },
         }) {
        EXPECT_EQ(ZVKMetalTextureRendererView::drawableSizeForBounds(c.bounds, c.scale, c.maximum), c.expected)
            << c.bounds.width << "x" << c.bounds.height;
    }
}

TEST(ZVKMetalTextureRendererView, PresentsWhatItsRendererDraws)
{
    QWidget window; // a child's size is exactly what it is given
    ZVKMetalTextureRendererView view(&window, { 64, 64 });
    view.setRenderingScaleFactor(1);
    view.setFrame(QRect(0, 0, 100, 50));
    EXPECT_EQ(view.renderableSizeInPixels(), (platform::Size { 64, 32 }));
    view.setFrame(QRect(0, 0, 0, 50)); // empty bounds keep the previous size
    EXPECT_EQ(view.renderableSizeInPixels(), (platform::Size { 64, 32 }));

    onVideo([&] {
        EXPECT_FALSE(view.completeRenderingWithCompletionHandler(nullptr, true));
        view.textureRenderer()->setBackgroundColor(ZVKColor::redColor());
        ASSERT_TRUE(view.startRendering());
        // A second start is refused while the first frame is still open.
        EXPECT_FALSE(view.startRendering());
        EXPECT_TRUE(view.renderingInProgress());
        view.clear();
        EXPECT_TRUE(view.completeRenderingWithCompletionHandler(nullptr, true));
        EXPECT_FALSE(view.renderingInProgress());
    });
    const QImage image = view.presentedImage();
    ASSERT_EQ(image.size(), QSize(64, 32));
    EXPECT_EQ(image.pixel(10, 10), qRgba(255, 0, 0, 255));
}

} // namespace
