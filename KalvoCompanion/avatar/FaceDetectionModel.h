#pragma once

#include "platform/core/Error.h"
#include "platform/ml/InferenceSession.h"

#include <QSize>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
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

// The network "s3fdFP_720_1024" (with an optional manifest whose "input_sizes" lists [width,
// height] pairs) found and run through the model store: $KALVO_MODELS_DIR, the user's data
// folder, the installation's share folder.
class S3fdFaceDetectionModel : public FaceDetectionModel {
public:
    static constexpr const char* modelName = "s3fdFP_720_1024";

    // From the model store, or from the file `modelPath` names. Error "FaceDetect" 1 naming the
    // missing file, 2 for a file that does not load or breaks the detector's contract.
    static platform::Result<std::unique_ptr<FaceDetectionModel>> load(const QString& modelPath = {});

    ~S3fdFaceDetectionModel() override;
    const std::vector<QSize>& inputSizes() const override { return m_inputSizes; }
    platform::Result<S3fdOutputs> run(const std::vector<float>& input, int width, int height) override;

private:
    S3fdFaceDetectionModel(std::unique_ptr<platform::ml::InferenceSession> session, std::vector<QSize> inputSizes);
    std::unique_ptr<platform::ml::InferenceSession> m_session;
    std::vector<QSize> m_inputSizes;
    // Output shapes per input size, learnt on the first run at that size.
    std::map<std::pair<int, int>, std::vector<std::vector<int64_t>>> m_outputShapes;
};

} // namespace kalvo
