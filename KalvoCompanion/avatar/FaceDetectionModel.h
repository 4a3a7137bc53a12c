#pragma once

#include "platform/core/Error.h"

#include <QSize>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kalvo {

// One pyramid level of the face detector's output: "cls<k>" [1, 2, H, W] (channel 1 is the face
// score) and "reg<k>" [1, 4, H, W] (dx, dy, dw, dh), flat in storage order.
struct S3fdLevelOutput {
    std::vector<float> cls;
    std::array<int64_t, 4> clsShape {};
    std::vector<float> reg;
    std::array<int64_t, 4> regShape {};
};
using S3fdOutputs = std::array<S3fdLevelOutput, 6>;

// The face-detection network as the detector sees it: the input sizes it declares and one run
// from the input tensor "face_image" ([1, 3, height, width], float, B, G, R planes with the S3FD
// channel means 104, 117, 123 subtracted) to the six levels.
class FaceDetectionModel {
public:
    virtual ~FaceDetectionModel() = default;
    // (width, height) pairs in the model's declared order.
    virtual const std::vector<QSize>& inputSizes() const = 0;
    virtual platform::Result<S3fdOutputs> run(const std::vector<float>& input, int width, int height) = 0;
};

// The network file "s3fdFP_720_1024.onnx" (with an optional "s3fdFP_720_1024.json" manifest whose
// "input_sizes" lists [width, height] pairs) run by OpenCV's DNN module, from the first folder
// of $KALVO_MODELS_DIR, $XDG_DATA_HOME/kalvo-companion/models, the install's share folder.
class OpenCvFaceDetectionModel : public FaceDetectionModel {
public:
    static constexpr const char* modelName = "s3fdFP_720_1024";

    // Error "FaceDetect" 1 naming the missing file, 2 for a file that does not load or lacks
    // the input and outputs.
    static platform::Result<std::unique_ptr<FaceDetectionModel>> load(const QString& modelPath = {});
    static QStringList searchFolders();

    ~OpenCvFaceDetectionModel() override;
    const std::vector<QSize>& inputSizes() const override { return m_inputSizes; }
    platform::Result<S3fdOutputs> run(const std::vector<float>& input, int width, int height) override;

private:
    struct Net;
    OpenCvFaceDetectionModel(std::unique_ptr<Net> net, std::vector<QSize> inputSizes);
    std::unique_ptr<Net> m_net;
    std::vector<QSize> m_inputSizes;
};

} // namespace kalvo
