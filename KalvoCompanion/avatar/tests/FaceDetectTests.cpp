/*
 * Checks the way from a face model's raw output grids to one face rectangle in frame pixels. Tests
 * that work on grids plant a few scores in zeroed outputs and compare the decoded, thinned, scaled
 * and clamped box with one worked out by hand. A fake model replaces inference there, which also
 * lets a test see the size a frame was stretched to. The tests at the end load a model from disk
 * instead and cover detection on a painted image, lookup through environment variables and the
 * error for a file that is absent.
 */
#include "KalvoCompanion/avatar/FaceDetect.h"
#include "platform/media/PixelBufferUtilities.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

using kalvo::FaceDetect;
using kalvo::Rect;
using kalvo::S3fdOutputs;

// Zero scores and offsets on the grids of a (width x height) input.
S3fdOutputs emptyOutputs(int width, int height)
{
    S3fdOutputs outputs;
    for (int level = 0; level < 6; ++level) {
        const int stride = 4 << level;
        // Rounded up, so a partly covered strip at the edge still gets a cell: 720 pixels at
        // stride 32 make 23 columns, not 22.
        const int64_t rows = (height + stride - 1) / stride, columns = (width + stride - 1) / stride;
        auto& out = outputs[size_t(level)];
        out.clsShape = { 1, 2, rows, columns };
        out.regShape = { 1, 4, rows, columns };
        out.cls.assign(size_t(2 * rows * columns), 0.f);
        out.reg.assign(size_t(4 * rows * columns), 0.f);
    }
    return outputs;
}

// Values lie plane after plane, row by row within a plane. On level 0 of a 720 x 1024 input there
// are 256 x 180 = 46080 cells, so row 2, column 3 is j = 363. The score goes into the second class
// plane, at 46080 + 363; the first stays zero. The four offsets use the same j in consecutive
// planes.
void setCell(S3fdOutputs& outputs, int level, int64_t row, int64_t column, float score, float dx = 0, float dy = 0,
    float dw = 0, float dh = 0)
{
    auto& out = outputs[size_t(level)];
    const int64_t cells = out.clsShape[2] * out.clsShape[3];
    const int64_t j = row * out.clsShape[3] + column;
    out.cls[size_t(cells + j)] = score;
    out.reg[size_t(j)] = dx;
    out.reg[size_t(cells + j)] = dy;
    out.reg[size_t(2 * cells + j)] = dw;
    out.reg[size_t(3 * cells + j)] = dh;
}

// Records the input it was given and answers with prepared outputs.
class FakeModel : public kalvo::FaceDetectionModel {
public:
    FakeModel(std::vector<QSize> sizes, S3fdOutputs outputs)
        : m_sizes(std::move(sizes))
        , m_outputs(std::move(outputs))
    {
    }
    const std::vector<QSize>& inputSizes() const override { return m_sizes; }
    platform::Result<S3fdOutputs> run(const std::vector<float>& input, int width, int height) override
    {
        *lastSize = QSize(width, height);
        *lastInput = input;
        return m_outputs;
    }
    // Shared, because the model itself is moved into the detector: a test copies this pointer
    // first and can still read the size after each run.
    std::shared_ptr<QSize> lastSize = std::make_shared<QSize>();
    std::shared_ptr<std::vector<float>> lastInput = std::make_shared<std::vector<float>>();

private:
    std::vector<QSize> m_sizes;
    S3fdOutputs m_outputs;
};

// The outputs given here come back only through detectFace; faceRect decodes the outputs passed to
// it directly.
FaceDetect detector(S3fdOutputs outputs, FaceDetect::EdgeInsets insets = {},
    std::vector<QSize> sizes = { QSize(720, 1024), QSize(1024, 720) })
{
    return FaceDetect(std::make_unique<FakeModel>(std::move(sizes), std::move(outputs)), 0.3f, 0.5f, insets);
}

TEST(FaceDetect, DecodesAnchorsByLevelRowAndColumn)
{
    auto outputs = emptyOutputs(720, 1024);
    setCell(outputs, 0, 2, 3, 0.9f);
    auto candidates = FaceDetect::decodeCandidates(outputs);
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates.value().size(), 1u);
    EXPECT_EQ(candidates.value()[0].classIndex, 0);
    // Cell centres sit half a stride in: x = 3.5 * 4 = 14, y = 2.5 * 4 = 10. The anchor is four
    // strides wide, here 16.
    EXPECT_EQ(candidates.value()[0].rect, (Rect { 14 - 8, 10 - 8, 16, 16 })) << "centre (14, 10), anchor 16";

    // Offsets: centre moves by 0.1 * anchor * d, size scales by exp(0.2 * d); level 2 has stride 16.
    outputs = emptyOutputs(720, 1024);
    // The anchor is 64 and the centre (24, 24). A height offset of ln 2 / 0.2 makes exp(0.2 * d)
    // equal 2, so the height doubles to 128 and half of that, 64, is taken from the moved centre.
    // The corner comes out negative, as decoding does not clamp.
    setCell(outputs, 2, 1, 1, 0.9f, 1.f, -1.f, 0.f, std::log(2.f) / 0.2f);
    candidates = FaceDetect::decodeCandidates(outputs);
    ASSERT_TRUE(candidates);
    const Rect r = candidates.value().at(0).rect;
    EXPECT_NEAR(r.x, 24 + 6.4 - 32, 1e-4);
    EXPECT_NEAR(r.y, 24 - 6.4 - 64, 1e-4);
    EXPECT_NEAR(r.width, 64, 1e-4);
    EXPECT_NEAR(r.height, 128, 1e-3);

    // Outputs shorter than their declared grid are refused, never read past.
    outputs = emptyOutputs(720, 1024);
    // The declared shape still promises 4 * 32 * 23 = 2944 values on this level.
    outputs[3].reg.resize(5);
    EXPECT_FALSE(FaceDetect::decodeCandidates(outputs));
}

TEST(FaceDetect, PicksTheInputSizeByAspectAndMapsTheBoxBack)
{
    auto outputs = emptyOutputs(720, 1024);
    setCell(outputs, 2, 10, 10, 0.9f); // box (136, 136, 64, 64) in model pixels
    auto faces = detector(outputs);
    EXPECT_EQ(faces.bestModelInputSize(1080, 1920), QSizeF(720, 1024));
    EXPECT_EQ(faces.bestModelInputSize(1920, 1080), QSizeF(1024, 720));
    // The ratio compared is height over width: 1024 x 720 gives 0.70, which is 0.30 from a square,
    // while 720 x 1024 gives 1.42, which is 0.42 away.
    EXPECT_EQ(faces.bestModelInputSize(1000, 1000), QSizeF(1024, 720)) << "0.70 is nearer 1 than 1.42";
    // With no sizes to choose from, the result is a default QSizeF, which Qt treats as invalid.
    EXPECT_EQ(detector(outputs, {}, {}).bestModelInputSize(10, 10), QSizeF());

    auto mapped = faces.faceRect(outputs, 1080, 1920);
    ASSERT_TRUE(mapped);
    // Each axis has its own factor, 1080 / 720 and 1920 / 1024, since the frame was stretched
    // without keeping its aspect.
    EXPECT_EQ(mapped.value(), (Rect { 136 * 1.5, 136 * 1.875, 64 * 1.5, 64 * 1.875 }));
    auto unscaled = faces.faceRect(outputs, 720, 1024);
    ASSERT_TRUE(unscaled);
    EXPECT_EQ(unscaled.value(), (Rect { 136, 136, 64, 64 }));

    // The frame goes to the model stretched to the chosen size, or unchanged when it fits.
    auto model = std::make_unique<FakeModel>(std::vector<QSize> { QSize(720, 1024), QSize(1024, 720) }, outputs);
    // Must be taken before the move below, which leaves the local model pointer null.
    auto seen = model->lastSize;
    FaceDetect withModel(std::move(model), 0.3f, 0.5f, {});
    for (const auto& [frameSize, fed] :
        { std::pair { QSize(1080, 1920), QSize(720, 1024) }, std::pair { QSize(1024, 720), QSize(1024, 720) } }) {
        auto frame
            = platform::PixelBuffer::create(frameSize.width(), frameSize.height(), platform::PixelFormat::bgra32);
        ASSERT_TRUE(withModel.detectFace(*frame));
        EXPECT_EQ(*seen, fed);
    }
}

TEST(FaceDetect, ChoosesTheMostConfidentSurvivorAndClampsWithInsets)
{
    // The third inset extends the bottom edge, so a 64 pixel high box becomes 74.
    const FaceDetect::EdgeInsets insets { 0, 0, 10, 0 };
    auto outputs = emptyOutputs(720, 1024);
    setCell(outputs, 2, 10, 10, 0.9f);
    setCell(outputs, 2, 10, 11, 0.8f); // overlaps the 0.9 box (IoU 0.6)
    setCell(outputs, 2, 40, 30, 0.95f); // apart
    auto best = detector(outputs, insets).faceRect(outputs, 720, 1024);
    ASSERT_TRUE(best);
    EXPECT_EQ(best.value(), (Rect { 456, 616, 64, 74 })) << "the 0.95 box, 10 pixels lower";

    // Both limits are exclusive: scores of exactly 0.05 and 0.5 yield no face, reported as a
    // successful empty rectangle. The corner box spans -24 to 40 on both axes, so clamping leaves
    // 40 wide and 40 + 10 high. In row 63 the box starts at 984 and would end at 1058, past the
    // 1024 rows.
    const struct {
        const char* what;
        float score;
        int64_t row, column;
        Rect expected;
    } cases[] = {
        { "nothing above 0.05", 0.05f, 10, 10, {} },
        { "nothing above the face threshold", 0.5f, 10, 10, {} },
        { "top-left corner outside starts at 0", 0.9f, 0, 0, { 0, 0, 40, 50 } },
        { "bottom edge plus inset stops at the frame", 0.9f, 63, 10, { 136, 984, 64, 40 } },
    };
    for (const auto& c : cases) {
        outputs = emptyOutputs(720, 1024);
        setCell(outputs, 2, c.row, c.column, c.score);
        auto rect = detector(outputs, insets).faceRect(outputs, 720, 1024);
        ASSERT_TRUE(rect) << c.what;
        EXPECT_EQ(rect.value(), c.expected) << c.what;
    }
}

TEST(FaceDetect, InputTensorIsBgrPlanesLessTheChannelMeans)
{
    // Six pixels give three planes of six values, so indices 0, 6 and 17 are the first blue, first
    // green and last red. The buffer is ARGB, so the planes must follow the pixel format rather
    // than byte order.
    cv::Mat image(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 255));
    auto argb = platform::renderToPixelBuffer(image, 0, 0, platform::PixelFormat::argb32);
    const auto tensor = FaceDetect::makeInputTensor(*argb);
    ASSERT_EQ(tensor.size(), 18u);
    EXPECT_FLOAT_EQ(tensor[0], 10 - 104.f);
    EXPECT_FLOAT_EQ(tensor[6], 20 - 117.f);
    EXPECT_FLOAT_EQ(tensor[17], 30 - 123.f);
}

class TinyModel : public ::testing::Test {
protected:
    static QString modelPath() { return QStringLiteral(KALVO_MODELS_SOURCE_DIR "/s3fdFP_720_1024.onnx"); }
};

TEST_F(TinyModel, FindsThePaintedSquare)
{
    auto model = kalvo::S3fdFaceDetectionModel::load(modelPath());
    ASSERT_TRUE(model) << model.error().message.toStdString();
    FaceDetect faces(std::move(model.value()), 0.3f, 0.5f, { 0, 0, 10, 0 });
    ASSERT_FALSE(faces.model_input_sizes.empty());
    // Painting at the model's own input size avoids any stretching, so the expected box is in the
    // same pixels as the square.
    const QSizeF size = faces.model_input_sizes.front();
    cv::Mat image(int(size.height()), int(size.width()), CV_8UC4, cv::Scalar(20, 20, 20, 255));
    // A 64 x 64 square centred on a stride-16 anchor (8 + 16 * 12 = 200, 8 + 16 * 9 = 152).
    image(cv::Rect(200 - 32, 152 - 32, 64, 64)).setTo(cv::Scalar(255, 255, 255, 255));
    auto frame = platform::renderToPixelBuffer(image);
    auto rect = faces.detectFace(*frame);
    ASSERT_TRUE(rect) << rect.error().message.toStdString();
    EXPECT_EQ(rect.value(), (Rect { 168, 120, 64, 74 }));

    cv::Mat dark(int(size.height()), int(size.width()), CV_8UC4, cv::Scalar(0, 0, 0, 255));
    auto none = faces.detectFace(*platform::renderToPixelBuffer(dark));
    ASSERT_TRUE(none);
    EXPECT_EQ(none.value(), Rect {});
}

TEST_F(TinyModel, TheDetectorFindsItsModelInTheModelStore)
{
    const QByteArray saved = qgetenv("KALVO_MODELS_DIR");
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    qputenv("KALVO_MODELS_DIR", KALVO_MODELS_SOURCE_DIR);
    auto found = FaceDetect::create(0, 0.3f, 0.5f, { 0, 0, 10, 0 });
    qputenv("KALVO_MODELS_DIR", "/nonexistent");
    // Redirected as well, so that a model in the user's data directory cannot satisfy the lookup.
    qputenv("XDG_DATA_HOME", "/nonexistent");
    auto missing = FaceDetect::create(0, 0.3f, 0.5f, { 0, 0, 10, 0 });
    // Written back ahead of the assertions: a failed ASSERT leaves the test at once, and later
    // tests in this process would then look in /nonexistent.
    qputenv("KALVO_MODELS_DIR", saved);
    qputenv("XDG_DATA_HOME", savedData);
    ASSERT_TRUE(found) << found.error().message.toStdString();
    EXPECT_EQ(found.value()->model_input_sizes.size(), 2u) << "the manifest's input sizes";
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.contains(QStringLiteral("s3fdFP_720_1024.onnx")));
}

TEST_F(TinyModel, AMissingModelNamesTheFile)
{
    auto missing = kalvo::S3fdFaceDetectionModel::load(QStringLiteral("/nonexistent/s3fdFP_720_1024.onnx"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.contains(QStringLiteral("s3fdFP_720_1024.onnx")));
}

} // namespace
