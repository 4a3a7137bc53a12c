/*
 * Checks the camera arithmetic, grids and point scaling on the CPU, then renders small synthetic
 * frames through OpenGL and reads the pixels back. The rendering tests share one context, which
 * the fixture puts in a static before the first test and drops after the last, so the scene
 * helpers depend on that fixture. A frame goes in through didProcessFrame, render draws the five
 * views, and readView returns one for comparison with an OpenCV projection, a known colour or
 * another view. The output renderer is then checked against those same views.
 */
#include "KalvoCompanion/display3d/holo/HoloOutputRenderer.h"
#include "KalvoCompanion/display3d/holo/HoloPersonScene.h"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace kalvo {
namespace {

TEST(HoloCamera, PositionsAndProjection)
{
    // The null context is enough here, since only positions and matrices are looked at.
    HoloPersonScene scene(nullptr, 960, 960);
    std::vector<std::string> printed;
    scene.print = [&](const std::string& line) { printed.push_back(line); };
    scene.setCamerasSpacing(4);
    ASSERT_EQ(scene.cameraPositions.size(), 5u);
    // One unit of spacing is 0.05, so a spacing of 4 puts neighbours 0.2 apart, centred on x = 0.
    const float xs[] = { -0.4f, -0.2f, 0, 0.2f, 0.4f };
    for (int k = 0; k < 5; ++k) {
        EXPECT_NEAR(scene.cameraPositions[k][0], xs[k], 1e-6);
        EXPECT_NEAR(scene.cameraPositions[k][2], 3.048f, 1e-6);
    }
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].rfind("cameraPositions: ", 0), 0u);

    Camera& camera = scene.camera;
    for (int k = 0; k < 5; ++k) {
        camera.position = scene.cameraPositions[k];
        camera.updateViewMatrix();
        camera.updateProjectionMatrix(1, 0.2f);
        EXPECT_NEAR(camera.fov, 0.08198f, 1e-5);
        // 24.384 is 8 * 3.048: at the camera's distance the half height seen is 1/8, and the fov
        // is 2 * atan(0.125 / 3.048) radians.
        EXPECT_NEAR(camera.projectionMatrix[1][1], 24.384f, 1e-3);
        EXPECT_NEAR(camera.projectionMatrix[2][0], -8 * xs[k], 1e-5); // -3.2 at x = 0.4
        // Every camera sees the plane z = 0 in the same place; points off it move apart.
        for (const auto& point : { std::array<float, 4> { 0.1f, -0.05f, 0, 1 }, { -0.12f, 0.1f, 0, 1 } }) {
            // For the camera at x = 0.4 and the point at x = 0.1, the view gives (-0.3, -3.048).
            // Clip x is 24.384 * -0.3 + 3.2 * 3.048 = 2.4384 and w is 3.048, so the result is 0.8,
            // which is 8 * 0.1. The off-centre term cancels the camera's shift exactly on this
            // plane.
            const auto clip = transform(multiply(camera.projectionMatrix, camera.viewMatrix), point);
            EXPECT_NEAR(clip[0] / clip[3], 8 * point[0], 1e-4);
            EXPECT_NEAR(clip[1] / clip[3], 8 * point[1], 1e-4);
        }
    }

    // The settings' ranges; the distance keeps the spacing.
    scene.setCamerasSpacing(1);
    EXPECT_NEAR(scene.cameraPositions[1][0] - scene.cameraPositions[0][0], 0.05f, 1e-6);
    scene.setCamerasSpacing(7);
    scene.setViewingDistance(1);
    EXPECT_NEAR(scene.cameraPositions[1][0] - scene.cameraPositions[0][0], 0.35f, 1e-6);
    EXPECT_NEAR(scene.cameraPositions[0][2], 1.524f, 1e-6);
    scene.setViewingDistance(3);
    // The outermost camera is two steps from the centre: 2 * 0.35 = 0.7.
    EXPECT_NEAR(scene.cameraPositions[4][0], 0.7f, 1e-6);
    EXPECT_NEAR(scene.cameraPositions[4][2], 4.572f, 1e-6);
}

TEST(HoloGeometry, Grids)
{
    const auto mesh = makeMeshGrid(1000);
    // Two separate triangles per cell make six vertices: 1000 * 1000 * 6.
    ASSERT_EQ(mesh.size(), 6000000u);
    EXPECT_EQ(mesh[0].position, (float3 { -1, -1, 0 }));
    // Texture rows run downwards while y runs upwards, so the bottom left vertex has v = 1.
    EXPECT_EQ(mesh[0].texCoord, (std::array<float, 2> { 0, 1 }));
    EXPECT_TRUE(makeMeshGrid(0).empty());
    // Three cells per side: the last cell reaches one step past +1, texture clamped.
    const auto small = makeMeshGrid(3);
    // With three cells the step is 2 / (3 - 1) = 1, so cells start at -1, 0 and 1 and the last one
    // ends at 2.
    ASSERT_EQ(small.size(), 54u);
    EXPECT_EQ(small.back().position, (float3 { 2, 2, 0 }));
    EXPECT_EQ(small.back().texCoord, (std::array<float, 2> { 1, 0 }));
    const auto points = makePointGrid(3);
    ASSERT_EQ(points.size(), 9u);
    // Index 4 is the centre of the 3 by 3 points, which unlike the mesh end at +1.
    EXPECT_EQ(points[4].position, (float3 { 0, 0, 0 }));
    EXPECT_EQ(points[4].texCoord, (std::array<float, 2> { 0.5f, 0.5f }));
    EXPECT_FLOAT_EQ(points[4].pointSize, 1.75f);
}

constexpr int V = 64; // view size
constexpr int C = 32; // crop size

// Returns the static by reference so that the fixture can fill and reset it; tests take a copy of
// the pointer through glContext.
std::shared_ptr<GlContext>& sharedContext()
{
    static std::shared_ptr<GlContext> context;
    return context;
}

std::shared_ptr<GlContext> glContext()
{
    return sharedContext();
}

// One headless context (llvmpipe here) for the suite, gone before the application.
class HoloGl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The shared pointer stays null when this fails, which is why tests assert on glContext()
        // before building a scene.
        auto made = GlContext::make();
        ASSERT_TRUE(made) << made.error().description().toStdString();
        sharedContext() = made.value();
    }
    static void TearDownTestSuite() { sharedContext().reset(); }
};

// Each crop pixel gets its own colour, so a shifted or flipped picture shows up. With x and y up
// to 31 the channels stay within 0 to 248 and 35 to 221, so nothing wraps. Depth is 0 and the mask
// 1 everywhere, and tests overwrite these for other cases.
std::shared_ptr<PersonFrame> flatFrame(bool withDepth = true)
{
    auto frame = std::make_shared<PersonFrame>();
    frame->croppedFrame = cv::Mat(C, C, CV_8UC4);
    for (int y = 0; y < C; ++y) {
        for (int x = 0; x < C; ++x)
            frame->croppedFrame.at<cv::Vec4b>(y, x)
                = cv::Vec4b(uint8_t(8 * x), uint8_t(8 * y), uint8_t(128 + 3 * (x - y)), 255);
    }
    if (withDepth)
        frame->depthTexure = cv::Mat(C, C, CV_32F, cv::Scalar(0));
    frame->segmentationMaskTexture = cv::Mat(C, C, CV_32F, cv::Scalar(1));
    // The crop's gradient never takes this colour: where its first two channels are 30 and 200,
    // the third is near 64, not 10.
    frame->blurredTexture = cv::Mat(C, C, CV_8UC4, cv::Scalar(30, 200, 10, 255));
    return frame;
}

// The half size 0.128125 is repeated in makePointScene and expectCropProjection, and the three
// must change together.
std::unique_ptr<HoloPersonMeshScene> makeScene()
{
    auto scene = std::make_unique<HoloPersonMeshScene>(glContext(), V, V, false, 24, 0.128125f);
    scene->print = nullptr;
    scene->setup();
    return scene;
}

// The middle view (camera at x = 0) of the crop lying flat at the person's plane: the crop
// through one homography, within 2/255 on average outside a 2-pixel border.
void expectCropProjection(const HoloPersonScene& scene, const cv::Mat& crop)
{
    const cv::Mat view = scene.readView(2);
    Camera camera;
    camera.position = scene.cameraPositions[2];
    camera.updateViewMatrix();
    camera.updateProjectionMatrix(1, 0.2f);
    const auto mvp = multiply(camera.projectionMatrix, camera.viewMatrix);
    const auto screen = [&](float x, float y) {
        // Seen from 3.048, the crop's edge lands at 8 * 0.128125 * 3.048 / 3.098, about 1.008, so
        // the crop just covers the whole view.
        const auto clip = transform(mvp, { x * 0.128125f, y * 0.128125f, -0.05f, 1 });
        const float nx = clip[0] / clip[3], ny = clip[1] / clip[3];
        // Pixel centres lie at whole numbers, hence the half-pixel shift: the middle of a 64-pixel
        // view is 31.5. Rows count from the top, so y is flipped.
        return cv::Point2f((nx + 1) / 2 * V - 0.5f, (1 - (ny + 1) / 2) * V - 0.5f);
    };
    // These are the outer edges of the corner pixels, not their centres, in the same order as the
    // points in the next array.
    const cv::Point2f from[] = { { -0.5f, -0.5f }, { C - 0.5f, -0.5f }, { -0.5f, C - 0.5f }, { C - 0.5f, C - 0.5f } };
    const cv::Point2f to[] = { screen(-1, 1), screen(1, 1), screen(-1, -1), screen(1, -1) };
    cv::Mat expected;
    cv::warpPerspective(
        crop, expected, cv::getPerspectiveTransform(from, to), cv::Size(V, V), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const cv::Rect inner(2, 2, V - 4, V - 4);
    cv::Mat difference;
    cv::absdiff(view(inner), expected(inner), difference);
    const cv::Scalar mean = cv::mean(difference);
    for (int c = 0; c < 3; ++c)
        EXPECT_LE(mean[c], 2.0) << "channel " << c;
}

TEST_F(HoloGl, FlatPersonMatchesTheCpuProjection)
{
    ASSERT_TRUE(glContext());
    auto scene = makeScene();
    ASSERT_EQ(scene->renderTargetTextures.size(), 5u);
    const auto frame = flatFrame();
    scene->didProcessFrame(frame);
    scene->render();
    expectCropProjection(*scene, frame->croppedFrame);
}

// The factor falls in a straight line by 0.1 per 0.123 of ratio, passing 1.1 at 0.077 and reaching
// 1 at 0.2, where it stays. A ratio of 0 gives about 1.163, and a missing ratio gives 1.
TEST(HoloPointScene, SmallFacesAreEnlarged)
{
    const struct {
        std::optional<float> ratio;
        float factor;
    } cases[] = {
        { std::nullopt, 1 },
        { 0.2f, 1 },
        { 0.5f, 1 },
        { 0.077f, 1.1f },
        { 0.0f, 1.1f + 0.1f * 0.077f / 0.123f },
        { 0.199f, 1.1f - 0.1f * 0.122f / 0.123f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR(pointScaleFactor(c.ratio), c.factor, 1e-5) << (c.ratio ? *c.ratio : -1);
}

std::unique_ptr<HoloPersonPointScene> makePointScene()
{
    auto scene = std::make_unique<HoloPersonPointScene>(glContext(), V, V, 48, 0.128125f);
    scene->print = nullptr;
    scene->setup();
    return scene;
}

// The point-sprite variant: outside the mask the flat background quad shows the crop; masked
// points are displaced by depth, so the outer views see them from opposite sides.
TEST_F(HoloGl, PointSceneDrawsTheBackgroundAndDisplacedPoints)
{
    ASSERT_TRUE(glContext());
    auto scene = makePointScene();
    ASSERT_EQ(scene->renderTargetTextures.size(), 5u);
    auto frame = flatFrame();
    // With an empty mask the whole picture comes from the background, so view 0 kept below is the
    // reference without displaced points.
    frame->segmentationMaskTexture.setTo(0);
    scene->didProcessFrame(frame);
    scene->render();
    expectCropProjection(*scene, frame->croppedFrame);
    const cv::Mat flatSide = scene->readView(0);

    auto person = flatFrame();
    // The crop is the same as before, so a change in view 0 comes from the mask and depth alone.
    person->depthTexure.setTo(1);
    scene->didProcessFrame(person);
    scene->render();
    const cv::Mat left = scene->readView(0), right = scene->readView(4);
    EXPECT_GT(cv::norm(left, flatSide, cv::NORM_L1), 0) << "the points are drawn";
    EXPECT_GT(cv::norm(left, right, cv::NORM_L1), 0) << "with parallax";

    // A frame without its depth map draws nothing, not even the background.
    scene->didProcessFrame(flatFrame(false));
    scene->render();
    EXPECT_EQ(scene->readView(2).at<cv::Vec4b>(V / 2, V / 2), cv::Vec4b(0, 0, 0, 255));
}

// The mask picks the person over the blurred frame; the composite is the column interleave.
TEST_F(HoloGl, MaskAndComposite)
{
    ASSERT_TRUE(glContext());
    auto scene = makeScene();
    auto frame = flatFrame();
    // Crop columns 0 to 15 become background. View column 4 falls near crop column 2 and shows the
    // blurred colour, while column 56 falls near crop column 28 and shows the person.
    frame->segmentationMaskTexture.colRange(0, C / 2).setTo(0);
    scene->didProcessFrame(frame);
    scene->render();
    std::vector<cv::Mat> views;
    for (int i = 0; i < 5; ++i)
        views.push_back(scene->readView(i));
    EXPECT_EQ(views[2].at<cv::Vec4b>(V / 2, 4), cv::Vec4b(30, 200, 10, 255));
    EXPECT_NE(views[2].at<cv::Vec4b>(V / 2, V - 8), cv::Vec4b(30, 200, 10, 255));
    // Side views see the person from elsewhere.
    EXPECT_GT(cv::norm(views[0], views[4], cv::NORM_L1), 0);

    HoloOutputRenderer renderer(glContext(), V, V);
    renderer.render(scene->renderTargetTextures);
    const cv::Mat output = renderer.readOutput();
    // Counting gives one failure message instead of up to 64 * 64 * 3. A difference of 1 is
    // allowed for rounding, and alpha is not compared.
    int mismatches = 0;
    for (int y = 0; y < V; ++y) {
        for (int x = 0; x < V; ++x) {
            const cv::Vec4b got = output.at<cv::Vec4b>(y, x);
            // Column x comes from view x % 5 at the same place: column 7 shows column 7 of view 2.
            const cv::Vec4b want = views[size_t(x % 5)].at<cv::Vec4b>(y, x);
            for (int c = 0; c < 3; ++c)
                mismatches += std::abs(int(got[c]) - int(want[c])) > 1;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(renderer.outputImage().size(), QSize(V, V));
}

// A frame without its depth map: nothing is drawn for the person, the views stay opaque black.
TEST_F(HoloGl, FrameWithoutDepthLeavesClearedViews)
{
    ASSERT_TRUE(glContext());
    auto scene = makeScene();
    scene->didProcessFrame(flatFrame(false));
    scene->render();
    for (int i = 0; i < 5; ++i) {
        const cv::Mat view = scene->readView(i);
        // As one channel the view is 64 rows of 256 values, and 4096 nonzero ones leave exactly
        // one per pixel.
        EXPECT_EQ(cv::countNonZero(view.reshape(1) != 0), V * V) << "only the alpha channel is set";
        EXPECT_EQ(view.at<cv::Vec4b>(V / 2, V / 2), cv::Vec4b(0, 0, 0, 255));
    }
    // Fewer than two views: the renderer draws nothing.
    HoloOutputRenderer renderer(glContext(), V, V);
    renderer.render({ scene->renderTargetTextures[0] });
    // Even alpha is zero here, unlike in the cleared views above.
    EXPECT_EQ(cv::countNonZero(renderer.readOutput().reshape(1)), 0);
}

} // namespace
} // namespace kalvo
