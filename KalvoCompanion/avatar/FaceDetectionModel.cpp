#include "FaceDetectionModel.h"

#include "platform/core/Json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <opencv2/dnn.hpp>

namespace kalvo {

namespace {

platform::Error modelError(int code, const QString& message)
{
    return { QStringLiteral("FaceDetect"), code, message };
}

std::vector<QSize> readInputSizes(const QString& manifestPath)
{
    // The network is fully convolutional: without a manifest it takes the sizes it was named for.
    std::vector<QSize> sizes { QSize(720, 1024), QSize(1024, 720) };
    QFile file(manifestPath);
    if (!file.open(QIODevice::ReadOnly))
        return sizes;
    try {
        const auto manifest = platform::json::parse(file.readAll());
        if (!manifest.contains("input_sizes"))
            return sizes;
        std::vector<QSize> declared;
        for (const auto& pair : manifest.at("input_sizes")) {
            const int width = pair.at(0).get<int>();
            const int height = pair.at(1).get<int>();
            if (width > 0 && height > 0 && width <= 4096 && height <= 4096)
                declared.emplace_back(width, height);
        }
        if (!declared.empty())
            return declared;
    } catch (const std::exception&) {
    }
    return sizes;
}

} // namespace

struct OpenCvFaceDetectionModel::Net {
    cv::dnn::Net net;
    std::vector<cv::String> outputNames;
};

OpenCvFaceDetectionModel::OpenCvFaceDetectionModel(std::unique_ptr<Net> net, std::vector<QSize> inputSizes)
    : m_net(std::move(net))
    , m_inputSizes(std::move(inputSizes))
{
}

OpenCvFaceDetectionModel::~OpenCvFaceDetectionModel() = default;

QStringList OpenCvFaceDetectionModel::searchFolders()
{
    QStringList folders;
    if (const QString dir = qEnvironmentVariable("KALVO_MODELS_DIR"); !dir.isEmpty())
        folders << dir;
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    folders << dataHome + QStringLiteral("/kalvo-companion/models");
    folders << QStringLiteral(KALVO_INSTALL_PREFIX "/share/kalvo-companion/models");
    return folders;
}

platform::Result<std::unique_ptr<FaceDetectionModel>> OpenCvFaceDetectionModel::load(const QString& modelPath)
{
    const QString fileName = QLatin1String(modelName) + QStringLiteral(".onnx");
    QString path = modelPath;
    if (path.isEmpty()) {
        for (const auto& folder : searchFolders()) {
            const QString candidate = QDir(folder).filePath(fileName);
            if (QFileInfo(candidate).isFile()) {
                path = candidate;
                break;
            }
        }
    }
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return modelError(1,
            QStringLiteral("The face detection model %1 is missing (looked in %2)")
                .arg(path.isEmpty() ? fileName : path, searchFolders().join(QStringLiteral(", "))));
    auto net = std::make_unique<Net>();
    try {
        net->net = cv::dnn::readNetFromONNX(path.toStdString());
        net->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    } catch (const cv::Exception& error) {
        return modelError(2,
            QStringLiteral("The face detection model %1 does not load: %2")
                .arg(path, QString::fromStdString(error.msg)));
    }
    for (int k = 1; k <= 6; ++k)
        net->outputNames.push_back("cls" + std::to_string(k));
    for (int k = 1; k <= 6; ++k)
        net->outputNames.push_back("reg" + std::to_string(k));
    QString manifest = path;
    manifest.replace(QRegularExpression(QStringLiteral("\\.onnx$")), QStringLiteral(".json"));
    return std::unique_ptr<FaceDetectionModel>(new OpenCvFaceDetectionModel(std::move(net), readInputSizes(manifest)));
}

platform::Result<S3fdOutputs> OpenCvFaceDetectionModel::run(const std::vector<float>& input, int width, int height)
{
    if (width <= 0 || height <= 0 || input.size() != size_t(3) * width * height)
        return modelError(3, QStringLiteral("The face detection input has the wrong size"));
    const int shape[] = { 1, 3, height, width };
    cv::Mat blob(4, shape, CV_32F, const_cast<float*>(input.data()));
    std::vector<cv::Mat> outputs;
    try {
        m_net->net.setInput(blob, "face_image");
        m_net->net.forward(outputs, m_net->outputNames);
    } catch (const cv::Exception& error) {
        return modelError(
            4, QStringLiteral("The face detection model failed: %1").arg(QString::fromStdString(error.msg)));
    }
    if (outputs.size() != 12)
        return modelError(4, QStringLiteral("The face detection model gave %1 outputs, not 12").arg(outputs.size()));
    S3fdOutputs result;
    auto copy = [](const cv::Mat& mat, std::vector<float>& data, std::array<int64_t, 4>& shapeOut) {
        const cv::Mat contiguous = mat.isContinuous() ? mat : mat.clone();
        data.assign(contiguous.ptr<float>(), contiguous.ptr<float>() + contiguous.total());
        for (int d = 0; d < 4; ++d)
            shapeOut[size_t(d)] = d < contiguous.dims ? contiguous.size[d] : 1;
    };
    for (size_t k = 0; k < 6; ++k) {
        copy(outputs[k], result[k].cls, result[k].clsShape);
        copy(outputs[k + 6], result[k].reg, result[k].regShape);
    }
    return result;
}

} // namespace kalvo
