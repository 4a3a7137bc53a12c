/*
 * Checks lip sync from its small parts up to whole frames. The mask, rectangle and blending
 * functions are tried on their own with drawn images; the TinyLipSync fixture then writes one pair
 * of crops into a temporary folder and runs a small model over them through Wav2LipInference.
 * Where the number of model runs matters, a session that counts them takes the model's place: a
 * gated one wrapped around the real model, or a fake that only records shapes. Each test builds
 * its own objects, so the tests don't depend on running in order.
 */
#include "KalvoCompanion/avatar/Wav2LipInference.h"
#include "KalvoCompanion/avatar/Wav2LipModelManager.h"
#include "KalvoCompanion/avatar/tests/GatedSession.h"
#include "platform/ml/ModelStore.h"
#include "testing/TempDir.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>

using namespace kalvo;

TEST(Wav2LipMask, SizesEdgesAndCentre)
{
    // The byte counts are width times height, one byte per pixel: 96 x 96 = 9216 and 192 x 288 =
    // 55296. The second case is not square, so it is the one that catches swapped dimensions.
    struct {
        int64_t width, height;
        size_t bytes;
    } const cases[] = { { 96, 96, 9216 }, { 192, 288, 55296 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto mask = makeAlphaMask(c.width, c.height);
        ASSERT_EQ(mask.size(), c.bytes);
        for (int64_t x = 0; x < c.width; ++x)
            EXPECT_EQ(mask[size_t(x)], 0) << "row 0, column " << x;
        for (int64_t y = 0; y < c.height; ++y)
            EXPECT_EQ(mask[size_t(y * c.width)], 0) << "column 0, row " << y;
        EXPECT_EQ(mask[size_t((c.height / 2) * c.width + c.width / 2)], 255);
        // Rows run along the height: the HD mask is feathered over 48 rows, not 32.
        const uint8_t row40 = mask[size_t(40 * c.width + c.width / 2)];
        // At height 288 row 40 is still inside the feather, while at height 96 it lies in the flat
        // middle. A mask that took its row feather from the width of 192 would already be 255 here
        // and fail.
        EXPECT_TRUE(c.height == 288 ? row40 < 255 : row40 == 255) << int(row40);
    }
    for (int64_t i = 17; i < 80; ++i)
        EXPECT_EQ(alphaMaskWindow(i, 96), 1.0f) << i;
    EXPECT_NEAR(alphaMaskWindow(8, 96), 0.526, 0.001);
    // The far end only has to come close to zero, unlike position 0, so the last row and column
    // are not held to exact zeros above.
    EXPECT_LT(alphaMaskWindow(95, 96), 0.02f);
}

TEST(Wav2LipFaceRect, DictionaryAndRounding)
{
    const QVariantMap dictionary { { "X", 10.5 }, { "Y", 20.4 }, { "Width", 95.6 }, { "Height", 96.4 } };
    const auto rect = faceRect(dictionary);
    ASSERT_TRUE(rect);
    // Width and height are rounded by themselves, not derived from rounded edges: 10.5 + 95.6 =
    // 106.1 would give a right edge of 106 and, less 11, a width of 95 instead of 96.
    EXPECT_EQ(roundedRect(*rect), QRect(11, 20, 96, 96));
    // Halves go away from zero on both sides: -0.5 becomes -1 and 2.5 becomes 3, while 1.49 goes
    // down to 1.
    EXPECT_EQ(roundedRect(QRectF(-0.5, 2.5, 0.5, 1.49)), QRect(-1, 3, 1, 1));

    QVariantMap missing = dictionary;
    missing.remove("Height");
    EXPECT_FALSE(faceRect(missing));
    QVariantMap text = dictionary;
    // A value that doesn't convert to a number has to refuse the whole rectangle; reading it as 0
    // would silently move the face to the left edge.
    text["X"] = "left";
    EXPECT_FALSE(faceRect(text));
}

namespace {

// A frame whose every pixel differs from its neighbours, so any stray write shows.
QImage patternFrame(QImage::Format format, int width = 200, int height = 150)
{
    // Drawn in ARGB32 and converted afterwards, so the same colours are behind each format and
    // only their byte layout differs.
    QImage frame(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.setPixel(x, y, qRgba((x * 7) & 255, (y * 5) & 255, (x + y) & 255, 255));
    return frame.convertToFormat(format);
}

QImage solidFace(QColor colour, int size = 96)
{
    QImage face(size, size, QImage::Format_RGB32);
    face.fill(colour);
    return face;
}

// Compares raw bytes, four to a pixel, so it fits only 32-bit formats; the fourth byte counts too,
// even where the format ignores it. Differences are summed into a single expectation, as a badly
// placed blend would otherwise report thousands of failures.
void expectUnchangedOutside(const QImage& before, const QImage& after, const QRect& rect)
{
    ASSERT_EQ(before.format(), after.format());
    ASSERT_EQ(before.size(), after.size());
    int differing = 0;
    for (int y = 0; y < before.height(); ++y) {
        // Going through the scan lines keeps any padding at the end of a row out of the
        // comparison.
        const auto* a = before.constScanLine(y);
        const auto* b = after.constScanLine(y);
        for (int x = 0; x < before.width(); ++x)
            if (!rect.contains(x, y) && std::memcmp(a + 4 * x, b + 4 * x, 4) != 0)
                ++differing;
    }
    EXPECT_EQ(differing, 0);
}

} // namespace

TEST(Wav2LipCompose, BlendsInsideTheRectangleOnlyAndKeepsByteOrder)
{
    const auto mask = makeAlphaMask(96, 96);
    // ARGB32 and RGB32 are 32-bit words, which puts blue first in memory on a little-endian
    // machine, whereas the 8888 formats are defined byte by byte with red first. Green is byte 1
    // and alpha byte 3 in all four, so only red needs a column.
    struct {
        QImage::Format format;
        int redByte; // where red lies in memory
    } const cases[] = { { QImage::Format_ARGB32, 2 }, { QImage::Format_RGB32, 2 }, { QImage::Format_RGBA8888, 0 },
        { QImage::Format_RGBX8888, 0 } };
    // The first rectangle takes the face at its own size, the second stretches it over the entire
    // frame and the third shrinks it to a different aspect ratio.
    for (const QRect rect : { QRect(11, 20, 96, 96), QRect(0, 0, 200, 150), QRect(50, 40, 48, 64) }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "format " << c.format << ", rect " << rect.x() << "," << rect.y() << " "
                                            << rect.width() << "x" << rect.height());
            const QImage frame = patternFrame(c.format);
            auto composed = composeFrame(frame, solidFace(Qt::red), rect, mask, { 96, 96 });
            ASSERT_TRUE(composed.ok()) << composed.error().message.toStdString();
            const QImage& out = composed.value();
            expectUnchangedOutside(frame, out, rect);
            // The centre is the face; the rectangle's top-left corner keeps the frame's pixel.
            const uint8_t* centre = out.constScanLine(rect.center().y()) + 4 * rect.center().x();
            EXPECT_EQ(centre[c.redByte], 255);
            EXPECT_EQ(centre[1], 0);
            EXPECT_EQ(centre[3], 255);
            EXPECT_EQ(out.pixel(rect.topLeft()), frame.pixel(rect.topLeft()));
        }
    }
}

TEST(Wav2LipCompose, RefusesRectanglesOutsideTheFrame)
{
    const auto mask = makeAlphaMask(96, 96);
    const QImage frame = patternFrame(QImage::Format_ARGB32);
    // The frame is 200 x 150, so each overhang is a single pixel: 105 + 96 = 201 and 55 + 96 =
    // 151. The last two have no area at all.
    for (const QRect rect : { QRect(-1, 0, 96, 96), QRect(0, -1, 96, 96), QRect(105, 0, 96, 96), QRect(0, 55, 96, 96),
             QRect(0, 0, 0, 96), QRect(0, 0, 96, -2) }) {
        SCOPED_TRACE(testing::Message() << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height());
        auto composed = composeFrame(frame, solidFace(Qt::red), rect, mask, { 96, 96 });
        ASSERT_FALSE(composed.ok());
        EXPECT_TRUE(composed.error().message.contains("does not lie inside")) << composed.error().message.toStdString();
    }
    // Here the rectangle is fine, but a 64-pixel face doesn't match the 96 x 96 size given for the
    // mask.
    EXPECT_FALSE(composeFrame(frame, solidFace(Qt::red, 64), QRect(0, 0, 96, 96), mask, { 96, 96 }).ok());
}

namespace {

class TinyLipSync : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        // Frame 7's crops: a face and the same face with its lower half black.
        QImage face(96, 96, QImage::Format_RGB32);
        face.fill(QColor(200, 150, 120));
        // The painter is a temporary, so it has finished with the image by the end of the
        // statement and the save below sees the complete drawing.
        QPainter(&face).fillRect(30, 30, 36, 20, Qt::darkRed);
        ASSERT_TRUE(face.save(path("7_face.png")));
        // Blackens rows 48 to 95 of the same image, so this has to come after the face crop is
        // saved.
        QPainter(&face).fillRect(0, 48, 96, 48, Qt::black);
        ASSERT_TRUE(face.save(path("7_mask.png")));
    }

    // Opens the original variant with the backend pinned. On failure it records the error and
    // returns null, so callers must assert the pointer before using it.
    std::unique_ptr<Wav2LipInference> open()
    {
        auto inference = Wav2LipInference::open(path(),
            platform::ml::ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "good" }), true,
            platform::ml::SessionOptions { .backend = platform::ml::Backend::OpenCvDnn });
        EXPECT_TRUE(inference.ok()) << (inference.ok() ? "" : inference.error().message.toStdString());
        return inference.ok() ? std::move(inference.value()) : nullptr;
    }

    // A repeatable test signal: a tone under a slow swell, never above 0.3. At 16 kHz the default
    // 4800 samples last 0.3 s and a pitch of 0.07 radians per sample is about 178 Hz.
    static std::vector<float> speech(size_t count = 4800, float pitch = 0.07f)
    {
        std::vector<float> samples(count);
        for (size_t i = 0; i < count; ++i)
            samples[i] = 0.3f * std::sin(float(i) * pitch) * std::sin(float(i) * 0.003f);
        return samples;
    }
};

} // namespace

TEST_F(TinyLipSync, PredictsAndBlendsTheFaceIntoTheFrame)
{
    auto inference = open();
    ASSERT_TRUE(inference);
    EXPECT_EQ(inference->alpha_mask().size(), 9216u);
    const QImage frame = patternFrame(QImage::Format_ARGB32);
    const QRectF rect(10.5, 20.4, 95.6, 96.4);
    const auto audio = speech();

    testing::internal::CaptureStdout();
    auto composed = inference->predictFrame(audio, frame, rect, 7, true);
    // Fetching the text also ends the capture, so it is done before the assertion, which would
    // leave the test with stdout still captured.
    const std::string timings = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(composed.ok()) << composed.error().message.toStdString();
    expectUnchangedOutside(frame, composed.value(), QRect(11, 20, 96, 96));
    // Pixel (59, 68) is 48 in from the rectangle's corner at (11, 20) on both axes, where the mask
    // is fully opaque.
    EXPECT_NE(composed.value().pixel(59, 68), frame.pixel(59, 68));
    for (const char* label :
        { "input audio prepared ", "input images prepared ", "face predicted ", "frame composed ", "total " })
        EXPECT_NE(timings.find(label), std::string::npos) << label << " in:\n" << timings;
    EXPECT_TRUE(timings.ends_with(" ms\n\n")) << timings;

    // The same inputs give the same face; a different window gives another mouth.
    auto again = inference->predictFace(audio, 7);
    ASSERT_TRUE(again.ok());
    auto other = inference->predictFace(std::vector<float>(4800, 0.0f), 7);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(again.value(), inference->predictFace(audio, 7).value());
    EXPECT_NE(again.value(), other.value());

    // Without the last argument nothing may be printed.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(inference->predictFrame(audio, frame, rect, 7).ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Taking every step of a frame but the model, ahead of an answer, runs no model, needs no crops of
// its own (frame 0 has none here) and leaves nothing that changes the frames made after it.
TEST_F(TinyLipSync, TakingEveryStepButTheModelRunsNoModelAndChangesNoFrame)
{
    const auto file = platform::ml::ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "good" })
                          .resolve(originalModelName);
    ASSERT_TRUE(file.ok());
    auto session = platform::ml::open(file.value(), { .backend = platform::ml::Backend::OpenCvDnn });
    ASSERT_TRUE(session.ok());
    // The wrapper sits around the real model, so the frame made later is a genuine prediction and
    // can be compared with an unwrapped instance.
    auto gated = std::make_shared<testing_support::GatedSession>(std::move(session.value()));
    gated->open(); // it counts the model's runs
    auto warmed = Wav2LipInference::create(path(), gated, file.value().manifest, true);
    ASSERT_TRUE(warmed.ok());
    warmed.value()->warmSteps();
    EXPECT_EQ(gated->entered(), 0);

    // This instance is never warmed and has a session of its own, so it serves as the baseline
    // without adding to the count.
    auto fresh = open();
    ASSERT_TRUE(fresh);
    const QImage frame = patternFrame(QImage::Format_ARGB32);
    const QRectF rect(10.5, 20.4, 95.6, 96.4);
    auto made = warmed.value()->predictFrame(speech(), frame, rect, 7);
    auto expected = fresh->predictFrame(speech(), frame, rect, 7);
    ASSERT_TRUE(made.ok() && expected.ok());
    EXPECT_EQ(made.value(), expected.value());
    // The one run belongs to the frame just made, which shows that warming added none.
    EXPECT_EQ(gated->entered(), 1);
}

TEST_F(TinyLipSync, ReportsWhatItCannotUse)
{
    auto inference = open();
    ASSERT_TRUE(inference);
    const QImage frame = patternFrame(QImage::Format_ARGB32);
    // No crops for frame 0; too little audio for a chunk; a face outside the frame.
    auto missing = inference->predictFrame(speech(), frame, QRectF(0, 0, 96, 96), 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message.contains("0_face.png")) << missing.error().message.toStdString();
    EXPECT_FALSE(inference->predictFrame(speech(100), frame, QRectF(0, 0, 96, 96), 7).ok());
    EXPECT_FALSE(inference->predictFrame(speech(), frame, QRectF(150, 100, 96, 96), 7).ok());

    QImage plane(96, 96, QImage::Format_Grayscale8);
    ASSERT_TRUE(inference->copyAlphaMask(plane).ok());
    EXPECT_EQ(plane.pixelColor(48, 48).red(), 255);
    EXPECT_EQ(plane.pixelColor(0, 48).red(), 0);
    QImage wrong(64, 64, QImage::Format_Grayscale8);
    EXPECT_FALSE(inference->copyAlphaMask(wrong).ok());

    // The HD variant is not among the tiny models.
    EXPECT_FALSE(Wav2LipInference::open(
        path(), platform::ml::ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "good" }), false)
                     .ok());
}

namespace {

// Counts runs and checks the shapes the warm-up hands over.
class CountingSession : public platform::ml::InferenceSession {
public:
    const std::vector<platform::ml::TensorDesc>& inputs() const override { return m_inputs; }
    const std::vector<platform::ml::TensorDesc>& outputs() const override { return m_outputs; }
    platform::Result<void> run(std::span<const platform::ml::Tensor> in, std::span<platform::ml::Tensor>) override
    {
        // Reads the fourth dimension of the first input and the third of the second, so the caller
        // must pass two inputs of at least those ranks. The outputs stay untouched and success is
        // returned.
        ++runs;
        melSteps = in[0].shape[3];
        faceHeight = in[1].shape[2];
        return {};
    }
    std::string_view backendName() const override { return "counting"; }

    int runs = 0;
    int64_t melSteps = 0;
    int64_t faceHeight = 0;

private:
    std::vector<platform::ml::TensorDesc> m_inputs;
    std::vector<platform::ml::TensorDesc> m_outputs;
};

} // namespace

TEST(Wav2LipModelManager, HdArrivalWarmsUpKeepsAndReleasesTheOriginal)
{
    Wav2LipModelManager manager;
    const auto original = std::make_shared<CountingSession>();
    manager.setOriginalModel(original);

    int completions = 0;
    // A failed load still has to complete, exactly once, and must leave the original in place so
    // there is a model to go on with.
    manager.hdModelLoaded(platform::Error { "test", 1, "no model" }, [&](const auto& result) {
        ++completions;
        EXPECT_FALSE(result.ok());
    });
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(manager.originalModel(), original);
    EXPECT_FALSE(manager.hdModel());

    const auto hd = std::make_shared<CountingSession>();
    manager.hdModelLoaded(SharedSession(hd), [&](const auto& result) {
        ++completions;
        // A failed assertion here leaves only the lambda; the test body goes on, and the counter
        // below still shows whether the callback ran.
        ASSERT_TRUE(result.ok());
        // Warmed up before the player hears of it.
        EXPECT_EQ(hd->runs, 3);
    });
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(manager.hdModel(), hd);
    // The manager has let go of its reference; the session itself lives on through the test's own
    // pointer.
    EXPECT_FALSE(manager.originalModel());
    EXPECT_EQ(hd->melSteps, 28);
    EXPECT_EQ(hd->faceHeight, 288);
    // The fake finishes almost at once, so only the sign of the measured time can be checked.
    EXPECT_GE(manager.hdSecondsPerFrame(), 0.0);
}
