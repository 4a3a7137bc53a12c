/*
 * Checks where calibrated activation ranges end up and when they are read back.
 * saveActivationRanges merges them into the JSON manifest beside the model or, where that cannot
 * be written, into a cache file that also stores a sha256 of the model. useCachedActivationRanges
 * later fills the manifest of a ModelFile from that cache file, and returns false when the entry
 * does not fit. The tests start from the fixture's model file and change real files on disk
 * between the calls.
 */
#include "platform/ml/ModelCalibration.h"
#include "testing/FileSizeLimit.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

using namespace platform::ml;
namespace fs = std::filesystem;

namespace {

// The cache folder is not created here, so a test can tell from its absence that nothing was
// cached.
class ModelCalibrationTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        // An ofstream does not create folders, so this must come before the first write.
        fs::create_directories(models());
        write(models() / "Seg.onnx", "model bytes");
        model.name = "Seg";
        model.onnxPath = models() / "Seg.onnx";
    }
    fs::path models() const { return fs::path(path("models").toStdString()); }
    fs::path cache() const { return fs::path(path("cache").toStdString()); }
    // The temporary stream closes at the end of the statement, so the next reader sees all the
    // bytes. Binary mode and the string's own length keep NUL bytes.
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    static std::string read(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ModelFile model;
    // These values are exact in float and in double, so they compare equal after a trip through
    // JSON text.
    const ActivationRanges ranges { { "inputImage", { 0.f, 1.f } }, { "conv0", { -2.5f, 4.f } } };
};

} // namespace

TEST_F(ModelCalibrationTest, RangesJoinTheManifestOrWaitInTheCacheForTheSameBytesOnly)
{
    write(models() / "Seg.json", R"({"pixel_scale": 0.5, "note": "kept"})");
    model.manifestPath = models() / "Seg.json";
    auto saved = saveActivationRanges(model, ranges, cache());
    ASSERT_TRUE(saved.ok()) << saved.error().message.toStdString();
    EXPECT_EQ(saved.value(), models() / "Seg.json");
    const auto manifest = nlohmann::json::parse(read(models() / "Seg.json"));
    EXPECT_EQ(manifest.at("note"), "kept");
    EXPECT_EQ(manifest.at("pixel_scale"), 0.5);
    EXPECT_EQ(manifest.at("activation_scales").at("conv0"), nlohmann::json({ -2.5, 4.0 }));
    EXPECT_FALSE(fs::exists(cache()));

    // A manifest that is not JSON is left as it was, and its ranges go nowhere. Cut at a NUL
    // byte, the part before it is no manifest either: the parser alone would stop there.
    using namespace std::string_literals;
    // The s suffix keeps each literal's full length; as plain char pointers the last two would end
    // at the NUL and look like whole JSON objects.
    for (const std::string& text : { "{ not json"s, R"({"pixel_scale": 0.5})"s + "\0tail"s, "{}\0{}"s }) {
        SCOPED_TRACE(testing::PrintToString(text));
        write(models() / "Seg.json", text);
        saved = saveActivationRanges(model, ranges, cache());
        ASSERT_FALSE(saved.ok());
        EXPECT_TRUE(saved.error().message.contains("not a JSON object")) << saved.error().message.toStdString();
        EXPECT_EQ(read(models() / "Seg.json"), text);
        EXPECT_FALSE(ModelManifest::parse(text, "Seg.json"));
    }

    // Where the manifest cannot be written (a folder in its place here, which stops root too),
    // the cache keeps the ranges for exactly these bytes.
    fs::remove(models() / "Seg.json");
    model.manifestPath.clear();
    // The inner folder keeps Seg.json from being empty, so a plain remove cannot clear the way
    // either.
    fs::create_directories(models() / "Seg.json" / "in-the-way");
    saved = saveActivationRanges(model, ranges, cache());
    ASSERT_TRUE(saved.ok()) << saved.error().message.toStdString();
    EXPECT_EQ(saved.value(), cache() / "Seg.json");
    // A copy takes the ranges, because model itself must stay without them for the replaced case
    // below.
    ModelFile later = model;
    ASSERT_TRUE(useCachedActivationRanges(later, cache()));
    EXPECT_EQ(later.manifest.activationRanges, ranges);

    ModelFile replaced = model;
    // Name and path stay the same; only the bytes differ from those the stored hash was taken of.
    write(models() / "Seg.onnx", "other model bytes");
    EXPECT_FALSE(useCachedActivationRanges(replaced, cache()));
    EXPECT_TRUE(replaced.manifest.activationRanges.empty());
}

// A full disk cuts the new manifest short: the old one stays whole and nothing is left beside it.
TEST_F(ModelCalibrationTest, AManifestWriteCutShortLeavesTheManifestWhole)
{
    // The note alone is 30000 bytes, so a manifest rewritten with it must pass the 20480 limit
    // below.
    const std::string manifest = nlohmann::json { { "pixel_scale", 0.5 }, { "note", std::string(30000, 'n') } }.dump();
    write(models() / "Seg.json", manifest);
    {
        testing_support::FileSizeLimit fullDisk(20480);
        const auto written = writeActivationRanges(models() / "Seg.json", ranges);
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(written.error().message.contains("File too large")) << written.error().message.toStdString();
    }
    EXPECT_EQ(read(models() / "Seg.json"), manifest);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(models()))
        names.insert(entry.path().filename().string());
    // A leftover partial file would show up here as a third name.
    EXPECT_EQ(names, (std::set<std::string> { "Seg.json", "Seg.onnx" }));
}

TEST_F(ModelCalibrationTest, ACachedFileThatDoesNotMatchOrDoesNotReadIsNotUsed)
{
    // The cache file a model whose manifest cannot be written gets, then damaged in several ways.
    fs::create_directories(models() / "Seg.json");
    ASSERT_TRUE(saveActivationRanges(model, ranges, cache()).ok());
    fs::remove_all(models() / "Seg.json");
    const auto cached = nlohmann::json::parse(read(cache() / "Seg.json"));
    // A SHA-256 written in hex has 256 / 4 = 64 digits. The real one is reused below so that the
    // cases with bad ranges are refused for those and not for the fingerprint.
    const std::string sha = cached.at("sha256");
    ASSERT_EQ(sha.size(), 64u);

    const struct {
        const char* what;
        std::string text;
        bool used;
    } cases[] = {
        { "as saved", cached.dump(), true },
        { "another model's", nlohmann::json { { "sha256", std::string(64, '0') }, { "activation_scales", {} } }.dump(),
            false },
        { "no fingerprint", nlohmann::json { { "activation_scales", { { "conv0", { 0, 1 } } } } }.dump(), false },
        { "not JSON", "{\"sha256\": \"" + sha + "\", ", false },
        { "cut at a NUL byte", cached.dump() + std::string(1, '\0') + "tail", false },
        { "a range upside down",
            nlohmann::json { { "sha256", sha }, { "activation_scales", { { "conv0", { 4, -2 } } } } }.dump(), false },
        { "no ranges", nlohmann::json { { "sha256", sha }, { "activation_scales", nlohmann::json::object() } }.dump(),
            false },
    };
    for (const auto& c : cases) {
        write(cache() / "Seg.json", c.text);
        // A fresh copy each round, or ranges loaded by the first case would still be there when
        // later ones check for none.
        ModelFile file = model;
        EXPECT_EQ(useCachedActivationRanges(file, cache()), c.used) << c.what;
        EXPECT_EQ(file.manifest.activationRanges.empty(), !c.used) << c.what;
    }

    // A manifest's own scales win over the cache.
    write(cache() / "Seg.json", cached.dump());
    // The cache holds the good entry again, since the loop left the one without ranges there. The
    // refusal below is then due to the model's own scale.
    ModelFile scaled = model;
    scaled.manifest.activationScales["conv0"] = 0.1f;
    EXPECT_FALSE(useCachedActivationRanges(scaled, cache()));
    EXPECT_TRUE(scaled.manifest.activationRanges.empty());
}
