/*
 * Finds, opens and runs the face detection network, handing its outputs back sorted by pyramid
 * level. Loading checks the model's name and its twelve required outputs, so that a wrong file
 * fails there rather than during detection. Running allocates the result buffers first and lets
 * the session write straight into them. Output shapes are remembered per input size, so repeated
 * frames of one size ask the session for them once.
 */
#include "FaceDetectionModel.h"

#include "platform/ml/ModelStore.h"

#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <string>

namespace kalvo {

namespace {

// Codes 1 to 4 are used here and 5 to 8 in FaceDetect.cpp under the same domain, so a new code
// must avoid both ranges.
platform::Error modelError(int code, const QString& message)
{
    return { QStringLiteral("FaceDetect"), code, message };
}

// Outputs "cls1".."cls6" then "reg1".."reg6".
std::string outputName(size_t index)
{
    // Index 1 gives "cls2" and index 7 gives "reg2".
    return (index < 6 ? "cls" : "reg") + std::to_string(index % 6 + 1);
}

} // namespace

S3fdFaceDetectionModel::S3fdFaceDetectionModel(
    std::unique_ptr<platform::ml::InferenceSession> session, std::vector<QSize> inputSizes)
    : m_session(std::move(session))
    , m_inputSizes(std::move(inputSizes))
{
}

S3fdFaceDetectionModel::~S3fdFaceDetectionModel() = default;

platform::Result<std::unique_ptr<FaceDetectionModel>> S3fdFaceDetectionModel::load(const QString& modelPath)
{
    // Starts as an error only because a value is needed; both branches replace it.
    platform::Result<platform::ml::ModelFile> file = platform::Error {};
    if (modelPath.isEmpty()) {
        file = platform::ml::ModelStore::standard().resolve(modelName);
    } else {
        // A named file: the store of its folder, so that its manifest comes with it.
        const std::filesystem::path path = modelPath.toStdString();
        // The extension is checked because the store is asked for the bare stem, which no longer
        // tells what kind of file was named.
        if (!QFileInfo(modelPath).isFile() || path.extension() != ".onnx")
            return modelError(1, QStringLiteral("The face detection model %1 is missing").arg(modelPath));
        file = platform::ml::ModelStore({ path.parent_path() }).resolve(path.stem().string());
    }
    if (!file)
        return modelError(1,
            QStringLiteral("The face detection model %1.onnx is missing: %2")
                .arg(QLatin1String(modelName), file.error().message));
    // Searching backwards from position 0 is a prefix test: the name must start with "s3fd", not
    // merely contain it.
    if (file.value().name.rfind("s3fd", 0) != 0)
        return modelError(2, QStringLiteral("%1 is not a face detection model").arg(modelPath));

    // The network is fully convolutional: it runs at the sizes its manifest declares, else at the
    // sizes it is named for.
    std::vector<QSize> sizes;
    for (const auto& [width, height] : file.value().manifest.inputSizes)
        sizes.emplace_back(width, height);
    if (sizes.empty())
        sizes = { QSize(720, 1024), QSize(1024, 720) };
    auto session = platform::ml::open(file.value(), platform::ml::SessionOptions {});
    if (!session)
        return modelError(2,
            QStringLiteral("The face detection model %1 does not load: %2")
                .arg(QString::fromStdString(file.value().displayName()), session.error().message));
    // run() matches outputs by name and would leave the entry of an absent one unfilled without
    // reporting it, so every name is required here.
    for (size_t i = 0; i < 12; ++i) {
        const auto& outputs = session.value()->outputs();
        if (std::none_of(outputs.begin(), outputs.end(), [&](const auto& o) { return o.name == outputName(i); }))
            return modelError(2,
                QStringLiteral("The face detection model %1 has no output %2")
                    .arg(QString::fromStdString(file.value().displayName()), QString::fromStdString(outputName(i))));
    }
    return std::unique_ptr<FaceDetectionModel>(new S3fdFaceDetectionModel(std::move(session.value()), sizes));
}

platform::Result<S3fdOutputs> S3fdFaceDetectionModel::run(const std::vector<float>& input, int width, int height)
{
    // The product starts as size_t, so it is not computed in int. A 720x1024 input needs 2211840
    // floats.
    if (width <= 0 || height <= 0 || input.size() != size_t(3) * width * height)
        return modelError(3, QStringLiteral("The face detection input has the wrong size"));
    const std::vector<int64_t> inputShape { 1, 3, height, width };
    // This lookup changes shared state without a lock, so calls must not overlap.
    auto known = m_outputShapes.find({ width, height });
    if (known == m_outputShapes.end()) {
        auto shapes = m_session->outputShapes({ inputShape });
        if (!shapes)
            return modelError(4, QStringLiteral("The face detection model failed: %1").arg(shapes.error().message));
        known = m_outputShapes.emplace(std::make_pair(width, height), std::move(shapes.value())).first;
    }
    const auto& descs = m_session->outputs();
    S3fdOutputs result;
    std::vector<platform::ml::Tensor> out;
    out.reserve(descs.size());
    // Outputs other than the twelve still get a buffer to be written to; these are discarded on
    // return.
    std::vector<std::vector<float>> unused;
    unused.reserve(descs.size());
    for (size_t i = 0; i < descs.size(); ++i) {
        const auto& shape = known->second.at(i);
        // Missing dimensions stay 1. A shape of 1, 2, 180, 256 gives a count of 92160.
        std::array<int64_t, 4> dims { 1, 1, 1, 1 };
        int64_t count = 1;
        for (size_t d = 0; d < shape.size() && d < 4; ++d) {
            dims[d] = shape[d];
            count *= shape[d];
        }
        std::vector<float>* storage = nullptr;
        std::array<int64_t, 4>* shapeOut = nullptr;
        // Matching by name makes the session's output order irrelevant: k is the level, and k + 6
        // names its regression output.
        for (size_t k = 0; k < 6; ++k) {
            if (descs[i].name == outputName(k)) {
                storage = &result[k].cls;
                shapeOut = &result[k].clsShape;
            } else if (descs[i].name == outputName(k + 6)) {
                storage = &result[k].reg;
                shapeOut = &result[k].regShape;
            }
        }
        if (!storage) {
            unused.emplace_back();
            storage = &unused.back();
        } else {
            *shapeOut = dims;
        }
        // Sized before the span is taken, because a later reallocation would leave the span
        // pointing at freed memory.
        storage->assign(size_t(count), 0.0f);
        out.push_back({ descs[i].name, std::span<float>(*storage), dims });
    }
    // The tensor type holds a span of non-const floats, hence the cast.
    const platform::ml::Tensor in { "face_image", std::span<float>(const_cast<float*>(input.data()), input.size()),
        { 1, 3, height, width } };
    // The output spans point into result, so a successful run has already filled it and nothing is
    // copied afterwards.
    auto ran = m_session->run(std::span<const platform::ml::Tensor>(&in, 1), out);
    if (!ran)
        return modelError(4, QStringLiteral("The face detection model failed: %1").arg(ran.error().message));
    return result;
}

} // namespace kalvo
