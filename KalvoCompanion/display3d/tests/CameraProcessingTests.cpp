/*
 * Feeds synthetic frames to the camera pipeline and checks crop geometry, depth and mask values,
 * dropping, cancelling and depth reuse. Frames go in through process and come back to a Collector,
 * which the tests poll with waitFor before reading. Because a frame sent while another is in
 * flight is dropped, tests that need several results wait for one before sending the next. Where
 * timing matters, a stageWillRun hook blocks a named stage on a condition variable until the test
 * lets it go.
 */
#include "KalvoCompanion/display3d/depth/CameraProcessingPipeline.h"
#include "KalvoCompanion/display3d/tests/DepthTestSupport.h"
#include "platform/core/PixelFormat.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <opencv2/imgproc.hpp>

namespace kalvo {
namespace {

using depth_testing::waitFor;

constexpr int S = 64; // the generated models' processing size

platform::ml::ModelStore modelStore()
{
    return platform::ml::ModelStore({ KALVO_DISPLAY3D_MODELS_DIR });
}

// A failed make is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The result is then null, so callers have to assert it before use.
std::unique_ptr<CameraProcessingPipeline> makePipeline()
{
    auto made = CameraProcessingPipeline::make(modelStore());
    EXPECT_TRUE(made) << (made ? "" : made.error().description().toStdString());
    return made ? std::move(made.value()) : nullptr;
}

// A BGRA frame: dark left half (the background), bright right half (the person), with a ramp.
platform::PixelBufferRef makeFrame(int width, int height)
{
    auto buffer = platform::PixelBuffer::create(width, height, platform::PixelFormat::bgra32);
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by bytesPerRow rather than 4 * width, because a buffer may pad its
        // rows.
        auto* row = buffer->data() + y * buffer->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            // The left half runs from 40 to 69 and the right from 180 to 239. With green at half
            // and red 30 higher, the brightest left pixel averages (69 + 34 + 99) / 765 = 0.26 and
            // the darkest right one (180 + 90 + 210) / 765 = 0.63, well to either side of the
            // 0.425 mask threshold used below.
            const int v = x < width / 2 ? 40 + (y % 30) : 180 + (x % 60);
            row[4 * x + 0] = uint8_t(v);
            row[4 * x + 1] = uint8_t(v / 2);
            // The cap is needed at the top of the ramp: 239 + 30 is 269, which would wrap to 13 in
            // a byte.
            row[4 * x + 2] = uint8_t(std::min(255, v + 30));
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

// Holding the shared pointers keeps earlier frames available for comparison with later ones. The
// vector has no lock, so delivery and the test's reads have to happen on the same thread.
struct Collector : CameraProcessingPipelineDelegate {
    void didProcessFrame(const std::shared_ptr<PersonFrame>& frame) override { frames.push_back(frame); }
    std::vector<std::shared_ptr<PersonFrame>> frames;
};

TEST(CameraProcessingCrop, Rules)
{
    auto pipeline = makePipeline();
    ASSERT_TRUE(pipeline);
    ASSERT_EQ(pipeline->outputSize(), QSizeF(S, S));
    struct Case {
        const char* what;
        QSizeF source;
        std::optional<QRectF> face;
        QRectF rect;
        double scale;
    };
    // Without a face the window is a centred square of 0.8 of the height: 720 * 0.8 = 576, at
    // ((1280 - 576) / 2, (720 - 576) / 2) = (352, 72). The close-up face is 90 high with its
    // centre at (27.5, 65), so the window is 90 wide and may leave the source. The small face has
    // its centre at (190, 95); a 64 window would start at (158, 63) and is moved back to (200 -
    // 64, 100 - 64). In the 40 by 30 source the same limit gives (-24, -34).
    const Case cases[] = {
        { "call frame", { 1280, 720 }, std::nullopt, { 352, 72, 576, 576 }, S / 576.0 },
        { "close-up face follows its height past the edges", { 100, 100 }, QRectF(-0.1, 0.2, 0.75, 0.9),
            { 27.5 - 45, 65 - 45, 90, 90 }, S / 90.0 },
        { "small face near an edge is moved inside", { 200, 100 }, QRectF(0.9, 0.9, 0.1, 0.1), { 136, 36, S, S }, 1 },
        { "source smaller than the processing size", { 40, 30 }, QRectF(0.4, 0.4, 0.2, 0.2), { -24, -34, S, S }, 1 },
    };
    for (const Case& c : cases) {
        std::optional<float> ratio;
        const auto crop = pipeline->computeCrop(c.source, c.face, {}, &ratio);
        ASSERT_TRUE(crop) << c.what;
        EXPECT_EQ(crop->rect, c.rect) << c.what;
        EXPECT_DOUBLE_EQ(crop->scale, c.scale) << c.what;
        if (c.face) {
            ASSERT_TRUE(ratio);
            // The face is given in fractions of the source, so its area is the ratio directly:
            // 0.75 * 0.9 = 0.675 for the close-up.
            EXPECT_FLOAT_EQ(*ratio, float(c.face->width() * c.face->height()));
        }
    }
}

TEST(CameraProcessingCrop, FaceDetectionSmoothsTheOrigin)
{
    auto pipeline = makePipeline();
    ASSERT_TRUE(pipeline);
    pipeline->useFaceDetect = true;
    std::optional<QRectF> face;
    // The detector captures face by reference, so assigning face below changes what the next
    // computeCrop call detects.
    pipeline->detectFaceRect = [&](const cv::Mat&) { return face; };
    // With detection on, no face and no earlier window, there is no crop, unlike the centred
    // square used when detection is off.
    EXPECT_FALSE(pipeline->computeCrop({ 640, 480 }, std::nullopt, {}));

    face = QRectF(300, 200, 40, 40); // centre (320, 220)
    auto crop = pipeline->computeCrop({ 640, 480 }, std::nullopt, {});
    ASSERT_TRUE(crop);
    // The first detection is taken without smoothing: half of 64 off the centre (320, 220) gives
    // (288, 188).
    EXPECT_EQ(crop->rect, QRectF(288, 188, S, S));
    EXPECT_EQ(pipeline->lastDetectedFaceRect, crop->rect);

    face = QRectF(400, 100, 40, 40); // centre (420, 120): window at (388, 88)
    crop = pipeline->computeCrop({ 640, 480 }, std::nullopt, {});
    ASSERT_TRUE(crop);
    // Only 0.15 of the move is taken per detection, here to (303, 173). The size is not blended.
    EXPECT_NEAR(crop->rect.x(), 0.85 * 288 + 0.15 * 388, 1e-9);
    EXPECT_NEAR(crop->rect.y(), 0.85 * 188 + 0.15 * 88, 1e-9);
    EXPECT_EQ(crop->rect.size(), QSizeF(S, S));

    // A source lower than the processing size keeps 0.8 of its height.
    auto other = makePipeline();
    // A second pipeline starts without a remembered window, so nothing from the steps above
    // affects its size: 0.8 * 50 = 40.
    other->useFaceDetect = true;
    other->detectFaceRect = [](const cv::Mat&) { return QRectF(40, 20, 10, 10); };
    crop = other->computeCrop({ 100, 50 }, std::nullopt, {});
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->rect.size(), QSizeF(40, 40));
}

// The crop, depth (the mean of the channels), mask and blur of one call frame.
TEST(CameraProcessingPipeline, ProcessesAFrameEndToEnd)
{
    auto pipeline = makePipeline();
    ASSERT_TRUE(pipeline);
    Collector collector;
    pipeline->setDelegate(&collector);
    pipeline->process(makeFrame(160, 90));
    ASSERT_TRUE(waitFor([&] { return !collector.frames.empty(); }));
    const auto frame = collector.frames[0];
    EXPECT_EQ(frame->state(), PersonFrame::CameraFrameState::processed);
    EXPECT_EQ(frame->flags(), PersonFrame::ProcessingState::complete);
    // The square is 0.8 * 90 = 72 wide, centred at ((160 - 72) / 2, (90 - 72) / 2) = (44, 9).
    EXPECT_EQ(frame->cropRect, QRectF(44, 9, 72, 72));
    ASSERT_EQ(frame->croppedFrame.size(), cv::Size(S, S));
    ASSERT_EQ(frame->blurredTexture.size(), cv::Size(S, S));
    ASSERT_EQ(frame->depthTexure.size(), cv::Size(S, S));
    int person = 0;
    for (int y = 0; y < S; ++y) {
        for (int x = 0; x < S; ++x) {
            const auto p = frame->croppedFrame.at<cv::Vec4b>(y, x);
            // Alpha is left out: the generated depth model returns the mean of the three colour
            // channels, so the expected depth can be computed from the crop itself.
            const float mean = (p[0] + p[1] + p[2]) / (3.0f * 255.0f);
            ASSERT_NEAR(frame->depthTexure.at<float>(y, x), mean, 1e-5f);
            const float expected = mean > 0.425f ? 1.0f : 0.0f;
            // Resampling may put a pixel almost on the threshold, where float rounding decides the
            // mask, so values within 1e-4 of it are not compared.
            if (std::abs(mean - 0.425f) > 1e-4f) {
                ASSERT_EQ(frame->segmentationMaskTexture.at<float>(y, x), expected) << x << "," << y;
            }
            person += expected > 0;
        }
    }
    // The source changes from dark to bright at x = 80, the middle of the crop from 44 to 116, so
    // about half of the pixels should be person. The wide bounds catch an empty or full mask.
    EXPECT_GT(person, S * S / 4);
    EXPECT_LT(person, S * S * 3 / 4);
    EXPECT_FALSE(pipeline->isBusy());

    // Later frames alternate between the two depth maps.
    pipeline->process(makeFrame(160, 90));
    // Sending the third frame before the second is delivered would risk having it dropped, and the
    // count would stay short.
    ASSERT_TRUE(waitFor([&] { return collector.frames.size() == 2; }));
    pipeline->process(makeFrame(160, 90));
    ASSERT_TRUE(waitFor([&] { return collector.frames.size() == 3; }));
    EXPECT_NE(collector.frames[1]->depthTexure.data, collector.frames[2]->depthTexure.data);
    // The first and third frames share storage even though the first is still held. Keeping a
    // frame therefore does not reserve its depth map in this mode.
    EXPECT_EQ(collector.frames[0]->depthTexure.data, collector.frames[2]->depthTexure.data);
}

// One frame in flight: another is dropped; a cancelled frame is never delivered and frees the slot.
TEST(CameraProcessingPipeline, DropsWhileBusyAndCancels)
{
    auto pipeline = makePipeline();
    ASSERT_TRUE(pipeline);
    Collector collector;
    pipeline->setDelegate(&collector);
    pipeline->cancelCurrentFrame(); // nothing in flight: no effect

    std::mutex mutex;
    std::condition_variable changed;
    bool blurStarted = false, releaseBlur = false;
    // Runs on the pipeline's side while the test goes on. The wait gives up the mutex, so the test
    // can read blurStarted, and its predicate covers spurious wake-ups as well as a release that
    // came first.
    pipeline->stageWillRun = [&](const char* stage) {
        if (std::string(stage) != "blur")
            return;
        std::unique_lock lock(mutex);
        blurStarted = true;
        changed.notify_all();
        changed.wait(lock, [&] { return releaseBlur; });
    };
    pipeline->process(makeFrame(120, 80), QRectF(0.3, 0.3, 0.3, 0.3));
    // Only once the blur has begun is the first frame certain to be in flight, which the drop and
    // the cancel below depend on.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return blurStarted;
    }));
    pipeline->process(makeFrame(120, 80)); // dropped
    pipeline->cancelCurrentFrame();
    {
        std::lock_guard lock(mutex);
        releaseBlur = true;
        changed.notify_all();
    }
    // There is no delivery to wait for, so the freed slot marks the end. Events are then processed
    // so that a wrongly queued delivery would show up before the check.
    ASSERT_TRUE(waitFor([&] { return !pipeline->isBusy(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(collector.frames.empty());

    pipeline->stageWillRun = nullptr;
    pipeline->process(makeFrame(120, 80), QRectF(0.3, 0.3, 0.3, 0.3));
    // One frame shows that the slot was freed and that the dropped frame was not kept for later.
    ASSERT_TRUE(waitFor([&] { return collector.frames.size() == 1; }));
    // The face covers 0.3 * 0.3 = 0.09 of the source.
    EXPECT_FLOAT_EQ(*collector.frames[0]->faceToFrameRatio, 0.09f);
}

// Depth reuse: while the model refreshes the map, frames keep coming with the newest finished one.
TEST(CameraProcessingPipeline, ReusesTheNewestDepthWhileANewOneBuilds)
{
    auto pipeline = makePipeline();
    ASSERT_TRUE(pipeline);
    pipeline->reusesDepth = true;
    Collector collector;
    pipeline->setDelegate(&collector);

    std::mutex mutex;
    std::condition_variable changed;
    int depthRuns = 0;
    bool holdDepth = false;
    // Counts a depth run before blocking, so a held run is already visible to runs(). With
    // holdDepth false the wait returns at once, as it does for the first frame.
    pipeline->stageWillRun = [&](const char* stage) {
        if (std::string(stage) != "depth")
            return;
        std::unique_lock lock(mutex);
        ++depthRuns;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdDepth; });
    };
    const auto runs = [&] {
        std::lock_guard lock(mutex);
        return depthRuns;
    };
    // A dark frame and a bright one: their depth maps differ everywhere.
    const auto uniform = [](uint8_t value) {
        auto buffer = platform::PixelBuffer::create(96, 96, platform::PixelFormat::bgra32);
        // The same byte goes into the channels and any row padding, so the expected depth is value
        // / 255: about 0.235 for 60 and 0.784 for 200.
        std::fill(buffer->data(), buffer->data() + buffer->bytesPerRow() * 96, value);
        return buffer;
    };

    // The first frame waits for its own map.
    pipeline->process(uniform(60));
    ASSERT_TRUE(waitFor([&] { return collector.frames.size() == 1; }));
    EXPECT_EQ(runs(), 1);
    EXPECT_NEAR(collector.frames[0]->depthTexure.at<float>(10, 10), 60 / 255.0f, 1e-4f);

    // The model is held on the second frame's crop; that frame and the next are delivered with
    // the first map.
    {
        std::lock_guard lock(mutex);
        holdDepth = true;
    }
    pipeline->process(uniform(200));
    // Both conditions matter: the frame has to arrive and its refresh has to have reached the
    // hook, or the later check for two runs could pass before a run that is still to come.
    ASSERT_TRUE(waitFor([&] { return collector.frames.size() == 2 && runs() == 2; }));
    pipeline->process(uniform(200));
    ASSERT_TRUE(waitFor([&] { return collector.frames.size() == 3; }));
    EXPECT_EQ(runs(), 2); // one refresh at a time
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(collector.frames[i]->state(), PersonFrame::CameraFrameState::processed);
        EXPECT_NEAR(collector.frames[i]->depthTexure.at<float>(10, 10), 60 / 255.0f, 1e-4f);
        // The colour is the frame's own.
        EXPECT_EQ(collector.frames[i]->croppedFrame.at<cv::Vec4b>(10, 10)[0], 200);
    }
    {
        std::lock_guard lock(mutex);
        holdDepth = false;
        changed.notify_all();
    }
    // Once the refresh is in, frames take the new map (and the map they held is unchanged).
    ASSERT_TRUE(waitFor([&] {
        // A poll sends a frame only when the slot is free, and keeps sending because the new map
        // can be seen only on a later frame. The size check keeps the three frames already
        // received from being judged.
        if (pipeline->isBusy())
            return false;
        pipeline->process(uniform(200));
        return collector.frames.size() > 3
            && std::abs(collector.frames.back()->depthTexure.at<float>(10, 10) - 200 / 255.0f) < 1e-4f;
    }));
    EXPECT_NEAR(collector.frames[1]->depthTexure.at<float>(10, 10), 60 / 255.0f, 1e-4f);
}

// With useDepthForSegmentation off the mask comes from the segmentation model as bytes of 0 or
// 255, not the 0.0 and 1.0 floats checked in the end-to-end test.
TEST(CameraProcessingPipeline, PersonSegmentationModel)
{
    auto pipeline = makePipeline();
    ASSERT_TRUE(pipeline);
    pipeline->useDepthForSegmentation = false;
    Collector collector;
    pipeline->setDelegate(&collector);
    pipeline->process(makeFrame(160, 90));
    ASSERT_TRUE(waitFor([&] { return !collector.frames.empty(); }));
    const auto frame = collector.frames[0];
    ASSERT_EQ(frame->segmentationMask.type(), CV_8U);
    ASSERT_EQ(frame->segmentationMask.size(), cv::Size(S, S));
    const auto p = frame->croppedFrame.at<cv::Vec4b>(S / 2, S - 1);
    // Checks the premise first: the right-hand pixel must really be bright, or the mask value
    // expected below would mean nothing.
    ASSERT_GT((p[0] + p[1] + p[2]) / (3.0f * 255.0f), 0.5f);
    EXPECT_EQ(frame->segmentationMask.at<uint8_t>(S / 2, S - 1), 255);
    EXPECT_EQ(frame->segmentationMask.at<uint8_t>(S / 2, 0), 0);

    // Without the segmentation model that path fails its frames; the next frame is accepted.
    QTemporaryDir dir;
    // Only the two depth model files are copied, so make succeeds and the absent segmentation
    // model matters only once a frame is processed.
    std::filesystem::copy_file(std::filesystem::path(KALVO_DISPLAY3D_MODELS_DIR) / "DepthAnythingV2SmallF16.onnx",
        std::filesystem::path(dir.path().toStdString()) / "DepthAnythingV2SmallF16.onnx");
    std::filesystem::copy_file(std::filesystem::path(KALVO_DISPLAY3D_MODELS_DIR) / "DepthAnythingV2SmallF16.json",
        std::filesystem::path(dir.path().toStdString()) / "DepthAnythingV2SmallF16.json");
    auto made = CameraProcessingPipeline::make(platform::ml::ModelStore({ dir.path().toStdString() }));
    ASSERT_TRUE(made);
    auto withoutModel = std::move(made.value());
    withoutModel->useDepthForSegmentation = false;
    Collector none;
    withoutModel->setDelegate(&none);
    withoutModel->process(makeFrame(160, 90));
    // A failed frame is not delivered, so the test waits for the slot to clear instead of for a
    // result.
    ASSERT_TRUE(waitFor([&] { return !withoutModel->isBusy(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(none.frames.empty());

    // Without the depth model there is no pipeline.
    EXPECT_FALSE(CameraProcessingPipeline::make(platform::ml::ModelStore({ "/nonexistent" })));
}

} // namespace
} // namespace kalvo
