#include "platform/ml/InferenceSession.h"
#include "platform/ml/ModelStore.h"

#include <gtest/gtest.h>

#include <random>

#include <onnx/onnx_pb.h>

using namespace platform::ml;

namespace {

const std::filesystem::path modelsDir = KALVO_TEST_MODELS_DIR;

ModelFile model(const char* folder, const char* name)
{
    auto resolved = ModelStore({ modelsDir / folder }).resolve(name);
    EXPECT_TRUE(resolved.ok()) << resolved.error().message.toStdString();
    return resolved.ok() ? resolved.value() : ModelFile {};
}

std::vector<float> randomValues(size_t count, unsigned seed, float lo = 0.0f, float hi = 1.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(lo, hi);
    std::vector<float> result(count);
    for (float& v : result)
        v = value(random);
    return result;
}

// The lip-sync contract's tensors for a batch, seeded.
struct LipSyncTensors {
    explicit LipSyncTensors(int64_t batch, unsigned seed)
        : mels(randomValues(size_t(batch) * 80 * 16, seed, -4, 4))
        , face(randomValues(size_t(batch) * 3 * 96 * 96, seed + 1))
        , mask(randomValues(size_t(batch) * 3 * 96 * 96, seed + 2))
        , output(size_t(batch) * 3 * 96 * 96, -1.0f)
        , in { Tensor { "mels", mels, { batch, 1, 80, 16 } }, Tensor { "face_image", face, { batch, 3, 96, 96 } },
            Tensor { "mask_image", mask, { batch, 3, 96, 96 } } }
        , out { Tensor { "output", output, { batch, 3, 96, 96 } } }
    {
    }
    std::vector<float> mels, face, mask, output;
    std::vector<Tensor> in, out;
};

std::string openError(const ModelFile& file, Backend backend = Backend::OpenCvDnn)
{
    auto session = open(file, SessionOptions { .backend = backend });
    return session.ok() ? std::string("opened") : session.error().message.toStdString();
}

} // namespace

TEST(InferenceSession, OpenCvRunsTheLipSyncContractAtAnyBatch)
{
    auto session
        = open(model("good", "Wav2LipOriginal"), SessionOptions { .backend = Backend::OpenCvDnn, .maxBatch = 2 });
    ASSERT_TRUE(session.ok()) << session.error().message.toStdString();
    EXPECT_EQ(session.value()->backendName(), "OpenCV DNN");
    ASSERT_EQ(session.value()->inputs().size(), 3u);
    EXPECT_EQ(session.value()->outputs()[0].name, "output");

    LipSyncTensors pair(2, 10);
    ASSERT_TRUE(session.value()->run(pair.in, pair.out).ok());
    for (float v : pair.output)
        ASSERT_TRUE(v > 0.0f && v < 1.0f) << "sigmoid output";

    // Each half of the batch equals its single run.
    for (int64_t b = 0; b < 2; ++b) {
        LipSyncTensors one(1, 0);
        std::copy_n(pair.mels.begin() + b * 80 * 16, 80 * 16, one.mels.begin());
        std::copy_n(pair.face.begin() + b * 3 * 96 * 96, 3 * 96 * 96, one.face.begin());
        std::copy_n(pair.mask.begin() + b * 3 * 96 * 96, 3 * 96 * 96, one.mask.begin());
        ASSERT_TRUE(session.value()->run(one.in, one.out).ok());
        double worst = 0;
        for (size_t i = 0; i < one.output.size(); ++i)
            worst = std::max(worst, double(std::abs(one.output[i] - pair.output[size_t(b) * one.output.size() + i])));
        EXPECT_LE(worst, 1e-5) << "batch item " << b;
    }
}

TEST(InferenceSession, ModelsThatBreakTheirContractAreRefusedAtLoad)
{
    struct Case {
        const char* folder;
        std::vector<std::string> messageParts;
    };
    const Case cases[] = {
        { "bad_mels", { "Wav2LipOriginal.onnx", "\"mels\"", "[N,1,80,12]", "[N,1,80,16]" } },
        { "bad_output", { "Wav2LipOriginal.onnx", "\"output\"", "[1,3,48,48]", "[N,3,96,96]" } },
        { "bad_manifest",
            { "Wav2LipOriginal.onnx", "\"mels\"", "[N,1,80,16]", "Wav2LipOriginal.json", "[N,1,80,28]" } },
    };
    for (const auto& c : cases) {
        for (Backend backend : { Backend::OpenCvDnn, Backend::Auto }) {
            const std::string message = openError(model(c.folder, "Wav2LipOriginal"), backend);
            for (const auto& part : c.messageParts)
                EXPECT_NE(message.find(part), std::string::npos) << c.folder << ": " << message;
        }
    }
    ModelFile missing;
    missing.name = "Wav2LipOriginal";
    missing.onnxPath = modelsDir / "nowhere" / "Wav2LipOriginal.onnx";
    EXPECT_NE(openError(missing).find("cannot be opened"), std::string::npos);
    // Sessions exchange float32 only: an int64 input is refused when the model is read.
    onnx::ModelProto integers;
    integers.set_ir_version(6);
    integers.add_opset_import()->set_version(10);
    auto* graph = integers.mutable_graph();
    for (auto* value : { graph->add_input(), graph->add_output() }) {
        value->set_name(value == &graph->input(0) ? "ids" : "same");
        value->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
    }
    auto* identity = graph->add_node();
    identity->set_op_type("Identity");
    identity->add_input("ids");
    identity->add_output("same");
    ModelFile typed = missing;
    typed.onnxBytes = integers.SerializeAsString();
    EXPECT_NE(openError(typed).find("input \"ids\" is not a float32 tensor"), std::string::npos) << openError(typed);
    ModelFile garbage = missing;
    garbage.onnxBytes = "not a model";
    EXPECT_NE(openError(garbage).find("not an ONNX model"), std::string::npos);
}

TEST(InferenceSession, RunRefusesTensorsThatDoNotFit)
{
    auto session = open(model("good", "Wav2LipOriginal"), SessionOptions { .backend = Backend::OpenCvDnn });
    ASSERT_TRUE(session.ok());
    LipSyncTensors t(1, 3);

    auto wrongShape = t.in;
    wrongShape[0].shape = { 1, 1, 80, 28 };
    EXPECT_FALSE(session.value()->run(wrongShape, t.out).ok());

    auto wrongName = t.in;
    wrongName[1].name = "face";
    auto named = session.value()->run(wrongName, t.out);
    ASSERT_FALSE(named.ok());
    EXPECT_NE(named.error().message.toStdString().find("\"face_image\""), std::string::npos);

    auto shortData = t.in;
    shortData[2].data = shortData[2].data.first(100);
    EXPECT_FALSE(session.value()->run(shortData, t.out).ok());

    EXPECT_FALSE(session.value()->run(std::span(t.in).first(2), t.out).ok());
    EXPECT_TRUE(session.value()->run(t.in, t.out).ok());
}

TEST(InferenceSession, FaceDetectorContractRunsOnOpenCv)
{
    auto session = open(model("good", "s3fdFP_720_1024"), SessionOptions {});
    ASSERT_TRUE(session.ok()) << session.error().message.toStdString();
    EXPECT_EQ(session.value()->outputs().size(), 12u);
    auto image = randomValues(3 * 256 * 256, 4);
    std::vector<Tensor> in { Tensor { "face_image", image, { 1, 3, 256, 256 } } };
    std::vector<std::vector<float>> buffers;
    std::vector<Tensor> out;
    for (const auto& desc : session.value()->outputs())
        buffers.emplace_back(size_t(desc.shape[1] * desc.shape[2] * desc.shape[3]));
    for (size_t i = 0; i < buffers.size(); ++i) {
        const auto& desc = session.value()->outputs()[i];
        out.push_back(Tensor { desc.name, buffers[i], { 1, desc.shape[1], desc.shape[2], desc.shape[3] } });
    }
    ASSERT_TRUE(session.value()->run(in, out).ok());
    // cls is a softmax over its two channels.
    const auto& cls1 = buffers[0];
    const size_t cells = cls1.size() / 2;
    EXPECT_NEAR(cls1[0] + cls1[cells], 1.0f, 1e-5);
}
