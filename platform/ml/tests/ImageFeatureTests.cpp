#include "platform/ml/ImageFeature.h"
#include "platform/ml/ModelStore.h"

#include <gtest/gtest.h>

using namespace platform::ml;

namespace {

struct LipSync {
    LipSync()
    {
        auto file = ModelStore({ std::filesystem::path(KALVO_TEST_MODELS_DIR) / "good" }).resolve("Wav2LipOriginal");
        EXPECT_TRUE(file.ok());
        manifest = file.value().manifest;
        auto opened = open(file.value(), SessionOptions { .backend = Backend::OpenCvDnn });
        EXPECT_TRUE(opened.ok());
        session = std::move(opened.value());
    }
    ModelManifest manifest;
    std::unique_ptr<InferenceSession> session;
};

std::string errorOf(const platform::Result<std::vector<float>>& result)
{
    return result.ok() ? std::string("ok") : result.error().message.toStdString();
}

} // namespace

TEST(ImageFeature, ConstraintsExistOnlyForImageInputs)
{
    LipSync model;
    auto face = inputImageConstraint(*model.session, model.manifest, "face_image");
    ASSERT_TRUE(face);
    EXPECT_EQ(face->width, 96);
    EXPECT_EQ(face->height, 96);
    EXPECT_FALSE(inputImageConstraint(*model.session, model.manifest, "mels"));
    EXPECT_FALSE(inputImageConstraint(*model.session, model.manifest, "output"));

    QImage image(10, 10, QImage::Format_RGB32);
    EXPECT_EQ(errorOf(inputFeatureValue(*model.session, model.manifest, "mels", image)),
        "Error: could not get image constraint for input named 'mels'");
    EXPECT_EQ(errorOf(inputFeatureValue(*model.session, model.manifest, "nope", QString("/nowhere.png"))),
        "Error: could not get image constraint for input named 'nope'");
    EXPECT_EQ(errorOf(inputFeatureValue(*model.session, model.manifest, "face_image", QString("/nowhere.png"))),
        "Error: could not get feature value for image at '/nowhere.png'");
    EXPECT_NE(errorOf(inputFeatureValue(*model.session, model.manifest, "face_image", QImage()))
                  .find("Error: could not get feature value for image "),
        std::string::npos);
}

TEST(ImageFeature, PixelsBecomeScaledPlanesInTheManifestsOrder)
{
    LipSync model;
    QImage red(40, 30, QImage::Format_RGB32);
    red.fill(QColor(255, 0, 51));
    auto rgb = inputFeatureValue(*model.session, model.manifest, "face_image", red);
    ASSERT_TRUE(rgb.ok()) << errorOf(rgb);
    ASSERT_EQ(rgb.value().size(), 3u * 96 * 96);
    EXPECT_FLOAT_EQ(rgb.value()[0], 1.0f);
    EXPECT_FLOAT_EQ(rgb.value()[96 * 96], 0.0f);
    EXPECT_FLOAT_EQ(rgb.value()[2 * 96 * 96 + 500], 0.2f);

    model.manifest.channelOrder = "BGR";
    model.manifest.mean = { 0.5, 0.5, 0.5 };
    model.manifest.std = { 0.5, 0.5, 0.5 };
    auto bgr = inputFeatureValue(*model.session, model.manifest, "face_image", red);
    ASSERT_TRUE(bgr.ok());
    EXPECT_NEAR(bgr.value()[0], (0.2 - 0.5) / 0.5, 1e-6);
    EXPECT_NEAR(bgr.value()[2 * 96 * 96], 1.0, 1e-6);
}

TEST(ImageFeature, OrientationTurnsTheImageUpright)
{
    QImage image(2, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(255, 0, 0));
    image.setPixel(1, 0, qRgb(0, 0, 255));
    struct Case {
        int orientation;
        QSize size;
        QPoint redAt;
    };
    const Case cases[] = {
        { 1, { 2, 1 }, { 0, 0 } },
        { 2, { 2, 1 }, { 1, 0 } },
        { 3, { 2, 1 }, { 1, 0 } },
        { 4, { 2, 1 }, { 0, 0 } },
        { 5, { 1, 2 }, { 0, 0 } },
        { 6, { 1, 2 }, { 0, 0 } },
        { 7, { 1, 2 }, { 0, 1 } },
        { 8, { 1, 2 }, { 0, 1 } },
    };
    for (const auto& c : cases) {
        QImage upright = orientedUpright(image, c.orientation);
        EXPECT_EQ(upright.size(), c.size) << c.orientation;
        EXPECT_EQ(qRed(upright.pixel(c.redAt)), 255) << c.orientation;
    }
}
