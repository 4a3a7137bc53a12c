/*
 * Checks how an image is placed in the view, first as pure geometry and then as painted pixels.
 * The geometry tests compare the corners and texture coordinates computed for given sizes, modes,
 * flips and crops. The view tests set an image with four coloured quadrants, grab the widget and
 * sample the centre of each quadrant, so a wrong flip or crop shows up as swapped colours. The
 * rest cover what surrounds drawing: the size producers should render at, refused formats, images
 * set from another thread, and the log line when no quad can be made.
 */
#include "KalvoCompanion/avatar/MTKImageView.h"
#include "platform/core/PixelFormat.h"

#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

using namespace kalvo;
using namespace kalvo::imageview;

namespace {

struct GeometryCase {
    const char* name;
    QSize texture;
    QSizeF drawable;
    ContentMode mode;
    int flip;
    std::optional<QRectF> crop;
    std::optional<std::pair<float, float>> expected; // X and Y of the top-right corner
};

} // namespace

TEST(ImageViewGeometry, QuadCornersPerModeFlipAndCrop)
{
    // Corners are in units where the view spans -1 to 1, so a value above 1 is cut off. Filling
    // 1000 x 1000 from 1920 x 1080 scales the height to 1000 and the width to 1777.8, hence x =
    // 1.778. With the crop, 960 x 1080 remains, which scales by 1000 / 960 to a height of 1125,
    // hence y = 1.125.
    const GeometryCase cases[] = {
        { "fill ignores aspect", { 1920, 1080 }, { 1000, 1000 }, ContentMode::scaleToFill, 0, {}, { { 1, 1 } } },
        { "aspect fill wide", { 1920, 1080 }, { 1000, 1000 }, ContentMode::scaleAspectFill, 0, {},
            { { 1920.f / 1080.f, 1 } } },
        { "aspect fill tall", { 1080, 1920 }, { 1000, 1000 }, ContentMode::scaleAspectFill, 0, {},
            { { 1, 1920.f / 1080.f } } },
        { "crop narrows the texture", { 1920, 1080 }, { 1000, 1000 }, ContentMode::scaleAspectFill, 0,
            QRectF(0.25, 0, 0.5, 1), { { 1, 1.125f } } },
        { "aspect fit fills", { 1920, 1080 }, { 1000, 1000 }, ContentMode::scaleAspectFit, 0, {}, { { 1, 1 } } },
        { "flip horizontal", { 10, 10 }, { 10, 10 }, ContentMode::scaleToFill, ContentFlip::horizontal, {},
            { { -1, 1 } } },
        { "flip both", { 10, 10 }, { 10, 10 }, ContentMode::scaleToFill, 3, {}, { { -1, -1 } } },
        { "zero texture width", { 0, 1080 }, { 1000, 1000 }, ContentMode::scaleAspectFill, 0, {}, {} },
        { "zero drawable height", { 10, 10 }, { 1000, 0 }, ContentMode::scaleAspectFill, 0, {}, {} },
        { "empty crop", { 10, 10 }, { 10, 10 }, ContentMode::scaleAspectFill, 0, QRectF(0.5, 0.5, 0, 0.5), {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto quad = makeVertices(c.texture, c.drawable, c.mode, ContentFlip { c.flip }, c.crop);
        // A zero size or an empty crop must give no quad at all; those cases end here, before the
        // corners are read.
        ASSERT_EQ(quad.has_value(), c.expected.has_value());
        if (!quad)
            continue;
        const float x = c.expected->first;
        const float y = c.expected->second;
        // The order is top left, top right, bottom left, bottom right, the same as in the texture
        // coordinates. A flip negates the corners and so needs no change to those coordinates.
        EXPECT_NEAR((*quad)[0][0], -x, 1e-5);
        EXPECT_NEAR((*quad)[0][1], y, 1e-5);
        EXPECT_NEAR((*quad)[1][0], x, 1e-5);
        EXPECT_NEAR((*quad)[2][1], -y, 1e-5);
        EXPECT_NEAR((*quad)[3][0], x, 1e-5);
        EXPECT_NEAR((*quad)[3][1], -y, 1e-5);
        for (const auto& vertex : *quad) {
            EXPECT_EQ(vertex[2], 0.0f);
            EXPECT_EQ(vertex[3], 1.0f);
        }
    }
}

TEST(ImageViewGeometry, TexCoordsFollowTheCropCorners)
{
    EXPECT_EQ(makeTexCoords(std::nullopt), (TexCoords { { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } } }));
    // The far edges are origin plus size: 0.25 + 0.5 = 0.75 across and 0.5 + 0.25 = 0.75 down.
    EXPECT_EQ(makeTexCoords(QRectF(0.25, 0.5, 0.5, 0.25)),
        (TexCoords { { { 0.25f, 0.5f }, { 0.75f, 0.5f }, { 0.25f, 0.75f }, { 0.75f, 0.75f } } }));
    EXPECT_EQ(contentMode(1), ContentMode::scaleAspectFill);
    EXPECT_EQ(contentMode(3), std::nullopt);
}

namespace {

// Quadrants: red top left, green top right, blue bottom left, white bottom right.
QImage quadrants(int size)
{
    // The size should be even: halving an odd one leaves the last row and column unpainted.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    const int h = size / 2;
    painter.fillRect(0, 0, h, h, Qt::red);
    painter.fillRect(h, 0, h, h, Qt::green);
    painter.fillRect(0, h, h, h, Qt::blue);
    painter.fillRect(h, h, h, h, Qt::white);
    return image;
}

// The colours at the centres of the grabbed view's four quadrants.
std::array<QRgb, 4> grabbedQuadrants(MTKImageView& view)
{
    // Positions are taken from the grabbed picture's own size, not the widget's, so they hold at
    // any device pixel ratio. The mask drops alpha, which the expected colours leave out.
    const QImage shot = view.grab().toImage();
    const int w = shot.width();
    const int h = shot.height();
    return { shot.pixel(w / 4, h / 4) & 0xffffff, shot.pixel(3 * w / 4, h / 4) & 0xffffff,
        shot.pixel(w / 4, 3 * h / 4) & 0xffffff, shot.pixel(3 * w / 4, 3 * h / 4) & 0xffffff };
}

constexpr QRgb R = 0xff0000, G = 0x00ff00, B = 0x0000ff, W = 0xffffff;

} // namespace

TEST(MTKImageView, DrawsFlippedAndCroppedQuadrants)
{
    MTKImageView view;
    view.resize(80, 80);
    ASSERT_TRUE(view.setImage(quadrants(80)).ok());

    struct {
        const char* name;
        int flip;
        std::optional<QRectF> crop;
        std::array<QRgb, 4> expected;
    } const cases[] = {
        { "plain", 0, {}, { R, G, B, W } },
        { "horizontal", ContentFlip::horizontal, {}, { G, R, W, B } },
        { "vertical", ContentFlip::vertical, {}, { B, W, R, G } },
        { "both", 3, {}, { W, B, G, R } },
        // The right half: green over white, stretched to the full width.
        { "crop right half", 0, QRectF(0.5, 0, 0.5, 1), { G, G, W, W } },
        { "crop bottom left quarter", 0, QRectF(0, 0.5, 0.5, 0.5), { B, B, B, B } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Flip and crop are both set for each case, so nothing carries over from the one before,
        // while the image stays.
        view.setContentFlip(ContentFlip { c.flip });
        view.setCropRect(c.crop);
        EXPECT_EQ(grabbedQuadrants(view), c.expected);
    }
}

TEST(MTKImageView, ProducersAreToldTheTextureSizeThatPaintsOneToOne)
{
    MTKImageView view;
    view.resize(400, 300);
    view.show();
    // A shown window may get its final size only after events have run, so the test waits instead
    // of reading at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.targetPixelSize() == QSize(400, 300); }));
    EXPECT_EQ(view.texturePixelSize(), QSize(400, 300));
    // A crop of a quarter of the width and half the height needs a texture that much larger.
    view.setCropRect(QRectF(0.5, 0.25, 0.25, 0.5));
    // 400 / 0.25 = 1600 and 300 / 0.5 = 600: the cropped part alone then has as many pixels as the
    // view.
    EXPECT_EQ(view.texturePixelSize(), QSize(1600, 600));
    view.setCropRect(std::nullopt);
    EXPECT_EQ(view.texturePixelSize(), QSize(400, 300));
}

TEST(MTKImageView, AspectFillCutsTheOverflow)
{
    MTKImageView view;
    view.resize(40, 80);
    view.setContentMode(ContentMode::scaleAspectFill);
    ASSERT_TRUE(view.setImage(quadrants(80)).ok());
    // The square image covers the tall view: its middle half shows, red/green over blue/white.
    EXPECT_EQ(grabbedQuadrants(view), (std::array<QRgb, 4> { R, G, B, W }));
    const auto quad = view.vertices();
    ASSERT_TRUE(quad);
    // The 80 x 80 image covers the 40 x 80 view at scale 1, so it is 80 / 40 = 2 times as wide as
    // the view. After the resize below the same ratio moves to y.
    EXPECT_FLOAT_EQ((*quad)[1][0], 2.0f);

    // A resize recomputes the quad for the new aspect.
    view.resize(80, 40);
    EXPECT_FLOAT_EQ((*view.vertices())[1][1], 2.0f);
}

TEST(MTKImageView, RefusesNonBgraImagesAndKeepsTheOldOne)
{
    MTKImageView view;
    view.resize(20, 20);
    const QImage first = quadrants(20);
    ASSERT_TRUE(view.setImage(first).ok());

    QImage rgba = quadrants(20).convertToFormat(QImage::Format_RGBA8888);
    EXPECT_FALSE(view.setImage(rgba).ok());
    EXPECT_FALSE(view.setImage(QImage()).ok());
    EXPECT_FALSE(view.setImage(platform::PixelBuffer::create(4, 4, platform::PixelFormat::nv12FullRange)).ok());
    // Equal cache keys mean the view still holds the very image data set first, so none of the
    // three refused calls replaced or cleared it.
    EXPECT_EQ(view.texture().cacheKey(), first.cacheKey());

    auto buffer = platform::PixelBuffer::create(4, 4, platform::PixelFormat::bgra32);
    ASSERT_TRUE(buffer);
    EXPECT_TRUE(view.setImage(buffer).ok());
    EXPECT_EQ(view.texture().size(), QSize(4, 4));
}

TEST(MTKImageView, ImagesFromAnotherThreadArriveLatestFirst)
{
    MTKImageView view;
    view.resize(20, 20);
    QImage a(20, 20, QImage::Format_RGB32);
    a.fill(Qt::red);
    QImage b(20, 20, QImage::Format_RGB32);
    b.fill(Qt::blue);
    std::thread producer([&] {
        EXPECT_TRUE(view.setImage(a).ok());
        EXPECT_TRUE(view.setImage(b).ok());
    });
    // Both calls have returned here, yet the texture is still null: images from another thread are
    // taken over only when this thread runs its events. Afterwards the later one, blue, is
    // showing.
    producer.join();
    EXPECT_TRUE(view.texture().isNull());
    QCoreApplication::processEvents();
    EXPECT_EQ(view.texture().pixel(0, 0), QColor(Qt::blue).rgb());
}

TEST(MTKImageView, ZeroSizeTextureDrawsNothingAndSaysWhy)
{
    MTKImageView view;
    view.resize(20, 20);
    view.setContentMode(ContentMode::scaleAspectFill);
    // A crop of zero width leaves a texture with no width to cover the view with.
    view.setCropRect(QRectF(0, 0, 0, 1));
    view.setTexture(QImage(8, 8, QImage::Format_RGB32));
    QString logged;
    // A message handler is a plain function pointer and its lambda can't capture, so it reaches
    // the local string through this static. The previous handler must be back before that string
    // goes out of scope.
    static QString* sink = nullptr;
    sink = &logged;
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { sink->append(message + '\n'); });
    // The message is expected from painting, and grabbing paints the view without showing it.
    view.grab();
    qInstallMessageHandler(previous);
    EXPECT_FALSE(view.vertices());
    EXPECT_TRUE(logged.contains("Failed to prepare vertex buffers.")) << logged.toStdString();
}
