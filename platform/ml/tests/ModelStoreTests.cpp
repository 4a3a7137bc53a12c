/*
 * Checks how a model name becomes a file and a manifest. ModelStore::resolve tries its folders in
 * the order given, takes the .onnx file and, if a .json of the same name lies beside it, reads
 * that as the manifest. ModelManifest::parse is also tested alone; its error messages start with
 * the source name it was handed. The .onnx files here hold a single byte, so resolving must not
 * need a loadable model.
 */
#include "platform/ml/ModelManifest.h"
#include "platform/ml/ModelStore.h"
#include "testing/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace platform::ml;

namespace {

class ModelStoreTest : public testing_support::TempDirTest {
protected:
    std::filesystem::path folder(const char* name)
    {
        std::filesystem::path p = path(name).toStdString();
        std::filesystem::create_directories(p);
        return p;
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
    // the test. The QFile closes when it goes out of scope, which flushes the bytes before resolve
    // looks at them.
    static void write(const std::filesystem::path& file, const std::string& text)
    {
        QFile out(QString::fromStdString(file.string()));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text.data(), qint64(text.size()));
    }
};

} // namespace

TEST_F(ModelStoreTest, UserFolderComesBeforeTheInstallation)
{
    auto user = folder("user"), share = folder("share");
    write(share / "Wav2LipOriginal.onnx", "x");
    write(share / "s3fdFP_720_1024.onnx", "x");
    write(user / "Wav2LipOriginal.onnx", "x");
    write(user / "Wav2LipOriginal.json", R"({"input_sizes": [[720, 1024], [1024, 720]], "minmax": [0, 10]})");
    // Folder order is the search order. Wav2LipOriginal is in both folders and must come from
    // user; the other model is only in share, so the search has to go on to the second.
    ModelStore store({ user, share });

    auto lip = store.resolve("Wav2LipOriginal");
    ASSERT_TRUE(lip.ok()) << lip.error().message.toStdString();
    EXPECT_EQ(lip.value().onnxPath, user / "Wav2LipOriginal.onnx");
    EXPECT_EQ(lip.value().manifestPath, user / "Wav2LipOriginal.json");
    ASSERT_EQ(lip.value().manifest.inputSizes.size(), 2u);
    EXPECT_EQ(lip.value().manifest.inputSizes[1], std::make_pair(1024, 720));
    EXPECT_EQ(lip.value().manifest.minmax, std::make_pair(0.0, 10.0));

    auto face = store.resolve("s3fdFP_720_1024");
    ASSERT_TRUE(face.ok());
    EXPECT_EQ(face.value().onnxPath, share / "s3fdFP_720_1024.onnx");
    // Without a manifest the path stays empty and the defaults apply, here a pixel scale of 1/255.
    EXPECT_TRUE(face.value().manifestPath.empty());
    EXPECT_DOUBLE_EQ(face.value().manifest.pixelScale, 1.0 / 255.0);
}

TEST_F(ModelStoreTest, MissingModelsAndBadNamesOrManifestsAreErrors)
{
    auto user = folder("user");
    write(user / "Broken.onnx", "x");
    write(user / "Broken.json", R"({"inputs": [{"name": "mels", "shape": "wide"}]})");
    write(user / "Order.onnx", "x");
    write(user / "Order.json", R"({"channel_order": "GRB"})");
    ModelStore store({ user });

    struct Case {
        std::string name;
        std::string messagePart;
    };
    // Broken.onnx exists, and ../user/Broken would reach it from the user folder, so that name has
    // to be refused for its form and not because a file is missing.
    const Case cases[] = {
        { "DepthAnythingV2SmallF16",
            "model \"DepthAnythingV2SmallF16\" not found: no DepthAnythingV2SmallF16.onnx in " },
        { "../user/Broken", "is not a model name" },
        { "", "is not a model name" },
        { "Broken", "Broken.json: " },
        { "Order", "Order.json: channel_order" },
    };
    for (const auto& c : cases) {
        auto result = store.resolve(c.name);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_NE(result.error().message.toStdString().find(c.messagePart), std::string::npos)
            << c.name << ": " << result.error().message.toStdString();
    }
}

TEST(ModelManifest, ActivationScalesAreNumbersOrRanges)
{
    // One object feeds two maps: a plain number lands in activationScales, a [low, high] pair in
    // activationRanges.
    auto parsed = ModelManifest::parse(R"({"activation_scales": {"a": 0.5, "b#part0": [-1.5, 4.25]}})", "m.json");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message.toStdString();
    EXPECT_EQ(parsed.value().activationScales, (std::map<std::string, float> { { "a", 0.5f } }));
    const std::map<std::string, std::pair<float, float>> ranges { { "b#part0", { -1.5f, 4.25f } } };
    EXPECT_EQ(parsed.value().activationRanges, ranges);
    // What calibration writes reads back the same.
    auto again
        = ModelManifest::parse(R"({"activation_scales": )" + parsed.value().activationScalesJson() + "}", "m.json");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().activationScales, parsed.value().activationScales);
    // activationScalesJson has to write both maps into the one object, or the ranges would be lost
    // here.
    EXPECT_EQ(again.value().activationRanges, ranges);

    // Refused are a pair with its low end above the high one, a text, and a list that is not a
    // pair.
    for (const char* bad : { R"({"activation_scales": {"a": [2, 1]}})", R"({"activation_scales": {"a": "x"}})",
             R"({"activation_scales": {"a": [1, 2, 3]}})" }) {
        auto refused = ModelManifest::parse(bad, "m.json");
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_TRUE(refused.error().message.startsWith("m.json: ")) << refused.error().message.toStdString();
    }
}

// A manifest is a file the user (or a download) put there: numbers that do not fit are refused,
// never cast into something else.
TEST(ModelManifest, NumbersOutOfRangeAreRefused)
{
    struct Case {
        const char* json;
        const char* messagePart;
    };
    // 1e300 and 1e39 are valid doubles but beyond float's maximum of about 3.4e38.
    // 18446744073709551615 is 2^64 - 1, which a cast to int64 would turn into -1, a dimension the
    // accepted manifest below uses. The sides of 16384 x 16384 are allowed one by one; only their
    // product, 268435456, is too much.
    const Case cases[] = {
        { R"({"activation_scales": {"a": 1e300}})", "activation scale of \"a\" is out of range" },
        { R"({"activation_scales": {"a": [-1e39, 1]}})", "activation scale of \"a\" is out of range" },
        { R"({"input_sizes": [[1e20, 5]]})", "an input size is not a whole number from 1 to 16384" },
        { R"({"input_sizes": [[720.5, 1024]]})", "an input size is not a whole number" },
        { R"({"input_sizes": [[0, 1024]]})", "an input size is not a whole number" },
        { R"({"input_sizes": [[16384, 16384]]})", "input size 16384 x 16384 is too large" },
        { R"({"inputs": [{"name": "x", "shape": [1, 3e30]}]})", "a dimension of feature \"x\" is not a whole number" },
        { R"({"inputs": [{"name": "x", "shape": [18446744073709551615]}]})", "a dimension of feature \"x\"" },
        { R"({"inputs": [{"name": "x", "shape": [1, 0]}]})", "a dimension of feature \"x\" is 0" },
        { R"({"pixel_scale": 0})", "pixel_scale must not be 0" },
        { R"({"mean": [0, 1e39, 0]})", "mean is out of range" },
        { R"({"minmax": [0, "1"]})", "minmax is not a number" },
    };
    for (const auto& c : cases) {
        auto parsed = ModelManifest::parse(c.json, "m.json");
        ASSERT_FALSE(parsed.ok()) << c.json;
        const std::string message = parsed.error().message.toStdString();
        // rfind with position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(message.rfind("m.json: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << c.json << ": " << message;
    }
    // The counterpart that must pass: 4096 x 4096 is 16777216 pixels, and -1 is allowed in a shape
    // although 0 is not.
    auto fits = ModelManifest::parse(
        R"({"input_sizes": [[4096, 4096]], "inputs": [{"name": "x", "shape": [-1, 3, 4096, 4096]}], "mean": [0.5, 0, 0]})",
        "m.json");
    EXPECT_TRUE(fits.ok()) << fits.error().message.toStdString();
}
