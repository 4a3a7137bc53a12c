/*
 * Draws small scenes with the texture renderer and compares the pixels with images computed on the
 * CPU, mostly allowing a difference of 1 for rounding. A pass configures a target, sets its input
 * textures and pipeline state, starts, draws and completes. With true as the last argument of the
 * completing call, a test reads the result straight afterwards; with false it waits on a promise
 * that a callback fulfils. The GL work runs on the video queue through onVideo, whose blocks
 * capture the test's locals by reference. The last test composes a larger scene along two paths
 * and holds both to one reference.
 */
#include "OrbiskCorvex/tests/ZVKGpuTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace gputest;

namespace {

// Each test gets its own cache, which turns its source images into input textures. The ASSERT in
// SetUp keeps the test body from running when there is no driver.
struct ZVKMetalTextureRendererTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(ZVKMetalDriver::sharedDriver(), nullptr);
        ZVKMetalTextureCacheCreate(&cache);
    }
    ZVKMetalTextureCacheRef cache;
};

TEST_F(ZVKMetalTextureRendererTest, SpritesMatchTheCpuReference)
{
    const int W = 48, H = 32;
    auto source = cpuref::testPattern(12, 8, 3);
    auto renderer = pixelBufferRenderer(W, H);
    cpuref::Image expected(W, H, { 0.2f, 0.4f, 0.6f, 0.5f }); // the clear colour is written as given
    // A 2x magnified sprite (bilinear) and a 1:1 sprite over it with half opacity.
    const cpuref::Quad magnified { 4, 2, 28, 18 };
    // The corners are left, top, right, bottom. The first quad is 24 x 16 pixels for a 12 x 8
    // source, this one 12 x 8. They overlap from 20,12 to 28,18, so draw order and blending both
    // affect the result.
    const cpuref::Quad unit { 20, 12, 32, 20 };
    cpuref::drawQuad(expected, magnified, source);
    // Opacity scales the colour channels along with alpha. The reference draws in the same order
    // as the renderer below.
    cpuref::drawQuad(expected, unit, source, 1, true, [](const cpuref::Color& c, float, float) {
        return cpuref::Color { c[0] * 0.5f, c[1] * 0.5f, c[2] * 0.5f, c[3] * 0.5f };
    });

    std::vector<std::string> events;
    onVideo([&] {
        renderer->setBackgroundColor(ZVKColor::colorWithR(0.2f, 0.4f, 0.6f, 0.5f));
        auto texture = textureFromImage(cache, source);
        renderer->setInputTexture(texture->texture(), 0);
        ASSERT_TRUE(renderer->startRendering());
        EXPECT_TRUE(renderer->renderingStarted());
        renderer->renderSpriteWithPrimitivesOfType(ZVKPrimitiveTypeTriangleStrip, 0, 4, quadVertices(magnified),
            quadTexCoords(magnified), nullptr, [&] { events.push_back("first sprite"); });
        // One value for each of the strip's four vertices.
        auto opacity = floats({ 0.5f, 0.5f, 0.5f, 0.5f });
        // Changed in mid-pass, so it applies to the second sprite only. The null fragment function
        // takes the default textured one.
        renderer->setRenderPipelineState(driver().pipelineStateGenerator()->generateCachedState(
            driver().newFunctionWithName("vertexShaderWithPerVertexOpacity"), nullptr));
        renderer->renderSpriteWithPrimitivesOfType(
            ZVKPrimitiveTypeTriangleStrip, 0, 4, quadVertices(unit), quadTexCoords(unit), opacity, nullptr, nullptr);
        renderer->completeRenderingWithHandler([&] { events.push_back("pass"); }, true);
        EXPECT_FALSE(renderer->renderingStarted());
    });
    // The sprite's own handler runs before that of the pass. The second sprite was given no
    // handler and leaves no entry.
    EXPECT_EQ(events, (std::vector<std::string> { "first sprite", "pass" }));
    ASSERT_NE(renderer->outputPixelBuffer(), nullptr);
    int x = -1, y = -1;
    EXPECT_LE(cpuref::maxDifference(*renderer->outputPixelBuffer(), expected, &x, &y), 1) << x << "," << y;
}

// A draw is dropped when any slot within the input count is empty, and its handler is then not
// called. The test gets there in two ways: a second slot that was never filled, and a single slot
// cleared with null.
TEST_F(ZVKMetalTextureRendererTest, EmptyInputSlotsDrawNothing)
{
    auto renderer = pixelBufferRenderer(8, 8);
    auto source = cpuref::testPattern(8, 8);
    bool completed = false;
    onVideo([&] {
        renderer->setBackgroundColor(ZVKColor::redColor());
        EXPECT_EQ(renderer->inputTexturesCount(), 1u);
        renderer->setInputTexture(textureFromImage(cache, source)->texture(), 1); // index == count: ignored
        renderer->setInputTexturesCount(2);
        ASSERT_TRUE(renderer->startRendering());
        const cpuref::Quad all { 0, 0, 8, 8 };
        // Slot 1 is still empty here: the earlier call with index 1 was ignored, not kept until
        // the count grew to 2.
        renderer->setInputTexture(textureFromImage(cache, source)->texture(), 0);
        renderer->renderSpriteWithPrimitivesOfType(
            4, 0, 4, quadVertices(all), quadTexCoords(all), nullptr, [&] { completed = true; });
        renderer->setInputTexturesCount(1);
        renderer->setInputTexture(nullptr, 0);
        renderer->renderSpriteWithPrimitivesOfType(
            4, 0, 4, quadVertices(all), quadTexCoords(all), nullptr, [&] { completed = true; });
        renderer->renderBackgroundColor();
        renderer->completeRenderingWithHandler(nullptr, true);
    });
    EXPECT_FALSE(completed);
    // The pattern would show on the red if either sprite had been drawn. Nothing is sampled or
    // blended, so the match is exact.
    EXPECT_EQ(cpuref::maxDifference(*renderer->outputPixelBuffer(), cpuref::Image(8, 8, { 1, 0, 0, 1 })), 0);
}

TEST_F(ZVKMetalTextureRendererTest, MultisampledTargetResolvesIntoThePixelBuffer)
{
    auto source = cpuref::testPattern(16, 16, 1);
    auto plain = pixelBufferRenderer(16, 16);
    auto msaa = pixelBufferRenderer(16, 16, true);
    EXPECT_EQ(msaa->outputTextureSource(), ZVKMetalTextureRenderer::kTargetMultisamplePixelBuffer);
    const cpuref::Quad all { 0, 0, 16, 16 };
    onVideo([&] {
        auto texture = textureFromImage(cache, source)->texture();
        for (auto& renderer : { plain, msaa }) {
            renderer->setInputTexture(texture, 0);
            ASSERT_TRUE(renderer->startRendering());
            // Once a pass has started, its target cannot be replaced. The refusal must leave the
            // pass intact, since the sprite is still drawn and compared.
            EXPECT_FALSE(renderer->configureWithOutputImageSize(
                { 16, 16 }, ZVKPixelBuffer::defaultAttributesWithWidth(16, 16), cache, true));
            renderer->renderSpriteWithPrimitivesOfType(
                4, 0, 4, quadVertices(all), quadTexCoords(all), nullptr, nullptr);
            renderer->completeRenderingWithHandler(nullptr, true);
        }
    });
    // The quad's edges lie on the target's border, so no pixel is partly covered. Resolving the
    // samples must then give what the plain target gives, and one reference serves both.
    cpuref::Image expected(16, 16);
    cpuref::drawQuad(expected, all, source);
    EXPECT_LE(cpuref::maxDifference(*plain->outputPixelBuffer(), expected), 1);
    EXPECT_LE(cpuref::maxDifference(*msaa->outputPixelBuffer(), expected), 1);
}

TEST_F(ZVKMetalTextureRendererTest, DrawablePassesPresentAndReturnToNoTarget)
{
    auto renderer = pixelBufferRenderer(4, 4);
    // The pass below completes without waiting, so the drawable's callback may come later. The
    // promise carries the bytes to the test thread, which blocks on it after onVideo has returned.
    std::promise<std::vector<uint8_t>> presented;
    onVideo([&] {
        auto target = ZVKTexture::create(40, 20);
        auto drawable = std::make_shared<ZVKDrawable>(target, [&](const ZVKTextureRef& texture) {
            std::vector<uint8_t> bytes(40 * 20 * 4);
            driver().readTexture(*texture, bytes.data(), 40 * 4);
            presented.set_value(bytes);
        });
        EXPECT_FALSE(renderer->configureWithDrawable(drawable, 2)); // a pixel-buffer target is configured
        // The refusal above leaves the old renderer with its pixel-buffer target. A new one has no
        // target yet and can take the drawable.
        renderer = ZVKMetalTextureRenderer::create();
        EXPECT_FALSE(renderer->configureWithDrawable(nullptr, 2));
        ASSERT_TRUE(renderer->configureWithDrawable(drawable, 2));
        // Given in pixels of the target; the scale of 2 does not change it.
        EXPECT_EQ(renderer->outputSize(), (platform::Size { 40, 20 }));
        EXPECT_FALSE(renderer->configureWithOutputImageSize(
            { 4, 4 }, ZVKPixelBuffer::defaultAttributesWithWidth(4, 4), cache, true));
        renderer->setBackgroundColor(ZVKColor::blueColor());
        ASSERT_TRUE(renderer->startRendering());
        // Sprites on a drawable are placed in points: a 10 x 5 point sprite covers 20 x 10 pixels.
        renderer->setInputTexture(textureFromImage(cache, cpuref::Image(2, 2, { 1, 1, 1, 1 }))->texture(), 0);
        const cpuref::Quad points { 0, 0, 10, 5 };
        renderer->renderSpriteWithPrimitivesOfType(
            4, 0, 4, quadVertices(points), quadTexCoords(points), nullptr, nullptr);
        renderer->completeRenderingWithHandler(nullptr, false);
        // Unlike a pixel buffer, a drawable serves one pass. Completing it clears the target, so
        // the same renderer can be configured again two lines below, which it refused while a
        // target was set.
        EXPECT_EQ(renderer->outputTextureSource(), ZVKMetalTextureRenderer::kTargetNone);
        EXPECT_EQ(renderer->targetTextureForRendering(), nullptr);
        EXPECT_TRUE(renderer->configureWithDrawable(drawable, 1));
    });
    auto bytes = presented.get_future().get();
    // Rows are 40 pixels wide and packed, so pixel 19,9 starts at byte (9 * 40 + 19) * 4 = 1516.
    auto pixel = [&](int x, int y) {
        return std::vector<int>(bytes.begin() + (y * 40 + x) * 4, bytes.begin() + (y * 40 + x) * 4 + 4);
    };
    // The last pixel inside the 20 x 10 sprite; the two checks below look at its neighbours to the
    // right and underneath, which must still be background.
    EXPECT_EQ(pixel(19, 9), (std::vector<int> { 255, 255, 255, 255 }));
    EXPECT_EQ(pixel(20, 9), (std::vector<int> { 255, 0, 0, 255 })); // blue, as BGRA bytes
    EXPECT_EQ(pixel(19, 10), (std::vector<int> { 255, 0, 0, 255 }));
}

TEST_F(ZVKMetalTextureRendererTest, OutputBuffersComeFromABoundedPool)
{
    auto renderer = pixelBufferRenderer(8, 8);
    auto source = textureFromImage(cache, cpuref::Image(8, 8, { 0, 1, 0, 1 }));
    // These references keep the buffers from going back to the pool, so each pass has to take
    // another one until the pool is empty.
    std::vector<PixelBufferRef> held;
    std::atomic<int> handlersOnVideoQueue = 0;
    std::promise<void> lastHandler;
    onVideo([&] {
        renderer->setInputTexture(source->texture(), 0);
        const cpuref::Quad all { 0, 0, 8, 8 };
        for (int i = 0; i < int(ZVKPixelBufferPool::kDefaultMaximumBufferCount); ++i) {
            ASSERT_TRUE(renderer->startRendering());
            renderer->renderSpriteWithPrimitivesOfType(
                4, 0, 4, quadVertices(all), quadTexCoords(all), nullptr, nullptr);
            // Fetched while the pass is open, for its handler to use. The renderer's own output
            // changes with the next pass, so asking it from the handler could give another buffer.
            auto* buffer = renderer->outputPixelBuffer();
            const bool last = i + 1 == int(ZVKPixelBufferPool::kDefaultMaximumBufferCount);
            renderer->completeRenderingWithHandler(
                [&, buffer, last] {
                    // The buffer's bytes are there when the handler runs, on the video queue.
                    if (driver().isOnVideoProcessingQueue() && buffer->baseAddress()[1] == 255)
                        ++handlersOnVideoQueue;
                    // Comes after the counter is raised, so the last handler has counted itself by
                    // the time the test thread wakes.
                    if (last)
                        lastHandler.set_value();
                },
                false);
            held.push_back(PixelBufferRef::retain(buffer));
        }
        // With each buffer of the pool held, the pass is refused and counted as dropped, and the
        // renderer has no output to offer.
        EXPECT_FALSE(renderer->startRendering());
        EXPECT_EQ(renderer->droppedPassesCount(), 1u);
        EXPECT_EQ(renderer->outputPixelBuffer(), nullptr);
    });
    // Waits outside onVideo: the handlers run on the video queue, and waiting on that queue would
    // keep them from running.
    lastHandler.get_future().wait();
    EXPECT_EQ(handlersOnVideoQueue, int(ZVKPixelBufferPool::kDefaultMaximumBufferCount));

    // While the renderer holds its output, caches hand out its texture instead of uploading.
    held.erase(held.begin());
    // Dropping one reference above gave the pool a buffer back, so the pass that was refused
    // before can start.
    onVideo([&] {
        ASSERT_TRUE(renderer->startRendering());
        renderer->completeRenderingWithHandler(nullptr, true);
        ZVKMetalTextureRef wrapper;
        ASSERT_EQ(cache->createTextureFromImage(renderer->outputPixelBuffer(), 80, 8, 8, 0, &wrapper), 0);
        EXPECT_EQ(wrapper->texture(), renderer->outputTexture());
    });
}

// A pass on a caller's texture: with its content kept, the sprite lands over what was there;
// without, the pass starts from the background colour.
TEST_F(ZVKMetalTextureRendererTest, TargetTexturePassKeepsItsContentWhenAsked)
{
    const cpuref::Image blue(8, 8, { 0, 0, 1, 1 });
    // Only the left half is drawn. The right half shows whether the blue was kept or gave way to
    // the background.
    const cpuref::Quad left { 0, 0, 4, 8 };
    auto white = textureFromImage(cache, cpuref::Image(2, 2, { 1, 1, 1, 1 }));
    for (bool keeps : { true, false }) {
        SCOPED_TRACE(keeps);
        cpuref::Image expected = keeps ? blue : cpuref::Image(8, 8);
        cpuref::drawQuad(expected, left, cpuref::Image(2, 2, { 1, 1, 1, 1 }));
        auto result = platform::PixelBuffer::create(8, 8);
        onVideo([&] {
            auto target = ZVKTexture::create(8, 8);
            auto source = bufferFromImage(blue);
            driver().writeTexture(*target, source->baseAddress(), std::size_t(source->bytesPerRow()));
            auto renderer = ZVKMetalTextureRenderer::create();
            // The refused null leaves the renderer without a target, so the next call on it can
            // succeed.
            EXPECT_FALSE(renderer->configureWithTargetTexture(nullptr, keeps));
            ASSERT_TRUE(renderer->configureWithTargetTexture(target, keeps));
            ASSERT_TRUE(renderer->startRendering());
            renderer->setInputTexture(white->texture(), 0);
            renderer->renderSpriteWithPrimitivesOfType(
                4, 0, 4, quadVertices(left), quadTexCoords(left), nullptr, nullptr);
            renderer->completeRenderingWithHandler(nullptr, true);
            // The test owns the target, so it reads the texture itself once the pass has
            // completed.
            driver().readTexture(*target, result->baseAddress(), std::size_t(result->bytesPerRow()));
        });
        int x = -1, y = -1;
        EXPECT_LE(cpuref::maxDifference(*result, expected, &x, &y), 1) << x << "," << y;
    }
}

// Point sprites from buffers with room for many more points than are drawn: each stream is read
// at its own stride, not at length / vertex count.
TEST_F(ZVKMetalTextureRendererTest, StridedStreamsOfALargerBufferDrawTheirFirstPoints)
{
    const int capacity = 10000;
    // Room for 10000 points of 16 bytes, of which three are drawn. A stride worked out as length /
    // count would be 160000 / 3 = 53333 bytes, and the second point would be read far beyond the
    // data written here.
    auto vertices = std::make_shared<ZVKGpuBuffer>(capacity * 16);
    auto widths = std::make_shared<ZVKGpuBuffer>(capacity * 4);
    const std::vector<std::array<float, 3>> points { { 4, 4, 2 }, { 12, 4, 4 }, { 8, 12, 2 } }; // x, y, size
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float vertex[] = { points[i][0], points[i][1], 0, 1 };
        std::memcpy(static_cast<char*>(vertices->contents()) + i * 16, vertex, 16);
        std::memcpy(static_cast<char*>(widths->contents()) + i * 4, &points[i][2], 4);
    }
    auto result = platform::PixelBuffer::create(16, 16);
    onVideo([&] {
        auto target = ZVKTexture::create(16, 16);
        auto renderer = ZVKMetalTextureRenderer::create();
        ASSERT_TRUE(renderer->configureWithTargetTexture(target, false));
        renderer->setRenderPipelineState(driver().pipelineStateGenerator()->generateCachedState(
            driver().newFunctionWithName("defaultBrushVertexShader"),
            driver().newFunctionWithName("defaultBrushFragmentShader"), std::uint64_t(1)));
        // The sprite calls above show that a draw with an empty input slot is dropped, so this
        // pass needs a texture too; the colour it expects is the red bound below.
        renderer->setInputTexture(textureFromImage(cache, cpuref::Image(1, 1, { 1, 1, 1, 1 }))->texture(), 0);
        ASSERT_TRUE(renderer->startRendering());
        // The position and texture coordinate arguments stay null, because the block binds the
        // streams itself before the points are drawn.
        renderer->renderSpriteWithPrimitivesOfType(
            ZVKPrimitiveTypePoint, 0, points.size(), nullptr, nullptr,
            [&](ZVKRenderCommandEncoder& encoder) {
                // The last argument is the stride: 16 bytes for the four floats of a vertex, and 4
                // for the single float of a width below.
                encoder.setVertexBuffer(vertices, 0, 1, 16);
                encoder.setVertexBuffer(widths, 0, 2, 4);
                const float red[] = { 1, 0, 0, 1 };
                encoder.setFragmentBytes(red, sizeof red, 0);
            },
            nullptr);
        renderer->completeRenderingWithHandler(nullptr, true);
        driver().readTexture(*target, result->baseAddress(), std::size_t(result->bytesPerRow()));
    });
    cpuref::Image expected(16, 16);
    for (const auto& p : points) {
        // A point is centred on its position: the first, at 4,4 with size 2, covers 3 to 5 on both
        // axes.
        const float half = p[2] / 2;
        cpuref::drawQuad(
            expected, { p[0] - half, p[1] - half, p[0] + half, p[1] + half }, cpuref::Image(1, 1, { 1, 0, 0, 1 }));
    }
    int x = -1, y = -1;
    EXPECT_LE(cpuref::maxDifference(*result, expected, &x, &y), 1) << x << "," << y;
}

} // namespace

#include "OrbiskCorvex/tests/ZVKFourInputScene.h"

namespace {

// Background, keyed overlay and two picture-in-picture inputs at 1080p, on both paths.
TEST(ZVKFourInputComposition, FramesEqualTheCpuReferenceOnBothPaths)
{
    // One scene serves both frames and both paths, so the later compositions run on whatever the
    // earlier ones left in it.
    scene::FourInputScene scene(1920, 1080);
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        // Computed once a frame and used for both paths, which holds the fast path to the same
        // pixels as the naive one.
        const auto expected = scene.reference(frame);
        for (bool fast : { true, false }) {
            // The test gets a plain pointer and does not own the buffer, so it compares the pixels
            // before composing again.
            auto* out = scene.compose(frame, fast);
            ASSERT_NE(out, nullptr);
            int x = -1, y = -1;
            EXPECT_LE(cpuref::maxDifference(*out, expected, &x, &y), 1)
                << (fast ? "fast" : "naive") << " at " << x << "," << y;
        }
    }
}

} // namespace
